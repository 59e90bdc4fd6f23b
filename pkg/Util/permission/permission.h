#pragma once

#include <string>

#include "pkg/Util/base/error.h"

// The Linux service account "halvern" and the recursive owner and mode changes. Every
// change goes through sudo; only the existence test runs its program directly.
namespace Util {

// Makes sure the account "halvern" exists (asking for its password when it has to be
// created) and gives it its home directory "/home/halvern", for the account alone (700).
Error AlterHalvernPriviledge();

// Asks for the password and creates the account with it, at most three attempts.
Error createUserWithRetry(const std::string& username);

// sudo chown -R <username>:<usrgroup> <filepath>; fails with "chown failed: ...".
Error ChgfilePermission(const std::string& username, const std::string& usrgroup,
                        const std::string& filepath);

// sudo chmod -R <permission> <filepath>; fails with "chmod failed: ...".
Error ChgAccessPermission(const std::string& permission, const std::string& filepath);

// The same two changes on the directory `filepath` and everything below it, except the
// entry named `kept` directly below it and everything below that entry. Symbolic links
// directly below `filepath` are left alone; those further down are never followed.
Error ChgfilePermissionExcept(const std::string& username, const std::string& usrgroup,
                              const std::string& filepath, const std::string& kept);
Error ChgAccessPermissionExcept(const std::string& permission, const std::string& filepath,
                                const std::string& kept);

}  // namespace Util

#pragma once

#include <string>
#include <vector>

#include "pkg/Util/base/error.h"

// The Linux service account "halvern" and the recursive owner and mode changes. Every
// change goes through sudo; only the existence test runs its program directly.
namespace Util {

// Makes sure the account "halvern" exists (asking for its password when it has to be
// created) and gives it its home directory "/home/halvern", for the account alone (700).
Error AlterHalvernPriviledge();

// Gives the home and what lies in it to `account` and its group, as root, but only what is
// not already the account's, and never a file with a second hard link: the account could
// have linked a file of somebody else's (root's) into its home, and root's chown would take
// that file over. One `find` on the home's own file system, with `-execdir chown -h`: the
// change is made from the directory find reached, on the name alone, never through a link.
// Fails with "chown failed: ...".
Error GiveHomeTo(const std::string& account, const std::string& home);

// Gives the home to its account alone: `sudo -u <account> chmod -R 700 <home>`. The home is
// the account's alone, as a file another user could plant there (a shell start-up file,
// authorized_keys) would run as the account. A walk that fails below a home that ends up
// 700 all the same (a name the account itself swapped during the walk) is no failure:
// nobody else reaches anything below it. Fails with "chmod failed: ...".
Error CloseHomeOf(const std::string& account, const std::string& home);

// Asks for the password and creates the account with it, at most three attempts.
Error createUserWithRetry(const std::string& username);

// sudo chown -R <username>:<usrgroup> <filepath>; fails with "chown failed: ...".
Error ChgfilePermission(const std::string& username, const std::string& usrgroup,
                        const std::string& filepath);

// sudo chmod -R <permission> <filepath>; fails with "chmod failed: ...".
Error ChgAccessPermission(const std::string& permission, const std::string& filepath);

// sudo -u <account> chmod -R <permission> <filepath>: for a tree that `account` owns. Run as
// that account, a name it swaps for a link during the walk reaches nothing it could not
// change itself; run as root, chmod would follow it. Fails with "chmod failed: ...".
Error ChgAccessPermissionAs(const std::string& account, const std::string& permission,
                            const std::string& filepath);

// The owner or mode change on the directory `root` itself and, recursively, on the named
// entries directly below it, and on nothing else there. Entries that are missing or are
// symbolic links are skipped; links further down are never followed. Meant for trees that
// the installer's own user still owns, so that no other account can swap a name meanwhile.
// An empty `username` changes the group alone.
Error ChgfilePermissionOf(const std::string& username, const std::string& usrgroup,
                          const std::string& root, const std::vector<std::string>& entries);
// The owner change on the named entries below `root` alone, recursively, as above; `root`
// itself keeps its owner.
Error ChgfilePermissionBelow(const std::string& username, const std::string& usrgroup,
                             const std::string& root, const std::vector<std::string>& entries);
Error ChgAccessPermissionOf(const std::string& permission, const std::string& root,
                            const std::vector<std::string>& entries);

}  // namespace Util

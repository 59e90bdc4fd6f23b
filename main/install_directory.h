#pragma once

#include <set>
#include <string>

#include "pkg/Util/base/error.h"

namespace driver {

// Each run leaves its lines here; its presence marks a directory as this installer's.
inline constexpr const char* kInstallLogName = "halvern-installer.log";

// Refuses an install directory that cannot be the product's own: empty, the root of the
// file system, or one that holds anything but no log of an earlier run of this installer
// (someone else's: the closing owner and mode changes would take it over). With the names
// the archive puts directly below it (`carried`, the archive's own file name among them
// when it lies there), only a name the archive does not carry is refused, and named: the
// archive copied there, or a tree extracted by hand, is the product's. Only looks.
Util::Error CheckInstallDirectoryRules(const std::string& dir,
                                       const std::set<std::string>* carried = nullptr);
// The two halves of those rules: the path (empty, the root), and what the directory holds.
Util::Error CheckInstallDirectoryPath(const std::string& dir);
Util::Error CheckInstallDirectoryContents(const std::string& dir,
                                          const std::set<std::string>* carried);

// Creates the install directory with its missing parents, as mode 0755 less the umask,
// once the rules above hold.
Util::Error CreateInstallDirectory(const std::string& dir,
                                   const std::set<std::string>* carried = nullptr);

}  // namespace driver

#pragma once

#include <string>

#include "pkg/Util/base/error.h"

namespace driver {

// Each run leaves its lines here; its presence marks a directory as this installer's.
inline constexpr const char* kInstallLogName = "halvern-installer.log";

// Refuses an install directory that cannot be the product's own: empty, the root of the
// file system, or one that holds anything but no log of an earlier run of this installer
// (someone else's: the closing owner and mode changes would take it over). Only looks.
Util::Error CheckInstallDirectoryRules(const std::string& dir);

// Creates the install directory with its missing parents, as mode 0777 less the umask,
// once the rules above hold.
Util::Error CreateInstallDirectory(const std::string& dir);

}  // namespace driver

#pragma once

#include <string>

#include "pkg/Util/base/error.h"

namespace Util {

// Points the unit file "postgresql-16.service" in the data directory at that directory
// (its "Environment=PGDATA=" lines), installs it in /usr/lib/systemd/system and, where
// SELinux is enabled, gives it the security context of that directory. Through sudo.
Error updateServiceFile(const std::string& dataPath);

namespace detail {
// The same, with the SELinux question answered by the caller.
Error updateServiceFile(const std::string& dataPath, bool selinuxEnabled);

// `text` as the replacement part of a sed "s|...|...|" command: it stands for itself,
// whatever characters it holds.
std::string sedReplacementEscape(const std::string& text);
}  // namespace detail

}  // namespace Util

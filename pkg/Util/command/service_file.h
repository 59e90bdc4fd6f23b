#pragma once

#include <string>

#include "pkg/Util/base/error.h"

namespace Util {

// Points the unit file "postgresql-16.service" in the data directory at that directory
// (its "Environment=PGDATA=" lines), installs it in /usr/lib/systemd/system and, where
// SELinux is enabled, gives it the security context of that directory. Through sudo.
// The data path is written as an absolute path: as it is where it holds only plain
// characters (see IsPlainUnitWord), else in systemd's quotes. The unit is installed as a
// file of root's with mode 0644.
Error updateServiceFile(const std::string& dataPath);

// Refuses a path that no unit file can carry: one with a line break or another control
// character, or one that is not valid UTF-8. Nothing is changed by the check.
Error CheckUnitFilePath(const std::string& path);

namespace detail {
// The same, with the SELinux question answered by the caller.
Error updateServiceFile(const std::string& dataPath, bool selinuxEnabled);

// `text` as the replacement part of a sed "s|...|...|" command: it stands for itself,
// whatever characters it holds.
std::string sedReplacementEscape(const std::string& text);

// True when `text` holds only ASCII letters and digits and the characters "/._-+@:,",
// which a unit file's setting carries as they are.
bool IsPlainUnitWord(const std::string& text);

// NAME=value as one word of a unit file's Environment= setting, which systemd reads back
// as exactly NAME=value: as it is when the value is plain, else double-quoted.
std::string systemdAssignment(const std::string& name, const std::string& value);

// `text` between double quotes, with quotes, backslashes and control characters escaped,
// for error messages.
std::string quoteForDisplay(const std::string& text);
}  // namespace detail

}  // namespace Util

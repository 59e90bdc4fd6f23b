#pragma once

#include <string>
#include <string_view>

#include "pkg/Util/base/error.h"

// What differs between the platforms the installer is built for.
namespace driver {

// The platform word of the default archive name "HalvernInstaller_<word>.zip".
extern const char* const kPlatformWord;

// Fills OS_Type, OS_Name and OS_Version for the platform this program was built for.
void detectOS();

// Starts the system's browser launcher on the address without waiting for it; the error
// says only whether it could be started.
Util::Error openBrowser(const std::string& url);

// The working directory, or the empty text when it cannot be read.
std::string workingDirectory();

// Success when the path exists (a file, a directory or anything else); else the file
// system's error, as "stat <path>: <reason>".
Util::Error statPath(const std::string& path);

// The host as the install log's header shows it, one "name: value" line each: the kernel
// or Windows version and the processor, the real and effective user, and on Linux the
// umask.
std::string describeHost();

// The group the install log belongs to, the service account's, as the system's own name
// service knows it; -1 where there is none (Windows, or no such group).
long installLogGroup();

// Appends `text` to the install log at `path`, a file for its owner and `group` alone
// (0640, whatever the umask; `group` -1 leaves the group as it is). A link, a file of
// another user's or a file with more than one name is refused, never written through: the
// install directory may be writable by the service account.
Util::Error AppendInstallLog(const std::string& path, std::string_view text, long group);

}  // namespace driver

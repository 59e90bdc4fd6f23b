#pragma once

#include <string>
#include <vector>

#include "pkg/Util/base/error.h"
#include "pkg/Util/base/process.h"

namespace Util {

// Starts the web installer and returns once it has been started, without waiting for it
// to end. An error means the start itself failed. The process id is that of `command`
// itself where it is known. On Windows the program is started with administrator rights
// through the elevation prompt, which tells no process id: it is 0 there.
process::Started runCommand(const std::string& command, const std::vector<std::string>& args);

}  // namespace Util

#pragma once

#include <string>
#include <vector>

#include "pkg/Util/base/error.h"

namespace Util {

// Starts the web installer and returns once it has been started, without waiting for it
// to end. An error means the start itself failed. On Windows the program is started with
// administrator rights.
Error runCommand(const std::string& command, const std::vector<std::string>& args);

}  // namespace Util

#include "pkg/Util/command/elevated.h"
#include "pkg/Util/halvernInstaller/run_command.h"

namespace Util {

// The web installer needs administrator rights: started through the elevation prompt.
Error runCommand(const std::string& command, const std::vector<std::string>& args) {
  return RunWithElevatedPrivileges(command, args);
}

}  // namespace Util

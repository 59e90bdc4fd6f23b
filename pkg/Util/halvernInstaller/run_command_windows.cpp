#include "pkg/Util/command/elevated.h"
#include "pkg/Util/halvernInstaller/run_command.h"

namespace Util {

// The web installer needs administrator rights: started through the elevation prompt,
// which does not say which process it started.
process::Started runCommand(const std::string& command, const std::vector<std::string>& args) {
  return {0, RunWithElevatedPrivileges(command, args)};
}

}  // namespace Util

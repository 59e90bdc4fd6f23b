#include "pkg/Util/command/elevated.h"
#include "pkg/Util/halvernInstaller/run_command.h"

namespace Util {

// The web installer needs administrator rights: started through the elevation prompt,
// which does not say which process it started.
process::Started runCommand(const std::string& command, const std::vector<std::string>& args) {
  if (auto err = RunWithElevatedPrivileges(command, args)) return err;
  return std::int64_t{0};
}

}  // namespace Util

#include "pkg/Util/base/process.h"
#include "pkg/Util/halvernInstaller/run_command.h"

namespace Util {

// The web installer outlives the installer: it runs in a session of its own, away from
// the operator's terminal, so that closing the terminal does not end it. A program that
// is missing or cannot be executed is reported as a failed start. The command is started
// directly, so the process id is the web installer's own.
process::Started runCommand(const std::string& command, const std::vector<std::string>& args) {
  return process::Start(process::Command{.program = command, .args = args});
}

}  // namespace Util

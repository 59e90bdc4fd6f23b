#include "pkg/Util/base/process.h"

#include <utility>

namespace Util::process {
namespace {
Runner& runner() {
  static Runner r;
  return r;
}
Starter& starter() {
  static Starter s;
  return s;
}
}  // namespace

Result Run(const Command& command) {
  return runner() ? runner()(command) : RunProcess(command);
}

Error Start(const Command& command) {
  return starter() ? starter()(command) : StartProcess(command);
}

Command Sudo(std::vector<std::string> args) {
  return Command{.program = "sudo", .args = std::move(args)};
}

std::string Display(const Command& command) {
  std::string text = "[" + command.program;
  for (const auto& arg : command.args) text += " " + arg;
  return text + "]";
}

void SetRunnerForTesting(Runner r) { runner() = std::move(r); }
void SetStarterForTesting(Starter s) { starter() = std::move(s); }

}  // namespace Util::process

#include "pkg/Util/base/process.h"

#include <utility>

#include "pkg/Util/base/system.h"

namespace Util::process {

Result Run(const Command& command) {
  const auto& run = TheSystem().run;
  return run ? run(command) : RunProcess(command);
}

Error Start(const Command& command) { return StartWithId(command).err; }

Started StartWithId(const Command& command) {
  const auto& start = TheSystem().start;
  return start ? start(command) : StartProcess(command);
}

Command Sudo(std::vector<std::string> args) {
  return Command{.program = "sudo", .args = std::move(args)};
}

std::string Display(const Command& command) {
  std::string text = "[" + command.program;
  for (const auto& arg : command.args) text += " " + arg;
  return text + "]";
}

}  // namespace Util::process

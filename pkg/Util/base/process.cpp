#include "pkg/Util/base/process.h"

#include <chrono>
#include <utility>

#include "pkg/Util/base/run_log.h"
#include "pkg/Util/base/system.h"

namespace Util::process {

Result Run(const Command& command) {
  const auto& run = TheSystem().run;
  // A child whose output nobody asked for still says why it failed: its output is
  // collected for the install log, and not handed back.
  Command logged = command;
  const bool wanted = command.out == Stream::Capture || command.err == Stream::Capture;
  if (!wanted) {
    if (logged.out == Stream::Null) logged.out = Stream::Capture;
    if (logged.err == Stream::Null) logged.err = Stream::Capture;
  }
  const auto t0 = std::chrono::steady_clock::now();
  Result result = run ? run(logged) : RunProcess(logged);
  runlog::ChildRan(logged, result, std::chrono::steady_clock::now() - t0);
  if (!wanted) result.output.clear();
  return result;
}

Started Start(const Command& command) {
  const auto& start = TheSystem().start;
  Started started = start ? start(command) : StartProcess(command);
  runlog::ChildStarted(command, started);
  return started;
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

#include "pkg/Util/base/process.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "pkg/Util/base/run_log.h"
#include "pkg/Util/base/system.h"

namespace Util::process {

namespace {

Result runAndLog(const Command& command) {
  const auto& run = TheSystem().run;
  const auto t0 = std::chrono::steady_clock::now();
  Result result = run ? run(command) : RunProcess(command);
  runlog::ChildRan(command, result, std::chrono::steady_clock::now() - t0);
  return result;
}

}  // namespace

Result Run(const Command& command) {
  // A child whose output nobody asked for still says why it failed: its output is
  // collected for the install log, and not handed back. Never for a child given input: the
  // command is not copied then, as its input may be a secret.
  const bool wanted = command.out == Stream::Capture || command.err == Stream::Capture;
  if (wanted || command.input) return runAndLog(command);
  Command logged = command;
  if (logged.out == Stream::Null) logged.out = Stream::Capture;
  if (logged.err == Stream::Null) logged.err = Stream::Capture;
  Result result = runAndLog(logged);
  result.output.clear();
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

Command SudoAs(const std::string& account, std::vector<std::string> args) {
  std::vector<std::string> all;
  all.reserve(args.size() + 2);
  all.emplace_back("-u");
  all.push_back(account);
  std::move(args.begin(), args.end(), std::back_inserter(all));
  Command c = Sudo(std::move(all));
  c.workingDir = std::string(1, '/');  // (a literal trips a false -Wrestrict of GCC 12)
  return c;
}

std::string Display(const Command& command) {
  std::string text = "[" + command.program;
  for (const auto& arg : command.args) text += " " + arg;
  return text + "]";
}

}  // namespace Util::process

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/Util/base/error.h"

namespace Util::process {

// Where a child's standard output or standard error goes.
enum class Stream {
  Null,     // the null device
  Inherit,  // the installer's own stream
  Capture,  // collected into Result::output; both captured means one text in write order
};

// One child process: a program and its argument list, never a shell command line.
struct Command {
  std::string program;               // a path, or a bare name looked up in PATH
  std::vector<std::string> args;     // the arguments after the program name
  std::string workingDir;            // empty: the installer's own
  int workingDirFd = -1;             // POSIX: a directory held open (trust::HeldDirectory),
                                     // entered by descriptor in place of `workingDir`
  std::optional<std::string> input;  // standard input text; nullopt: the null device
  Stream out = Stream::Null;
  Stream err = Stream::Null;
  bool elevated = false;  // Windows: the program is started with an administrator's rights
                          // (through PowerShell's Start-Process -Verb RunAs), which the
                          // install log says
};

struct Result {
  std::string output;  // what the captured streams wrote
  Error err;           // a failed start, or "exit status N" for a program that failed
  int exitCode = 0;    // the program's exit status; -1 when it did not start, or ended
                       // without one (a signal)
};

// A program started and left running: its process id, or the error of a failed start.
using Started = Util::Result<std::int64_t>;

// Starts the command and waits until it ends. Output sent to the null device by a child
// given no input is collected for the install log all the same (and not returned). On
// Linux the child runs in the C locale (LC_ALL=C), whatever the operator's was: the
// installer reads what its children print, and a locale the server lacks makes some
// refuse to run.
Result Run(const Command& command);

// Starts the command in a session of its own and does not wait for it, in the installer's
// own environment (the operator's locale included). Standard input, output and error are
// the null device unless Inherit is asked for. The error reports
// only a failed start (a program that is missing or cannot be executed); the process id is
// that of the process that runs `command.program` itself, not of a helper between it and
// the installer. On POSIX systems that process is the installer's own child and is never
// reaped: once it has ended it stays a zombie of the installer until the installer exits,
// so its id names no other process meanwhile (waitid with WNOWAIT tells whether it has
// ended). A child still running when the installer exits is adopted by init.
Started Start(const Command& command);

// A program and arguments run through sudo: {"sudo", args...}.
Command Sudo(std::vector<std::string> args);

// A program and arguments run as `account` through sudo: {"sudo", "-u", account, args...},
// from "/". The installer's own working directory may be closed to that account (a stage
// directory root's alone), and a program that must return to it fails there; so any path
// among `args` must be absolute.
Command SudoAs(const std::string& account, std::vector<std::string> args);

// The argument list as "[sudo chown -R a:b /x]", for messages.
std::string Display(const Command& command);

// The real operations, which Run and Start call unless a test answers in
// their place (pkg/Util/base/system.h).
Result RunProcess(const Command& command);
Started StartProcess(const Command& command);

}  // namespace Util::process

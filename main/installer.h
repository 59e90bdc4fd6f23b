#pragma once

#include <string>
#include <vector>

namespace driver {

// Exit statuses of a run.
inline constexpr int kExitSuccess = 0;     // installed, or the operator declined
inline constexpr int kExitStepFailed = 1;  // a step failed; its message was printed
inline constexpr int kExitBadUsage = 2;    // the command line could not be parsed

// One installer run: the console dialogue, then each installation step in turn until the
// first failure. `args` are the arguments after the program name.
int RunInstaller(const std::string& program, const std::vector<std::string>& args);

}  // namespace driver

#pragma once

#include <string>
#include <vector>

#include "pkg/Util/base/error.h"

// Starting programs with administrator rights on Windows: PowerShell's Start-Process
// with the RunAs verb raises the system's elevation prompt and starts the program.
namespace Util {

// Whether PowerShell returns once the elevated program has been started, or only once it
// has ended, with that program's exit status as its own (for steps that the next one
// depends on).
enum class Elevation { Launch, WaitForExit };

// The PowerShell command text that starts `command` elevated with `args`. Each argument
// is quoted by the Windows command-line rules, so that it reaches the program whole, and
// the program and the argument text each stay one single-quoted PowerShell string (every
// single quote doubled, the typographic ones U+2018 to U+201B included).
std::string ElevatedCommandText(const std::string& command, const std::vector<std::string>& args,
                                Elevation mode = Elevation::Launch);

// Runs `powershell -Command <text>` and waits for PowerShell (not for the elevated
// program, unless WaitForExit is asked). Fails with "failed to alter admin priviledge:
// <reason>:\n <PowerShell's output>" when PowerShell cannot start or fails, and with
// WaitForExit also when the elevated program ends with a failure status.
Error RunWithElevatedPrivileges(const std::string& command, const std::vector<std::string>& args,
                                Elevation mode = Elevation::Launch);

}  // namespace Util

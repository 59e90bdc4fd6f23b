#pragma once

#include <string>
#include <vector>

// Windows hands a program one command-line text, which the program splits back into
// arguments (CommandLineToArgvW and the C runtime agree on the rules). These build that
// text so that every argument arrives whole, whatever blanks, quotes or backslashes it
// holds.
namespace Util::process {

// The argument as it must appear on a Windows command line: unchanged when it needs no
// quoting, else in double quotes with its quotes and the backslashes before them escaped.
std::string QuoteWindowsArgument(const std::string& arg);

// The quoted arguments joined with single blanks.
std::string JoinWindowsArguments(const std::vector<std::string>& args);

}  // namespace Util::process

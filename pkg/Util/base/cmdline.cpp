#include "pkg/Util/base/cmdline.h"

namespace Util::process {

std::string QuoteWindowsArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only right before a quote: double them there, and
    // escape the quote itself.
    if (c == '"') quoted.append(backslashes + 1, '\\');
    quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  // The closing quote follows: trailing backslashes must not escape it.
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

std::string JoinWindowsArguments(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += QuoteWindowsArgument(args[i]);
  }
  return line;
}

}  // namespace Util::process

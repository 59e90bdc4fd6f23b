#include "pkg/Util/command/elevated.h"

#include "pkg/Util/base/cmdline.h"
#include "pkg/Util/base/process.h"

namespace Util {
namespace {

// A single-quoted PowerShell string holds anything but a single quote, which is doubled.
std::string singleQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted.push_back('\'');
    quoted.push_back(c);
  }
  return quoted + "'";
}

}  // namespace

std::string ElevatedCommandText(const std::string& command, const std::vector<std::string>& args,
                                Elevation mode) {
  std::string text = "Start-Process -FilePath " + singleQuoted(command);
  // Start-Process refuses an empty argument list, so a program without arguments is
  // started without one.
  if (!args.empty()) text += " -ArgumentList " + singleQuoted(process::JoinWindowsArguments(args));
  text += " -Verb RunAs";
  if (mode == Elevation::WaitForExit) text += " -Wait";
  return text;
}

Error RunWithElevatedPrivileges(const std::string& command, const std::vector<std::string>& args,
                                Elevation mode) {
  process::Command powershell{.program = "powershell",
                              .args = {"-Command", ElevatedCommandText(command, args, mode)}};
  powershell.out = powershell.err = process::Stream::Capture;
  process::Result result = process::Run(powershell);
  if (result.err) {
    return Errorf("failed to alter admin priviledge: {}:\n {}", result.err, result.output);
  }
  return {};
}

}  // namespace Util

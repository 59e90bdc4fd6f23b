#include "pkg/Util/command/elevated.h"

#include "pkg/Util/base/cmdline.h"
#include "pkg/Util/base/process.h"

namespace Util {
namespace {

// The length of the single quote that begins at `i`: PowerShell ends a single-quoted
// string at the ASCII apostrophe and equally at the typographic quotes U+2018 to U+201B
// (UTF-8 E2 80 98 to E2 80 9B, as in "O’Neil"); 0 when there is none.
size_t singleQuoteAt(const std::string& text, size_t i) {
  auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  if (byte(i) == '\'') return 1;
  if (i + 2 < text.size() && byte(i) == 0xE2 && byte(i + 1) == 0x80 && byte(i + 2) >= 0x98 &&
      byte(i + 2) <= 0x9B) {
    return 3;
  }
  return 0;
}

// A single-quoted PowerShell string holds anything but a single quote, which is doubled.
std::string singleQuoted(const std::string& text) {
  std::string quoted = "'";
  for (size_t i = 0; i < text.size();) {
    const size_t quote = singleQuoteAt(text, i);
    if (quote > 0) {
      quoted.append(text, i, quote);
      quoted.append(text, i, quote);
      i += quote;
    } else {
      quoted.push_back(text[i++]);
    }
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
  if (mode == Elevation::Launch) return text;
  // Start-Process ends well whatever the program's exit status; PowerShell hands it on
  // only when told. A refused start must stay a failure too, not become "exit $null".
  return "$ErrorActionPreference = 'Stop'; exit (" + text + " -Wait -PassThru).ExitCode";
}

Error RunWithElevatedPrivileges(const std::string& command, const std::vector<std::string>& args,
                                Elevation mode) {
  process::Command powershell{.program = "powershell",
                              .args = {"-Command", ElevatedCommandText(command, args, mode)},
                              .elevated = true};
  powershell.out = powershell.err = process::Stream::Capture;
  process::Result result = process::Run(powershell);
  if (result.err) {
    return Errorf("failed to alter admin priviledge: {}:\n {}", result.err, result.output);
  }
  return {};
}

}  // namespace Util

#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"

// A fresh state folder for the stand-in programs (see standin.cpp) and what they
// recorded there. The stand-ins sit beside the test program, where Windows looks first.
namespace Util::testing_support {

namespace fs = std::filesystem;

using Util::testing_support::ReadFile;
using Util::testing_support::WriteFile;

// The folder of the running test program.
inline fs::path programDir() {
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

// What the powershell stand-in prints, as PowerShell does, when the operator declines an
// elevation (a "deny-elevation" count in the state).
inline constexpr const char* kDeclinedElevation =
    "Start-Process : This command cannot be run due to the error: The operation was canceled "
    "by the user.\r\nAt line:1 char:1\r\n"
    "    + CategoryInfo          : InvalidOperation: (:) [Start-Process], "
    "InvalidOperationException\r\n"
    "    + FullyQualifiedErrorId : "
    "InvalidOperationException,Microsoft.PowerShell.Commands.StartProcessCommand\r\n\r\n";

class StandinState {
 public:
  // `label` names the folder; it holds blanks on purpose.
  explicit StandinState(const std::string& label)
      : scratch_("halvern " + label), dir_(scratch_.path()) {
    fs::create_directories(dir_ / "state");
    ::SetEnvironmentVariableW(L"HALVERN_STANDIN_STATE", (dir_ / "state").wstring().c_str());
  }
  ~StandinState() { ::SetEnvironmentVariableW(L"HALVERN_STANDIN_STATE", nullptr); }
  StandinState(const StandinState&) = delete;
  StandinState& operator=(const StandinState&) = delete;

  const fs::path& dir() const { return dir_; }
  void set(const std::string& name, const std::string& content = "") {
    WriteFile(dir_ / "state" / name, content);
  }
  std::string get(const std::string& name) const { return ReadFile(dir_ / "state" / name); }

  // The recorded calls, one JSON array per line.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(get("calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits up to five seconds for at least `n` calls: programs started without waiting
  // record theirs a moment later.
  std::vector<std::string> awaitCalls(size_t n) const {
    for (int i = 0; i < 100 && calls().size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return calls();
  }

 private:
  Util::testing_support::ScopedTempDir scratch_;
  fs::path dir_;
};

// The JSON text of one string, as the stand-ins write it.
inline std::string json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

inline std::string call(const std::vector<std::string>& items) {
  std::string line = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) line.push_back(',');
    line.append(json(items[i]));
  }
  return line + "]";
}

}  // namespace Util::testing_support

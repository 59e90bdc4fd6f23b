#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "main/platform.h"
#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/process.h"
#include "pkg/Util/base/text_windows.h"
#include "pkg/Util/base/utf8_path.h"

namespace driver {

const char* const kPlatformWord = "Windows";

namespace {
// Messages leave byte for byte, as on Linux: in its default text mode the C runtime would
// turn every line feed of a redirected stream into a carriage return and a line feed.
const bool kBinaryStreams = [] {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  return true;
}();
}  // namespace

void detectOS() {
  Util::OS_Type = "windows";
  Util::OS_Name.clear();
}

Util::Error openBrowser(const std::string& url) {
  return Util::process::Start(
      Util::process::Command{.program = "cmd", .args = {"/c", "start", url}});
}

std::string workingDirectory() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? "" : Util::PathText(dir);
}

Util::Error statPath(const std::string& path) {
  if (::GetFileAttributesW(Util::windows::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
    return {};
  }
  return Util::Errorf("stat {}: {}", path, Util::windows::SystemMessage(::GetLastError()));
}

Util::Error AppendInstallLog(const std::string& path, const std::string& text) {
  std::FILE* file = ::_wfopen(Util::FsPath(path).c_str(), L"ab");
  if (file == nullptr) return Util::Errorf("open {}: cannot be opened", path);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return Util::Errorf("write {}: cannot be written", path);
  return {};
}

}  // namespace driver

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <filesystem>

#include "main/platform.h"
#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/process.h"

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
  return ec ? "" : dir.string();
}

std::string joinPath(const std::string& base, const std::string& name) {
  if (base.empty()) return std::filesystem::path(name).lexically_normal().string();
  std::string joined = (std::filesystem::path(base) / name).lexically_normal().string();
  while (joined.size() > 3 && (joined.back() == '\\' || joined.back() == '/')) joined.pop_back();
  return joined;
}

}  // namespace driver

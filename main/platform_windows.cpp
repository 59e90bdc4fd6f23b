#include <fcntl.h>
#include <fmt/format.h>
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
  // The value carries nothing; initialising the constant is what runs the two calls.
  return true;
}();
}  // namespace

void detectOS() {
  Util::OS_Type = "windows";
  Util::OS_Name.clear();
}

Util::Error openBrowser(const std::string& url) {
  return Util::process::Start(
             Util::process::Command{.program = "cmd", .args = {"/c", "start", url}})
      .err();
}

std::string workingDirectory() {
  std::error_code ec;
  // With an error_code the call reports an unreadable directory instead of throwing, and the
  // caller gets the empty text.
  auto dir = std::filesystem::current_path(ec);
  return ec ? "" : Util::PathText(dir);
}

Util::Error statPath(const std::string& path) {
  // Directories have attributes too, so they pass as well as files.
  if (::GetFileAttributesW(Util::windows::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
    return {};
  }
  return Util::Errorf("stat {}: {}", path, Util::windows::SystemMessage(::GetLastError()));
}

std::string describeHost() {
  // The version the system reports, not the one a compatibility setting shows the program.
  OSVERSIONINFOW v{};
  // The system tells the structure's variant by this size, so it must be set before the call.
  v.dwOSVersionInfoSize = sizeof v;
  using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  std::string windows = "unknown";
  // ntdll is loaded in every Windows process; this call takes no reference, so there is nothing to
  // free.
  if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
    auto get = reinterpret_cast<GetVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    // Zero is the success status; anything else leaves "unknown" in place.
    if (get != nullptr && get(&v) == 0) {
      windows = fmt::format("{}.{}.{}", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
    }
  }
  wchar_t name[257] = {};
  // Counted in characters, not bytes, with room for the closing null.
  DWORD size = 257;
  const std::string user = ::GetUserNameW(name, &size) ? Util::windows::Narrow(name) : "unknown";
  bool elevated = false;
  HANDLE token = nullptr;
  // When the token cannot be opened or queried, the report says "not elevated".
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    TOKEN_ELEVATION e{};
    DWORD got = 0;
    elevated =
        ::GetTokenInformation(token, TokenElevation, &e, sizeof e, &got) && e.TokenIsElevated;
    ::CloseHandle(token);
  }
  return fmt::format("kernel: Windows {} x86_64\nuser: {}, {}", windows, user,
                     elevated ? "elevated" : "not elevated");
}

long installLogGroup() { return -1; }

Util::Error AppendInstallLog(const std::string& path, std::string_view text, long) {
  // Append mode creates a missing file and keeps what an existing one holds; binary mode leaves
  // line feeds as they are.
  std::FILE* file = ::_wfopen(Util::FsPath(path).c_str(), L"ab");
  if (file == nullptr) return Util::Errorf("open {}: cannot be opened", path);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Closing flushes what is still buffered, so a full disk may show only here. It is a step of its
  // own so that the file is closed even after a short write.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return Util::Errorf("write {}: cannot be written", path);
  return {};
}

}  // namespace driver

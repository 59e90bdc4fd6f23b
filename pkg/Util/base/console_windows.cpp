// The console on Windows. Texts are UTF-8 inside the installer; a real console is spoken
// to in UTF-16 so that the Chinese questions and typed paths survive whatever code page
// it uses. Redirected streams carry the bytes unchanged.
#include <windows.h>

#include <cstdio>

#include "pkg/Util/base/console.h"

namespace Util::console {
namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

void appendUtf8(std::string& line, wchar_t c) {
  char bytes[4];
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, &c, 1, bytes, sizeof bytes, nullptr, nullptr);
  line.append(bytes, static_cast<size_t>(n > 0 ? n : 0));
}

}  // namespace

void Write(std::string_view text) {
  // Whatever the C library still buffers comes first.
  std::fflush(stdout);
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (!isConsole(out)) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  DWORD written = 0;
  ::WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

bool ReadLine(std::string& line) {
  line.clear();
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  bool readAny = false;
  if (isConsole(in)) {
    // One character per call: the rest of the typed line stays in the console for the
    // next reader.
    for (;;) {
      wchar_t c;
      DWORD n = 0;
      if (!::ReadConsoleW(in, &c, 1, &n, nullptr) || n == 0) break;
      readAny = true;
      if (c == L'\n') break;
      appendUtf8(line, c);
    }
  } else {
    for (;;) {
      char c;
      DWORD n = 0;
      if (!::ReadFile(in, &c, 1, &n, nullptr) || n == 0) break;
      readAny = true;
      if (c == '\n') break;
      line.push_back(c);
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return readAny;
}

}  // namespace Util::console

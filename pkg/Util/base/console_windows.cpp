// The console on Windows. Texts are UTF-8 inside the installer; a real console is spoken
// to in UTF-16 so that the Chinese questions, paths and localised system messages survive
// whatever code page it uses (950, 437, ...). Redirected streams carry the UTF-8 bytes
// unchanged, so that a log of the run stays readable.
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "pkg/Util/base/console.h"
#include "pkg/Util/base/console_line.h"
#include "pkg/Util/base/run_log.h"
#include "pkg/Util/base/secret.h"
#include "pkg/Util/base/text_windows.h"

namespace Util::console {
namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

void writeTo(DWORD which, FILE* stream, std::string_view text) {
  // Whatever the C library still buffers comes first.
  std::fflush(stream);
  HANDLE h = ::GetStdHandle(which);
  if (!isConsole(h)) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    return;
  }
  const std::wstring wide = windows::Widen(std::string(text));
  // A console takes a bounded amount per call.
  for (size_t done = 0; done < wide.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 8192));
    DWORD written = 0;
    if (!::WriteConsoleW(h, wide.data() + done, chunk, &written, nullptr) || written == 0) return;
    done += written;
  }
}

}  // namespace

void Write(std::string_view text) {
  runlog::ConsoleWrote(text);
  writeTo(STD_OUTPUT_HANDLE, stdout, text);
}

void WriteError(std::string_view text) {
  runlog::ConsoleWrote(text);
  writeTo(STD_ERROR_HANDLE, stderr, text);
}

bool ReadLine(std::string& line) {
  line.clear();
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!isConsole(in)) {
    return GatherLine(line, [in](char& c) {
      DWORD n = 0;
      return ::ReadFile(in, &c, 1, &n, nullptr) && n == 1;
    });
  }
  // Converted as a whole, so that a letter beyond the first 65536 (two UTF-16 units)
  // stays one letter. No copy of a typed password is left in memory given back.
  std::wstring wide;
  const bool readAny = GatherLine(wide, [in](wchar_t& c) {
    DWORD n = 0;
    return ::ReadConsoleW(in, &c, 1, &n, nullptr) && n == 1;
  });
  windows::NarrowInto(wide, line);
  WipeSecret(wide);
  return readAny;
}

}  // namespace Util::console

/*
 * Converts between UTF-8 and the UTF-16 of the Windows API, and brings child output and system
 * error messages to UTF-8. Conversions call the system twice, first to measure and then to fill;
 * the way back to UTF-8 ends in one routine that appends to the caller's string.
 */
#include "pkg/Util/base/text_windows.h"

namespace Util::windows {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  std::string text;
  NarrowInto(wide, text);
  return text;
}

// Keeps what text already holds and writes from its old end; an empty or failed conversion leaves
// it unchanged.
void NarrowInto(const std::wstring& wide, std::string& text) {
  if (wide.empty()) return;
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return;
  const size_t start = text.size();
  text.resize(start + static_cast<size_t>(n));
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data() + start, n, nullptr, nullptr);
}

std::string ChildOutputText(const std::string& bytes, UINT codePage) {
  if (bytes.empty()) return bytes;
  const int size = static_cast<int>(bytes.size());
  // Without MB_ERR_INVALID_CHARS bad bytes would be replaced and the call would succeed, so the
  // code page would never be tried.
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0) > 0) {
    return bytes;
  }
  const int n = ::MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) return bytes;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(codePage, 0, bytes.data(), size, wide.data(), n);
  return Narrow(wide);
}

UINT ConsoleCodePage() {
  const UINT console = ::GetConsoleOutputCP();
  // The console call gives 0 when the process has no console.
  return console != 0 ? console : ::GetOEMCP();
}

std::string SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer and stores its address through the cast pointer, so it must be
  // released with LocalFree.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  return Narrow(text);
}

}  // namespace Util::windows

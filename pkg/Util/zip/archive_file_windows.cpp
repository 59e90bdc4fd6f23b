// The archive opened once and read at explicit offsets from many workers: ReadFile with
// an offset of its own per call shares no file position between them.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>

#include "pkg/Util/zip/reader.h"

namespace Util::zip {
namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string systemMessage(DWORD code) {
  char* buffer = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = n > 0 && buffer ? std::string(buffer, n) : std::string();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(code) : text;
}

HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

Error ArchiveFile::Open(const std::string& path) {
  path_ = path;
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Errorf("open {}: {}", path, systemMessage(::GetLastError()));
  fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd_ < 0) {
    ::CloseHandle(h);
    return Errorf("open {}: {}", path, systemMessage(ERROR_TOO_MANY_OPEN_FILES));
  }
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(h, &size)) {
    return Errorf("stat {}: {}", path, systemMessage(::GetLastError()));
  }
  size_ = static_cast<uint64_t>(size.QuadPart);
  return {};
}

ArchiveFile::~ArchiveFile() {
  if (fd_ >= 0) ::_close(fd_);
}

Error ArchiveFile::ReadAt(uint8_t* buf, size_t n, uint64_t offset, size_t* got) const {
  *got = 0;
  if (offset >= size_) return {};
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  HANDLE h = osHandle(fd_);
  while (*got < n) {
    const uint64_t at = offset + *got;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - *got, 1u << 30));
    DWORD r = 0;
    if (!::ReadFile(h, buf + *got, chunk, &r, &where)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      return Errorf("read {}: {}", path_, systemMessage(code));
    }
    if (r == 0) break;
    *got += r;
  }
  return {};
}

}  // namespace Util::zip

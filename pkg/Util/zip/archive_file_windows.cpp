#include <windows.h>

#include <algorithm>
#include <system_error>

#include "pkg/Util/zip/reader.h"

namespace Util::zip {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

Error sysError(const char* op, const std::string& path) {
  return Errorf("{} {}: {}", op, path,
                std::system_category().message(static_cast<int>(GetLastError())));
}

HANDLE handleOf(intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

}  // namespace

Error ArchiveFile::Open(const std::string& path) {
  path_ = path;
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysError("open", path);
  fd_ = reinterpret_cast<intptr_t>(h);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) return sysError("stat", path);
  size_ = static_cast<uint64_t>(size.QuadPart);
  return {};
}

ArchiveFile::~ArchiveFile() {
  if (fd_ >= 0) CloseHandle(handleOf(fd_));
}

// Positional reads through an OVERLAPPED offset: no shared file position, so workers
// read concurrently.
Error ArchiveFile::ReadAt(uint8_t* buf, size_t n, uint64_t offset, size_t* got) const {
  *got = 0;
  if (offset >= size_) return {};
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  while (*got < n) {
    OVERLAPPED ov{};
    const uint64_t at = offset + *got;
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD read = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n - *got, 1u << 30));
    if (!ReadFile(handleOf(fd_), buf + *got, want, &read, &ov)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return sysError("read", path_);
    }
    if (read == 0) break;
    *got += read;
  }
  return {};
}

}  // namespace Util::zip

// The archive opened once and read at explicit offsets from many workers: ReadFile with
// an offset of its own per call shares no file position between them.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>

#include "pkg/Util/base/text_windows.h"
#include "pkg/Util/zip/reader.h"

namespace Util::zip {
namespace {

HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

Error ArchiveFile::Open(const std::string& path) {
  path_ = path;
  // Sharing for reading alone keeps others from writing to the archive while it is open, so size_
  // stays true.
  HANDLE h = ::CreateFileW(windows::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Errorf("open {}: {}", path, windows::SystemMessage(::GetLastError()));
  // On success the descriptor owns the handle, and _close in the destructor closes both; on
  // failure h must still be closed here.
  fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd_ < 0) {
    ::CloseHandle(h);
    return Errorf("open {}: {}", path, windows::SystemMessage(ERROR_TOO_MANY_OPEN_FILES));
  }
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(h, &size)) {
    return Errorf("stat {}: {}", path, windows::SystemMessage(::GetLastError()));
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
    // The handle is synchronous, so ReadFile still waits for the data; the structure only carries
    // the offset, split in halves: 0x100000005 gives OffsetHigh 1 and Offset 5.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    // ReadFile counts in 32 bits; the 1 GiB cap keeps the cast from truncating, so 2.5 GiB takes
    // at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - *got, 1u << 30));
    DWORD r = 0;
    if (!::ReadFile(h, buf + *got, chunk, &r, &where)) {
      const DWORD code = ::GetLastError();
      // Given an explicit offset at the end of the file, ReadFile fails with this code instead of
      // returning zero bytes; both end the loop as a short read.
      if (code == ERROR_HANDLE_EOF) break;
      return Errorf("read {}: {}", path_, windows::SystemMessage(code));
    }
    if (r == 0) break;
    *got += r;
  }
  return {};
}

}  // namespace Util::zip

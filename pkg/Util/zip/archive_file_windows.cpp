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

// Borrows the handle beneath the descriptor for ReadFile. The descriptor still owns it, so the
// result must not be closed.
HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

Error ArchiveFile::Open(const std::string& path) {
  if (fd_ >= 0) return Errorf("open {}: the archive is open already", path);
  path_ = path;
  // Sharing for reading alone: while the archive is open, others may read it, but opening it for
  // writing or deleting it fails.
  HANDLE h = ::CreateFileW(windows::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Errorf("open {}: {}", path, windows::SystemMessage(::GetLastError()));
  // A pipe or a device is refused as POSIX refuses anything but a regular file.
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return Errorf("{} is not a regular file (a pipe or a device)", path);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    return Errorf("stat {}: {}", path, windows::SystemMessage(code));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    ::CloseHandle(h);
    return Errorf("{} is not a regular file (a directory)", path);
  }
  // On success the descriptor owns the handle, and _close in the destructor closes both. On
  // failure the handle is still ours to close.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    // _open_osfhandle reports through errno, not GetLastError, so a fixed system code supplies the
    // message.
    return Errorf("open {}: {}", path, windows::SystemMessage(ERROR_TOO_MANY_OPEN_FILES));
  }
  fd_ = fd;
  // Volume serial number and file index together identify the file, as device and inode do on
  // POSIX. Owner and mode are not filled in here.
  status_ = {.device = info.dwVolumeSerialNumber,
             .inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
             .links = info.nNumberOfLinks,
             .size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow};
  return {};
}

ArchiveFile::~ArchiveFile() {
  if (fd_ >= 0) ::_close(fd_);
}

Error ArchiveFile::ReadAt(uint8_t* buf, size_t n, uint64_t offset, size_t* got) const {
  *got = 0;
  if (fd_ < 0) return Errorf("read {}: the archive is not open", path_);
  if (offset >= size()) return {};
  n = static_cast<size_t>(std::min<uint64_t>(n, size() - offset));
  HANDLE h = osHandle(fd_);
  while (*got < n) {
    const uint64_t at = offset + *got;
    // The offset travels in two halves: 0x100000005 gives Offset 5 and OffsetHigh 1. The handle
    // was opened without FILE_FLAG_OVERLAPPED, so ReadFile still returns only when the read is
    // done.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    // ReadFile counts in 32 bits, so a large read goes in steps of at most 1 GiB: 2.5 GiB takes 1,
    // 1 and 0.5.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - *got, 1u << 30));
    DWORD r = 0;
    if (!::ReadFile(h, buf + *got, chunk, &r, &where)) {
      const DWORD code = ::GetLastError();
      // With an explicit offset, reading at the end of the file fails with this code instead of
      // giving zero bytes. Both end the loop as a short read.
      if (code == ERROR_HANDLE_EOF) break;
      return Errorf("read {}: {}", path_, windows::SystemMessage(code));
    }
    if (r == 0) break;
    *got += r;
  }
  return {};
}

}  // namespace Util::zip

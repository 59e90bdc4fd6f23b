/*
 * Opens an archive, makes sure that it is a regular file, and reads it at explicit offsets. Open
 * records the file's status once, and ReadAt takes the size from there as the end of the archive.
 * Reads go through pread, which neither uses nor moves the descriptor's position, so callers on
 * several threads do not disturb each other.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/Util/base/trust_posix.h"
#include "pkg/Util/zip/files.h"
#include "pkg/Util/zip/reader.h"

namespace Util::zip {

// Opened without blocking, so that a FIFO (which would wait for a writer) or a device is
// seen for what it is on the descriptor itself, then refused; a regular file is read
// blocking as usual.
Error ArchiveFile::Open(const std::string& path) {
  if (fd_ >= 0) return Errorf("open {}: the archive is open already", path);
  path_ = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return Errorf("stat {}: {}", path, std::strerror(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("{} is not a regular file ({})", path, trust::KindName(trust::FactsOf(st).kind));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int code = errno;
    ::close(fd);
    return Errorf("open {}: {}", path, std::strerror(code));
  }
  // Set only after every check has passed, so a failed Open leaves the object closed and Open can
  // be called again.
  fd_ = fd;
  status_ = {.device = static_cast<uint64_t>(st.st_dev),
             .inode = static_cast<uint64_t>(st.st_ino),
             .owner = static_cast<uint32_t>(st.st_uid),
             .mode = static_cast<uint32_t>(st.st_mode),
             .links = static_cast<uint64_t>(st.st_nlink),
             .size = static_cast<uint64_t>(st.st_size)};
  return {};
}

ArchiveFile::~ArchiveFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error ArchiveFile::ReadAt(uint8_t* buf, size_t n, uint64_t offset, size_t* got) const {
  *got = 0;
  if (fd_ < 0) return Errorf("read {}: the archive is not open", path_);
  if (offset >= size()) return {};
  // Cut to what is left: of 100 bytes, 20 wanted at offset 90 become 10. The minimum is taken in
  // 64 bits, before narrowing to size_t.
  n = static_cast<size_t>(std::min<uint64_t>(n, size() - offset));
  while (*got < n) {
    const ssize_t r = ::pread(fd_, buf + *got, n - *got, static_cast<off_t>(offset + *got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errorf("read {}: {}", path_, std::strerror(errno));
    // The file has become shorter since Open. That is no error here: the caller sees it by `*got`
    // being less than it asked for.
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace Util::zip

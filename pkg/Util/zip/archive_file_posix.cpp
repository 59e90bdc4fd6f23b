/*
 * Opens an archive once, keeps the size it had then, and serves reads at explicit offsets with
 * pread, which moves no shared file position.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/Util/zip/reader.h"

namespace Util::zip {

Error ArchiveFile::Open(const std::string& path) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Errorf("stat {}: {}", path, std::strerror(errno));
  size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

ArchiveFile::~ArchiveFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error ArchiveFile::ReadAt(uint8_t* buf, size_t n, uint64_t offset, size_t* got) const {
  *got = 0;
  if (offset >= size_) return {};
  // With size_ 100, offset 80 and n 50, n becomes 20: a read past the end is cut short without an
  // error, and only *got tells.
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  while (*got < n) {
    const ssize_t r = ::pread(fd_, buf + *got, n - *got, static_cast<off_t>(offset + *got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errorf("read {}: {}", path_, std::strerror(errno));
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace Util::zip

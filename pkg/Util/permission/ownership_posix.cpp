/*
 * Opens the directory once and judges owner and mode through that descriptor, so both answers
 * describe the same directory even if its name is swapped meanwhile.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/Util/permission/ownership.h"

namespace Util {

Error CheckOwnDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errorf("{}: {}", dir, std::strerror(errno));
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  // close may overwrite errno, so fstat's value is kept for the message.
  const int statErrno = errno;
  ::close(fd);
  if (rc != 0) return Errorf("{}: {}", dir, std::strerror(statErrno));
  if (st.st_uid != ::geteuid()) {
    return Errorf("{} is owned by another user (uid {})", dir, st.st_uid);
  }
  // One such bit is enough: 0775 is refused, 0755 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Errorf("{} is writable by other users (mode {:o})", dir, st.st_mode & 07777);
  }
  return {};
}

}  // namespace Util

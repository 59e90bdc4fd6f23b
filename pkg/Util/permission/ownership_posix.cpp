/*
 * Opens the directory once and judges owner and mode from that open descriptor, so the name cannot
 * come to mean another directory between the look and the verdict.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/Util/base/trust_posix.h"
#include "pkg/Util/permission/ownership.h"

namespace Util {

Error CheckOwnDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errorf("{}: {}", dir, std::strerror(errno));
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  // close may overwrite errno, so fstat's value is kept first.
  const int statErrno = errno;
  ::close(fd);
  if (rc != 0) return Errorf("{}: {}", dir, std::strerror(statErrno));
  const std::string reason = trust::Distrust(trust::FactsOf(st), ::geteuid());
  if (!reason.empty()) return Error::New(dir + reason);
  return {};
}

}  // namespace Util

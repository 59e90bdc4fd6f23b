#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "pkg/Util/base/path.h"
#include "pkg/Util/zip/free_space.h"

namespace Util::zip {

Error FreeSpace(const std::string& path, uint64_t* bytes) {
  std::string at = path::Clean(path);
  while (true) {
    struct statvfs st {};
    if (::statvfs(at.c_str(), &st) == 0) {
      *bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
      return {};
    }
    const int code = errno;
    // A destination still to be made lands on the file system of the directory above.
    const std::string up = path::Parent(at);
    if ((code != ENOENT && code != ENOTDIR) || up == at) {
      return Errorf("statvfs {}: {}", at, std::strerror(code));
    }
    at = up;
  }
}

}  // namespace Util::zip

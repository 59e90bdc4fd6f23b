#include <limits.h>
#include <stdlib.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/Util/base/path.h"
#include "pkg/Util/zip/free_space.h"

namespace Util::zip {

namespace {

// The file system of `path` or, while that does not exist, of the nearest directory above:
// a destination still to be made lands there. `at` is where it was measured.
Error statNearest(const std::string& path, struct statvfs* st, std::string* at) {
  *at = path::Clean(path);
  while (true) {
    if (::statvfs(at->c_str(), st) == 0) return {};
    const int code = errno;
    const std::string up = path::Parent(*at);
    if ((code != ENOENT && code != ENOTDIR) || up == *at) {
      return Errorf("statvfs {}: {}", *at, std::strerror(code));
    }
    *at = up;
  }
}

}  // namespace

Result<uint64_t> FreeSpace(const std::string& path) {
  struct statvfs st {};
  std::string at;
  if (auto err = statNearest(path, &st, &at)) return err;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

namespace {

// A mount point as /proc/self/mountinfo writes it: blanks, tabs, line breaks and
// backslashes as octal escapes.
std::string unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The mount point that holds `dir` (a resolved path): the longest one that is `dir` or a
// directory above it.
std::string mountPointOf(const std::string& dir) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line, best = "/";
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    point = unescape(point);
    const bool holds =
        point == "/" || dir == point ||
        (dir.starts_with(point) && dir.size() > point.size() && dir[point.size()] == '/');
    if (holds && point.size() >= best.size()) best = point;
  }
  return best;
}

}  // namespace

Result<FileSystemLimits> LimitsAt(const std::string& path) {
  struct statvfs st {};
  std::string at;
  if (auto err = statNearest(path, &st, &at)) return err;
  FileSystemLimits limits;
  limits.freeInodes = st.f_files == 0 ? UINT64_MAX : static_cast<uint64_t>(st.f_favail);
  limits.noexec = (st.f_flag & ST_NOEXEC) != 0;
  // Named only where it is the reason for a refusal.
  if (limits.noexec) {
    char resolved[PATH_MAX];
    limits.mountPoint = mountPointOf(::realpath(at.c_str(), resolved) ? resolved : at);
  }
  return limits;
}

}  // namespace Util::zip

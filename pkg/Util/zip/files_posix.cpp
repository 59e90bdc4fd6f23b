#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "pkg/Util/base/path.h"
#include "pkg/Util/zip/files.h"

namespace Util::zip {

namespace {

Error pathError(const char* op, const std::string& path, int code) {
  return Errorf("{} {}: {}", op, path, std::strerror(code));
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Directories below the destination are held by descriptors that only serve as the base
// of the next lookup (O_PATH asks for search permission alone, as a path walk does).
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool isLinkAt(int dirFd, const char* name) {
  struct stat st;
  return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Error linkError(const char* op, const std::string& path, const std::string& link) {
  return Errorf("{} {}: {} is a symbolic link; links inside the destination are not followed", op,
                path, link);
}

// The kernel refuses a whole path from PATH_MAX bytes on; a walk one name at a time would
// not, and would make trees that no path can name.
bool tooLong(const std::string& path) { return path.size() >= PATH_MAX; }

// A directory reached below the destination; the root's own descriptor is not closed.
struct DirFd {
  int fd = -1;
  bool owned = false;
  DirFd() = default;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd() {
    if (owned) ::close(fd);
  }
};

// Reaches the directory `rel` below the root one name at a time, never following a link;
// with `create`, the missing ones are made with `perm` less `umask`. Errors name the
// request (`op` on `path`) and, for a link, the link itself.
Error walkBelow(int rootFd, const std::string& root, std::string_view rel, bool create,
                uint32_t perm, uint32_t umask, const char* op, const std::string& path,
                DirFd* out) {
  out->fd = rootFd;
  out->owned = false;
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    const std::string name(rel.substr(pos, end - pos));
    // Cleaned paths within the root hold none of these; a lookup of ".." would leave it.
    if (name.empty() || name == "." || name == "..") return pathError(op, path, EINVAL);
    int next = ::openat(out->fd, name.c_str(), kDirFlags);
    bool made = false;
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(out->fd, name.c_str(), perm & 01777) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return pathError(op, path, errno);
      }
      next = ::openat(out->fd, name.c_str(), kDirFlags);
    }
    if (next < 0) {
      const int code = errno;
      if ((code == ELOOP || code == ENOTDIR) && isLinkAt(out->fd, name.c_str())) {
        return linkError(op, path, path::Join(root, std::string(rel.substr(0, end))));
      }
      return pathError(op, path, code);
    }
    if (out->owned) ::close(out->fd);
    out->fd = next;
    out->owned = true;
    // mkdir keeps only the sticky bit of the special ones. The directory is changed
    // through the descriptor just opened, not by name, which could by now be a link.
    if (made && (perm & 06000)) {
      const std::string self = "/proc/self/fd/" + std::to_string(next);
      if (::chmod(self.c_str(), perm & 07777 & ~umask) != 0) return pathError("chmod", path, errno);
    }
    pos = end + 1;
  }
  return {};
}

}  // namespace

bool Within(const std::string& target, const std::string& root) {
  if (root.empty() || root == ".") {
    return !target.starts_with('/') && target != ".." && !target.starts_with("../");
  }
  if (root == "/") return target.starts_with('/');
  return target == root ||
         (target.starts_with(root) && target.size() > root.size() && target[root.size()] == '/');
}

std::string PathKey(const std::string& path) { return path; }

uint32_t CurrentUmask() {
  // Reading the mask through umask(2) means changing it for a moment; the kernel also
  // reports it in /proc, which leaves it alone.
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        found = true;
        break;
      }
    }
    std::fclose(f);
    if (found) return mask;
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

Error MkdirAll(const std::string& path, uint32_t perm, uint32_t umask) {
  if (::mkdir(path.c_str(), perm & 01777) == 0) {
    // mkdir keeps only the sticky bit of the special ones.
    if ((perm & 06000) && ::chmod(path.c_str(), perm & 07777 & ~umask) != 0) {
      return pathError("chmod", path, errno);
    }
    return {};
  }
  int code = errno;
  if (code == ENOENT) {
    const std::string parent = path::Dir(path);
    if (parent != path && parent != ".") {
      if (auto err = MkdirAll(parent, perm, umask)) return err;
    }
    if (::mkdir(path.c_str(), perm & 01777) == 0) {
      if ((perm & 06000) && ::chmod(path.c_str(), perm & 07777 & ~umask) != 0) {
        return pathError("chmod", path, errno);
      }
      return {};
    }
    code = errno;
  }
  if (code == EEXIST) {
    if (isDirectory(path)) return {};
    code = ENOTDIR;
  }
  return pathError("mkdir", path, code);
}

DestinationTree::~DestinationTree() {
  if (fd_ >= 0) ::close(fd_);
}

Error DestinationTree::Open(const std::string& root, uint32_t umask) {
  root_ = root;
  const std::string dir = root.empty() ? "." : root;
  if (auto err = zip::MkdirAll(dir, 0755, umask)) return err;
  fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return pathError("open", dir, errno);
  return {};
}

std::string DestinationTree::relative(const std::string& path) const {
  if (root_.empty() || root_ == ".") return path == "." ? "" : path;
  if (path == root_) return "";
  if (root_ == "/") return path.substr(1);
  return path.substr(root_.size() + 1);
}

Error DestinationTree::MkdirAll(const std::string& path, uint32_t perm, uint32_t umask) const {
  if (!Within(path, root_)) return pathError("mkdir", path, EXDEV);
  if (tooLong(path)) return pathError("mkdir", path, ENAMETOOLONG);
  DirFd dir;
  return walkBelow(fd_, root_, relative(path), true, perm, umask, "mkdir", path, &dir);
}

OutputFile::~OutputFile() { Close(); }

void OutputFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error OutputFile::Create(const DestinationTree& tree, const std::string& path, uint32_t perm,
                         uint32_t umask) {
  path_ = path;
  mode_ = perm & 07777 & ~umask;
  if (!Within(path, tree.root_)) return pathError("open", path, EXDEV);
  if (tooLong(path)) return pathError("open", path, ENAMETOOLONG);
  const std::string rel = tree.relative(path);
  const size_t slash = rel.rfind('/');
  const std::string name =
      rel.empty() ? "." : rel.substr(slash == std::string::npos ? 0 : slash + 1);
  DirFd dir;
  const std::string_view parent =
      slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
  if (auto err = walkBelow(tree.fd_, tree.root_, parent, false, 0, 0, "open", path, &dir)) {
    return err;
  }
  // Exclusive creation first tells a new file, which gets the entry's mode, from an
  // existing one, which keeps its own. Neither open follows a link at the file's place:
  // such a link is refused rather than removed, so that the operator learns of it.
  fd_ = ::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 perm & 0777);
  created_ = fd_ >= 0;
  if (fd_ < 0 && errno == EEXIST) {
    fd_ = ::openat(dir.fd, name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd_ < 0) {
    const int code = errno;
    if (code == ELOOP && isLinkAt(dir.fd, name.c_str())) return linkError("open", path, path);
    return pathError("open", path, code);
  }
  return {};
}

Error OutputFile::Write(const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path_, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Error OutputFile::ApplyMode() {
  if (created_ && (mode_ & 07000) && ::fchmod(fd_, mode_) != 0) {
    return pathError("chmod", path_, errno);
  }
  return {};
}

Error OutputFile::SetTimes(Timestamp t) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(t.sec);
  times[0].tv_nsec = t.nsec;
  times[1] = times[0];
  if (::futimens(fd_, times) != 0) return pathError("chtimes", path_, errno);
  return {};
}

}  // namespace Util::zip

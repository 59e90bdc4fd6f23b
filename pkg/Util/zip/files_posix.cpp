#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "pkg/Util/base/path.h"
#include "pkg/Util/base/trust_posix.h"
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

// Cleaned paths within the root hold none of these; a lookup of ".." would leave it.
bool badName(std::string_view name) { return name.empty() || name == "." || name == ".."; }

// Why the installer, running as `owner`, may not use what `st` describes, as the words
// that follow its path; empty when it may (pkg/Util/base/trust.h decides).
std::string distrust(const struct stat& st, uid_t owner) {
  return trust::Distrust(trust::FactsOf(st), owner);
}

// Refuses the directory open as `fd` unless it may be used; `where` names it.
template <typename Where>
Error checkDirectory(int fd, uid_t owner, const char* op, const std::string& path,
                     const Where& where) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return pathError(op, path, errno);
  const std::string reason = distrust(st, owner);
  if (!reason.empty()) return Errorf("{} {}: {}{}", op, path, where(), reason);
  return {};
}

// Refuses what lies at `name` in the directory `dirFd`, the place of `path`, unless it
// may be entered (`directory`) or replaced there; nothing at all is fine. Its kind is
// judged first, so that a link or a directory is named as such.
Error checkPlace(int dirFd, const std::string& name, bool directory, uid_t owner, const char* op,
                 const std::string& path) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return pathError(op, path, errno);
  }
  if (S_ISLNK(st.st_mode)) return linkError(op, path, path);
  if (directory && !S_ISDIR(st.st_mode)) return pathError(op, path, ENOTDIR);
  if (!directory && S_ISDIR(st.st_mode)) return pathError(op, path, EISDIR);
  const std::string reason = distrust(st, owner);
  if (!reason.empty()) return Errorf("{} {}: {}{}", op, path, path, reason);
  return {};
}

// A name for a file being written, beside the file it is to replace. The leading dot and
// the random part keep it clear of the archive's names in practice; creation is exclusive
// and retried, so a clash costs another attempt, never another's file.
std::string temporaryName() {
  static const uint64_t seed =
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
      (static_cast<uint64_t>(::getpid()) << 40);
  static std::atomic<uint64_t> counter{0};
  // splitmix64: every step of the counter gives an unrelated-looking name.
  uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (counter.fetch_add(1) + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return fmt::format(".halvern-{:016x}.part", z);
}

// Splits a path below the root into its directory's part ("" for the root) and its name.
void splitName(const std::string& rel, std::string* parent, std::string* name) {
  const size_t slash = rel.rfind('/');
  *parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  *name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
}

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

// How walkBelow goes: with `create`, the missing directories are made with `perm` less
// `umask`; without, a missing one ends the walk, as a success with `missing` set when that
// is given, otherwise as an error.
struct Walk {
  bool create = false;
  uint32_t perm = 0;  // less the process's umask, which mkdir applies
  bool* missing = nullptr;
};

// Reaches the directory `rel` below the root one name at a time, never following a link,
// and refuses every existing directory on the way that may not be used (one this walk
// made is its own). Errors name the request (`op` on `path`) and the directory at fault.
Error walkBelow(int rootFd, const std::string& root, uid_t owner, std::string_view rel,
                const Walk& how, const char* op, const std::string& path, DirFd* out) {
  out->fd = rootFd;
  out->owned = false;
  if (how.missing) *how.missing = false;
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    const std::string name(rel.substr(pos, end - pos));
    if (badName(name)) return pathError(op, path, EINVAL);
    int next = ::openat(out->fd, name.c_str(), kDirFlags);
    bool made = false;
    if (next < 0 && errno == ENOENT && how.create) {
      if (::mkdirat(out->fd, name.c_str(), how.perm & 01777) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return pathError(op, path, errno);
      }
      next = ::openat(out->fd, name.c_str(), kDirFlags);
    }
    if (next < 0 && errno == ENOENT && how.missing) {
      *how.missing = true;
      return {};
    }
    const auto reached = [&] { return path::Join(root, std::string(rel.substr(0, end))); };
    if (next < 0) {
      const int code = errno;
      if ((code == ELOOP || code == ENOTDIR) && isLinkAt(out->fd, name.c_str())) {
        return linkError(op, path, reached());
      }
      return pathError(op, path, code);
    }
    if (out->owned) ::close(out->fd);
    out->fd = next;
    out->owned = true;
    if (!made) {
      if (auto err = checkDirectory(next, owner, op, path, reached)) return err;
    }
    pos = end + 1;
  }
  return {};
}

// Checks the directory open as `fd`, named `dir` and itself already checked, and all
// below it, for CheckTrustedTree; leaves out the names in `skip`. Takes `fd` over.
Error checkTreeBelow(int fd, const std::string& dir, uid_t owner,
                     const std::vector<std::string>& skip) {
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int code = errno;
    ::close(fd);
    return pathError("open", dir, code);
  }
  std::vector<std::string> names;
  int code = 0;
  while (true) {
    errno = 0;
    const struct dirent* e = ::readdir(listing);
    if (e == nullptr) {
      code = errno;
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    names.push_back(name);
  }
  if (code != 0) {
    ::closedir(listing);
    return pathError("read directory", dir, code);
  }
  // In name order, so that of several faults the same one is named each time.
  std::sort(names.begin(), names.end());
  Error err;
  for (const std::string& name : names) {
    const std::string where = path::Join(dir, name);
    struct stat st;
    if (::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      err = pathError("stat", where, errno);
      break;
    }
    if (const std::string reason = distrust(st, owner); !reason.empty()) {
      err = Error::New(where + reason);
      break;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    // Looked at again once open: the name could have been swapped in between.
    const int sub = ::openat(::dirfd(listing), name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (sub < 0) {
      err = pathError("open", where, errno);
      break;
    }
    struct stat opened;
    if (::fstat(sub, &opened) != 0) {
      err = pathError("stat", where, errno);
      ::close(sub);
      break;
    }
    if (const std::string reason = distrust(opened, owner); !reason.empty()) {
      err = Error::New(where + reason);
      ::close(sub);
      break;
    }
    if ((err = checkTreeBelow(sub, where, owner, {}))) break;
  }
  ::closedir(listing);
  return err;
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
  // Of the special bits only the sticky one is kept: a directory never gets set-user-ID or
  // set-group-ID from an entry.
  if (::mkdir(path.c_str(), perm & 01777) == 0) return {};
  int code = errno;
  if (code == ENOENT) {
    const std::string parent = path::Dir(path);
    if (parent != path && parent != ".") {
      if (auto err = MkdirAll(parent, perm, umask)) return err;
    }
    if (::mkdir(path.c_str(), perm & 01777) == 0) return {};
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
  owner_ = ::geteuid();
  // The root as opened, whatever link led there.
  return checkDirectory(fd_, owner_, "open", dir, [&] { return dir; });
}

std::string DestinationTree::relative(const std::string& path) const {
  if (root_.empty() || root_ == ".") return path == "." ? "" : path;
  if (path == root_) return "";
  if (root_ == "/") return path.substr(1);
  return path.substr(root_.size() + 1);
}

Error DestinationTree::MkdirAll(const std::string& path, uint32_t perm,
                                uint32_t /*umask: mkdir applies the process's*/) const {
  if (!Within(path, root_)) return pathError("mkdir", path, EXDEV);
  if (tooLong(path)) return pathError("mkdir", path, ENAMETOOLONG);
  DirFd dir;
  return walkBelow(fd_, root_, owner_, relative(path), Walk{.create = true, .perm = perm}, "mkdir",
                   path, &dir);
}

Preflight::~Preflight() { release(); }

void Preflight::release() {
  if (ownsFd_) ::close(fd_);
  fd_ = -1;
  ownsFd_ = false;
  held_ = false;
}

Error Preflight::Check(const std::string& path, bool directory) {
  const char* op = directory ? "mkdir" : "open";
  if (!Within(path, tree_.root_)) return pathError(op, path, EXDEV);
  if (tooLong(path)) return pathError(op, path, ENAMETOOLONG);
  const std::string rel = tree_.relative(path);
  // The root was checked as it was opened.
  if (rel.empty()) return directory ? Error() : pathError(op, path, EISDIR);
  std::string parent, name;
  splitName(rel, &parent, &name);
  if (badName(name)) return pathError(op, path, EINVAL);
  if (!held_ || parent != parent_) {
    release();
    DirFd dir;
    bool missing = false;
    if (auto err = walkBelow(tree_.fd_, tree_.root_, tree_.owner_, parent,
                             Walk{.missing = &missing}, op, path, &dir)) {
      return err;
    }
    fd_ = dir.fd;
    ownsFd_ = dir.owned;
    dir.owned = false;
    parent_ = parent;
    missing_ = missing;
    held_ = true;
  }
  if (missing_) return {};
  return checkPlace(fd_, name, directory, tree_.owner_, op, path);
}

OutputFile::~OutputFile() { Close(); }

void OutputFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlinkat(dirFd_, temp_.c_str(), 0);
  temp_.clear();
  if (ownsDir_) ::close(dirFd_);
  dirFd_ = -1;
  ownsDir_ = false;
}

Error OutputFile::Create(const DestinationTree& tree, const std::string& path, uint32_t perm,
                         uint32_t umask) {
  path_ = path;
  // A file never gets set-user-ID or set-group-ID from an entry; the sticky bit stays.
  mode_ = perm & 01777 & ~umask;
  if (!Within(path, tree.root_)) return pathError("open", path, EXDEV);
  if (tooLong(path)) return pathError("open", path, ENAMETOOLONG);
  const std::string rel = tree.relative(path);
  if (rel.empty()) return pathError("open", path, EISDIR);
  std::string parent;
  splitName(rel, &parent, &name_);
  if (badName(name_)) return pathError("open", path, EINVAL);
  DirFd dir;
  owner_ = tree.owner_;
  if (auto err = walkBelow(tree.fd_, tree.root_, owner_, parent, Walk{}, "open", path, &dir)) {
    return err;
  }
  dirFd_ = dir.fd;
  ownsDir_ = dir.owned;
  dir.owned = false;
  // Most targets are new: made exclusively under their own name, the file is a new one
  // of the installer's. Exclusive creation opens nothing that is already there, and
  // follows no link.
  fd_ = ::openat(dirFd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 perm & 0777);
  if (fd_ >= 0) {
    created_ = true;
    return {};
  }
  if (errno != EEXIST) return pathError("open", path, errno);
  // Something is there. A file of the installer's own is replaced by a new one, written
  // beside it, readable by nobody else meanwhile; anything else is refused now rather
  // than once the file is written. Commit looks again.
  if (auto err = checkPlace(dirFd_, name_, false, owner_, "open", path)) return err;
  for (int attempt = 0;; ++attempt) {
    std::string temp = temporaryName();
    fd_ =
        ::openat(dirFd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      temp_ = std::move(temp);
      break;
    }
    if (errno != EEXIST || attempt == 100) return pathError("open", path, errno);
  }
  created_ = true;
  modePending_ = true;
  return {};
}

Error OutputFile::Commit() {
  // Made under its own name: in place already.
  if (temp_.empty()) return fd_ >= 0 ? Error() : pathError("rename", path_, EBADF);
  // What was there may have been swapped meanwhile, by whoever may still write the
  // directory.
  if (auto err = checkPlace(dirFd_, name_, false, owner_, "open", path_)) {
    Close();
    return err;
  }
  // A file that stopped short gets the mode creating it under its own name would have
  // given it.
  if (modePending_ && ::fchmod(fd_, mode_ & 0777) != 0) {
    const int code = errno;
    Close();
    return pathError("chmod", path_, code);
  }
  if (::renameat(dirFd_, temp_.c_str(), dirFd_, name_.c_str()) != 0) {
    const int code = errno;
    Close();
    return pathError("rename", path_, code);
  }
  temp_.clear();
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
  // A file made under a temporary name has had the owner's bits alone so far.
  if ((modePending_ || (created_ && (mode_ & 01000))) && ::fchmod(fd_, mode_) != 0) {
    return pathError("chmod", path_, errno);
  }
  modePending_ = false;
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

Error CheckTrustedTree(const std::string& root, const std::vector<std::string>& skip) {
  const std::string dir = root.empty() ? "." : root;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return pathError("open", dir, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return pathError("open", dir, code);
  }
  const uid_t owner = ::geteuid();
  if (const std::string reason = distrust(st, owner); !reason.empty()) {
    ::close(fd);
    return Error::New(dir + reason);
  }
  return checkTreeBelow(fd, dir, owner, skip);
}

}  // namespace Util::zip

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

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

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  return CleanPath(dir + "/" + name);
}

std::string DirPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(std::string_view(path).substr(0, slash + 1));
}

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
    const std::string parent = DirPath(path);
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

OutputFile::~OutputFile() { Close(); }

void OutputFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error OutputFile::Create(const std::string& path, uint32_t perm, uint32_t umask) {
  path_ = path;
  mode_ = perm & 07777 & ~umask;
  // Exclusive creation first tells a new file, which gets the entry's mode, from an
  // existing one, which keeps its own.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm & 0777);
  created_ = fd_ >= 0;
  if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd_ < 0) return pathError("open", path, errno);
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

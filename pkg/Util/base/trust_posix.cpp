#include "pkg/Util/base/trust_posix.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

#include "pkg/Util/base/path.h"
#include "pkg/Util/base/trust.h"

namespace Util::trust {

namespace {

// The account that ran sudo, as sudo tells its child; none when the installer was started
// by root itself.
uint32_t operatorUid() {
  const char* text = std::getenv("SUDO_UID");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long uid = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || uid > UINT32_MAX - 1) return 0;
  return static_cast<uint32_t>(uid);
}

constexpr uint32_t kWritableByOthers = 0022;
// Links followed in one walk, as the kernel allows.
constexpr int kMaxLinks = 40;

bool sticky(const Facts& f) { return (f.mode & S_ISVTX) != 0; }
bool sharedSticky(const Facts& f) { return sticky(f) && (f.mode & kWritableByOthers) != 0; }

std::string ownerAndMode(const Facts& f) {
  return fmt::format("uid {}, mode {:04o}", f.uid, f.mode & 07777);
}

// A directory on the way, held open so that the next name is looked up in it and nowhere
// else.
struct Step {
  int fd = -1;
  std::string path;  // as reached: the physical names walked, links resolved
  Facts facts;
};

class Walker {
 public:
  Walker(std::string path, Target target) : path_(std::move(path)), target_(target) {}
  ~Walker() {
    for (Step& s : held_) ::close(s.fd);
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  Error Run();

 private:
  Error fail(int code, const std::string& where) const {
    return Errorf("{}: {}: {}", path_, where, std::strerror(code));
  }
  Error refuse(const std::string& what, const std::string& why) const {
    return Errorf("{}: {}{}", path_, what, why);
  }
  // A directory may be passed: root's or the operator's, and closed to others unless it
  // is a shared sticky one.
  Error checkPassable(const Step& s) const;
  Error checkEnd(const std::string& where, const Facts& f) const;
  Error enter(const std::string& name, const struct stat& st);
  void queue(std::string_view text, bool front);

  std::string path_;
  Target target_;
  std::vector<Step> held_;
  std::deque<std::string> pending_;
};

Error Walker::checkPassable(const Step& s) const {
  if (!TrustedOwner(s.facts.uid)) {
    return refuse(fmt::format("the directory {} on its way is owned by another user ({})", s.path,
                              ownerAndMode(s.facts)),
                  "; root uses nothing below a directory that another account can change");
  }
  if ((s.facts.mode & kWritableByOthers) != 0 && !sticky(s.facts)) {
    return refuse(fmt::format("the directory {} on its way is writable by other users ({})", s.path,
                              ownerAndMode(s.facts)),
                  "; root uses nothing below a directory that another account can change");
  }
  return {};
}

Error Walker::checkEnd(const std::string& where, const Facts& f) const {
  const bool directoryWanted = target_ == Target::Directory;
  if (f.kind == Kind::Directory) {
    if (target_ == Target::ExistingFile) return fail(EISDIR, where);
    // Its own owner and mode are for the step that uses it; as a step on the way of what
    // is made below it, it must pass.
    return {};
  }
  if (directoryWanted) return fail(ENOTDIR, where);
  if (!TrustedOwner(f.uid)) {
    return refuse(where, fmt::format(" is owned by another user ({}); root uses no file that "
                                     "another account owns",
                                     ownerAndMode(f)));
  }
  const std::string reason = Distrust(f, f.uid);
  if (!reason.empty()) return Errorf("{}: {}{}", path_, where, reason);
  return {};
}

void Walker::queue(std::string_view text, bool front) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) names.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  if (front) {
    pending_.insert(pending_.begin(), names.begin(), names.end());
  } else {
    pending_.insert(pending_.end(), names.begin(), names.end());
  }
}

Error Walker::enter(const std::string& name, const struct stat& st) {
  const Step& here = held_.back();
  const std::string where = path::Join(here.path, name);
  const int fd = ::openat(here.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno, where);
  struct stat opened;
  if (::fstat(fd, &opened) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(code, where);
  }
  // Looked at again once open: the name must still be what was judged.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    ::close(fd);
    return refuse(where, " changed while it was being checked");
  }
  held_.push_back(Step{fd, where, FactsOf(opened)});
  return checkPassable(held_.back());
}

Error Walker::Run() {
  if (path_.empty()) return Errorf("{}: {}", path_, std::strerror(ENOENT));
  std::string absolute = path_;
  if (absolute.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(errno, "the working directory");
    absolute = std::string(cwd) + "/" + absolute;
  }
  const int rootFd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return fail(errno, "/");
  struct stat st;
  if (::fstat(rootFd, &st) != 0) {
    const int code = errno;
    ::close(rootFd);
    return fail(code, "/");
  }
  held_.push_back(Step{rootFd, "/", FactsOf(st)});
  if (auto err = checkPassable(held_.back())) return err;
  queue(absolute, false);

  int links = 0;
  while (!pending_.empty()) {
    const std::string name = pending_.front();
    pending_.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (held_.size() > 1) {
        ::close(held_.back().fd);
        held_.pop_back();
      }
      continue;
    }
    const Step& here = held_.back();
    const std::string where = path::Join(here.path, name);
    const bool last = pending_.empty();
    if (::fstatat(here.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int code = errno;
      // What is missing of an install path, root makes itself below a trusted directory.
      if (code == ENOENT && target_ == Target::Directory) return {};
      return fail(code, where);
    }
    const Facts facts = FactsOf(st);
    // Others may add names to a shared sticky directory, but may not rename or remove
    // those of root or the operator: only such a name may lead on from there.
    if (sharedSticky(here.facts) && !TrustedOwner(facts.uid)) {
      return refuse(fmt::format("{} in the shared directory {} is owned by another user ({})",
                                where, here.path, ownerAndMode(facts)),
                    "; others may replace it at will");
    }
    if (facts.kind == Kind::Link) {
      if (++links > kMaxLinks) return fail(ELOOP, where);
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(here.fd, name.c_str(), target.data(), target.size());
      if (n < 0) return fail(errno, where);
      target.resize(static_cast<size_t>(n));
      if (target.starts_with('/')) {
        while (held_.size() > 1) {
          ::close(held_.back().fd);
          held_.pop_back();
        }
      }
      queue(target, true);
      continue;
    }
    if (last) {
      if (auto err = checkEnd(where, facts)) return err;
      if (facts.kind != Kind::Directory) return {};
      return enter(name, st);
    }
    if (facts.kind != Kind::Directory) return fail(ENOTDIR, where);
    if (auto err = enter(name, st)) return err;
  }
  return {};
}

}  // namespace

bool TrustedOwner(uint32_t uid) {
  if (uid == 0 || uid == ::geteuid()) return true;
  const uint32_t op = operatorUid();
  return op != 0 && uid == op;
}

Error CheckChain(const std::string& path, Target target) {
  Walker walker(path, target);
  return walker.Run();
}

HeldDirectory::~HeldDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

Error HeldDirectory::Open(const std::string& path) {
  if (auto err = CheckChain(path, Target::Directory)) return err;
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("{}: {}", path, std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return Errorf("{}: {}", path, std::strerror(code));
  }
  // What was opened must still be what the chain check passed: root's or the operator's,
  // closed to others.
  const Facts facts = FactsOf(st);
  if (!TrustedOwner(facts.uid) || (facts.mode & kWritableByOthers) != 0) {
    ::close(fd);
    return Errorf("{}: {} changed while it was being checked ({})", path, path,
                  ownerAndMode(facts));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

}  // namespace Util::trust

// Child processes on POSIX systems: fork and exec with an argument list, a pipe that
// carries a failed exec's errno back to the parent, and a poll loop that feeds standard
// input while it collects output, so that neither side can block the other.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/Util/base/process.h"

namespace Util::process {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Error systemError(const std::string& what, int code) {
  return Errorf("{}: {}", what, std::strerror(code));
}

Error makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe", errno);
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return {};
}

std::vector<char*> argv(const Command& c) {
  std::vector<char*> v;
  v.push_back(const_cast<char*>(c.program.c_str()));
  for (const auto& a : c.args) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// Runs in the forked child: only async-signal-safe calls until exec. Reports a failure
// by writing errno to `report` and exiting.
[[noreturn]] void failChild(int report) {
  int code = errno;
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

// The environment of a child the installer waits for: the installer's own with the locale
// set to C. Its output is read, and a locale the server lacks (a terminal far away sends
// its own, and sudo keeps it on RedHat-family servers) makes some programs refuse to run.
// sudo passes LC_ALL on where its sudoers keep the operator's locale; where they keep none,
// the child gets C all the same.
std::vector<std::string> cLocaleEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("LC_ALL=")) env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> v;
  for (auto& t : texts) v.push_back(t.data());
  v.push_back(nullptr);
  return v;
}

// Runs in the forked child: only async-signal-safe calls until exec. Without `env`, the
// child has the installer's own environment.
[[noreturn]] void execChild(const Command& c, char* const* args, int in, int out, int err,
                            int report, bool newSession, char* const* env = nullptr) {
  if (newSession) ::setsid();
  // Signals the installer ignores must not stay ignored in its children.
  ::signal(SIGPIPE, SIG_DFL);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) failChild(report);
  if (c.workingDirFd >= 0) {
    if (::fchdir(c.workingDirFd) != 0) failChild(report);
  } else if (!c.workingDir.empty() && ::chdir(c.workingDir.c_str()) != 0) {
    failChild(report);
  }
  if (env != nullptr) {
    ::execvpe(args[0], args, env);
  } else {
    ::execvp(args[0], args);
  }
  failChild(report);
}

// The errno a child reported before exec, or 0 once exec closed the pipe.
int readExecError(int fd) {
  int code = 0;
  ssize_t n;
  do {
    n = ::read(fd, &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  return n == sizeof code ? code : 0;
}

Error startError(const Command& c, int code) {
  return systemError(fmt::format("failed to start \"{}\"", c.program), code);
}

Error exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Errorf("signal: {}", strsignal(WTERMSIG(status)));
  return Errorf("wait status {}", status);
}

// A child that closes its input early must show up as a failed write, not end the
// installer with SIGPIPE.
void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Writes `input` and collects output until both are done.
void pump(Fd& inWrite, const std::string& input, Fd& outRead, std::string& output) {
  size_t written = 0;
  ignoreBrokenPipes();
  if (inWrite.get() >= 0) ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  char buffer[16384];
  while (inWrite.get() >= 0 || outRead.get() >= 0) {
    if (inWrite.get() >= 0 && written == input.size()) {
      inWrite.reset();
      continue;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (inWrite.get() >= 0) fds[n++] = {inWrite.get(), POLLOUT, 0};
    if (outRead.get() >= 0) fds[n++] = {outRead.get(), POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inWrite.get()) {
        ssize_t w = ::write(inWrite.get(), input.data() + written, input.size() - written);
        if (w > 0) {
          written += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          inWrite.reset();  // the child closed its input early
        }
      } else {
        ssize_t r = ::read(outRead.get(), buffer, sizeof buffer);
        if (r > 0) {
          output.append(buffer, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          outRead.reset();
        }
      }
    }
  }
}

// A SIGCHLD ignored by the installer (or by whoever started it: an ignored signal stays
// ignored across exec) would have the kernel reap each child as soon as it ends.
void keepEndedChildren() {
  struct sigaction action {};
  ::sigaction(SIGCHLD, nullptr, &action);
  if (action.sa_handler == SIG_IGN || (action.sa_flags & SA_NOCLDWAIT) != 0) {
    ::signal(SIGCHLD, SIG_DFL);
  }
}

}  // namespace

Result RunProcess(const Command& c) {
  Result result;
  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.get() < 0) {
    result.err = systemError("open /dev/null", errno);
    result.exitCode = -1;
    return result;
  }
  Pipe in, out, report;
  const bool capture = c.out == Stream::Capture || c.err == Stream::Capture;
  if (auto err = makePipe(report)) return {{}, err, -1};
  if (c.input) {
    if (auto err = makePipe(in)) return {{}, err, -1};
  }
  if (capture) {
    if (auto err = makePipe(out)) return {{}, err, -1};
  }
  auto target = [&](Stream s, int own) {
    switch (s) {
      case Stream::Null:
        return devNull.get();
      case Stream::Inherit:
        return own;
      case Stream::Capture:
        return out.write.get();
    }
    return devNull.get();
  };
  const int childIn = c.input ? in.read.get() : devNull.get();
  const int childOut = target(c.out, 1);
  const int childErr = target(c.err, 2);
  auto args = argv(c);
  std::vector<std::string> envTexts = cLocaleEnvironment();
  const std::vector<char*> env = pointers(envTexts);

  const pid_t pid = ::fork();
  if (pid < 0) return {{}, systemError("fork", errno), -1};
  if (pid == 0) {
    execChild(c, args.data(), childIn, childOut, childErr, report.write.get(), false, env.data());
  }

  report.write.reset();
  in.read.reset();
  out.write.reset();
  const int execError = readExecError(report.read.get());
  // The input is written from the caller's own text: it may be a secret, so no copy.
  static const std::string noInput;
  if (execError == 0) pump(in.write, c.input ? *c.input : noInput, out.read, result.output);
  in.write.reset();
  out.read.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.err = execError != 0 ? startError(c, execError) : exitError(status);
  result.exitCode = execError == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Started StartProcess(const Command& c) {
  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.get() < 0) return systemError("open /dev/null", errno);
  Pipe report;
  if (auto err = makePipe(report)) return err;
  const int out = c.out == Stream::Inherit ? 1 : devNull.get();
  const int err = c.err == Stream::Inherit ? 2 : devNull.get();
  auto args = argv(c);

  // One fork, and the child is never waited for: once it has ended it stays a zombie of
  // the installer, so that its process id can be taken by no other process while the
  // installer runs, and the id keeps naming the program started here. A child reaped by
  // the kernel would free its id at once, so SIGCHLD must not be ignored.
  keepEndedChildren();
  const pid_t child = ::fork();
  if (child < 0) return systemError("fork", errno);
  if (child == 0) execChild(c, args.data(), devNull.get(), out, err, report.write.get(), true);
  report.write.reset();
  const int execError = readExecError(report.read.get());
  if (execError != 0) {
    // The program never ran: this child is no started program and is not kept.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return startError(c, execError);
  }
  return std::int64_t{child};
}

}  // namespace Util::process

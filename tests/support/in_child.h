#pragma once

// Runs a piece of a test in a forked child: as another account, in namespaces of its own
// (mounts, network), under limits the test itself must not take on. The child's report is
// the text its function returns.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace Util::testing_support {

struct ChildOptions {
  int unshare = 0;           // CLONE_NEWNS (its mounts then private), CLONE_NEWNET, ...
  std::optional<uid_t> uid;  // the account the function runs as, its group the same id
};

struct ChildReport {
  std::string text;    // what the function returned, or "child: <step>: <reason>"
  bool ended = false;  // the child returned its report and exited with status 0
};

inline ChildReport InChild(const std::function<std::string()>& body,
                           const ChildOptions& options = {}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {std::string("pipe: ") + std::strerror(errno), false};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {std::string("fork: ") + std::strerror(errno), false};
  }
  if (pid == 0) {
    ::close(fds[0]);
    auto fail = [&](const char* step) -> std::string {
      return std::string("child: ") + step + ": " + std::strerror(errno);
    };
    std::string report;
    if (options.unshare != 0 && ::unshare(options.unshare) != 0) {
      report = fail("unshare");
    } else if ((options.unshare & CLONE_NEWNS) != 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      report = fail("mount");
    } else if (options.uid && (::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0)) {
      report = fail("setuid");
    } else {
      report = body();
    }
    for (size_t done = 0; done < report.size();) {
      const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) ::_exit(2);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildReport result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace Util::testing_support

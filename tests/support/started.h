#pragma once

// The programs a test started with process::Start: on POSIX systems each is the test's own
// child, which process::Start never reaps, so that an ended one stays a zombie and its
// process id names nothing else. These helpers look at such a child without reaping it,
// and reap it at the end of a test.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace Util::testing_support {

// Whether child `pid` has ended, asked without reaping it.
inline bool EndedUnreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits up to `limit` until child `pid` has ended, without reaping it.
inline bool WaitEndedUnreaped(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!EndedUnreaped(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The state letter ("Z" for a zombie) and the parent of process `pid`, from /proc/<pid>/stat
// ("pid (name) state ppid ..."; the name may hold blanks and parentheses, so the fields
// are read after the last ")"); an empty state when there is no such process.
struct ProcessStat {
  std::string state;
  pid_t parent = 0;
};
inline ProcessStat ReadProcessStat(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // One line, read through the stream: a process that ends between the open and the read
  // fails the read (ESRCH), which the stream reports as an empty line, not an exception.
  std::string text;
  std::getline(stat, text);
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  ProcessStat found;
  if (!(rest >> found.state >> found.parent)) return {};
  return found;
}

// The state letter of process `pid` in /proc ("Z" for a zombie), empty when there is none.
inline std::string ProcessState(pid_t pid) { return ReadProcessStat(pid).state; }

// Waits up to `limit` until process `pid` is gone, reaping it when it is the test's child
// (a zombie still answers kill(pid, 0)); whether it went.
inline bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD && ::kill(pid, 0) != 0)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace Util::testing_support

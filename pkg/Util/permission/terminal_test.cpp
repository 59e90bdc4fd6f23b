#include "pkg/Util/permission/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "tests/support/files.h"

namespace Util {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(10);
constexpr char kPrompt[] = "Password: ";

// Exit statuses of the job that reads the password.
constexpr int kReadAsTyped = 0;
constexpr int kReadWrong = 1;
constexpr int kHandlerLeftBehind = 2;
constexpr int kLeftUndumpable = 3;

bool sameDisposition(int signo, void (*expected)(int)) {
  struct sigaction now {};
  return ::sigaction(signo, nullptr, &now) == 0 && now.sa_handler == expected;
}

// The state letter of /proc/<pid>/stat: 'T' for a stopped process; 0 when it is gone.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? 0 : text[end + 2];
}

// How the job that reads the password is started.
struct JobSetup {
  int ignoredSignal = 0;  // when given, ignored in the job from the start
  fs::path coreDir;       // when given, the job may dump core, into this working directory
};

// A pseudo terminal with a job behind it that reads a password at the prompt, as the
// installer does when an interactive shell starts it: a stand-in shell leads the
// terminal's session, and the job runs in a process group of its own that is the
// terminal's foreground group (only such a group can be stopped from the keyboard). The
// stand-in shell hands the job's process id and, once the job has ended, its wait status
// to the test through a pipe. The test holds the other side of the terminal and a handle
// on the terminal's settings.
class PasswordPrompt {
 public:
  explicit PasswordPrompt(const JobSetup& setup = {}) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slavePath = ::ptsname(master_);
    slave_ = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    int report[2];
    if (::pipe(report) != 0) return;
    std::fflush(nullptr);  // the job's prompt must not carry the test's own output
    shell_ = ::fork();
    if (shell_ == 0) {
      ::close(report[0]);
      runShell(slavePath, setup, report[1]);
    }
    ::close(report[1]);
    report_ = report[0];
    if (shell_ < 0 || ::read(report_, &job_, sizeof job_) != sizeof job_) job_ = -1;
  }
  ~PasswordPrompt() {
    if (job_ > 0 && !status_) ::kill(job_, SIGKILL);
    if (shell_ > 0 && !shellGone_) {
      ::kill(shell_, SIGKILL);
      ::waitpid(shell_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  PasswordPrompt(const PasswordPrompt&) = delete;
  PasswordPrompt& operator=(const PasswordPrompt&) = delete;

  bool started() const { return job_ > 0 && slave_ >= 0; }
  pid_t pid() const { return job_; }

  // Reads what the job shows until `text` is among it; false when it does not come.
  bool waitFor(const std::string& text) {
    const auto end = steady_clock::now() + kPatience;
    while (shown_.find(text) == std::string::npos) {
      if (steady_clock::now() > end) return false;
      readShown(100);
    }
    return true;
  }
  // Everything the job has shown, up to now.
  const std::string& shown() {
    while (readShown(100)) {
    }
    return shown_;
  }

  bool echoes() const {
    termios t{};
    return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  // Waits until the terminal echoes exactly when `on` says; false when it does not come.
  bool awaitEcho(bool on) const {
    const auto end = steady_clock::now() + kPatience;
    while (echoes() != on) {
      if (steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Puts echo on, as a shell puts its own settings back when its job has stopped.
  void switchEchoOn() const {
    termios t{};
    ASSERT_EQ(::tcgetattr(slave_, &t), 0);
    t.c_lflag |= ECHO;
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
  }
  // The terminal's character for `key` (VSUSP, VINTR, ...).
  char key(int which) const {
    termios t{};
    return ::tcgetattr(slave_, &t) == 0 ? static_cast<char>(t.c_cc[which]) : 0;
  }

  // Waits until the job is stopped (or, with `stopped` false, runs again).
  bool awaitStopped(bool stopped) const {
    const auto end = steady_clock::now() + kPatience;
    while ((processState(job_) == 'T') != stopped) {
      if (steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  void type(const std::string& line) {
    ASSERT_EQ(::write(master_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The job's wait status, or nothing when it is still running after `patience`.
  std::optional<int> end(std::chrono::milliseconds patience = kPatience) {
    const auto until = steady_clock::now() + patience;
    while (!status_) {
      if (::waitpid(shell_, nullptr, WNOHANG) == shell_) {
        shellGone_ = true;
        int status = 0;
        if (::read(report_, &status, sizeof status) == sizeof status) status_ = status;
        break;
      }
      if (steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

 private:
  bool readShown(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[256];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    shown_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // The stand-in shell: leads a new session with the terminal as its controlling terminal,
  // starts the job in the foreground and reports how it ended.
  [[noreturn]] static void runShell(const std::string& slavePath, const JobSetup& setup,
                                    int report) {
    ::setsid();
    const int tty = ::open(slavePath.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0) ::_exit(127);
    const pid_t job = ::fork();
    if (job == 0) {
      ::close(report);
      ::setpgid(0, 0);
      // Taking the terminal from the background would stop the job otherwise.
      ::signal(SIGTTOU, SIG_IGN);
      ::tcsetpgrp(tty, ::getpid());
      ::signal(SIGTTOU, SIG_DFL);
      runJob(tty, setup);
    }
    ::setpgid(job, job);
    int status = 0;
    if (job < 0 || ::write(report, &job, sizeof job) != sizeof job ||
        ::waitpid(job, &status, 0) != job) {
      ::_exit(127);
    }
    ::_exit(::write(report, &status, sizeof status) == sizeof status ? 0 : 127);
  }

  [[noreturn]] static void runJob(int tty, const JobSetup& setup) {
    ::dup2(tty, STDIN_FILENO);
    ::dup2(tty, STDOUT_FILENO);
    ::dup2(tty, STDERR_FILENO);
    // A quit signal writes a core file unless the test wants to see whether one comes.
    const rlimit core = setup.coreDir.empty() ? rlimit{0, 0} : rlimit{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &core);
    if (!setup.coreDir.empty() && ::chdir(setup.coreDir.c_str()) != 0) ::_exit(127);
    if (setup.ignoredSignal != 0) ::signal(setup.ignoredSignal, SIG_IGN);
    std::string password;
    const bool read = readPassword(kPrompt, password);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) {
      if (!sameDisposition(signo, signo == setup.ignoredSignal ? SIG_IGN : SIG_DFL)) {
        ::_exit(kHandlerLeftBehind);
      }
    }
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1) ::_exit(kLeftUndumpable);
    ::_exit(read && password == "typed" ? kReadAsTyped : kReadWrong);
  }

  int master_ = -1;
  int slave_ = -1;
  int report_ = -1;
  pid_t shell_ = -1;
  pid_t job_ = -1;
  bool shellGone_ = false;
  std::optional<int> status_;
  std::string shown_;
};

struct EndingSignal {
  int signo;
  const char* name;
};

void PrintTo(const EndingSignal& s, std::ostream* out) { *out << s.name; }

class SignalAtThePrompt : public testing::TestWithParam<EndingSignal> {};

TEST_P(SignalAtThePrompt, RestoresEchoAndEndsByTheSignal) {
  PasswordPrompt prompt;
  ASSERT_TRUE(prompt.started());
  ASSERT_TRUE(prompt.waitFor(kPrompt));
  ASSERT_FALSE(prompt.echoes());
  prompt.type("half-typ");  // the operator gives up in the middle of the password
  ASSERT_EQ(::kill(prompt.pid(), GetParam().signo), 0);
  const std::optional<int> status = prompt.end();
  ASSERT_TRUE(status.has_value()) << "still reading after the signal";
  ASSERT_TRUE(WIFSIGNALED(*status)) << "exited with " << WEXITSTATUS(*status);
  EXPECT_EQ(WTERMSIG(*status), GetParam().signo);
  EXPECT_TRUE(prompt.echoes());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAtThePrompt,
                         testing::Values(EndingSignal{SIGINT, "Interrupt"},
                                         EndingSignal{SIGTERM, "Terminate"},
                                         EndingSignal{SIGHUP, "HangUp"},
                                         EndingSignal{SIGQUIT, "Quit"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Started with the hang-up ignored (nohup), the prompt keeps it ignored: the hang-up
// does not end the installer, and the line typed afterwards is the password. After the
// prompt every signal is handled as before it.
TEST(ReadPassword, AnIgnoredSignalStaysIgnored) {
  PasswordPrompt prompt({.ignoredSignal = SIGHUP});
  ASSERT_TRUE(prompt.started());
  ASSERT_TRUE(prompt.waitFor(kPrompt));
  ASSERT_EQ(::kill(prompt.pid(), SIGHUP), 0);
  EXPECT_FALSE(prompt.end(std::chrono::milliseconds(300)).has_value());
  EXPECT_FALSE(prompt.echoes());
  prompt.type("typed\n");
  const std::optional<int> status = prompt.end();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), kReadAsTyped);
  EXPECT_TRUE(prompt.echoes());
}

// How the job at the prompt is stopped, and what is typed before and after.
enum class Stop { Signal, SuspendKey, StopSignal };
struct StopCase {
  const char* name;
  Stop how;
  std::string before, after;  // typed before the stop and after the continue
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopAtThePrompt : public testing::TestWithParam<StopCase> {};

// The operator stops the installer in the middle of the password and continues it later
// (Ctrl-Z, fg). While it is stopped the terminal echoes, for the shell; once it runs again
// echo is off, also where the shell put its own settings on the terminal in between; the
// password typed across the stop is read whole and never shows.
TEST_P(StopAtThePrompt, EchoIsOnWhileStoppedAndOffAgainOnceContinued) {
  const StopCase& c = GetParam();
  PasswordPrompt prompt;
  ASSERT_TRUE(prompt.started());
  ASSERT_TRUE(prompt.waitFor(kPrompt));
  ASSERT_FALSE(prompt.echoes());
  prompt.type(c.before);
  switch (c.how) {
    case Stop::Signal:
      ASSERT_EQ(::kill(prompt.pid(), SIGTSTP), 0);
      break;
    case Stop::SuspendKey:
      prompt.type(std::string(1, prompt.key(VSUSP)));
      break;
    case Stop::StopSignal:
      ASSERT_EQ(::kill(prompt.pid(), SIGSTOP), 0);
      break;
  }
  ASSERT_TRUE(prompt.awaitStopped(true)) << "not stopped; state " << processState(prompt.pid());
  if (c.how == Stop::StopSignal) {
    prompt.switchEchoOn();  // nothing runs in the job to put the terminal back: the shell does
  } else {
    EXPECT_TRUE(prompt.echoes()) << "echo stays off while the installer is stopped";
  }
  ASSERT_EQ(::kill(prompt.pid(), SIGCONT), 0);
  ASSERT_TRUE(prompt.awaitStopped(false));
  EXPECT_TRUE(prompt.awaitEcho(false)) << "echo stays on after the continue";
  prompt.type(c.after);
  const std::optional<int> status = prompt.end();
  ASSERT_TRUE(status.has_value()) << "still reading";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), kReadAsTyped);
  const std::string shown = prompt.shown();
  const std::string afterPrompt = shown.substr(shown.find(kPrompt) + sizeof kPrompt - 1);
  EXPECT_EQ(afterPrompt.find(c.before), std::string::npos) << afterPrompt;
  EXPECT_EQ(afterPrompt.find(c.after.substr(0, c.after.size() - 1)), std::string::npos)
      << afterPrompt;
  EXPECT_TRUE(prompt.echoes());
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopAtThePrompt,
    testing::Values(StopCase{"StopSignal", Stop::Signal, "ty", "ped\n"},
                    // The key also discards the line typed so far, as terminals do.
                    StopCase{"SuspendKey", Stop::SuspendKey, "xq", "typed\n"},
                    StopCase{"StopThatCannotBeCaught", Stop::StopSignal, "ty", "ped\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether a process that quits in `dir` with core files allowed leaves one there: the
// machine's core pattern may send core files elsewhere or nowhere.
bool quitDumpsCore(const fs::path& dir) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit core{RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_CORE, &core) != 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::signal(SIGQUIT, SIG_DFL);
    ::raise(SIGQUIT);
    ::_exit(127);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WCOREDUMP(status);
}

// A quit at the prompt, with core files allowed, leaves no core file with the half-typed
// password in it.
TEST(ReadPassword, AQuitAtThePromptWritesNoCoreFile) {
  const Util::testing_support::ScopedTempDir dir("halvern-core");
  if (!quitDumpsCore(dir.path())) {
    GTEST_SKIP() << "no process dumps core here: see /proc/sys/kernel/core_pattern";
  }
  for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());

  PasswordPrompt prompt({.coreDir = dir.path()});
  ASSERT_TRUE(prompt.started());
  ASSERT_TRUE(prompt.waitFor(kPrompt));
  prompt.type("half-typ");
  ASSERT_EQ(::kill(prompt.pid(), SIGQUIT), 0);
  const std::optional<int> status = prompt.end();
  ASSERT_TRUE(status.has_value()) << "still reading after the quit";
  ASSERT_TRUE(WIFSIGNALED(*status)) << "exited with " << WEXITSTATUS(*status);
  EXPECT_EQ(WTERMSIG(*status), SIGQUIT);
  EXPECT_FALSE(WCOREDUMP(*status)) << "dumped core";
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(prompt.echoes());
}

// Whether the process is dumpable (1) or not (0), in and after nested guards, from a
// process that was `before`.
class CoreDumpsOffGuard : public testing::TestWithParam<int> {};

TEST_P(CoreDumpsOffGuard, HoldsDumpsOffAndPutsTheEarlierSettingBack) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::prctl(PR_SET_DUMPABLE, GetParam(), 0, 0, 0) != 0) ::_exit(10);
    auto dumpable = [] { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0); };
    {
      const CoreDumpsOff outer;
      if (dumpable() != 0) ::_exit(1);
      {
        const CoreDumpsOff inner;
        if (dumpable() != 0) ::_exit(2);
      }
      if (dumpable() != 0) ::_exit(3);  // the outer guard still holds
    }
    ::_exit(dumpable() == GetParam() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Before, CoreDumpsOffGuard, testing::Values(1, 0), [](const auto& info) {
  return std::string(info.param ? "Dumpable" : "Undumpable");
});

}  // namespace
}  // namespace Util

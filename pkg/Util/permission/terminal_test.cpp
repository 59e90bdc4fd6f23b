#include "pkg/Util/permission/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace Util {
namespace {

using std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(10);
constexpr char kPrompt[] = "Password: ";

// Exit statuses of the child that reads the password.
constexpr int kReadAsTyped = 0;
constexpr int kReadWrong = 1;
constexpr int kHandlerLeftBehind = 2;

bool sameDisposition(int signo, void (*expected)(int)) {
  struct sigaction now {};
  return ::sigaction(signo, nullptr, &now) == 0 && now.sa_handler == expected;
}

// A pseudo terminal with a child process behind it that reads a password at the prompt,
// as the installer does on the operator's terminal. The child holds the terminal as its
// controlling terminal; the test holds the other side and a handle on the terminal's
// settings.
class PasswordPrompt {
 public:
  // `ignoredSignal`, when given, is ignored in the child from the start.
  explicit PasswordPrompt(int ignoredSignal = 0) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slavePath = ::ptsname(master_);
    slave_ = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    std::fflush(nullptr);  // the child's prompt must not carry the test's own output
    pid_ = ::fork();
    if (pid_ == 0) runChild(slavePath, ignoredSignal);
  }
  ~PasswordPrompt() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  PasswordPrompt(const PasswordPrompt&) = delete;
  PasswordPrompt& operator=(const PasswordPrompt&) = delete;

  bool started() const { return pid_ > 0 && slave_ >= 0; }
  pid_t pid() const { return pid_; }

  // Reads what the child shows until `text` is among it; false when it does not come.
  bool waitFor(const std::string& text) {
    const auto end = steady_clock::now() + kPatience;
    while (shown_.find(text) == std::string::npos) {
      if (steady_clock::now() > end) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      shown_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  bool echoes() const {
    termios t{};
    return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

  void type(const std::string& line) {
    ASSERT_EQ(::write(master_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The child's wait status, or nothing when it is still running after `patience`.
  std::optional<int> end(std::chrono::milliseconds patience = kPatience) {
    const auto until = steady_clock::now() + patience;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      if (steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  [[noreturn]] static void runChild(const std::string& slavePath, int ignoredSignal) {
    ::setsid();
    const int tty = ::open(slavePath.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0) ::_exit(127);
    ::dup2(tty, STDIN_FILENO);
    ::dup2(tty, STDOUT_FILENO);
    ::dup2(tty, STDERR_FILENO);
    const rlimit noCore{0, 0};  // a quit signal would write a core file
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (ignoredSignal != 0) ::signal(ignoredSignal, SIG_IGN);
    std::string password;
    const bool read = readPassword(kPrompt, password);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      if (!sameDisposition(signo, signo == ignoredSignal ? SIG_IGN : SIG_DFL)) {
        ::_exit(kHandlerLeftBehind);
      }
    }
    ::_exit(read && password == "typed" ? kReadAsTyped : kReadWrong);
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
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
  PasswordPrompt prompt(SIGHUP);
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

}  // namespace
}  // namespace Util

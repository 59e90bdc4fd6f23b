#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>

#include "pkg/Util/base/console.h"
#include "pkg/Util/permission/terminal.h"

namespace Util {
namespace {

// The signals that end the installer while it waits at the prompt: the keyboard's
// interrupt and quit, a plain kill, and a closed terminal or session.
constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The terminal's settings from before echo went off, for the signal handler. Written only
// while no handler is installed.
termios savedTerminal{};

// Puts the terminal back as it was, then ends the installer the way the signal would
// have, so that the shell sees the signal as the cause. Only async-signal-safe calls.
void restoreTerminalAndEnd(int signo) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(signo, SIG_DFL);
  sigset_t self;
  ::sigemptyset(&self);
  ::sigaddset(&self, signo);
  ::sigprocmask(SIG_UNBLOCK, &self, nullptr);
  ::raise(signo);
}

// Switches terminal echo off for its lifetime and restores the terminal's settings after,
// also when one of the ending signals arrives in between. A signal that was ignored stays
// ignored; one with a handler of its own keeps it.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    for (size_t i = 0; i < kEndingSignals.size(); ++i) catchIfDefault(i);
    termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    // The terminal first: a signal arriving in between finds it restored already.
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    for (size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (caught_[i]) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void catchIfDefault(size_t i) {
    if (::sigaction(kEndingSignals[i], nullptr, &previous_[i]) != 0) return;
    if (previous_[i].sa_handler != SIG_DFL || (previous_[i].sa_flags & SA_SIGINFO)) return;
    struct sigaction handler {};
    handler.sa_handler = restoreTerminalAndEnd;
    ::sigemptyset(&handler.sa_mask);
    // The other ending signals wait while one restores the terminal.
    for (int other : kEndingSignals) ::sigaddset(&handler.sa_mask, other);
    handler.sa_flags = SA_RESTART;
    caught_[i] = ::sigaction(kEndingSignals[i], &handler, nullptr) == 0;
  }

  std::array<struct sigaction, kEndingSignals.size()> previous_{};
  std::array<bool, kEndingSignals.size()> caught_{};
  bool active_ = false;
};

}  // namespace

bool readPassword(const std::string& prompt, std::string& password) {
  if (!::isatty(STDIN_FILENO)) {
    console::Write(prompt);
    return console::ReadLine(password);
  }
  EchoOff quiet;
  console::Write(prompt);
  return console::ReadLine(password);
}

}  // namespace Util

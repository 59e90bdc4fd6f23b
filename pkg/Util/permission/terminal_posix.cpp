#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "pkg/Util/base/console.h"
#include "pkg/Util/permission/terminal.h"

namespace Util {
namespace {

// The signals that end the installer while it waits at the prompt: the keyboard's
// interrupt and quit, a plain kill, and a closed terminal or session.
constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Every signal the prompt handles; each handler runs with all of them held back, so that
// no two of them change the terminal at once.
constexpr std::array<int, 6> kPromptSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};

// The terminal's settings from before echo went off, and the settings at the prompt, for
// the signal handlers. Written only while no handler is installed.
termios savedTerminal{};
termios quietTerminal{};
// The stop handler as installed, for the handler to put itself back after the stop.
struct sigaction stopHandler {};

// Set while the prompt wants echo off: a continue switches it off again only then, so
// that one arriving as the prompt ends leaves the restored terminal alone.
volatile sig_atomic_t echoOffWanted = 0;

// Only the terminal's foreground process group may change its settings; the installer
// continued in the background would be stopped again by the attempt.
bool inForeground() { return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }

// Puts the terminal back as it was, then ends the installer the way the signal would
// have, so that the shell sees the signal as the cause. Only async-signal-safe calls.
// A quit writes no core file: the installer is not dumpable while it prompts.
void restoreTerminalAndEnd(int signo) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(signo, SIG_DFL);
  sigset_t self;
  ::sigemptyset(&self);
  ::sigaddset(&self, signo);
  ::sigprocmask(SIG_UNBLOCK, &self, nullptr);
  ::raise(signo);
}

// Switches echo off again when the prompt still wants it off: the shell that stopped the
// installer may have put its own settings on the terminal in between.
void switchEchoOffAgain() {
  if (echoOffWanted && inForeground()) ::tcsetattr(STDIN_FILENO, TCSANOW, &quietTerminal);
}

// The keyboard's stop: puts the terminal back, so that the shell and whatever runs while
// the installer is stopped get an echoing terminal, then stops the installer the way the
// signal would have. Once continued, echo goes off again. Only async-signal-safe calls.
void restoreTerminalAndStop(int) {
  const int savedErrno = errno;
  if (inForeground()) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  ::sigemptyset(&stop);
  ::sigaddset(&stop, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  ::raise(SIGTSTP);
  // Continued here; or at once, where the stop is not carried out (a process group
  // without a shell to continue it).
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  ::sigaction(SIGTSTP, &stopHandler, nullptr);
  switchEchoOffAgain();
  errno = savedErrno;
}

void switchEchoOffOnContinue(int) {
  const int savedErrno = errno;
  switchEchoOffAgain();
  errno = savedErrno;
}

// Switches terminal echo off for its lifetime and restores the terminal's settings after,
// also when one of the ending signals arrives in between; keeps echo off across a stop
// and the continue after it. A signal that was ignored stays ignored; one with a handler
// of its own keeps it.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    quietTerminal = savedTerminal;
    quietTerminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    for (size_t i = 0; i < kEndingSignals.size(); ++i) {
      catchIfDefault(i, restoreTerminalAndEnd);
    }
    catchIfDefault(kStop, restoreTerminalAndStop);
    if (caught_[kStop]) ::sigaction(SIGTSTP, nullptr, &stopHandler);
    catchIfDefault(kContinue, switchEchoOffOnContinue);
    echoOffWanted = 1;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quietTerminal) == 0;
    if (!active_) echoOffWanted = 0;
  }
  ~EchoOff() {
    // No continue may switch echo off from here on; then the terminal, so that a signal
    // arriving before the handlers are gone finds it restored already.
    echoOffWanted = 0;
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    for (size_t i = 0; i < kPromptSignals.size(); ++i) {
      if (caught_[i]) ::sigaction(kPromptSignals[i], &previous_[i], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  // The places of the stop and the continue in kPromptSignals.
  static constexpr size_t kStop = 4;
  static constexpr size_t kContinue = 5;
  static_assert(kPromptSignals[kStop] == SIGTSTP && kPromptSignals[kContinue] == SIGCONT);

  void catchIfDefault(size_t i, void (*handle)(int)) {
    const int signo = kPromptSignals[i];
    if (::sigaction(signo, nullptr, &previous_[i]) != 0) return;
    if (previous_[i].sa_handler != SIG_DFL || (previous_[i].sa_flags & SA_SIGINFO)) return;
    struct sigaction handler {};
    handler.sa_handler = handle;
    ::sigemptyset(&handler.sa_mask);
    for (int other : kPromptSignals) ::sigaddset(&handler.sa_mask, other);
    handler.sa_flags = SA_RESTART;
    caught_[i] = ::sigaction(signo, &handler, nullptr) == 0;
  }

  std::array<struct sigaction, kPromptSignals.size()> previous_{};
  std::array<bool, kPromptSignals.size()> caught_{};
  bool active_ = false;
};

}  // namespace

CoreDumpsOff::CoreDumpsOff() : previous_(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

CoreDumpsOff::~CoreDumpsOff() {
  // Only "dumpable" can be set back. The setting for a process started set-user-ID
  // (dumps readable by root alone) cannot: such a process stays undumpable.
  if (previous_ == 1) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

bool readPassword(const std::string& prompt, std::string& password) {
  // The half-typed password is in memory from the first key on.
  CoreDumpsOff noCore;
  if (!::isatty(STDIN_FILENO)) {
    console::Write(prompt);
    return console::ReadLine(password);
  }
  EchoOff quiet;
  console::Write(prompt);
  return console::ReadLine(password);
}

}  // namespace Util

#include <termios.h>
#include <unistd.h>

#include "pkg/Util/base/console.h"
#include "pkg/Util/permission/terminal.h"

namespace Util {
namespace {

// Switches terminal echo off for its lifetime and restores the terminal's settings after.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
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

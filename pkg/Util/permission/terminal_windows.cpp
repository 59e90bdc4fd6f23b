#include <windows.h>

#include "pkg/Util/base/console.h"
#include "pkg/Util/permission/terminal.h"

namespace Util {
namespace {

// Switches the console's echo off for its lifetime and restores its mode after.
class EchoOff {
 public:
  explicit EchoOff(HANDLE in) : in_(in) {
    if (!::GetConsoleMode(in_, &saved_)) return;
    active_ = ::SetConsoleMode(in_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
  }
  ~EchoOff() {
    if (active_) ::SetConsoleMode(in_, saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  HANDLE in_;
  DWORD saved_ = 0;
  bool active_ = false;
};

}  // namespace

// No key at a Windows console dumps the program: nothing to switch off.
CoreDumpsOff::CoreDumpsOff() = default;
CoreDumpsOff::~CoreDumpsOff() = default;

bool readPassword(const std::string& prompt, std::string& password) {
  // Without a console (a script feeding the installer) there is nothing to hide.
  EchoOff quiet(::GetStdHandle(STD_INPUT_HANDLE));
  console::Write(prompt);
  return console::ReadLine(password);
}

}  // namespace Util

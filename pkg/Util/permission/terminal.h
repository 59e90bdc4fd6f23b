#pragma once

#include <string>

namespace Util {

// Shows the prompt and reads one line from standard input as a password: with echo
// switched off when standard input is a terminal, as plain input otherwise (a script
// feeding the installer). Echo goes off before the prompt shows, so that a password typed
// the moment the prompt appears is never echoed. On POSIX systems an interrupt, quit,
// termination or hang-up signal at the prompt puts the terminal back first and then ends
// the installer as the signal would; the keyboard's stop puts the terminal back before
// the installer stops, and echo goes off again when it continues. The installer cannot
// be dumped while it waits (see CoreDumpsOff), so a quit signal at the prompt writes no
// core file. False at end of input or on a read error.
bool readPassword(const std::string& prompt, std::string& password);

// Keeps a secret out of core files: for the guard's lifetime the installer cannot be
// dumped (on Linux: no core file, and no other process of the same user may read its
// memory), and afterwards it is as dumpable as before. Hold one from before a password is
// read until the last copy of it has been wiped. Guards may nest. A no-op on Windows.
class CoreDumpsOff {
 public:
  CoreDumpsOff();
  ~CoreDumpsOff();
  CoreDumpsOff(const CoreDumpsOff&) = delete;
  CoreDumpsOff& operator=(const CoreDumpsOff&) = delete;

 private:
  int previous_ = -1;  // the setting from before, -1 when it could not be read
};

}  // namespace Util

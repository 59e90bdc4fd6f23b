#pragma once

#include <string>

namespace Util {

// Shows the prompt and reads one line from standard input as a password: with echo
// switched off when standard input is a terminal, as plain input otherwise (a script
// feeding the installer). Echo goes off before the prompt shows, so that a password typed
// the moment the prompt appears is never echoed. On POSIX systems an interrupt, quit,
// termination or hang-up signal at the prompt puts the terminal back first and then ends
// the installer as the signal would. False at end of input or on a read error.
bool readPassword(const std::string& prompt, std::string& password);

}  // namespace Util

#pragma once

#include <string>

namespace Util {

// Reads one line from standard input as a password: with echo switched off when standard
// input is a terminal, as plain input otherwise (a script feeding the installer). False
// at end of input or on a read error.
bool readPassword(std::string& password);

}  // namespace Util

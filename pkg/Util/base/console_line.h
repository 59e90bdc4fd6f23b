#pragma once

#include <string>

#include "pkg/Util/base/secret.h"

namespace Util::console {

// Gathers one typed line, a character at a time from readChar (false at the end of input
// or on a read error), without its line break or a carriage return before it. One
// character per read leaves the rest of the input to the next reader. The line may be a
// password, so it grows through AppendSecret. False when nothing at all was read.
template <typename Char, typename ReadChar>
bool GatherLine(std::basic_string<Char>& line, ReadChar readChar) {
  bool readAny = false;
  Char c;
  while (readChar(c)) {
    readAny = true;
    if (c == Char('\n')) break;
    AppendSecret(line, {&c, 1});
  }
  if (!line.empty() && line.back() == Char('\r')) line.pop_back();
  return readAny;
}

}  // namespace Util::console

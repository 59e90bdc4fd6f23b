#pragma once

#include <string>

#include "pkg/Util/base/error.h"

namespace driver {

// Shows the prompt (no line break) and returns the first word of the next input line.
// The rest of that line is dropped. An empty line, the end of input or a read error give
// the empty text.
std::string promptInput(const std::string& prompt);

struct ZipPath {
  std::string path;
  Util::Error err;
};

// Returns the first of initialPath and the paths typed at "Please enter zip path: " that
// exists (a file, a directory or anything else), asking at most maxAttempts - 1 times.
ZipPath getValidZipPath(const std::string& initialPath, int maxAttempts);

}  // namespace driver

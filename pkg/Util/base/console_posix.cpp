#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pkg/Util/base/console.h"
#include "pkg/Util/base/secret.h"

namespace Util::console {

void Write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool ReadLine(std::string& line) {
  line.clear();
  bool readAny = false;
  for (;;) {
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    readAny = true;
    if (c == '\n') break;
    AppendSecret(line, {&c, 1});
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return readAny;
}

}  // namespace Util::console

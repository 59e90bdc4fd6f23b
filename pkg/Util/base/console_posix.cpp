/*
 * Console output and input on POSIX systems: the writers give each text to the run log and then to
 * the stream, and ReadLine feeds GatherLine single bytes straight from the descriptor.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pkg/Util/base/console.h"
#include "pkg/Util/base/console_line.h"
#include "pkg/Util/base/run_log.h"

namespace Util::console {

void Write(std::string_view text) {
  runlog::ConsoleWrote(text);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // A prompt has no line break, so without the flush it could stay in the buffer while the answer
  // is awaited.
  std::fflush(stdout);
}

void WriteError(std::string_view text) {
  runlog::ConsoleWrote(text);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool ReadLine(std::string& line) {
  line.clear();
  return GatherLine(line, [](char& c) {
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      // A signal interrupted the read before a byte came; without the retry the line would end
      // there.
      if (n < 0 && errno == EINTR) continue;
      return n == 1;
    }
  });
}

}  // namespace Util::console

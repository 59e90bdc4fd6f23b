#include "main/prompt.h"

#include "main/platform.h"
#include "pkg/Util/base/console.h"
#include "pkg/Util/base/run_log.h"

namespace driver {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string firstWord(const std::string& line) {
  size_t begin = 0;
  while (begin < line.size() && isBlank(line[begin])) ++begin;
  size_t end = begin;
  while (end < line.size() && !isBlank(line[end])) ++end;
  return line.substr(begin, end - begin);
}

}  // namespace

std::string promptInput(const std::string& prompt) {
  Util::console::Write(prompt);
  std::string line;
  const bool read = Util::console::ReadLine(line);
  // The answer's line break ended the prompt's line on the operator's terminal: what the
  // installer writes next starts a line of its own there, and in the log's account of it.
  Util::runlog::ConsoleWrote("\n");
  if (!read) return "";
  return firstWord(line);
}

ZipPath getValidZipPath(const std::string& initialPath, int maxAttempts) {
  std::string path = initialPath;
  for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
    const Util::Error err = statPath(path);
    if (!err) return {path, {}};
    if (attempt == maxAttempts) {
      return {"", Util::Wrapf(" .zip file [{}] does not exist: {}", path, err)};
    }
    path = promptInput("Please enter zip path: ");
  }
  return {"", Util::Error::New("no attempts allowed")};
}

}  // namespace driver

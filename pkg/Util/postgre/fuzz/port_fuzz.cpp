// Fuzzes the port-line rewrite of postgresql.conf. The input is a port (two bytes, big
// endian) and the file's text. The result must equal what a hand-written matcher for
// "^\s*port\s*=\s*\d+\s*$" in multi-line mode predicts: leftmost-first and greedy, every
// match replaced by the port line, every byte outside the matches kept, and each port
// line on a line of its own; then every line that holds, between blanks or tabs, "port",
// "=" and digits followed by a "#" comment has its assignment replaced and keeps the
// blanks before the comment and the comment. A second rewrite, with the same port or
// another, must give what a single rewrite with that port gives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/Util/postgre/config.h"
#include "tests/support/fuzz_files.h"

namespace {

using Util::testing_support::check;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the match that starts at `s` (a line start), if there is one.
std::optional<size_t> matchAt(const std::string& t, size_t s) {
  size_t i = s;
  const auto spaces = [&] {
    while (i < t.size() && isSpace(t[i])) ++i;
  };
  spaces();
  if (t.compare(i, 4, "port") != 0) return std::nullopt;
  i += 4;
  spaces();
  if (i >= t.size() || t[i] != '=') return std::nullopt;
  ++i;
  spaces();
  const size_t digits = i;
  while (i < t.size() && isDigit(t[i])) ++i;
  if (i == digits) return std::nullopt;
  const size_t afterDigits = i;
  spaces();
  // Greedy white space that gives back until the end of a line is reached.
  for (size_t q = i + 1; q-- > afterDigits;) {
    if (q == t.size() || t[q] == '\n') return q;
  }
  return std::nullopt;
}

// Every match replaced, scanning left to right. A match that begins where the previous
// one ended took that line's break with it; one line feed keeps the two lines apart.
std::string predict(const std::string& t, int port) {
  const std::string line = "port = " + std::to_string(port);
  std::string out;
  size_t from = 0;
  std::optional<size_t> lastEnd;
  for (size_t s = 0; s < t.size(); ++s) {
    if (s != 0 && t[s - 1] != '\n') continue;
    const auto end = matchAt(t, s);
    if (!end) continue;
    out.append(t, from, s - from);
    if (lastEnd && *lastEnd == s) out += '\n';
    out += line;
    from = *end;
    lastEnd = *end;
    s = *end - 1;  // the loop's increment moves on to the match's end
  }
  out.append(t, from, std::string::npos);
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The line from `s` to `e` (its line feed excluded) with a trailing comment: where the
// comment part (the blanks before "#" included) begins, if the line is a port line.
std::optional<size_t> commentedAt(const std::string& t, size_t s, size_t e) {
  size_t i = s;
  while (i < e && isBlank(t[i])) ++i;
  if (e - i < 4 || t.compare(i, 4, "port") != 0) return std::nullopt;
  i += 4;
  while (i < e && isBlank(t[i])) ++i;
  if (i >= e || t[i] != '=') return std::nullopt;
  ++i;
  while (i < e && isBlank(t[i])) ++i;
  const size_t digits = i;
  while (i < e && isDigit(t[i])) ++i;
  if (i == digits) return std::nullopt;
  const size_t comment = i;
  while (i < e && isBlank(t[i])) ++i;
  if (i >= e || t[i] != '#') return std::nullopt;
  return comment;
}

std::string predictCommented(const std::string& t, int port) {
  const std::string line = "port = " + std::to_string(port);
  std::string out;
  for (size_t s = 0; s <= t.size();) {
    size_t e = t.find('\n', s);
    if (e == std::string::npos) e = t.size();
    if (const auto comment = commentedAt(t, s, e)) {
      out += line;
      out.append(t, *comment, e - *comment);
    } else {
      out.append(t, s, e - s);
    }
    if (e == t.size()) break;
    out += '\n';
    s = e + 1;
  }
  return out;
}

std::string rewrite(const std::string& text, int port) {
  const auto file = Util::testing_support::scratchDir() / "postgresql.conf";
  Util::testing_support::WriteFile(file, text);
  const auto err = Util::updatePostgresqlConfPort(Util::testing_support::scratchDir().string(), port);
  check(err.ok(), "the rewrite of a readable, writable file succeeds");
  return Util::testing_support::ReadFile(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  const int port = data[0] << 8 | data[1];
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

  const std::string once = rewrite(text, port);
  check(once == predictCommented(predict(text, port), port),
        "the rewrite replaces exactly the matching port lines");
  check(rewrite(once, port) == once, "a second rewrite with the same port changes nothing");
  const int other = port == 5432 ? 5433 : 5432;
  check(rewrite(once, other) == rewrite(text, other),
        "rewriting again with another port equals rewriting once with it");
  return 0;
}

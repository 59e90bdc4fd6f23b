#include "pkg/Util/postgre/config.h"

#include <re2/re2.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/utf8.h"
#include "pkg/Util/base/utf8_path.h"
#include "pkg/Util/postgre/network.h"

namespace Util {
namespace {

namespace fs = std::filesystem;

constexpr const char* ipv4SectionMarker = "# IPv4 local connections:";

Error readWhole(const fs::path& file, std::string& text) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Errorf("open {}: {}", PathText(file), std::strerror(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return Errorf("read {}: {}", PathText(file), std::strerror(errno));
  text = std::move(buffer).str();
  return {};
}

// A file that does not exist yet is created with mode 0644.
Error createWhole(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return Errorf("open {}: {}", PathText(file), std::strerror(errno));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return Errorf("write {}: {}", PathText(file), std::strerror(errno));
  std::error_code ec;
  fs::permissions(file, fs::perms(0644), fs::perm_options::replace, ec);
  return {};
}

// An existing file is rewritten in place, so that it keeps its owner, mode and links.
// Truncating it first would lose its text to a failed write (a full disk); instead, room
// for a longer text is taken first by appending to the old one, which a failure leaves as
// it was; then the text is written over it from the start and cut to its length.
Error writeWhole(const fs::path& file, const std::string& text) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return createWhole(file, text);
  const std::uintmax_t oldSize = fs::file_size(file, ec);
  if (ec) return Errorf("open {}: {}", PathText(file), ec.message());
  if (text.size() > oldSize) {
    std::ofstream grow(file, std::ios::binary | std::ios::app);
    if (!grow) return Errorf("open {}: {}", PathText(file), std::strerror(errno));
    const std::string room(text.size() - oldSize, '\n');
    grow.write(room.data(), static_cast<std::streamsize>(room.size()));
    grow.close();
    if (!grow) {
      const int code = errno;
      fs::resize_file(file, oldSize, ec);
      return Errorf("write {}: {}", PathText(file), std::strerror(code));
    }
  }
  std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) return Errorf("open {}: {}", PathText(file), std::strerror(errno));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return Errorf("write {}: {}", PathText(file), std::strerror(errno));
  if (text.size() < oldSize) {
    fs::resize_file(file, text.size(), ec);
    if (ec) return Errorf("truncate {}: {}", PathText(file), ec.message());
  }
  return {};
}

// White space as Unicode defines it.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// A line that holds something other than white space and does not begin (after white
// space) with "#".
bool isRuleLine(const std::string& line) {
  size_t i = 0;
  while (i < line.size()) {
    const Utf8Char c = DecodeUtf8(line, i);
    if (c.length == 0 || !isUnicodeSpace(c.code)) return line[i] != '#';
    i += c.length;
  }
  return false;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

Error updatePostgresqlConfPort(const std::string& path, int port) {
  const fs::path file = FsPath(path) / "postgresql.conf";
  std::string text;
  if (auto err = readWhole(file, text)) return Wrapf("failed to read postgresql.conf: {}", err);

  // Multi-line mode, and \s takes in line breaks: blank lines around the port line
  // become part of the match and go with it. A match that begins where the previous one
  // ended took that one's line break with it: a line feed keeps the two lines apart.
  const RE2 portRegex("(?m)^\\s*port\\s*=\\s*\\d+\\s*$");
  const std::string portLine = fmt::format("port = {}", port);
  std::string rewritten;
  size_t copied = 0;
  std::optional<size_t> lastEnd;
  re2::StringPiece match;
  while (copied <= text.size() &&
         portRegex.Match(text, copied, text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = static_cast<size_t>(match.data() - text.data());
    rewritten.append(text, copied, start - copied);
    if (lastEnd == start) rewritten += '\n';
    rewritten += portLine;
    copied = start + match.size();  // never empty: a match holds "port"
    lastEnd = copied;
  }
  text = rewritten + text.substr(copied);

  // The server's own sample line, once uncommented, carries a trailing comment. Only the
  // assignment changes; the blanks before the comment, the comment and the line end stay.
  // The comment may be in any encoding (a Big5 note, say): read as Latin-1, every byte
  // is a character, so no byte of it can stop the match.
  RE2::Options bytes;
  bytes.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 commentedPortRegex("(?m)^[ \\t]*port[ \\t]*=[ \\t]*\\d+([ \\t]*#[^\\n]*)$", bytes);
  RE2::GlobalReplace(&text, commentedPortRegex, fmt::format("port = {}\\1", port));

  if (auto err = writeWhole(file, text)) return Wrapf("failed to write postgresql.conf: {}", err);
  return {};
}

Error updatePgHbaConfWithLocalIP(const std::string& path) {
  const fs::path file = FsPath(path) / "pg_hba.conf";
  auto local = getLocalIPv4();
  if (local.err) return Wrapf("failed to get local IP: {}", local.err);
  // Stored before the file is touched: the address stays known even if the edit fails.
  Postgre_IP = local.address;

  std::string text;
  if (auto err = readWhole(file, text)) return Wrapf("failed to read pg_hba.conf: {}", err);

  const auto lines = splitLines(text);
  const std::string newRule = fmt::format(
      "host    all             all             {}/24       scram-sha-256", local.address);
  std::vector<std::string> newLines;
  newLines.reserve(lines.size() + 1);
  bool ipv4SectionFound = false;
  bool ruleAdded = false;
  for (const auto& line : lines) {
    newLines.push_back(line);
    if (line.find(ipv4SectionMarker) != std::string::npos) {
      ipv4SectionFound = true;
      continue;
    }
    if (ipv4SectionFound && !ruleAdded && isRuleLine(line)) {
      newLines.push_back(newRule);
      ruleAdded = true;
    }
  }
  if (ipv4SectionFound && !ruleAdded) newLines.push_back(newRule);

  std::string out;
  for (size_t i = 0; i < newLines.size(); ++i) {
    if (i > 0) out += '\n';
    out += newLines[i];
  }
  if (auto err = writeWhole(file, out)) return Wrapf("failed to write pg_hba.conf: {}", err);
  return {};
}

}  // namespace Util

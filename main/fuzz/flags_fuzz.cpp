// Fuzzes the option parser. The input is a mode byte followed by NUL-separated pieces:
// either the arguments for the installer's own options, or a few options of the input's
// making (kind, name, default, usage) followed by the arguments. Checked on every input:
// the outcome agrees with the complaint, a parsed text option holds its default or a value
// given on the line, the usage listing is the same on every call and lists every option
// in name order, and quoting yields a printable, valid text that reads back to the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "main/flags.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Reads a quotation back: the escapes Quote writes, every other byte as it stands.
// False on a malformed quotation.
bool unquote(std::string_view q, std::string& out) {
  static constexpr std::string_view escapes = "abfnrtv\\\"", meanings = "\a\b\f\n\r\t\v\\\"";
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  out.clear();
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return false;  // an unescaped quote would end the text early
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i >= q.size()) return false;
    if (const auto k = escapes.find(q[i]); k != std::string_view::npos) {
      out += meanings[k];
      continue;
    }
    const std::string hex(q.substr(i + 1, 2));
    if (q[i] != 'x' || hex.size() != 2 ||
        hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return false;
    }
    out += static_cast<char>(std::strtoul(hex.c_str(), nullptr, 16));
    i += 2;
  }
  return true;
}

// True when every byte of `s` is printable ASCII or part of a well-formed UTF-8 sequence.
bool printableUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    size_t n = c >= 0xC2 && c <= 0xDF   ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t cp = c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    const char32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

void checkQuote(const std::string& text) {
  const std::string q = driver::Quote(text);
  check(printableUtf8(q), "Quote writes printable, valid UTF-8");
  std::string back;
  check(unquote(q, back), "Quote writes a well-formed quotation");
  check(back == text, "a quoted text reads back to itself");
  check(driver::Quote(text) == q, "Quote is deterministic");
}

std::vector<std::string> split(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces;
  std::string piece;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += static_cast<char>(data[i]);
    }
  }
  pieces.push_back(piece);
  return pieces;
}

struct Option {
  bool isBool;
  std::string name, defaultValue, usage;
};

const std::vector<Option> installerOptions = {
    {false, "zip", "/work/HalvernInstaller_Linux.zip", "ZIP path: "},
    {false, "unzip", "", "Install path: "},
    {false, "u", "root", "sudo user name "},
    {true, "agent", "", "Install agent only"},
    {true, "check", "", "Check only: report what would stop the install, change nothing"},
    {false, "agree", "N", "agree"},
    {false, "tmp", "", "tmp file path"},
    {true, "debug", "", "Debug Mode"},
    {true, "skipzip", "", "Debug Mode"},
};

// Values of one registration, kept in a map so that their addresses stay put.
struct Registered {
  std::map<std::string, std::string> text;
  std::map<std::string, bool> on;
};

void define(driver::FlagSet& flags, Registered& r, const std::vector<Option>& options) {
  for (const auto& o : options) {
    if (o.isBool) {
      flags.Bool(o.name, &r.on[o.name], o.usage);
    } else {
      flags.String(o.name, &r.text[o.name], o.defaultValue, o.usage);
    }
  }
}

// What the last definition of each name says; later definitions replace earlier ones.
std::map<std::string, Option> lastDefinitions(const std::vector<Option>& options) {
  std::map<std::string, Option> byName;
  for (const auto& o : options) byName[o.name] = o;
  return byName;
}

void checkUsage(const std::string& usage, const std::string& program,
                const std::vector<Option>& options) {
  const std::string head = "Usage of " + program + ":\n";
  check(usage.compare(0, head.size(), head) == 0, "the listing starts with its heading");
  check(usage.back() == '\n', "the listing ends with a line break");
  size_t at = head.size();
  for (const auto& [name, o] : lastDefinitions(options)) {
    std::string entry = "  -" + name;
    if (!o.isBool) entry += " string";
    at = usage.find(entry, at);
    check(at != std::string::npos, "every option is listed, in name order");
    at += entry.size();
    if (!o.isBool && !o.defaultValue.empty()) {
      const std::string shown = " (default " + driver::Quote(o.defaultValue) + ")\n";
      at = usage.find(shown, at);
      check(at != std::string::npos, "a text option's default is shown quoted");
      at += shown.size();
    }
  }
}

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  const uint8_t mode = data[0];
  std::vector<std::string> pieces = split(data + 1, size - 1);
  for (const auto& p : pieces) checkQuote(p);

  std::string program = "halvern-installer";
  std::vector<Option> options = installerOptions;
  size_t next = 0;
  if (mode & 1) {
    // Options of the input's own making: count, then kind+name, default, usage each.
    options.clear();
    program = pieces[next++];
    const size_t count = next < pieces.size() ? pieces[next++].size() % 8 : 0;
    for (size_t k = 0; k < count && next + 2 < pieces.size(); ++k, next += 3) {
      const std::string& head = pieces[next];
      if (head.empty()) continue;
      options.push_back({(head[0] & 1) != 0, head.substr(1), pieces[next + 1], pieces[next + 2]});
    }
  }
  // Each argument is a copy of its own, so that ASan sees a read past the end of the list.
  const std::vector<std::string> args(pieces.begin() + static_cast<std::ptrdiff_t>(next),
                                      pieces.end());

  driver::FlagSet flags(program), twin(program);
  Registered values, twinValues;
  define(flags, values, options);
  define(twin, twinValues, options);
  const std::string usage = flags.Usage();
  check(usage == twin.Usage(), "the listing depends on the definitions alone");
  checkUsage(usage, program, options);

  std::string complaint;
  const auto outcome = flags.Parse(args, complaint);
  check(flags.Usage() == usage, "parsing leaves the listing alone");
  std::string twinComplaint;
  check(twin.Parse(args, twinComplaint) == outcome && twinComplaint == complaint,
        "parsing is deterministic");

  const auto defined = lastDefinitions(options);
  switch (outcome) {
    case driver::FlagSet::Outcome::Parsed:
      check(complaint.empty(), "a parsed line has no complaint");
      for (const auto& [name, o] : defined) {
        if (o.isBool) continue;
        const std::string& v = values.text[name];
        bool given = v == o.defaultValue;
        for (const auto& a : args) {
          given = given || a == v ||
                  (a.size() >= v.size() && a.compare(a.size() - v.size(), v.size(), v) == 0 &&
                   a.size() > v.size() && a[a.size() - v.size() - 1] == '=');
        }
        check(given, "a text option holds its default or a value from the line");
      }
      break;
    case driver::FlagSet::Outcome::Help:
      check(complaint.empty(), "a help request has no complaint");
      check(!defined.count("h") || !defined.count("help"), "help is asked for only when free");
      break;
    case driver::FlagSet::Outcome::Bad:
      check(startsWith(complaint, "flag provided but not defined: -") ||
                startsWith(complaint, "flag needs an argument: -") ||
                startsWith(complaint, "invalid boolean value \"") ||
                startsWith(complaint, "bad flag syntax: "),
            "a complaint is one of the four kinds");
      break;
  }
  return 0;
}

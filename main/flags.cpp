/*
 * Parses command-line options into variables the caller owns and renders the usage text. String
 * and Bool write the default at once and keep the target's address in the map, so each target must
 * outlive later Parse calls. Parse hands each option to parseOne, which looks up the name and
 * writes through the kept address straight away, so options taken before a failure keep their new
 * values. Usage reads the same map but not the targets, so parsing does not change its text.
 */
#include "main/flags.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "pkg/Util/base/utf8.h"

namespace driver {
namespace {

// Matching is exact: "tRUE" or "yes" gives nullopt, which parseOne turns into a complaint rather
// than reading it as off.
std::optional<bool> parseBool(const std::string& value) {
  static const std::array<std::string, 6> yes = {"1", "t", "T", "true", "True", "TRUE"};
  static const std::array<std::string, 6> no = {"0", "f", "F", "false", "False", "FALSE"};
  for (const auto& y : yes) {
    if (value == y) return true;
  }
  for (const auto& n : no) {
    if (value == n) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A length of 0 marks a byte that begins no valid sequence. It is escaped alone and decoding
      // resumes at the next byte, so a cut-off sequence comes out as one escape per byte.
      const size_t n = Util::DecodeUtf8(text, i).length;
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        out.append(text, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& defaultValue,
                     const std::string& usage) {
  *target = defaultValue;
  // Defining a name again replaces its entry, after which Parse no longer writes the earlier
  // target.
  flags_[name] = Flag{false, usage, defaultValue, target, nullptr};
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  *target = false;
  flags_[name] = Flag{true, usage, "", nullptr, target};
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& complaint) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    if (arg == "--") break;
    if (auto outcome = parseOne(args, i, complaint); outcome != Outcome::Parsed) return outcome;
  }
  return Outcome::Parsed;
}

// Takes the option at args[i] (and its value), advancing i past what it used.
FlagSet::Outcome FlagSet::parseOne(const std::vector<std::string>& args, size_t& i,
                                   std::string& complaint) {
  const std::string& arg = args[i++];
  // Strips at most two dashes, so "---zip" leaves "-zip" and is refused below.
  std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    complaint = "bad flag syntax: " + arg;
    return Outcome::Bad;
  }
  std::optional<std::string> value;
  // Only the first '=' splits: "zip=a=b" gives "a=b", and "zip=" gives an empty value, which
  // differs from none.
  if (const auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  const auto found = flags_.find(name);
  if (found == flags_.end()) {
    // Reached only for an undefined name, so a program may define its own "h" or "help".
    if (name == "help" || name == "h") return Outcome::Help;
    complaint = "flag provided but not defined: -" + name;
    return Outcome::Bad;
  }
  Flag& flag = found->second;
  if (flag.isBool) {
    if (!value) {
      *flag.on = true;
    } else if (auto on = parseBool(*value)) {
      *flag.on = *on;
    } else {
      complaint = fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name);
      return Outcome::Bad;
    }
    return Outcome::Parsed;
  }
  if (!value) {
    if (i >= args.size()) {
      complaint = "flag needs an argument: -" + name;
      return Outcome::Bad;
    }
    value = args[i++];
  }
  *flag.text = *value;
  return Outcome::Parsed;
}

std::string FlagSet::Usage() const {
  std::string text = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    if (!flag.isBool) entry += " string";
    // A one-letter switch keeps its usage text on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = flag.usage;
    // The replacement is 6 characters long and itself starts with a line break; resuming at + 6
    // steps over it, or the loop would find it again without end.
    for (size_t at = usage.find('\n'); at != std::string::npos; at = usage.find('\n', at + 6)) {
      usage.replace(at, 1, "\n    \t");
    }
    entry += usage;
    if (!flag.isBool && !flag.defaultValue.empty()) {
      entry += " (default " + Quote(flag.defaultValue) + ")";
    }
    text += entry + "\n";
  }
  return text;
}

}  // namespace driver

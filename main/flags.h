#pragma once

#include <map>
#include <string>
#include <vector>

namespace driver {

// A command-line parser with single-dash long options: "-name value", "-name=value",
// bare switches "-name" or "-name=<boolean>", and "--name" as well. Parsing stops at the
// first argument that is not an option, or after a bare "--".
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // A text option; `target` receives the default now and the given value on Parse.
  void String(const std::string& name, std::string* target, const std::string& defaultValue,
              const std::string& usage);
  // A switch, off by default.
  void Bool(const std::string& name, bool* target, const std::string& usage);

  enum class Outcome {
    Parsed,  // every option was taken
    Help,    // -h or -help was asked for
    Bad,     // `complaint` says what was wrong
  };
  Outcome Parse(const std::vector<std::string>& args, std::string& complaint);

  // "Usage of <program>:" and one entry per option, in name order.
  std::string Usage() const;

 private:
  struct Flag {
    bool isBool;
    std::string usage;
    std::string defaultValue;
    std::string* text;
    bool* on;
  };
  Outcome parseOne(const std::vector<std::string>& args, size_t& i, std::string& complaint);

  std::string program_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the usage listing wants
};

// Quotes a text the way the usage listing and the complaints show values: in double
// quotes, with backslashes, quotes and unprintable bytes escaped.
std::string Quote(const std::string& text);

}  // namespace driver

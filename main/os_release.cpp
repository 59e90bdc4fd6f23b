/*
 * Reduces os-release text to a distribution name and major version in one pass. Each line is split
 * at its first '=', the value loses its quotes, and a later assignment replaces an earlier one.
 */
#include "main/os_release.h"

#include <sstream>

namespace driver {
namespace {

// A value may be quoted with double or single quotes; double quotes allow backslash
// escapes.
std::string unquote(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    const char quote = value.front();
    std::string out;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
      // A backslash right before the closing quote stays literal; elsewhere "a\"b" gives a"b.
      if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return value;
}

}  // namespace

Distribution parseOsRelease(const std::string& text) {
  Distribution d{"linux", ""};
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    const std::string key = line.substr(0, eq);
    const std::string value = unquote(line.substr(eq + 1));
    // An empty ID keeps the default, while an empty VERSION_ID clears the version.
    if (key == "ID" && !value.empty()) d.name = value;
    if (key == "VERSION_ID") d.version = value.substr(0, value.find('.'));
  }
  return d;
}

}  // namespace driver

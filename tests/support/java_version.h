/*
 * Tests a version string in one pass over its characters.
 */
#pragma once

#include <string>

namespace Util::testing_support {

// "17.<digits>.<digits>": the version of this machine's OpenJDK 17.
inline bool isJava17Version(const std::string& v) {
  if (!v.starts_with("17.")) return false;
  int dots = 0;
  for (size_t i = 3; i < v.size(); ++i) {
    if (v[i] == '.') {
      if (v[i - 1] == '.' || i + 1 == v.size()) return false;
      ++dots;
    } else if (v[i] < '0' || v[i] > '9') {
      return false;
    }
  }
  // The prefix's dot is not counted: "17.0.9" has dots == 1, "17.0" has 0.
  return v.size() > 3 && dots == 1;
}

}  // namespace Util::testing_support

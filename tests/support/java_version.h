#pragma once

#include <string>

namespace Util::testing_support {

// The version of this machine's OpenJDK 17 as its launcher names it: "17", then any number
// of ".<digits>" ("17.0.15"; a security update's patch level adds one: "17.0.21.1").
inline bool isJava17Version(const std::string& v) {
  if (v != "17" && !v.starts_with("17.")) return false;
  for (size_t i = 2; i < v.size(); ++i) {
    if (v[i] == '.') {
      if (i + 1 == v.size() || v[i + 1] == '.') return false;
    } else if (v[i] < '0' || v[i] > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace Util::testing_support

#pragma once

#include <string>

#include "pkg/Util/base/error.h"

namespace Util {

struct WebInstaller {
  std::string url;          // the address at which the web installer answers
  std::string javaVersion;  // the Java runtime's version text
  Error err;
};

// Starts the product's web installer from the install directory on the first port from
// 8092 upward where it answers, and returns its address.
WebInstaller RunWebInstaller(const std::string& unzipPath, bool agentonly,
                             const std::string& tmpPath);

}  // namespace Util

#pragma once

#include <map>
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

// Refuses, before anything is installed, a tree that would lack what the web installer
// starts from: `landed` maps each path the archive puts below `unzipPath` (relative, with
// "/") to whether it is a directory. The errors are those the launch would end with.
Error CheckWebInstallerParts(const std::map<std::string, bool>& landed,
                             const std::string& unzipPath);

}  // namespace Util

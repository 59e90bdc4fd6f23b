#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/Util/base/error.h"
#include "pkg/Util/base/system.h"

// Starting the web installer's JAR on successive ports until one instance answers.
namespace Util {

// <jarpath>/webInstaller/<first entry by name that begins with `prefix` and ends with
// ".jar">, compared byte for byte; the empty text when there is none or the folder
// cannot be listed.
std::string findJarFile(const std::string& jarpath, const std::string& prefix);

// Of the names in the folder "webInstaller", the one findJarFile takes; the empty text
// when none fits.
std::string JarFileName(std::vector<std::string> names, const std::string& prefix);

// "http://<host>:<port>" of the instance that answered 200, or why none did.
using StartedJar = Result<std::string>;

// From startPort upward: skips ports that something already holds, starts the JAR on the
// next one, waits for it to settle and asks it for "/"; a status other than 200, or a 200
// from a listener that is not the started instance or a child of it, moves on to the next
// port, leaving that instance running. Gives up with "no available port" once the launch
// budget is spent at the start of an attempt.
StartedJar startJarWithRetry(const std::string& postgrePath, const std::string& javaPath,
                             const std::string& jarPath, int startPort, bool agentonly,
                             const std::string& tmpPath);

}  // namespace Util

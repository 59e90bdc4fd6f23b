#pragma once

#include <initializer_list>
#include <string>

// Path texts of the install tree, built the way the platform joins paths.
namespace Util {

// The elements joined with the platform's separator, empty ones skipped, and the result
// cleaned lexically ("a//b/./c" becomes "a/b/c"); the empty text when all are empty.
std::string joinPath(std::initializer_list<std::string> elements);

// The last element of a path ("x.jar" for "/opt/h/webInstaller/x.jar").
std::string baseName(const std::string& path);

// The path without its trailing platform separators: all of them go, so a path made only
// of separators becomes empty.
std::string removeTrailingSlash(std::string path);

}  // namespace Util

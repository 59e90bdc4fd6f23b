#pragma once

#include <string>

#include "pkg/Util/base/error.h"

namespace Util {

// Extracts the archive at zipPath below destRoot, with the archive's top folder removed
// from every path, several entries at once, under a progress line on standard output.
Error Unzip(const std::string& zipPath, const std::string& destRoot, const std::string& osname);

}  // namespace Util

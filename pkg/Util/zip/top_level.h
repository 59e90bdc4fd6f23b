#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/Util/base/error.h"
#include "pkg/Util/zip/reader.h"

namespace Util {

// The distinct names, sorted, that extracting the opened `archive` with Unzip creates or
// writes directly below the destination: every entry's path with the archive's top
// folder removed as Unzip removes it, cleaned, cut to its first element. Later steps
// limit owner and mode changes to what the archive made. An archive Unzip would not read,
// or an entry that would land outside the destination, fails with Unzip's message.
Result<std::vector<std::string>> TopLevelNames(const zip::ArchiveFile& archive);
// The same from the paths an archive lands (zip::LandedPaths), read once before.
std::vector<std::string> TopLevelNames(const std::map<std::string, bool>& landed);

}  // namespace Util

#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/Util/base/error.h"
#include "pkg/Util/zip/reader.h"

namespace Util::zip {

// Every path that extracting `entries` with Unzip puts below the destination, relative and
// "/"-separated (the archive's top folder removed, cleaned as Unzip cleans it), and every
// directory above one, each to whether it is a directory: what the later steps will find
// in the tree, known before anything is written. An entry that would land outside the
// destination fails with Unzip's message, and leaves `landed` empty.
Result<std::map<std::string, bool>> LandedPaths(const std::vector<Entry>& entries);

}  // namespace Util::zip

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/Util/base/error.h"
#include "pkg/Util/zip/reader.h"

// Whether an archive's files fit where they are to go.
namespace Util::zip {

// The bytes this process may still write on the file system of `path`: statvfs's f_bavail
// times f_frsize, or on Windows what GetDiskFreeSpaceExW leaves to the caller (quotas
// counted). Measured at `path` or, while that does not exist, the nearest directory above.
Error FreeSpace(const std::string& path, uint64_t* bytes);

// Refuses, before anything is written, files whose declared sizes add up to more than the
// free space at `destination` ("" for the working directory). A file is never written past
// its declared size, so the sum bounds what extraction takes; files it replaces are not
// counted as free.
Error CheckFreeSpace(const std::vector<Entry>& files, const std::string& destination);

}  // namespace Util::zip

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

// What else the file system of `path` (or, while that does not exist, of the nearest
// directory above) allows: the inodes this process may still use (UINT64_MAX where the
// file system sets no limit, or on Windows), whether programs may run from it (statvfs's
// ST_NOEXEC; always on Windows), and where it is mounted.
struct FileSystemLimits {
  uint64_t freeInodes = UINT64_MAX;
  bool noexec = false;
  std::string mountPoint;
};
Error LimitsAt(const std::string& path, FileSystemLimits* out);

// Refuses, before anything is written, more files and directories than the free inodes
// at `destination`: each entry, and each directory an entry needs that the archive does
// not list, takes one.
Error CheckFreeInodes(const std::vector<Entry>& entries, const std::string& destination);

// Refuses a destination on a file system mounted noexec: the archive's installer script
// and the Java runtime run from the tree.
Error CheckProgramsMayRun(const std::string& destination);

}  // namespace Util::zip

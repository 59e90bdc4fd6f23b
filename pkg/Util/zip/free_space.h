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
Result<uint64_t> FreeSpace(const std::string& path);

// What extracting `files` at `destination` ("" for the working directory) adds to its file
// system at most: a file is never written past its declared size. A new file counts whole;
// one that replaces a file of the same path counts its growth, and the largest of those
// (as many as `sideBySide`, the files written at once) count whole once more, as each is
// written beside the file it replaces before that one goes.
uint64_t BytesNeeded(const std::vector<Entry>& files, const std::string& destination,
                     size_t sideBySide);

// Refuses, before anything is written, files that need (BytesNeeded, as many side by side
// as the extraction has workers) more than the free space at `destination`.
Error CheckFreeSpace(const std::vector<Entry>& files, const std::string& destination);

// What else the file system of `path` (or, while that does not exist, of the nearest
// directory above) allows: the inodes this process may still use (UINT64_MAX where the
// file system sets no limit, or on Windows), whether programs may run from it (statvfs's
// ST_NOEXEC; always on Windows), and, when they may not, where it is mounted.
struct FileSystemLimits {
  uint64_t freeInodes = UINT64_MAX;
  bool noexec = false;
  std::string mountPoint;
};
Result<FileSystemLimits> LimitsAt(const std::string& path);

// Refuses, before anything is written, more files and directories than the free inodes
// at `destination`: each entry, and each directory an entry needs that the archive does
// not list, takes one.
Error CheckFreeInodes(const std::vector<Entry>& entries, const std::string& destination);

// Refuses a destination on a file system mounted noexec: the archive's installer script
// and the Java runtime run from the tree.
Error CheckProgramsMayRun(const std::string& destination);

}  // namespace Util::zip

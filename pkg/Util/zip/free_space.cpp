/*
 * Compares what an archive's entries would take with what the destination's file system offers,
 * and returns an error when that is too little or programs may not run there. The byte estimate
 * looks at what already stands at each target, while the inode count goes by the archive's names
 * alone. The checks are independent of one another, write nothing and treat an empty destination
 * as ".".
 */
#include "pkg/Util/zip/free_space.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string_view>
#include <system_error>

#include "pkg/Util/base/path.h"
#include "pkg/Util/base/utf8_path.h"
#include "pkg/Util/zip/extract.h"

namespace Util::zip {

namespace {

// Saturates instead of wrapping, so that huge declared sizes cannot add up to a small need that
// would pass.
uint64_t add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

// For example, a new file of 100 bytes and one of 300 replacing 200, with `sideBySide` 1, need 100
// + 100 + 300 = 500.
uint64_t BytesNeeded(const std::vector<Entry>& files, const std::string& destination,
                     size_t sideBySide) {
  if (files.empty()) return 0;
  const std::string baseName = files.front().name.substr(0, files.front().name.find('/'));
  uint64_t need = 0;
  std::vector<uint64_t> replacing;  // the new sizes of files that replace one there
  for (const Entry& f : files) {
    if (f.mode.isDir) continue;
    const std::string rel = RelativePath(f.name, baseName);
    std::error_code ec;
    const std::filesystem::path target = FsPath(path::Join(destination, rel));
    // symlink_status does not follow links, so a link at the target is not taken for a file being
    // replaced, and the entry counts whole.
    if (!rel.empty() &&
        std::filesystem::symlink_status(target, ec).type() == std::filesystem::file_type::regular) {
      const uint64_t old = std::filesystem::file_size(target, ec);
      if (!ec) {
        // A smaller replacement adds 0: 50 over 80 would otherwise wrap around in unsigned
        // arithmetic.
        need = add(need, f.size > old ? f.size - old : 0);
        replacing.push_back(f.size);
        continue;
      }
    }
    need = add(need, f.size);
  }
  // A file that replaces one is written whole beside it before the old one goes.
  const size_t inFlight = std::min(replacing.size(), sideBySide);
  // Only the largest `inFlight` sizes need to come first: of 10, 50 and 30 with two at once, 50
  // and 30 are added.
  std::partial_sort(replacing.begin(), replacing.begin() + inFlight, replacing.end(),
                    std::greater<>());
  for (size_t i = 0; i < inFlight; ++i) need = add(need, replacing[i]);
  return need;
}

Error CheckFreeSpace(const std::vector<Entry>& files, const std::string& destination) {
  const uint64_t need = BytesNeeded(files, destination, static_cast<size_t>(ExtractionWorkers()));
  const std::string shown = destination.empty() ? "." : destination;
  const Result<uint64_t> space = FreeSpace(shown);
  if (!space) return Wrapf("failed to measure the free space of {}: {}", shown, space.err());
  const uint64_t available = *space;
  if (need > available) {
    return Errorf("the archive needs {} bytes but {} has {} bytes free", need, shown, available);
  }
  return {};
}

Error CheckFreeInodes(const std::vector<Entry>& entries, const std::string& destination) {
  // The views point into the entries' names, which outlive the set.
  std::set<std::string_view> paths;
  for (const Entry& e : entries) {
    std::string_view name = e.name;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    // The entry and every directory above it within the archive.
    while (!name.empty() && paths.insert(name).second) {
      // A path already in the set had its parents added too, so the climb can stop there: after
      // "a/b/c", "a/b/d" adds just itself.
      const size_t slash = name.rfind('/');
      name = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
    }
  }
  const std::string shown = destination.empty() ? "." : destination;
  const Result<FileSystemLimits> limits = LimitsAt(shown);
  if (!limits) return Wrapf("failed to measure the free space of {}: {}", shown, limits.err());
  if (paths.size() > limits->freeInodes) {
    return Errorf("the archive needs {} inodes but {} has {} inodes free", paths.size(), shown,
                  limits->freeInodes);
  }
  return {};
}

Error CheckProgramsMayRun(const std::string& destination) {
  const std::string shown = destination.empty() ? "." : destination;
  const Result<FileSystemLimits> limits = LimitsAt(shown);
  if (!limits) return Wrapf("failed to look at the file system of {}: {}", shown, limits.err());
  if (limits->noexec) {
    return Errorf(
        "{} is on the file system mounted at {} with the option noexec; the archive's installer "
        "script and the Java runtime must run from there",
        shown, limits->mountPoint);
  }
  return {};
}

}  // namespace Util::zip

#include "pkg/Util/zip/free_space.h"

#include <set>
#include <string_view>

namespace Util::zip {

Error CheckFreeSpace(const std::vector<Entry>& files, const std::string& destination) {
  uint64_t need = 0;
  for (const Entry& f : files) {
    if (f.mode.isDir) continue;
    need = f.size > UINT64_MAX - need ? UINT64_MAX : need + f.size;
  }
  const std::string shown = destination.empty() ? "." : destination;
  uint64_t available = 0;
  if (auto err = FreeSpace(shown, &available)) {
    return Wrapf("failed to measure the free space of {}: {}", shown, err);
  }
  if (need > available) {
    return Errorf("the archive needs {} bytes but {} has {} bytes free", need, shown, available);
  }
  return {};
}

Error CheckFreeInodes(const std::vector<Entry>& entries, const std::string& destination) {
  std::set<std::string_view> paths;
  for (const Entry& e : entries) {
    std::string_view name = e.name;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    // The entry and every directory above it within the archive.
    while (!name.empty() && paths.insert(name).second) {
      const size_t slash = name.rfind('/');
      name = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
    }
  }
  const std::string shown = destination.empty() ? "." : destination;
  FileSystemLimits limits;
  if (auto err = LimitsAt(shown, &limits)) {
    return Wrapf("failed to measure the free space of {}: {}", shown, err);
  }
  if (paths.size() > limits.freeInodes) {
    return Errorf("the archive needs {} inodes but {} has {} inodes free", paths.size(), shown,
                  limits.freeInodes);
  }
  return {};
}

Error CheckProgramsMayRun(const std::string& destination) {
  const std::string shown = destination.empty() ? "." : destination;
  FileSystemLimits limits;
  if (auto err = LimitsAt(shown, &limits)) {
    return Wrapf("failed to look at the file system of {}: {}", shown, err);
  }
  if (limits.noexec) {
    return Errorf(
        "{} is on the file system mounted at {} with the option noexec; the archive's installer "
        "script and the Java runtime must run from there",
        shown, limits.mountPoint);
  }
  return {};
}

}  // namespace Util::zip

/*
 * Adds up the entries' declared sizes and compares the sum with what FreeSpace measures; an exact
 * fit passes.
 */
#include "pkg/Util/zip/free_space.h"

namespace Util::zip {

Error CheckFreeSpace(const std::vector<Entry>& files, const std::string& destination) {
  uint64_t need = 0;
  for (const Entry& f : files) {
    if (f.mode.isDir) continue;
    // Stays at the maximum instead of wrapping: 10 more on UINT64_MAX - 5 would give 4.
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

}  // namespace Util::zip

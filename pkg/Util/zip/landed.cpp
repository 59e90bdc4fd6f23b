#include "pkg/Util/zip/landed.h"

#include "pkg/Util/base/path.h"
#include "pkg/Util/zip/extract.h"
#include "pkg/Util/zip/files.h"

namespace Util::zip {

Result<std::map<std::string, bool>> LandedPaths(const std::vector<Entry>& entries) {
  std::map<std::string, bool> found;
  if (entries.empty()) return found;
  const std::string baseName = entries.front().name.substr(0, entries.front().name.find('/'));
  // Paths are joined and cleaned lexically, so every destination has the same names below
  // it; a relative one of one element is the simplest.
  const std::string root = "d";
  for (const Entry& e : entries) {
    const std::string rel = RelativePath(e.name, baseName);
    if (rel.empty()) continue;
    const std::string target = path::Join(root, rel);
    if (!Within(target, root)) return Errorf("illegal file path in archive: {}", e.name);
    if (target.size() == root.size()) continue;  // the destination itself
    std::string below = target.substr(root.size() + 1);
    for (char& c : below) {
      if (path::IsSeparator(c)) c = '/';
    }
    found.emplace(below, e.mode.isDir);
    for (size_t slash = below.rfind('/'); slash != std::string::npos && slash > 0;
         slash = below.rfind('/', slash - 1)) {
      found[below.substr(0, slash)] = true;
    }
  }
  return found;
}

}  // namespace Util::zip

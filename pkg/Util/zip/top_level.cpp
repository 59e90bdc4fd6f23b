#include "pkg/Util/zip/top_level.h"

#include <memory>
#include <set>
#include <string_view>

#include "pkg/Util/base/path.h"
#include "pkg/Util/zip/extract.h"
#include "pkg/Util/zip/files.h"
#include "pkg/Util/zip/reader.h"

namespace Util {

Error TopLevelNames(const zip::ArchiveFile& archive, std::vector<std::string>* names) {
  using namespace zip;
  names->clear();
  std::unique_ptr<Handle> handle;
  if (auto err = Handle::Open(archive, &handle)) return Wrapf("open zip failed: {}", err);
  std::vector<Entry> files;
  if (auto err = ReadEntries(*handle, &files)) return Wrapf("open zip failed: {}", err);
  if (files.empty()) return {};
  const std::string baseName = files.front().name.substr(0, files.front().name.find('/'));
  // Paths are joined and cleaned lexically, so every destination has the same names below
  // it; a relative one of one element is the simplest.
  const std::string root = "d";
  std::set<std::string> seen;
  for (const Entry& f : files) {
    const std::string rel = RelativePath(f.name, baseName);
    if (rel.empty()) continue;
    const std::string target = path::Join(root, rel);
    if (!Within(target, root)) return Errorf("illegal file path in archive: {}", f.name);
    if (target.size() == root.size()) continue;  // the destination itself
    const std::string_view below = std::string_view(target).substr(root.size() + 1);
    size_t end = 0;
    while (end < below.size() && !path::IsSeparator(below[end])) ++end;
    seen.emplace(below.substr(0, end));
  }
  names->assign(seen.begin(), seen.end());
  return {};
}

}  // namespace Util

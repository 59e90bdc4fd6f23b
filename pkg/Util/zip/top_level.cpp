/*
 * Lists an opened archive, maps its entries to landed paths and keeps the top-level ones, passing
 * the first failure on unchanged.
 */
#include "pkg/Util/zip/top_level.h"

#include <map>

#include "pkg/Util/zip/landed.h"
#include "pkg/Util/zip/reader.h"
#include "pkg/Util/zip/unzip.h"

namespace Util {

Result<std::vector<std::string>> TopLevelNames(const zip::ArchiveFile& archive) {
  using namespace zip;
  const auto files = ListArchive(archive);
  if (!files) return files.err();
  const auto landed = LandedPaths(*files);
  if (!landed) return landed.err();
  return TopLevelNames(*landed);
}

std::vector<std::string> TopLevelNames(const std::map<std::string, bool>& landed) {
  std::vector<std::string> names;
  for (const auto& [path, isDir] : landed) {
    // Parent folders must be keys of their own: `lib/a.jar` alone would give no `lib`.
    if (path.find('/') == std::string::npos) names.push_back(path);
  }
  return names;
}

}  // namespace Util

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/Util/base/error.h"
#include "pkg/Util/zip/files.h"
#include "pkg/Util/zip/reader.h"
#include "pkg/Util/zip/sync.h"

// The steps of one extraction, below Unzip.
namespace Util::zip {

// The entry's path below the destination: its name without "baseName/", or the whole
// name when it does not begin with that; empty for the top folder's own entry.
std::string RelativePath(const std::string& name, const std::string& baseName);

// Creates, once each and in first-seen order, the parent directory of every entry's
// target (mode 0755), after opening `tree` at `destination`. Refuses the whole archive,
// before creating anything, when an entry's target would leave `destination`, when two
// entries, at least one of them a file, have the same target, or when something already
// at a target or on the way there may not be used (Preflight).
Error preCreateDirs(const std::vector<Entry>& files, const std::string& destination,
                    const std::string& baseName, const syncSet& dirSet, DestinationTree& tree);

// The refusals of preCreateDirs that can be known before the first change anywhere:
// every target within `destRoot` and none twice, and, where `destRoot` stands already,
// nothing in the way that the installer may not use. Makes nothing.
Error CheckDestination(const std::vector<Entry>& files, const std::string& destRoot);

// The order in which the workers take the entries, as indexes into `files`: first the
// largest entries of at least 1 MiB, largest first (equal sizes in archive order), until
// they make up half of all uncompressed bytes; then the rest in archive order. An entry
// started last runs alone on one core once the others are done, so the large ones go
// first; the half leaves enough smaller entries behind them to even out the workers'
// ends, and leaves the rest in archive order, which reads the file front to back.
std::vector<size_t> ExtractionOrder(const std::vector<Entry>& files);

// Writes one file entry to `targetPath` below `tree`, reading it from `archive` through
// the worker's own `source`.
Error extractFile(const ArchiveFile& archive, EntryReader& source, const Entry& f,
                  const DestinationTree& tree, const std::string& targetPath, uint32_t umask);

}  // namespace Util::zip

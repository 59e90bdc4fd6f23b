#pragma once

#include <string>
#include <vector>

#include "pkg/Util/base/error.h"
#include "pkg/Util/zip/reader.h"

namespace Util {

// Opens the archive at `zipPath` once, for Unzip and TopLevelNames to read; refused as
// "open zip failed: ..." when it cannot be opened or is not a regular file. Nothing after
// this opens the archive by its name again.
Error OpenArchive(const std::string& zipPath, zip::ArchiveFile* archive);

// The opened archive's entries in central-directory order, read once its every
// refusal (ReadEntries) passed; "open zip failed: ..." otherwise.
Result<std::vector<zip::Entry>> ListArchive(const zip::ArchiveFile& archive);

// Extracts the opened `archive` below destRoot, with the archive's top folder removed
// from every path, several entries at once, under a progress line on standard output.
Error Unzip(const zip::ArchiveFile& archive, const std::string& destRoot,
            const std::string& osname);
// The same for `files`, the archive's entries as ListArchive read them: a run lists its
// archive once, and what its checks saw is what is extracted.
Error Unzip(const zip::ArchiveFile& archive, const std::vector<zip::Entry>& files,
            const std::string& destRoot, const std::string& osname);

}  // namespace Util

/*
 * Judges whether a directory may serve as the install directory, and creates it once it may. The
 * path is judged before the contents, so an empty path or the root is refused without being
 * listed. The rules only read the file system and return the first refusal as an error, an empty
 * error meaning accepted; creation runs them again before it changes anything.
 */
#include "main/install_directory.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "pkg/Util/base/utf8_path.h"
#include "pkg/Util/zip/files.h"

namespace driver {
namespace {

namespace fs = std::filesystem;

// Symbolic links and ".." are resolved first, so "/usr/.." counts as the root. When resolving
// fails, the path is judged as given.
bool isRootDirectory(const fs::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  const fs::path& p = ec ? path : resolved;
  return p == p.root_path() || p.relative_path().empty();
}

// The link itself is looked at, so a dangling symbolic link of that name counts as a log; a failed
// lookup counts as none.
bool holdsTheLog(const fs::path& dir) {
  std::error_code ec;
  const auto log = fs::symlink_status(dir / kInstallLogName, ec).type();
  return log != fs::file_type::not_found && log != fs::file_type::none;
}

// The names in `dir`, sorted: of several, the same one is named each time.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(Util::PathText(it->path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Util::Error CheckInstallDirectoryRules(const std::string& dir,
                                       const std::set<std::string>* carried) {
  if (auto err = CheckInstallDirectoryPath(dir)) return err;
  return CheckInstallDirectoryContents(dir, carried);
}

Util::Error CheckInstallDirectoryPath(const std::string& dir) {
  if (dir.empty()) return Util::Error::New("mkdir : no such file or directory");
  if (isRootDirectory(Util::FsPath(dir))) {
    return Util::Errorf("{} is the root directory; the product needs a directory of its own", dir);
  }
  return {};
}

Util::Error CheckInstallDirectoryContents(const std::string& dir,
                                          const std::set<std::string>* carried) {
  const fs::path path = Util::FsPath(dir);
  std::error_code ec;
  // A path that is missing or no directory passes here, and the log settles the matter before any
  // name is compared.
  if (!fs::is_directory(path, ec) || holdsTheLog(path)) return {};
  const std::vector<std::string> names = namesIn(path);
  if (names.empty()) return {};
  // Null means the archive's names are unknown, so one entry is enough to refuse; an empty set
  // instead gets the first entry named below.
  if (carried == nullptr) {
    return Util::Errorf(
        "{} is not empty and holds no {} of an earlier run; the product needs a new or empty "
        "directory of its own",
        dir, kInstallLogName);
  }
  // With a, b and c in the directory and a and c carried, the refusal names b.
  for (const std::string& name : names) {
    if (carried->contains(name)) continue;
    return Util::Errorf(
        "{} holds {}, which the archive does not carry, and no {} of an earlier run; the "
        "product needs a directory of its own",
        dir, name, kInstallLogName);
  }
  return {};
}

Util::Error CreateInstallDirectory(const std::string& dir, const std::set<std::string>* carried) {
  if (auto err = CheckInstallDirectoryRules(dir, carried)) return err;
  std::error_code ec;
  const fs::path path = Util::FsPath(dir);
  // Made as 0755 less the umask, not 0777: under umask 0 (a root shell of its own) a
  // directory others may write would be refused at once as not the installer's.
  if (auto err = Util::zip::MkdirAll(dir, 0755, Util::zip::CurrentUmask())) return err;
  // The contents rule lets a plain file pass, so the result is checked here.
  if (!fs::is_directory(path, ec)) return Util::Errorf("mkdir {}: not a directory", dir);
  return {};
}

}  // namespace driver

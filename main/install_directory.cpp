#include "main/install_directory.h"

#include <filesystem>
#include <system_error>

#include "pkg/Util/base/utf8_path.h"
#include "pkg/Util/zip/files.h"

namespace driver {
namespace {

namespace fs = std::filesystem;

bool isRootDirectory(const fs::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  const fs::path& p = ec ? path : resolved;
  return p == p.root_path() || p.relative_path().empty();
}

bool holdsSomethingElse(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  if (fs::directory_iterator(dir, ec) == fs::directory_iterator() && !ec) return false;
  const auto log = fs::symlink_status(dir / kInstallLogName, ec).type();
  return log == fs::file_type::not_found || log == fs::file_type::none;
}

}  // namespace

Util::Error CheckInstallDirectoryRules(const std::string& dir) {
  if (dir.empty()) return Util::Error::New("mkdir : no such file or directory");
  const fs::path path = Util::FsPath(dir);
  if (isRootDirectory(path)) {
    return Util::Errorf("{} is the root directory; the product needs a directory of its own", dir);
  }
  if (holdsSomethingElse(path)) {
    return Util::Errorf(
        "{} is not empty and holds no {} of an earlier run; the product needs a new or empty "
        "directory of its own",
        dir, kInstallLogName);
  }
  return {};
}

Util::Error CreateInstallDirectory(const std::string& dir) {
  if (auto err = CheckInstallDirectoryRules(dir)) return err;
  std::error_code ec;
  const fs::path path = Util::FsPath(dir);
  // Made as 0755 less the umask, not 0777: under umask 0 (a root shell of its own) a
  // directory others may write would be refused at once as not the installer's.
  if (auto err = Util::zip::MkdirAll(dir, 0755, Util::zip::CurrentUmask())) return err;
  if (!fs::is_directory(path, ec)) return Util::Errorf("mkdir {}: not a directory", dir);
  return {};
}

}  // namespace driver

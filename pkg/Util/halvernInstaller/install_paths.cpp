#include "pkg/Util/halvernInstaller/install_paths.h"

#include <filesystem>

#include "pkg/Util/base/utf8_path.h"

namespace Util {

namespace fs = std::filesystem;

std::string joinPath(std::initializer_list<std::string> elements) {
  // Joined as text, not with path::operator/, so that a later element that begins with a
  // separator is appended rather than replacing what came before.
  std::string joined;
  for (const auto& e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += fs::path::preferred_separator;
    joined += e;
  }
  if (joined.empty()) return "";
  std::string text = PathText(FsPath(joined).lexically_normal());
  // Cleaning keeps a trailing separator that a joined path never ends in.
  while (text.size() > 1 && text.back() == fs::path::preferred_separator) text.pop_back();
  return text;
}

std::string baseName(const std::string& path) { return PathText(FsPath(path).filename()); }

std::string removeTrailingSlash(std::string path) {
  while (!path.empty() && path.back() == fs::path::preferred_separator) path.pop_back();
  return path;
}

}  // namespace Util

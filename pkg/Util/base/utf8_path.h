#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Paths are UTF-8 texts inside the installer. A std::filesystem::path made from a plain
// std::string reads it in the system's narrow encoding on Windows (not UTF-8), so every
// path enters and leaves the file-system library through these two. On Linux both are a
// copy of the bytes.
namespace Util {

inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace Util

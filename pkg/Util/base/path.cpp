/*
 * Takes path texts apart at their separators and puts them together again. Clean does the main
 * work: both Join functions, Dir and Parent prepare a text and pass it through Clean, so their
 * results have one form. Absolute alone may consult the system, for the working directory, and it
 * leaves a path that is already absolute untouched. What differs between platforms comes in
 * through kSeparator, IsSeparator and VolumeLength.
 */
#include "pkg/Util/base/path.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "pkg/Util/base/utf8_path.h"

namespace Util::path {

std::string Absolute(const std::string& path) {
  if (FsPath(path).is_absolute()) return path;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(FsPath(path), ec);
  return ec ? path : Clean(PathText(absolute));
}

std::string Clean(std::string_view path) {
  const size_t volume = VolumeLength(path);
  // The volume is set aside before the split, so no ".." can remove it: "C:\..\x" gives "C:\x".
  std::string out(path.substr(0, volume));
  for (char& c : out) {
    if (IsSeparator(c)) c = kSeparator;
  }
  const std::string_view rest = path.substr(volume);
  const bool rooted = !rest.empty() && IsSeparator(rest.front());
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // pos steps over the separator after each part, so the last part leaves it at rest.size() + 1,
  // which ends the loop.
  while (pos <= rest.size()) {
    size_t end = pos;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::string_view part = rest.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the named part before it. With none to cancel it stays in a relative path,
      // as in "../../a", and is dropped below a root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (rooted) out += kSeparator;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += parts[i];
  }
  // Happens when there is no volume and no root and every part has cancelled out, as in "a/..".
  if (out.empty()) return ".";
  // "C:" alone means the drive's current directory: "C:." keeps that meaning explicit.
  if (out.size() == volume && volume == 2) out += '.';
  return out;
}

namespace {

// A separator goes between two elements only where the first does not end in one. On
// Windows, "/" and "usr" joined as "/" + "\\" + "usr" would begin with two separators, the
// start of a network share's name.
void append(std::string& joined, const std::string& element) {
  if (!joined.empty() && !IsSeparator(joined.back())) joined += kSeparator;
  joined += element;
}

}  // namespace

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return Clean(name);
  if (name.empty()) return Clean(dir);
  std::string joined = dir;
  append(joined, name);
  return Clean(joined);
}

std::string Join(std::initializer_list<std::string> elements) {
  std::string joined;
  for (const auto& e : elements) {
    if (!e.empty()) append(joined, e);
  }
  // Clean would turn the empty text into ".", so it is returned as it is.
  return joined.empty() ? "" : Clean(joined);
}

std::string Dir(const std::string& path) {
  const size_t volume = VolumeLength(path);
  // Ends just behind the last separator, which keeps a root intact: for "/a" it stops at 1 and "/"
  // remains, while "out/sub/b" leaves "out/sub/" for Clean to trim.
  size_t slash = path.size();
  while (slash > volume && !IsSeparator(path[slash - 1])) --slash;
  // No separator follows the volume: "C:a" gives "C:." and "a.txt" gives ".".
  if (slash == volume) return volume > 0 ? Clean(path.substr(0, volume)) : ".";
  return Clean(std::string_view(path).substr(0, slash));
}

// Cleaning first drops a trailing separator that Dir would take for the last one:
// "/var/lib/pgsql/" gives "/var/lib", where Dir alone gives "/var/lib/pgsql".
std::string Parent(const std::string& path) { return Dir(Clean(path)); }

std::string Base(const std::string& path) { return PathText(FsPath(path).filename()); }

std::string WithoutTrailingSeparator(std::string path) {
  while (!path.empty() && path.back() == kSeparator) path.pop_back();
  return path;
}

}  // namespace Util::path

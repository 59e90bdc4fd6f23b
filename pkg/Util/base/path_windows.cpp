/*
 * Measures the volume prefix of a Windows path, either a drive letter with its colon or a UNC
 * server and share, taking both slash kinds as separators.
 */
#include "pkg/Util/base/path.h"

namespace Util::path {

const char kSeparator = '\\';

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return 2;
  }
  if (path.size() >= 5 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2])) {
    size_t server = 2;
    while (server < path.size() && !IsSeparator(path[server])) ++server;
    if (server + 1 < path.size()) {
      size_t share = server + 1;
      while (share < path.size() && !IsSeparator(path[share])) ++share;
      // \\srv\share\x stops server at 5 and share at 11; an empty share name yields 0.
      if (share > server + 1) return share;
    }
  }
  return 0;
}

}  // namespace Util::path

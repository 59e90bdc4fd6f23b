#include <windows.h>

#include "pkg/Util/base/path.h"
#include "pkg/Util/base/text_windows.h"
#include "pkg/Util/zip/free_space.h"

namespace Util::zip {

Error FreeSpace(const std::string& path, uint64_t* bytes) {
  std::string at = path::Clean(path);
  while (true) {
    // A share's root is only taken with its closing separator; any directory may have one.
    std::wstring wide = windows::Widen(at);
    if (wide.empty() || wide.back() != L'\\') wide += L'\\';
    ULARGE_INTEGER available{};
    if (::GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr)) {
      *bytes = available.QuadPart;
      return {};
    }
    const DWORD code = ::GetLastError();
    // A destination still to be made lands on the volume of the directory above.
    const std::string up = path::Parent(at);
    if ((code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND && code != ERROR_DIRECTORY) ||
        up == at) {
      return Errorf("GetDiskFreeSpaceExW {}: {}", at, windows::SystemMessage(code));
    }
    at = up;
  }
}

Error LimitsAt(const std::string& path, FileSystemLimits* out) {
  // Volumes set no inode limit the installer could meet, and run what they hold.
  *out = FileSystemLimits{.mountPoint = path};
  return {};
}

}  // namespace Util::zip

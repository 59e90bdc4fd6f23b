#include <windows.h>

#include "pkg/Util/base/path.h"
#include "pkg/Util/base/text_windows.h"
#include "pkg/Util/zip/free_space.h"

namespace Util::zip {

Result<uint64_t> FreeSpace(const std::string& path) {
  std::string at = path::Clean(path);
  while (true) {
    // A share's root is only taken with its closing separator; any directory may have one.
    std::wstring wide = windows::Widen(at);
    if (wide.empty() || wide.back() != L'\\') wide += L'\\';
    ULARGE_INTEGER available{};
    if (::GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr)) {
      return static_cast<uint64_t>(available.QuadPart);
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

Result<FileSystemLimits> LimitsAt(const std::string& path) {
  // Volumes set no inode limit the installer could meet, and run what they hold.
  return FileSystemLimits{.mountPoint = path};
}

}  // namespace Util::zip

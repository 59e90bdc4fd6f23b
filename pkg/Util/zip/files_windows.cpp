// The file-system side of extraction on Windows. Paths take either separator and come
// out with backslashes after their volume ("C:", "\\server\share"); directories get no
// mode at all, and a file created without the owner's write bit gets the read-only
// attribute, which is as much of a mode as Windows keeps.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <bit>
#include <thread>
#include <vector>

#include "pkg/Util/base/path.h"
#include "pkg/Util/base/text_windows.h"
#include "pkg/Util/zip/files.h"

namespace Util::zip {

namespace {

Error pathError(const char* op, const std::string& path, DWORD code) {
  return Errorf("{} {}: {}", op, path, windows::SystemMessage(code));
}

bool isDirectory(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(windows::Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

Error linkError(const char* op, const std::string& path, const std::string& link) {
  return Errorf(
      "{} {}: {} is a symbolic link or junction; links inside the destination are not "
      "followed",
      op, path, link);
}

// Whether `path`, open as `h` (so that it cannot be swapped meanwhile), is a link: a
// reparse point that stands for another name, as symbolic links and junctions do. Other
// reparse points (deduplicated or cloud files, say) are the files themselves. A reparse
// point whose tag cannot be read counts as a link (Wine shows a Unix link to a directory
// so).
bool isLink(HANDLE h, const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) ||
      info.ReparseTag == 0) {
    return true;
  }
  return IsReparseTagNameSurrogate(info.ReparseTag);
}

// The directories on the way to a path, held open while the path is used: without delete
// sharing none of them can be renamed or removed, so none can be swapped for a link.
class HeldDirs {
 public:
  HeldDirs() = default;
  HeldDirs(const HeldDirs&) = delete;
  HeldDirs& operator=(const HeldDirs&) = delete;
  ~HeldDirs() {
    for (HANDLE h : handles_) ::CloseHandle(h);
  }
  void add(HANDLE h) { handles_.push_back(h); }

 private:
  std::vector<HANDLE> handles_;
};

// Reaches the directory `rel` below `root` one name at a time, refusing links; with
// `create`, the missing ones are made. Errors name the request (`op` on `path`) and, for
// a link, the link itself.
Error walkBelow(const std::string& root, std::string_view rel, bool create, const char* op,
                const std::string& path, HeldDirs* held) {
  std::string current = root;
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t end = rel.find('\\', pos);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view name = rel.substr(pos, end - pos);
    if (name.empty() || name == "." || name == "..") return pathError(op, path, ERROR_BAD_PATHNAME);
    current = path::Join(current, std::string(name));
    const std::wstring wide = windows::Widen(current);
    if (create && !::CreateDirectoryW(wide.c_str(), nullptr)) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_ALREADY_EXISTS) return pathError(op, path, code);
    }
    HANDLE h = ::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return pathError(op, path, ::GetLastError());
    held->add(h);
    if (isLink(h, wide)) return linkError(op, path, current);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return pathError(op, path, ::GetLastError());
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return pathError(op, path, create ? ERROR_ALREADY_EXISTS : ERROR_PATH_NOT_FOUND);
    }
    pos = end + 1;
  }
  return {};
}

}  // namespace

bool Within(const std::string& target, const std::string& root) {
  if (root.empty() || root == ".") {
    return path::VolumeLength(target) == 0 && !target.starts_with('\\') && target != ".." &&
           !target.starts_with("..\\");
  }
  if (root.back() == '\\') return target.starts_with(root);
  return target == root ||
         (target.starts_with(root) && target.size() > root.size() && target[root.size()] == '\\');
}

// NTFS tells names apart after mapping each UTF-16 unit to upper case by the system's
// table, the one CompareStringOrdinal ignores case by: "É" and "é" are one name, "ß" and
// "SS" two. The invariant locale's mapping is that table, free of any language's rules.
// The key is made from the same UTF-16 form the file is created under.
std::string PathKey(const std::string& path) {
  std::wstring wide = windows::Widen(path);
  if (wide.empty()) return path;
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                                static_cast<int>(wide.size()), wide.data(),
                                static_cast<int>(wide.size()), nullptr, nullptr, 0);
  if (n <= 0) return path;
  wide.resize(static_cast<size_t>(n));
  return windows::Narrow(wide);
}

uint32_t CurrentUmask() {
  // Windows has no file-creation mask.
  return 0;
}

int UsableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return std::popcount(static_cast<unsigned long long>(process));
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

Error MkdirAll(const std::string& path, uint32_t, uint32_t) {
  // Directory modes have no meaning here: they are not applied.
  const std::wstring wide = windows::Widen(path);
  if (::CreateDirectoryW(wide.c_str(), nullptr)) return {};
  DWORD code = ::GetLastError();
  if (code == ERROR_PATH_NOT_FOUND) {
    const std::string parent = path::Dir(path);
    if (parent != path && parent != ".") {
      if (auto err = MkdirAll(parent, 0, 0)) return err;
    }
    if (::CreateDirectoryW(wide.c_str(), nullptr)) return {};
    code = ::GetLastError();
  }
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
    // A drive root answers "access denied" rather than "exists".
    if (isDirectory(path)) return {};
  }
  return pathError("mkdir", path, code);
}

DestinationTree::~DestinationTree() = default;

Error DestinationTree::Open(const std::string& root, uint32_t umask) {
  root_ = root;
  return zip::MkdirAll(root.empty() ? "." : root, 0755, umask);
}

std::string DestinationTree::relative(const std::string& path) const {
  if (root_.empty() || root_ == ".") return path == "." ? "" : path;
  if (path == root_) return "";
  if (root_.back() == '\\') return path.substr(root_.size());
  return path.substr(root_.size() + 1);
}

Error DestinationTree::MkdirAll(const std::string& path, uint32_t, uint32_t) const {
  // Directory modes have no meaning here: they are not applied.
  if (!Within(path, root_)) return pathError("mkdir", path, ERROR_BAD_PATHNAME);
  HeldDirs held;
  return walkBelow(root_, relative(path), true, "mkdir", path, &held);
}

// What lies in the destination is judged as it is opened (links refused); Windows keeps
// no owner and mode that the checks of the Linux variant could use.
Preflight::~Preflight() = default;

void Preflight::release() {}

Error Preflight::Check(const std::string&, bool) { return {}; }

OutputFile::~OutputFile() { Close(); }

void OutputFile::Close() {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
}

Error OutputFile::Create(const DestinationTree& tree, const std::string& path, uint32_t perm,
                         uint32_t umask) {
  path_ = path;
  mode_ = perm & 07777 & ~umask;
  if (!Within(path, tree.root_)) return pathError("open", path, ERROR_BAD_PATHNAME);
  const std::string rel = tree.relative(path);
  const size_t slash = rel.rfind('\\');
  HeldDirs held;
  const std::string_view parent =
      slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
  if (auto err = walkBelow(tree.root_, parent, false, "open", path, &held)) return err;
  const std::wstring wide = windows::Widen(path);
  // A new file without the owner's write bit is made read-only; the handle opened here
  // may still write it.
  const DWORD attributes = (mode_ & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  // Exclusive creation first tells a new file, which gets the entry's mode, from an
  // existing one, which keeps its own attributes. The existing one is opened as itself,
  // not as what it may point to: a link there is refused rather than removed, so that the
  // operator learns of it.
  HANDLE h =
      ::CreateFileW(wide.c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW, attributes, nullptr);
  created_ = h != INVALID_HANDLE_VALUE;
  if (!created_ && ::GetLastError() == ERROR_FILE_EXISTS) {
    h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      const DWORD found = ::GetFileAttributesW(wide.c_str());
      if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return linkError("open", path, path);
      }
      return pathError("open", path, code);
    }
    if (isLink(h, wide)) {
      ::CloseHandle(h);
      return linkError("open", path, path);
    }
    if (!::SetEndOfFile(h)) {
      const DWORD code = ::GetLastError();
      ::CloseHandle(h);
      return pathError("open", path, code);
    }
  }
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, ::GetLastError());
  fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd_ < 0) {
    ::CloseHandle(h);
    return pathError("open", path, ERROR_TOO_MANY_OPEN_FILES);
  }
  return {};
}

Error OutputFile::Write(const char* data, size_t n) {
  HANDLE h = osHandle(fd_);
  while (n > 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n);
    if (!::WriteFile(h, data, chunk, &written, nullptr)) {
      return pathError("write", path_, ::GetLastError());
    }
    data += written;
    n -= written;
  }
  return {};
}

Error OutputFile::Commit() {
  // The file was written at its place.
  return {};
}

Error OutputFile::ApplyMode() {
  // No set-user-ID, set-group-ID or sticky bits on Windows.
  return {};
}

Error OutputFile::SetTimes(Timestamp t) {
  // FILETIME counts 100 ns steps from 1601-01-01 UTC.
  constexpr int64_t kEpochDifference = 11644473600LL;
  const uint64_t ticks =
      static_cast<uint64_t>((t.sec + kEpochDifference) * 10000000LL + t.nsec / 100);
  FILETIME ft{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
  if (!::SetFileTime(osHandle(fd_), nullptr, &ft, &ft)) {
    return pathError("chtimes", path_, ::GetLastError());
  }
  return {};
}

Error CheckTrustedTree(const std::string&, const std::vector<std::string>&) { return {}; }

}  // namespace Util::zip

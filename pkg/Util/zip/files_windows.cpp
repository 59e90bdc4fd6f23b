#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include "pkg/Util/zip/files.h"

namespace Util::zip {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

Error pathError(const char* op, const std::string& path, DWORD code) {
  return Errorf("{} {}: {}", op, path, std::system_category().message(static_cast<int>(code)));
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// "C:" or "\\server\share": the part of a path that ".." never climbs above.
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) {
    size_t n = 2;
    for (int parts = 0; parts < 2 && n < p.size(); ++parts) {
      while (n < p.size() && !isSeparator(p[n])) ++n;
      if (parts == 0 && n < p.size()) ++n;
    }
    return n;
  }
  return 0;
}

bool isDirectory(const std::string& path) {
  const DWORD a = GetFileAttributesW(wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const size_t vol = volumeLength(path);
  std::string volume(path.substr(0, vol));
  for (char& c : volume) c = c == '/' ? '\\' : c;
  path.remove_prefix(vol);
  const bool rooted = !path.empty() && isSeparator(path.front());
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = pos;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume + (rooted ? "\\" : "");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  return CleanPath(dir + "\\" + name);
}

std::string DirPath(const std::string& path) {
  const size_t vol = volumeLength(path);
  size_t i = path.size();
  while (i > vol && !isSeparator(path[i - 1])) --i;
  return CleanPath(std::string_view(path).substr(0, i));
}

bool Within(const std::string& target, const std::string& root) {
  if (root.empty() || root == ".") {
    return volumeLength(target) == 0 && !(target.size() && isSeparator(target[0])) &&
           target != ".." && target.rfind("..\\", 0) != 0;
  }
  if (target == root) return true;
  if (target.rfind(root, 0) != 0) return false;
  return isSeparator(root.back()) || (target.size() > root.size() && target[root.size()] == '\\');
}

// Windows has no file-creation mask.
uint32_t CurrentUmask() { return 0; }

int UsableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int n = 0;
    for (; process; process &= process - 1) ++n;
    return n;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return static_cast<int>(info.dwNumberOfProcessors);
}

// Directory modes are not applied on Windows.
Error MkdirAll(const std::string& path, uint32_t perm, uint32_t umask) {
  if (CreateDirectoryW(wide(path).c_str(), nullptr)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_PATH_NOT_FOUND) {
    const std::string parent = DirPath(path);
    if (parent != path && parent != ".") {
      if (auto err = MkdirAll(parent, perm, umask)) return err;
    }
    if (CreateDirectoryW(wide(path).c_str(), nullptr)) return {};
    code = GetLastError();
  }
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
    if (isDirectory(path)) return {};
  }
  return pathError("mkdir", path, code);
}

OutputFile::~OutputFile() { Close(); }

void OutputFile::Close() {
  if (fd_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(fd_));
  fd_ = -1;
}

Error OutputFile::Create(const std::string& path, uint32_t perm, uint32_t umask) {
  path_ = path;
  mode_ = perm & ~umask;
  const std::wstring w = wide(path);
  // A file created without the owner's write bit is read-only; the handle that creates
  // it may still write.
  const DWORD attributes = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         CREATE_NEW, attributes, nullptr);
  created_ = h != INVALID_HANDLE_VALUE;
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, GetLastError());
  fd_ = reinterpret_cast<intptr_t>(h);
  return {};
}

Error OutputFile::Write(const char* data, size_t n) {
  HANDLE h = reinterpret_cast<HANDLE>(fd_);
  while (n > 0) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n);
    if (!WriteFile(h, data, chunk, &wrote, nullptr)) {
      return pathError("write", path_, GetLastError());
    }
    data += wrote;
    n -= wrote;
  }
  return {};
}

// The read-only attribute was given at creation; Windows has no other mode bits.
Error OutputFile::ApplyMode() { return {}; }

Error OutputFile::SetTimes(Timestamp t) {
  // 100 ns ticks since 1601-01-01.
  const int64_t ticks = (t.sec + 11'644'473'600LL) * 10'000'000LL + t.nsec / 100;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  HANDLE h = reinterpret_cast<HANDLE>(fd_);
  if (!SetFileTime(h, nullptr, &ft, &ft)) return pathError("chtimes", path_, GetLastError());
  return {};
}

}  // namespace Util::zip

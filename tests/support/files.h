#pragma once

// Scratch directories and small files for the tests: one ScopedTempDir made by every test
// that needs a place of its own, and the file helpers that go with it.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

namespace Util::testing_support {

namespace fs = std::filesystem;

// A new, empty directory, removed with everything in it when the object ends. Made below
// the system's temporary directory unless another parent is given; only its owner may
// enter it unless other permissions are asked for.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const fs::path& prefix = "halvern-test",
                         fs::perms perms = fs::perms::owner_all, fs::path parent = {}) {
    if (parent.empty()) parent = fs::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (;;) {
      // A name that is taken is tried again with another: another test may own it.
      fs::path candidate = parent / prefix;
      candidate += "-";
      candidate += std::to_string(random() % 1000000000);
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) {
        path_ = candidate;
        break;
      }
      if (ec && !fs::exists(candidate)) throw fs::filesystem_error("cannot create", candidate, ec);
    }
    fs::permissions(path_, perms);
  }
  ~ScopedTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // A path below the directory, as text: dir / "out/a.txt".
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Writes `text` as the whole file, making the folders above it first; with `perms`, the
// file then carries those permissions (a script made executable, a file made unreadable).
inline void WriteFile(const fs::path& path, const std::string& text,
                      fs::perms perms = fs::perms::unknown) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (perms != fs::perms::unknown) fs::permissions(path, perms);
}

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace Util::testing_support

#pragma once

// Fixtures for the extraction tests: scratch directories, archives written by real zip
// writers or laid out byte by byte, and the state of the extracted tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/Util/base/process.h"
#include "pkg/Util/zip/top_level.h"
#include "pkg/Util/zip/unzip.h"
#include "tests/support/files.h"

namespace Util::testing_support {

namespace fs = std::filesystem;

// A scratch directory below /tmp that everyone may read, removed afterwards.
class TempDir : public ScopedTempDir {
 public:
  TempDir() : ScopedTempDir("halvern-unzip", fs::perms(0755), "/tmp") {}
};

// Runs a program to completion; its output goes into the failure message.
inline ::testing::AssertionResult run(const std::string& program, std::vector<std::string> args,
                                      const std::string& cwd = "") {
  process::Command c{.program = program, .args = std::move(args), .workingDir = cwd};
  c.out = c.err = process::Stream::Capture;
  process::Result r = process::Run(c);
  if (r.err) {
    return ::testing::AssertionFailure() << process::Display(c) << ": " << r.err.message() << "\n"
                                         << r.output;
  }
  return ::testing::AssertionSuccess();
}

// Runs a Python program (Python's zipfile is one of the writers under test).
inline ::testing::AssertionResult python(const std::string& code,
                                         std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"-c", code});
  return run("python3", std::move(args));
}

// The archive at `zipPath` opened and extracted as the installer does it: opened once
// (OpenArchive's "open zip failed: ..."), then read only through that one file.
inline Error UnzipAt(const std::string& zipPath, const std::string& dest,
                     const std::string& osname = "") {
  zip::ArchiveFile archive;
  if (auto err = OpenArchive(zipPath, &archive)) return err;
  return Unzip(archive, dest, osname);
}

// The same for TopLevelNames.
inline Result<std::vector<std::string>> TopLevelNamesAt(const std::string& zipPath) {
  zip::ArchiveFile archive;
  if (auto err = OpenArchive(zipPath, &archive)) return err;
  return TopLevelNames(archive);
}

inline struct stat lstatOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

inline int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The thread count once a first thread has come and gone: a sanitizer's runtime starts a
// helper thread of its own the first time the process makes a thread, which must not
// count as a thread the extraction left behind.
inline int settledThreadCount() {
  std::thread([] {}).join();
  return threadCount();
}

// Every path below `root`, relative and sorted.
inline std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The account AsAnotherUser runs as when the tests run as root: "nobody".
inline constexpr uid_t kAnotherUid = 65534;

inline bool RunsAsRoot() { return ::geteuid() == 0; }

// Runs `plant` as an ordinary account when the test runs as root, as another local user
// would; returns whether it succeeded. Without root it runs as the test's own user.
inline bool AsAnotherUser(const std::function<bool()>& plant) {
  if (!RunsAsRoot()) return plant();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgid(kAnotherUid) != 0 || ::setuid(kAnotherUid) != 0) ::_exit(3);
    ::_exit(plant() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lets another account put something into `dir`, as a tree once open to it would have:
// `dir` is writable by all while `plant` runs as that account (AsAnotherUser), and
// closed again (0755) afterwards.
inline bool PlantAsAnotherUser(const std::string& dir, const std::function<bool()>& plant) {
  if (::chmod(dir.c_str(), 0777) != 0) return false;
  const bool planted = AsAnotherUser(plant);
  return ::chmod(dir.c_str(), 0755) == 0 && planted;
}

// Sets the file-creation mask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// ---- Archives laid out byte by byte, for layouts no writer makes. ----

// CRC-32 as zip records it.
inline uint32_t Crc32(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320 ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffff;
  for (const unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffff;
}

inline void Put16(std::string& out, uint64_t v) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
}
inline void Put32(std::string& out, uint64_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
}
inline void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
}

// An extra field: its id, its length and `data`.
inline std::string ExtraBytes(uint16_t id, std::string_view data) {
  std::string out;
  Put16(out, id);
  Put16(out, data.size());
  out += data;
  return out;
}

// The fields of one entry as a local header or a central record carries them.
struct ZipRecord {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;  // the data is written as given, whatever the method
  uint32_t crc = 0;
  uint32_t compSize = 0;
  uint32_t size = 0;
  std::string extra;        // whole extra fields
  uint32_t mode = 0100644;  // Unix mode, kept in the external attributes
};

// The record of a stored entry holding `data`.
inline ZipRecord StoredRecord(std::string name, std::string_view data) {
  ZipRecord r;
  r.name = std::move(name);
  r.crc = Crc32(data);
  r.compSize = r.size = static_cast<uint32_t>(data.size());
  if (r.name.ends_with('/')) r.mode = 040755;
  return r;
}

// Where a central directory lies.
struct ZipDirectory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t count = 0;
};

// An archive written front to back: local headers and data, central records, end records.
// Each part is written as asked, consistent or not.
class ZipBytes {
 public:
  uint64_t size() const { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }

  // Appends a local header for `r` and `data`; returns the header's offset.
  uint64_t Local(const ZipRecord& r, std::string_view data) {
    const uint64_t at = bytes_.size();
    Put32(bytes_, 0x04034b50);
    Put16(bytes_, 20);
    Put16(bytes_, r.flags);
    Put16(bytes_, r.method);
    Put32(bytes_, 0x50210000);  // 2020-01-01 00:00
    Put32(bytes_, r.crc);
    Put32(bytes_, r.compSize);
    Put32(bytes_, r.size);
    Put16(bytes_, r.name.size());
    Put16(bytes_, r.extra.size());
    bytes_ += r.name;
    bytes_ += r.extra;
    bytes_ += data;
    return at;
  }

  // Keeps a central record for `r`, whose local header is at `localOffset`.
  void Central(const ZipRecord& r, uint64_t localOffset) {
    Put32(central_, 0x02014b50);
    Put16(central_, 3 << 8 | 20);
    Put16(central_, 20);
    Put16(central_, r.flags);
    Put16(central_, r.method);
    Put32(central_, 0x50210000);
    Put32(central_, r.crc);
    Put32(central_, r.compSize);
    Put32(central_, r.size);
    Put16(central_, r.name.size());
    Put16(central_, r.extra.size());
    Put16(central_, 0);  // comment
    Put16(central_, 0);  // disk
    Put16(central_, 0);  // internal attributes
    Put32(central_, uint64_t{r.mode} << 16);
    Put32(central_, localOffset);
    central_ += r.name;
    central_ += r.extra;
    ++count_;
  }

  // A stored entry whose local header and central record agree.
  void File(const std::string& name, std::string_view data) {
    const ZipRecord r = StoredRecord(name, data);
    Central(r, Local(r, data));
  }

  void Raw(std::string_view data) { bytes_ += data; }

  // Appends the central records kept so far.
  ZipDirectory Directory() {
    const ZipDirectory d{bytes_.size(), central_.size(), count_};
    bytes_ += central_;
    central_.clear();
    count_ = 0;
    return d;
  }

  // An end record for `d` announcing a comment of `commentLen` bytes.
  static std::string EndRecord(const ZipDirectory& d, uint64_t commentLen) {
    std::string out;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, d.count);
    Put16(out, d.count);
    Put32(out, d.size);
    Put32(out, d.offset);
    Put16(out, commentLen);
    return out;
  }

  // Appends the end record for `d` and its comment.
  void End(const ZipDirectory& d, std::string_view comment = "") {
    bytes_ += EndRecord(d, comment.size());
    bytes_ += comment;
  }

  // Appends a zip64 end record for `d`, its locator and an end record that defers to it.
  void End64(const ZipDirectory& d, std::string_view comment = "") {
    const uint64_t at = bytes_.size();
    Put32(bytes_, 0x06064b50);
    Put64(bytes_, 44);
    Put16(bytes_, 3 << 8 | 45);
    Put16(bytes_, 45);
    Put32(bytes_, 0);
    Put32(bytes_, 0);
    Put64(bytes_, d.count);
    Put64(bytes_, d.count);
    Put64(bytes_, d.size);
    Put64(bytes_, d.offset);
    Put32(bytes_, 0x07064b50);
    Put32(bytes_, 0);
    Put64(bytes_, at);
    Put32(bytes_, 1);
    bytes_ += EndRecord({0xffffffff, 0xffffffff, 0xffff}, comment.size());
    bytes_ += comment;
  }

  // Puts a little-endian value of `width` bytes at `offset`, over what is there.
  void Patch(uint64_t offset, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_[offset + i] = static_cast<char>(value >> (8 * i));
  }

  void Save(const std::string& path) const { WriteFile(path, bytes_); }

 private:
  std::string bytes_;
  std::string central_;
  uint64_t count_ = 0;
};

}  // namespace Util::testing_support

// Extraction of archives made by real zip writers, and of broken and hostile ones.
#include "pkg/Util/zip/unzip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "pkg/Util/zip/reader.h"
#include "tests/support/in_child.h"
#include "tests/support/open_gate.h"
#include "tests/support/zip_fixtures.h"

namespace Util::zip {
namespace {

using namespace Util::testing_support;
using ::testing::TestWithParam;
using ::testing::Values;
using ::testing::ValuesIn;
using Util::testing_support::OpenGate;
using namespace std::chrono_literals;

enum class Kind { File, Dir, Symlink };

struct Item {
  std::string path;  // below the top folder
  Kind kind;
  std::string content;  // file data, or a link's target
  mode_t mode;
  time_t mtime;
};

std::string compressibleText(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 977) + " of the tool\n";
  s.resize(n);
  return s;
}

const std::vector<Item>& sourceTree() {
  static const std::vector<Item> items = {
      {"a.txt", Kind::File, "alpha\n", 0644, 1614834368},
      // Large enough for many copy rounds and several inflate calls.
      {"bin/tool", Kind::File, compressibleText(300 * 1024), 04755, 1600000000},
      {"bin/gtool", Kind::File, "g\n", 02750, 1500000000},
      {"empty.dat", Kind::File, "", 0600, 1400000000},
      {"sub/deep/c.txt", Kind::File, "c\n", 0640, 1300000000},
      {"emptydir", Kind::Dir, "", 0700, 1100000000},
      {"sticky", Kind::Dir, "", 01777, 1100000000},
      {"link", Kind::Symlink, "a.txt", 0777, 1200000000},
  };
  return items;
}

void setTime(const std::string& path, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Lays out the source tree as <dir>/top/...
void makeSourceTree(const std::string& dir) {
  const std::string top = dir + "/top";
  for (const Item& it : sourceTree()) {
    const std::string p = top + "/" + it.path;
    fs::create_directories(fs::path(p).parent_path());
    switch (it.kind) {
      case Kind::File:
        WriteFile(p, it.content);
        ASSERT_EQ(::chmod(p.c_str(), it.mode), 0);
        break;
      case Kind::Dir:
        fs::create_directories(p);
        ASSERT_EQ(::chmod(p.c_str(), it.mode), 0);
        break;
      case Kind::Symlink:
        fs::create_symlink(it.content, p);
        break;
    }
    setTime(p, it.mtime);
  }
}

// Python's zipfile, given the same tree: Unix modes in the external attributes and only
// the MS-DOS time (taken as UTC), so the time comes from the fallback path.
constexpr const char* kPythonWriter = R"(
import os, stat, sys, time, zipfile
src, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, 'w') as z:
    for root, dirs, files in os.walk(os.path.join(src, 'top')):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            p = os.path.join(root, name)
            st = os.lstat(p)
            arc = os.path.relpath(p, src)
            info = zipfile.ZipInfo(arc + ('/' if stat.S_ISDIR(st.st_mode) else ''),
                                   time.gmtime(st.st_mtime)[:6])
            info.create_system = 3
            info.external_attr = st.st_mode << 16
            if stat.S_ISLNK(st.st_mode):
                data = os.readlink(p).encode()
            elif stat.S_ISDIR(st.st_mode):
                data = b''
            else:
                data = open(p, 'rb').read()
                info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
)";

struct Writer {
  const char* name;
  mode_t umask;
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

class WriterTest : public TestWithParam<Writer> {
 protected:
  // Builds the tree, archives it with the writer under test, returns the archive.
  std::string archive() {
    makeSourceTree(dir_ / "src");
    const std::string out = dir_ / "product.zip";
    const std::string name = GetParam().name;
    const std::string src = dir_ / "src";
    if (name == "zip") {
      EXPECT_TRUE(run("zip", {"-q", "-r", "-y", out, "top"}, src));
    } else if (name == "7z") {
      EXPECT_TRUE(run("7z", {"a", "-tzip", "-snl", out, "top"}, src));
    } else if (name == "bsdtar") {
      EXPECT_TRUE(run("bsdtar", {"--format", "zip", "-cf", out, "top"}, src));
    } else {
      EXPECT_TRUE(python(kPythonWriter, {src, out}));
    }
    return out;
  }
  TempDir dir_;
};

TEST_P(WriterTest, ExtractsContentsModesAndTimes) {
  const std::string zipPath = archive();
  ScopedUmask mask(GetParam().umask);
  const std::string dest = dir_ / "install";
  ::testing::internal::CaptureStdout();
  const auto started = std::chrono::steady_clock::now();
  const Error err = UnzipAt(zipPath, dest, "rhel");
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // A run that ends before the first tick draws no progress line at all (and none on
  // the way out). A machine loaded enough to take longer may draw one.
  if (took < 450ms) {
    EXPECT_EQ(printed, "");
  }
  ASSERT_FALSE(err) << err.message();

  const mode_t um = GetParam().umask;
  // Set-user-ID and set-group-ID never come from an entry (bin/tool asks for 04755,
  // bin/gtool for 02750); the sticky bit does.
  const mode_t dropped = S_ISUID | S_ISGID;
  for (const Item& it : sourceTree()) {
    SCOPED_TRACE(it.path);
    const std::string p = dest + "/" + it.path;
    const struct stat st = lstatOf(p);
    if (it.kind == Kind::Dir) {
      // A directory entry with nothing below it gets its own mode from its worker.
      ASSERT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, it.mode & ~um & ~dropped);
      continue;
    }
    // Links arrive as regular files holding the target text.
    ASSERT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(p), it.content);
    EXPECT_EQ(st.st_mode & 07777, it.mode & ~um & ~dropped);
    EXPECT_EQ(st.st_mtim.tv_sec, it.mtime);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(st.st_atim.tv_sec, it.mtime);
  }
  // Directories that hold entries come from the pre-creation pass, 0755 less the mask.
  for (const char* d : {"bin", "sub", "sub/deep"}) {
    EXPECT_EQ(lstatOf(dest + "/" + d).st_mode & 07777, 0755 & ~um) << d;
  }
  EXPECT_EQ(listTree(dest), (std::vector<std::string>{"a.txt", "bin", "bin/gtool", "bin/tool",
                                                      "empty.dat", "emptydir", "link", "sticky",
                                                      "sub", "sub/deep", "sub/deep/c.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterTest,
                         Values(Writer{"zip", 022}, Writer{"7z", 022}, Writer{"bsdtar", 027},
                                Writer{"python", 077}),
                         [](const auto& info) { return std::string(info.param.name); });

// Java's jar, a streaming writer: every file not empty deflated with a data descriptor behind it
// and the local header knowing neither sizes nor CRC-32, names flagged as UTF-8, no Unix modes (so
// files get 0644 and directories 0755, less the mask). Its files arrive whole, under their stored
// names; its one link, followed, as the file it names.
TEST(JarWriter, ExtractsEveryFileWithItsContents) {
  if (!run("jar", {"--version"})) GTEST_SKIP() << "no jar on this machine";
  TempDir dir;
  const std::string src = dir / "src";
  makeSourceTree(src);
  const std::string utf8Name = "caf\xc3\xa9 \xe5\xae\x89\xe8\xa3\x85.txt";
  WriteFile(src + "/top/sub/" + utf8Name, compressibleText(70 * 1024));
  const std::string jar = dir / "product.jar";
  // Java takes file names in the locale's encoding, and children run with the C locale.
  ASSERT_TRUE(run("env", {"LC_ALL=C.UTF-8", "jar", "cfM", jar, "top"}, src));
  ASSERT_TRUE(python(R"(
import sys, zipfile
files = [i for i in zipfile.ZipFile(sys.argv[1]).infolist() if i.file_size]
assert files and all(i.flag_bits & 0x808 == 0x808 and i.compress_type == 8 for i in files), files
)",
                     {jar}));
  ScopedUmask mask(022);
  const std::string dest = dir / "install";
  ::testing::internal::CaptureStdout();
  const Error err = UnzipAt(jar, dest, "rhel");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> want = {"bin/gtool", "bin/tool",       "a.txt",          "empty.dat",
                                   "link",      "sub/deep/c.txt", "sub/" + utf8Name};
  for (const Item& it : sourceTree()) {
    if (it.kind == Kind::Dir) continue;
    const std::string p = dest + "/" + it.path;
    SCOPED_TRACE(it.path);
    const struct stat st = lstatOf(p);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(p), it.kind == Kind::Symlink ? "alpha\n" : it.content);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  EXPECT_EQ(ReadFile(dest + "/sub/" + utf8Name), compressibleText(70 * 1024));
  std::vector<std::string> files;
  for (const auto& p : listTree(dest)) {
    if (fs::is_regular_file(dest + "/" + p)) files.push_back(p);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);
}

// Writes an archive with Python's zipfile from (name, data) pairs; names ending in "/"
// are directories. Entries are Unix-made with mode 0644 (0755 for directories).
void writeEntries(const std::string& out,
                  const std::vector<std::pair<std::string, std::string>>& entries,
                  const std::string& method = "ZIP_DEFLATED") {
  // The entries travel on standard input as "<name length> <data length>\n" records.
  std::string input;
  for (const auto& [name, data] : entries) {
    input += std::to_string(name.size()) + " " + std::to_string(data.size()) + "\n" + name + data;
  }
  const std::string code =
      "import sys, zipfile\n"
      "src = sys.stdin.buffer\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "while True:\n"
      "    head = src.readline()\n"
      "    if not head: break\n"
      "    n, d = map(int, head.split())\n"
      "    name = src.read(n).decode()\n"
      "    data = src.read(d)\n"
      "    info = zipfile.ZipInfo(name, (2020, 1, 2, 3, 4, 6))\n"
      "    info.create_system = 3\n"
      "    info.external_attr = (0o40755 if name.endswith('/') else 0o100644) << 16\n"
      "    info.compress_type = zipfile." +
      method +
      "\n"
      "    z.writestr(info, data)\n"
      "z.close()\n";
  process::Command c{.program = "python3", .args = {"-c", code, out}, .input = input};
  c.out = c.err = process::Stream::Capture;
  const process::Result r = process::Run(c);
  ASSERT_FALSE(r.err) << r.err.message() << "\n" << r.output;
}

// Entries that ask for set-user-ID or set-group-ID, as Python's zipfile stores them: the
// files and directories are made without those bits, with the rest of their mode (the
// sticky bit included), whether written under their own name or over an earlier file.
TEST(SpecialBits, SetIdBitsOfEntriesAreNeverGiven) {
  TempDir dir;
  ScopedUmask mask(022);
  const std::string code =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for name, mode in (('top/', 0o40755), ('top/setuid', 0o104755),\n"
      "                       ('top/setgid', 0o102755), ('top/both', 0o106755),\n"
      "                       ('top/sticky', 0o101750), ('top/shared/', 0o42775),\n"
      "                       ('top/group/', 0o42775), ('top/group/f', 0o106711),\n"
      "                       ('top/stickydir/', 0o43777)):\n"
      "        info = zipfile.ZipInfo(name, (2020, 1, 2, 3, 4, 6))\n"
      "        info.create_system = 3\n"
      "        info.external_attr = mode << 16\n"
      "        z.writestr(info, b'' if name.endswith('/') else b'#!/bin/sh\\n')\n";
  ASSERT_TRUE(python(code, {dir / "a.zip"}));
  const std::string dest = dir / "out";
  const std::vector<std::pair<std::string, mode_t>> want = {
      {"setuid", 0755}, {"setgid", 0755}, {"both", 0755},    {"sticky", 01750},
      {"shared", 0755}, {"group", 0755},  {"group/f", 0711}, {"stickydir", 01755}};
  for (int run = 0; run < 2; ++run) {
    ASSERT_FALSE(UnzipAt(dir / "a.zip", dest, "")) << run;
    for (const auto& [name, mode] : want) {
      EXPECT_EQ(lstatOf(dest + "/" + name).st_mode & 07777, mode) << name << " run " << run;
    }
  }
}

TEST(Layout, StripsTheTopFolderByteForByte) {
  TempDir dir;
  writeEntries(dir / "a.zip", {{"pkg/", ""},
                               {"pkg/a.txt", "A"},
                               {"pkg/sub/", ""},
                               {"pkg/sub/b.txt", "B"},
                               {"other/notes.txt", "N"},
                               {"Pkg/x", "X"}});
  const std::string dest = dir / "missing/install";
  ASSERT_FALSE(UnzipAt(dir / "a.zip", dest + "/", ""));
  EXPECT_EQ(listTree(dest), (std::vector<std::string>{"Pkg", "Pkg/x", "a.txt", "other",
                                                      "other/notes.txt", "sub", "sub/b.txt"}));
  EXPECT_EQ(ReadFile(dest + "/sub/b.txt"), "B");
  EXPECT_EQ(ReadFile(dest + "/other/notes.txt"), "N");
}

TEST(Layout, FirstEntryAFileAtTheTopStripsNothing) {
  TempDir dir;
  writeEntries(dir / "a.zip", {{"readme.txt", "R"}, {"docs/a", "D"}, {"readme.txt2", "2"}});
  ASSERT_FALSE(UnzipAt(dir / "a.zip", dir / "out", ""));
  EXPECT_EQ(listTree(dir / "out"),
            (std::vector<std::string>{"docs", "docs/a", "readme.txt", "readme.txt2"}));
}

// An existing file is replaced by a new one, never written into: whoever opened the old
// one before the run, to read or to write, keeps the old one, and the new one is the
// entry's in contents, mode and time.
TEST(Layout, ReplacesAnExistingFileWithANewOne) {
  TempDir dir;
  ScopedUmask mask(022);
  writeEntries(dir / "a.zip", {{"top/a.txt", "new"}});
  const std::string target = dir / "out/a.txt";
  const std::string old = "an older and longer content";
  WriteFile(target, old);
  ::chmod(target.c_str(), 0600);
  const ino_t oldInode = lstatOf(target).st_ino;
  const int held = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_FALSE(UnzipAt(dir / "a.zip", dir / "out", ""));
  std::string seen(old.size() + 8, '\0');
  seen.resize(
      static_cast<size_t>(std::max<ssize_t>(0, ::pread(held, seen.data(), seen.size(), 0))));
  EXPECT_EQ(seen, old);
  EXPECT_EQ(::pwrite(held, "written later", 13, 0), 13);
  ::close(held);
  EXPECT_EQ(ReadFile(target), "new");
  const struct stat st = lstatOf(target);
  EXPECT_NE(st.st_ino, oldInode);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1577934246);  // 2020-01-02 03:04:06
  // Nothing else is left beside it.
  EXPECT_EQ(listTree(dir / "out"), std::vector<std::string>{"a.txt"});
}

TEST(Layout, AbsoluteNamesLandBelowTheDestination) {
  TempDir dir;
  const std::string outside = dir / "abs-target.txt";
  writeEntries(dir / "a.zip", {{"top/a.txt", "A"}, {outside, "S"}});
  ASSERT_FALSE(UnzipAt(dir / "a.zip", dir / "out", ""));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(ReadFile(dir / "out" + outside), "S");
}

// ---- Failures: each message whole, and nothing outside the destination. ----

struct Broken {
  const char* label;
  // Writes the archive at the given path.
  void (*make)(const TempDir& dir, const std::string& zipPath);
  std::string message;          // "%z" stands for the archive's path, "%d" for the destination
  bool refusedUpFront = false;  // found before any directory is made
};

// Flips one byte of the stored data of `name` (CRC-32 then disagrees).
constexpr const char* kCorruptStored = R"(
import sys, zipfile
path, name = sys.argv[1], sys.argv[2]
info = zipfile.ZipFile(path).getinfo(name)
data = bytearray(open(path, 'rb').read())
# The local extra field may differ from the central one: read its length from the header.
start = info.header_offset + 30 + int.from_bytes(data[info.header_offset+26:info.header_offset+28], 'little') + int.from_bytes(data[info.header_offset+28:info.header_offset+30], 'little')
data[start + 5] ^= 0x20
open(path, 'wb').write(data)
)";

// Sets the recorded uncompressed size of `name`, in its local and central records.
constexpr const char* kPatchSize = R"(
import struct, sys, zipfile
path, name, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
info = zipfile.ZipFile(path).getinfo(name)
data = bytearray(open(path, 'rb').read())
struct.pack_into('<I', data, info.header_offset + 22, size)
pos = data.find(b'PK\x01\x02')
while pos >= 0:
    n = int.from_bytes(data[pos+28:pos+30], 'little')
    if data[pos+46:pos+46+n] == name.encode():
        struct.pack_into('<I', data, pos + 24, size)
    pos = data.find(b'PK\x01\x02', pos + 4)
open(path, 'wb').write(data)
)";

// Halves the recorded compressed size of `name`, in its local and central records: its
// compressed data then ends inside the stream.
constexpr const char* kHalveCompressedSize = R"(
import struct, sys, zipfile
path, name = sys.argv[1], sys.argv[2]
info = zipfile.ZipFile(path).getinfo(name)
data = bytearray(open(path, 'rb').read())
struct.pack_into('<I', data, info.header_offset + 18, info.compress_size // 2)
pos = data.find(b'PK\x01\x02')
while pos >= 0:
    n = int.from_bytes(data[pos+28:pos+30], 'little')
    if data[pos+46:pos+46+n] == name.encode():
        struct.pack_into('<I', data, pos + 20, info.compress_size // 2)
    pos = data.find(b'PK\x01\x02', pos + 4)
open(path, 'wb').write(data)
)";

// Sets the first byte of the data of `name` to argv[3]: 0x07 starts a last block of the
// reserved type, which no inflater takes.
constexpr const char* kSetFirstDataByte = R"(
import sys, zipfile
path, name, value = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
info = zipfile.ZipFile(path).getinfo(name)
data = bytearray(open(path, 'rb').read())
h = info.header_offset
data[h + 30 + int.from_bytes(data[h+26:h+28], 'little') + int.from_bytes(data[h+28:h+30], 'little')] = value
open(path, 'wb').write(data)
)";

// Writes one field (a struct format and a value) of the local header of `name`, or with
// the format "name", gives the local header another name of the same length.
constexpr const char* kPatchLocalHeader = R"(
import struct, sys, zipfile
path, name, offset, fmt, value = sys.argv[1:6]
info = zipfile.ZipFile(path).getinfo(name)
data = bytearray(open(path, 'rb').read())
at = info.header_offset + int(offset)
if fmt == 'name':
    assert len(value) == len(name)
    data[at:at + len(value)] = value.encode()
else:
    struct.pack_into(fmt, data, at, int(value))
open(path, 'wb').write(data)
)";

// Replaces bytes throughout the archive: a way to put bytes into names that the writer
// would not take.
constexpr const char* kReplaceBytes = R"(
import sys
path, old, new = sys.argv[1], sys.argv[2].encode(), bytes.fromhex(sys.argv[3])
data = open(path, 'rb').read()
assert old in data
open(path, 'wb').write(data.replace(old, new))
)";

// A Unix-made archive whose entry "top/link" is a symbolic link to argv[2], followed by
// a file that would be written through the link.
constexpr const char* kLinkThenThrough = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for name, mode, data in (('top/', 0o40755, ''), ('top/link', 0o120777, sys.argv[2]),
                             ('top/link/escaped.txt', 0o100644, 'through the link')):
        info = zipfile.ZipInfo(name, (2020, 1, 2, 3, 4, 6))
        info.create_system = 3
        info.external_attr = mode << 16
        z.writestr(info, data)
)";

// An archive whose second entry, stored, keeps its sizes in the zip64 extra field: the
// true compressed size and the uncompressed size given in argv[2], or a compressed size
// given in argv[3] ("-" for the true one).
constexpr const char* kZip64Sizes = R"(
import struct, sys, zlib
out, size, comp = sys.argv[1], int(sys.argv[2]), sys.argv[3]
f = open(out, 'wb')
records = []
for name, data, big in ((b'top/a.txt', b'first file', False), (b'top/big.bin', b'0123456789', True)):
    off, crc = f.tell(), zlib.crc32(data)
    csize = len(data) if comp == '-' or not big else int(comp)
    usize = size if big else len(data)
    extra = struct.pack('<HHQQ', 1, 16, usize, csize) if big else b''
    small = (0xffffffff, 0xffffffff) if big else (csize, usize)
    f.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, 0, 0, 0x21, crc, small[0], small[1],
                        len(name), len(extra)) + name + extra + data)
    records.append((name, crc, small, extra, off))
cd = f.tell()
for name, crc, small, extra, off in records:
    f.write(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, (3 << 8) | 45, 45, 0, 0, 0, 0x21, crc,
                        small[0], small[1], len(name), len(extra), 0, 0, 0, 0o100644 << 16, off)
            + name + extra)
end = f.tell()
f.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 2, 2, end - cd, cd, 0))
)";

// Three stored entries whose comment holds a second central directory and end record,
// made from the first directory's records: with argv[2] "times", each record with another
// MS-DOS time; with "names", the two files under other names of the same lengths and
// each at the other's data. A reader that checks both directories against the local
// headers keeps the first; the end record found last leads to the second.
constexpr const char* kSecondDirectory = R"(
import struct, sys, zipfile
path, mode = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(path, 'w') as z:
    for name, data in (('top/', b''), ('top/a.txt', b'first file'),
                       ('top/data.bin', b'0123456789abcdefghij')):
        info = zipfile.ZipInfo(name, (2020, 1, 2, 3, 4, 6))
        info.create_system = 3
        info.external_attr = (0o40755 if name.endswith('/') else 0o100644) << 16
        z.writestr(info, data)
data = bytearray(open(path, 'rb').read())
end = data.rfind(b'PK\x05\x06')
count, size, offset = struct.unpack_from('<HII', data, end + 10)
records, pos = [], offset
while pos < offset + size:
    n, m, k = struct.unpack_from('<HHH', data, pos + 28)
    records.append(bytearray(data[pos:pos + 46 + n + m + k]))
    pos += 46 + n + m + k
if mode == 'times':
    for r in records:
        struct.pack_into('<HH', r, 12, 0x6000, 0x4a21)
else:
    a, b = records[1], records[2]
    a[46:46 + 9] = b'top/b.txt'
    b[46:46 + 12] = b'top/evil.bin'
    oa, ob = struct.unpack_from('<I', a, 42)[0], struct.unpack_from('<I', b, 42)[0]
    struct.pack_into('<I', a, 42, ob)
    struct.pack_into('<I', b, 42, oa)
second = b''.join(records)
comment = second + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(second),
                               end + 22, 0)
struct.pack_into('<H', data, end + 20, len(comment))
open(path, 'wb').write(bytes(data[:end + 22]) + comment)
)";

const std::vector<std::pair<std::string, std::string>> kGoodEntries = {
    {"top/", ""}, {"top/a.txt", "first file"}, {"top/data.bin", "0123456789abcdefghij"}};

// Cuts the archive at `where` bytes from the first central-directory record (negative:
// into the entries' data) or, with `fromEnd`, that many bytes before its end.
void cutArchive(const std::string& p, int64_t where, bool fromEnd = false) {
  const std::string data = ReadFile(p);
  const int64_t directory = static_cast<int64_t>(data.find("PK\x01\x02"));
  ASSERT_GT(directory, 0);
  fs::resize_file(p, static_cast<uintmax_t>(fromEnd ? static_cast<int64_t>(data.size()) - where
                                                    : directory + where));
}

// Text that deflates to many blocks and some 60 KiB.
const std::string kLines = [] {
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
  return text;
}();

const std::string kLongName(300, 'n');
const std::string kDeepPath = [] {
  std::string p;
  for (int i = 0; i < 3000; ++i) p += "d/";
  return p;
}();

std::vector<Broken> brokenCases() {
  return {
      {"not_a_zip",
       [](const TempDir&, const std::string& p) { WriteFile(p, "just some text, no archive\n"); },
       "open zip failed: zip: not a valid zip file", true},
      {"zero_bytes", [](const TempDir&, const std::string& p) { WriteFile(p, ""); },
       "open zip failed: zip: not a valid zip file", true},
      {"truncated_in_data",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, kGoodEntries, "ZIP_STORED");
         cutArchive(p, -6);
       },
       "open zip failed: zip: not a valid zip file", true},
      {"truncated_in_central_directory",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, kGoodEntries);
         cutArchive(p, 60);
       },
       "open zip failed: zip: not a valid zip file", true},
      {"truncated_in_end_record",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, kGoodEntries);
         cutArchive(p, 5, true);
       },
       "open zip failed: zip: not a valid zip file", true},
      {"missing", [](const TempDir&, const std::string& p) { (void)p; },
       "open zip failed: open %z: No such file or directory", true},
      {"empty_archive", [](const TempDir&, const std::string& p) { writeEntries(p, {}); },
       "zip contains no files to extract", true},
      {"directories_only",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/", ""}, {"top/sub/", ""}});
       },
       "zip contains no files to extract", true},
      {"crc_mismatch",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, kGoodEntries, "ZIP_STORED");
         ASSERT_TRUE(python(kCorruptStored, {p, "top/data.bin"}));
       },
       "failed to extract top/data.bin: copy failed: zip: checksum error"},
      // One entry only, so that no other worker can fail first.
      {"bzip2",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/", ""}, {"top/a.txt", "first file"}}, "ZIP_BZIP2");
       },
       "failed to extract top/a.txt: open source failed: zip: unsupported compression "
       "algorithm"},
      {"lzma",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/", ""}, {"top/a.txt", "first file"}}, "ZIP_LZMA");
       },
       "failed to extract top/a.txt: open source failed: zip: unsupported compression "
       "algorithm"},
      {"encrypted",
       [](const TempDir& d, const std::string& p) {
         WriteFile(d / "src/top/secret.txt", "hidden");
         ASSERT_TRUE(run("zip", {"-q", "-r", "-P", "pw", p, "top"}, d / "src"));
       },
       "failed to extract top/secret.txt: open source failed: zip: unsupported compression "
       "algorithm"},
      {"deflate_block_of_reserved_type",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/", ""}, {"top/a.txt", kLines}});
         ASSERT_TRUE(python(kSetFirstDataByte, {p, "top/a.txt", "0x07"}));
       },
       "failed to extract top/a.txt: copy failed: zip: not a valid zip file"},
      {"deflate_stream_cut_short",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/", ""}, {"top/a.txt", kLines}});
         ASSERT_TRUE(python(kHalveCompressedSize, {p, "top/a.txt"}));
       },
       "failed to extract top/a.txt: copy failed: unexpected EOF"},
      {"size_recorded_too_small",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, kGoodEntries);
         ASSERT_TRUE(python(kPatchSize, {p, "top/data.bin", "7"}));
       },
       "failed to extract top/data.bin: copy failed: zip: not a valid zip file"},
      {"size_recorded_too_large",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, kGoodEntries, "ZIP_STORED");
         ASSERT_TRUE(python(kPatchSize, {p, "top/data.bin", "21"}));
       },
       "failed to extract top/data.bin: copy failed: unexpected EOF"},
      // A size claimed beyond any free space is refused before extraction (reader_test);
      // one that fits still ends where the data ends.
      {"zip64_size_claims_more_than_its_data",
       [](const TempDir&, const std::string& p) {
         ASSERT_TRUE(python(kZip64Sizes, {p, std::to_string(uint64_t{1} << 20), "-"}));
       },
       "failed to extract top/big.bin: copy failed: unexpected EOF"},
      {"zip64_compressed_size_past_the_end",
       [](const TempDir&, const std::string& p) {
         ASSERT_TRUE(python(kZip64Sizes, {p, "10", std::to_string(uint64_t{1} << 40)}));
       },
       "failed to extract top/big.bin: open source failed: unexpected EOF"},
      {"local_header_signature_wrong",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, kGoodEntries);
         ASSERT_TRUE(python(kPatchLocalHeader, {p, "top/data.bin", "0", "<I", "0"}));
       },
       "failed to extract top/data.bin: open source failed: zip: not a valid zip file"},
      {"local_extra_field_past_the_end",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, kGoodEntries);
         ASSERT_TRUE(python(kPatchLocalHeader, {p, "top/data.bin", "28", "<H", "65535"}));
       },
       "failed to extract top/data.bin: open source failed: unexpected EOF"},
      {"parent_traversal",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/a.txt", "A"}, {"top/x/../../../escaped.txt", "E"}});
       },
       "illegal file path in archive: top/x/../../../escaped.txt", true},
      {"traversal_outside_top",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/a.txt", "A"}, {"../escaped.txt", "E"}});
       },
       "illegal file path in archive: ../escaped.txt", true},
      {"nul_byte_before_a_traversal",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/a.txt", "A"}, {"top/x@/../../escaped.txt", "E"}});
         ASSERT_TRUE(python(kReplaceBytes, {p, "top/x@", "746f702f7800"}));
       },
       "illegal file path in archive: top/x /../../escaped.txt", true},
      {"parent_at_the_end",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/a.txt", "A"}, {"top/..", "E"}});
       },
       "illegal file path in archive: top/..", true},
      {"file_naming_the_destination",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/a.txt", "A"}, {"top/sub/..", "E"}});
       },
       "failed to extract top/sub/..: create destination failed: open %d: Is a directory"},
      {"duplicate_names",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/a.txt", std::string(300000, 'A')}, {"top/a.txt", "B"}});
       },
       "duplicate file path in archive: top/a.txt", true},
      {"duplicate_after_cleaning",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/sub/a.txt", "A"}, {"top/b.txt", "B"}, {"top/sub//./a.txt", "C"}});
       },
       "duplicate file path in archive: top/sub//./a.txt", true},
      {"file_then_directory_of_one_name",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/a.txt", "A"}, {"top/x", "file"}, {"top/x/", ""}});
       },
       "duplicate file path in archive: top/x/", true},
      {"directory_then_file_of_one_name",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/a.txt", "A"}, {"top/x/", ""}, {"top/x", "file"}});
       },
       "duplicate file path in archive: top/x", true},
      // The parent directories are made before any file, so the file finds one there.
      {"file_where_a_directory_is_needed",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/x", "file"}, {"top/x/y", "below the file"}});
       },
       "failed to extract top/x: create destination failed: open %d/x: Is a directory"},
      // Links are written as files holding their target, so nothing can pass through one.
      {"link_then_entries_through_it",
       [](const TempDir& d, const std::string& p) {
         ASSERT_TRUE(python(kLinkThenThrough, {p, d / "outside"}));
       },
       "failed to extract top/link: create destination failed: open %d/link: Is a directory"},
      // Both directories name the same entries, but not the same times: which one holds
      // is not for the extractor to guess.
      {"second_directory_in_the_comment",
       [](const TempDir&, const std::string& p) {
         ASSERT_TRUE(python(kSecondDirectory, {p, "times"}));
       },
       "open zip failed: zip: the central directory can be read in more than one way", true},
      // Another directory, naming other entries, in the comment: some readers take it.
      {"second_directory_naming_other_entries",
       [](const TempDir&, const std::string& p) {
         ASSERT_TRUE(python(kSecondDirectory, {p, "names"}));
       },
       "open zip failed: zip: the central directory can be read in more than one way", true},
      // A reader going by local headers would write another file.
      {"local_name_differs",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/a.txt", "A"}, {"top/abcdefgh.txt", "H"}});
         ASSERT_TRUE(
             python(kPatchLocalHeader, {p, "top/abcdefgh.txt", "30", "name", "../../escaped.tx"}));
       },
       "open zip failed: zip: the central directory can be read in more than one way", true},
      {"very_long_name",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/a.txt", "A"}, {"top/" + kLongName, "L"}});
       },
       "failed to extract top/" + kLongName + ": create destination failed: open %d/" + kLongName +
           ": File name too long"},
      {"deep_nesting",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/a.txt", "A"}, {"top/" + kDeepPath + "f", "D"}});
       },
       "failed to create directory %d/" + kDeepPath.substr(0, kDeepPath.size() - 1) +
           ": mkdir %d/" + kDeepPath.substr(0, kDeepPath.size() - 1) + ": File name too long"},
  };
}

void PrintTo(const Broken& b, std::ostream* os) { *os << b.label; }

// The archive shrinks after its directory was read (another program cuts or rewrites it):
// an entry that now reaches past the end ended too early, whether it is cut inside its
// data, inside its local header or before it.
TEST(ArchiveShrinks, EntriesPastTheNewEndEndTooEarly) {
  TempDir dir;
  const std::string p = dir / "a.zip";
  writeEntries(p, kGoodEntries, "ZIP_STORED");
  ArchiveFile file;
  ASSERT_TRUE(file.Open(p).ok());
  const auto read = ReadEntries(file);
  ASSERT_TRUE(read.ok()) << read.err().message();
  const std::vector<Entry>& entries = *read;
  const Entry& last = entries.back();
  ASSERT_EQ(last.name, "top/data.bin");
  const uint64_t dataStart = last.localOffset + 30 + last.name.size();
  for (const uint64_t cut : {dataStart + 5, last.localOffset + 10, last.localOffset}) {
    SCOPED_TRACE(cut);
    fs::resize_file(p, cut);
    EntryReader reader;
    Error err = reader.Open(file, last);
    char buf[64];
    for (size_t got = 1; !err && got > 0;) err = reader.Read(buf, sizeof buf, &got);
    EXPECT_EQ(err.message(), "unexpected EOF");
  }
}

// What stands at the archive path and is not a regular file is refused on the opened
// descriptor, naming its kind, without waiting: a FIFO nobody writes to would otherwise
// hold the run for ever in its open. The open runs on a thread of its own and is given
// ten seconds; one still blocked then is a failure, and is released by a writer.
TEST(ArchiveOpen, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.zip").c_str(), 0600), 0) << std::strerror(errno);
  fs::create_directory(dir / "dir.zip");
  struct Case {
    std::string path;
    std::string kind;
  };
  for (const Case& c : std::vector<Case>{{dir / "fifo.zip", "a FIFO"},
                                         {dir / "dir.zip", "a directory"},
                                         {"/dev/null", "a character device"}}) {
    SCOPED_TRACE(c.path);
    ArchiveFile archive;
    auto opened = std::async(std::launch::async, [&] { return OpenArchive(c.path, &archive); });
    if (opened.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the open blocked";
      while (opened.wait_for(100ms) != std::future_status::ready) {
        const int w = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
      }
    }
    EXPECT_EQ(opened.get().message(),
              "open zip failed: " + c.path + " is not a regular file (" + c.kind + ")");
  }
}

// What the opened archive is, as the caller judging it sees it: the file the descriptor
// holds, as it was when it was opened.
TEST(ArchiveOpen, StatusDescribesTheOpenedFile) {
  TempDir dir;
  const std::string p = dir / "a.zip";
  writeEntries(p, kGoodEntries);
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_EQ(::link(p.c_str(), (dir / "second-name.zip").c_str()), 0);
  const struct stat before = lstatOf(p);
  ArchiveFile archive;
  ASSERT_FALSE(archive.Open(p));
  // Later changes at the path are not the opened file's.
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  fs::rename(dir / "second-name.zip", p);
  const ArchiveFile::Status& st = archive.status();
  EXPECT_EQ(st.mode, static_cast<uint32_t>(S_IFREG | 0640));
  EXPECT_EQ(st.owner, ::geteuid());
  EXPECT_EQ(st.links, 2u);
  EXPECT_EQ(st.size, static_cast<uint64_t>(before.st_size));
  EXPECT_EQ(archive.size(), st.size);
  EXPECT_EQ(st.device, static_cast<uint64_t>(before.st_dev));
  EXPECT_EQ(st.inode, static_cast<uint64_t>(before.st_ino));
}

// Another archive renamed over the archive's path once it is open changes nothing: the
// extraction and the names below the destination both come from the archive opened,
// so nothing reads the archive by its name again.
TEST(ArchiveOpen, AnArchiveRenamedOverTheOpenedOneIsNotRead) {
  TempDir dir;
  const std::string p = dir / "product.zip";
  writeEntries(p, {{"top/", ""}, {"top/a.txt", "first archive"}, {"top/docs/readme", "F"}});
  writeEntries(dir / "other.zip", {{"top/", ""},
                                   {"top/b.txt", "second archive"},
                                   {"top/bin/", ""},
                                   {"top/bin/run", "#!/bin/sh\n"},
                                   {"top/c.txt", "C"}});
  ArchiveFile archive;
  ASSERT_FALSE(OpenArchive(p, &archive));
  fs::rename(dir / "other.zip", p);
  testing::internal::CaptureStdout();
  const Error err = Unzip(archive, dir / "install", "");
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(listTree(dir / "install"), (std::vector<std::string>{"a.txt", "docs", "docs/readme"}));
  EXPECT_EQ(ReadFile(dir / "install/a.txt"), "first archive");
  const Result<std::vector<std::string>> names = TopLevelNames(archive);
  ASSERT_TRUE(names) << names.err().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "docs"}));
  // The path does hold the other archive now.
  const Result<std::vector<std::string>> other = TopLevelNamesAt(p);
  ASSERT_TRUE(other) << other.err().message();
  EXPECT_EQ(*other, (std::vector<std::string>{"b.txt", "bin", "c.txt"}));
}

// Every path of the scratch directory but the destination "install" and what lies below.
std::vector<std::string> treeBesideInstall(const TempDir& dir) {
  std::vector<std::string> paths;
  for (const auto& p : listTree(dir.path())) {
    if (p != "install" && p.rfind("install/", 0) != 0) paths.push_back(p);
  }
  return paths;
}

class BrokenTest : public TestWithParam<Broken> {};

TEST_P(BrokenTest, FailsWithItsMessageAndWritesNothingOutside) {
  TempDir dir;
  const std::string zipPath = dir / "in.zip";
  GetParam().make(dir, zipPath);
  const std::string dest = dir / "install";
  const auto before = listTree(dir.path());
  const Error err = UnzipAt(zipPath, dest, "");
  std::string want = GetParam().message;
  for (const auto& [mark, value] : {std::pair{"%z", zipPath}, std::pair{"%d", dest}}) {
    for (size_t at; (at = want.find(mark)) != std::string::npos;) want.replace(at, 2, value);
  }
  EXPECT_EQ(err.message(), want);
  EXPECT_EQ(treeBesideInstall(dir), before);
  if (GetParam().refusedUpFront) {
    EXPECT_FALSE(fs::exists(dest));
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, BrokenTest, ValuesIn(brokenCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Strange but harmless names: extracted, each below the destination. ----

struct Harmless {
  const char* label;
  void (*make)(const TempDir& dir, const std::string& zipPath);
  std::vector<std::pair<std::string, std::string>> files;  // below the destination
};

std::vector<Harmless> harmlessCases() {
  return {
      // A backslash is an ordinary byte of a Linux file name, not a separator.
      {"backslashes",
       [](const TempDir&, const std::string& p) {
         writeEntries(p,
                      {{"top/a.txt", "A"}, {"top/..\\..\\escaped.txt", "E"}, {"top\\b.txt", "B"}});
       },
       {{"..\\..\\escaped.txt", "E"}, {"a.txt", "A"}, {"top\\b.txt", "B"}}},
      {"control_bytes",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/a.txt", "A"}, {"top/x\x01\x1b[31m\n.txt", "C"}});
       },
       {{"a.txt", "A"}, {"x\x01\x1b[31m\n.txt", "C"}}},
      // The archive library reads a NUL inside a name as a blank, so the name cannot end
      // early and mean something else than what was checked.
      {"nul_byte",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/a.txt", "A"}, {"top/b@c.txt", "N"}});
         ASSERT_TRUE(python(kReplaceBytes, {p, "top/b@", "746f702f6200"}));
       },
       {{"a.txt", "A"}, {"b c.txt", "N"}}},
      {"parents_that_stay_inside",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/a/../b.txt", "B"}, {"top/./c.txt", "C"}, {"top//d.txt", "D"}});
       },
       {{"b.txt", "B"}, {"c.txt", "C"}, {"d.txt", "D"}}},
      {"repeated_directory_entries",
       [](const TempDir&, const std::string& p) {
         writeEntries(p, {{"top/sub/", ""}, {"top/sub/", ""}, {"top/sub/a.txt", "A"}});
       },
       {{"sub/a.txt", "A"}}},
  };
}

void PrintTo(const Harmless& h, std::ostream* os) { *os << h.label; }

class HarmlessTest : public TestWithParam<Harmless> {};

TEST_P(HarmlessTest, ExtractsEveryFileBelowTheDestination) {
  TempDir dir;
  const std::string zipPath = dir / "in.zip";
  GetParam().make(dir, zipPath);
  const auto before = listTree(dir.path());
  const std::string dest = dir / "install";
  ASSERT_FALSE(UnzipAt(zipPath, dest, "")) << GetParam().label;
  std::vector<std::string> files;
  for (const auto& p : listTree(dest)) {
    if (fs::is_regular_file(dest + "/" + p)) files.push_back(p);
  }
  std::vector<std::string> want;
  for (const auto& [name, content] : GetParam().files) {
    want.push_back(name);
    EXPECT_EQ(ReadFile(dest + "/" + name), content) << name;
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);
  EXPECT_EQ(treeBesideInstall(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Archives, HarmlessTest, ValuesIn(harmlessCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Destination, AFileWhereTheDirectoryShouldBe) {
  TempDir dir;
  writeEntries(dir / "a.zip", kGoodEntries);
  WriteFile(dir / "install", "a file");
  EXPECT_EQ(UnzipAt(dir / "a.zip", dir / "install", "").message(),
            "failed to create directory " + (dir / "install") + ": mkdir " + (dir / "install") +
                ": Not a directory");
  EXPECT_EQ(ReadFile(dir / "install"), "a file");
}

TEST(Destination, ReadOnlyForTheExtractingUser) {
  TempDir dir;
  // One file only: with two, either could be the first to fail.
  writeEntries(dir / "a.zip", {{"top/", ""}, {"top/a.txt", "first file"}});
  const std::string dest = dir / "install";
  fs::create_directories(dest);
  ::chmod(dest.c_str(), 0555);
  // Root writes anywhere, so the extraction runs in a child under an ordinary account,
  // whose own directory this is.
  if (RunsAsRoot()) {
    ASSERT_EQ(::chown(dest.c_str(), kAnotherUid, kAnotherUid), 0);
  }
  ChildOptions asAnother;
  if (RunsAsRoot()) asAnother.uid = kAnotherUid;
  const ChildReport child =
      InChild([&] { return UnzipAt(dir / "a.zip", dest, "").message(); }, asAnother);
  ASSERT_TRUE(child.ended) << child.text;
  const std::string& msg = child.text;
  EXPECT_EQ(msg, "failed to extract top/a.txt: create destination failed: open " + dest +
                     "/a.txt: Permission denied");
  EXPECT_EQ(listTree(dest), std::vector<std::string>{});
}

// ---- Links already in the destination: planted by another local user, never followed. ----

constexpr const char* kLinkRefused =
    " is a symbolic link; links inside the destination are not followed";

struct Planted {
  const char* label;
  // Links made below the destination before the run, to targets below "outside".
  std::vector<std::pair<std::string, std::string>> links;
  std::vector<std::pair<std::string, std::string>> entries;
  std::string message;  // "%d" stands for the destination
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.label; }

std::string withDestination(std::string text, const std::string& dest) {
  for (size_t at; (at = text.find("%d")) != std::string::npos;) text.replace(at, 2, dest);
  return text;
}

// The files a planted link might lead to, and their state.
void makeOutside(const TempDir& dir) {
  WriteFile(dir / "outside/victim.txt", "victim\n");
  fs::create_directories(dir / "outside/victimdir");
}

std::vector<std::string> outsideState(const TempDir& dir) {
  std::vector<std::string> state = listTree(dir / "outside");
  state.push_back(ReadFile(dir / "outside/victim.txt"));
  return state;
}

std::vector<Planted> plantedCases() {
  const std::string linkRefused = kLinkRefused;
  return {
      {"link_to_a_file_at_a_files_place",
       {{"a0.txt", "victim.txt"}},
       {{"top/a0.txt", "from the archive"}},
       "failed to extract top/a0.txt: create destination failed: open %d/a0.txt: %d/a0.txt" +
           linkRefused},
      // Following it would create the file outside.
      {"dangling_link_at_a_files_place",
       {{"new.txt", "created.txt"}},
       {{"top/new.txt", "from the archive"}},
       "failed to extract top/new.txt: create destination failed: open %d/new.txt: %d/new.txt" +
           linkRefused},
      {"link_to_a_directory_at_a_files_place",
       {{"a0.txt", "victimdir"}},
       {{"top/a0.txt", "from the archive"}},
       "failed to extract top/a0.txt: create destination failed: open %d/a0.txt: %d/a0.txt" +
           linkRefused},
      {"link_at_a_parent_directory",
       {{"sub", "victimdir"}},
       {{"top/sub/b.txt", "from the archive"}},
       "failed to create directory %d/sub: mkdir %d/sub: %d/sub" + linkRefused},
      {"link_on_the_way_to_a_parent_directory",
       {{"sub", "victimdir"}},
       {{"top/sub/deep/c.txt", "from the archive"}},
       "failed to create directory %d/sub/deep: mkdir %d/sub/deep: %d/sub" + linkRefused},
      {"link_below_a_real_directory",
       {{"sub/deep", "victimdir"}},
       {{"top/sub/deep/c.txt", "from the archive"}},
       "failed to create directory %d/sub/deep: mkdir %d/sub/deep: %d/sub/deep" + linkRefused},
      {"link_at_a_directory_entry",
       {{"emptydir", "victimdir"}},
       {{"top/a.txt", "A"}, {"top/emptydir/", ""}},
       "failed to create directory %d/emptydir: mkdir %d/emptydir: %d/emptydir" + linkRefused},
  };
}

class PlantedLinkTest : public TestWithParam<Planted> {};

TEST_P(PlantedLinkTest, IsRefusedByNameAndNothingOutsideChanges) {
  TempDir dir;
  makeOutside(dir);
  const std::string dest = dir / "install";
  for (const auto& [at, target] : GetParam().links) {
    fs::create_directories(fs::path(dest + "/" + at).parent_path());
    fs::create_symlink(dir / ("outside/" + target), dest + "/" + at);
  }
  writeEntries(dir / "a.zip", GetParam().entries);
  const auto before = outsideState(dir);
  EXPECT_EQ(UnzipAt(dir / "a.zip", dest, "").message(), withDestination(GetParam().message, dest));
  EXPECT_EQ(outsideState(dir), before);
  for (const auto& [at, target] : GetParam().links) {
    EXPECT_TRUE(fs::is_symlink(dest + "/" + at)) << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Links, PlantedLinkTest, ValuesIn(plantedCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// A second run over a first, after another user swapped a file and a directory of the
// tree for links to what they want written while the tree was writable by all, as trees
// once were. It has been closed again since; the links are still there.
TEST(PlantedLinks, SecondRunOverATreeAnotherUserChanged) {
  TempDir dir;
  makeOutside(dir);
  ::chmod((dir / "outside/victimdir").c_str(), 0777);
  const std::string dest = dir / "install";
  writeEntries(dir / "a.zip", {{"top/a0.txt", "A"}, {"top/sub/b.txt", "B"}});
  ASSERT_FALSE(UnzipAt(dir / "a.zip", dest, ""));
  ::chmod((dest + "/sub").c_str(), 0777);
  ASSERT_TRUE(PlantAsAnotherUser(dest, [&] {
    std::error_code ec;
    fs::remove_all(dest + "/sub", ec);
    fs::create_symlink(dir / "outside/victimdir", dest + "/sub", ec);
    return !ec;
  }));
  const auto before = outsideState(dir);
  EXPECT_EQ(UnzipAt(dir / "a.zip", dest, "").message(),
            "failed to create directory " + dest + "/sub: mkdir " + dest + "/sub: " + dest +
                "/sub" + kLinkRefused);
  EXPECT_EQ(outsideState(dir), before);

  // The link at the directory gone, the run makes the directory anew and meets the link
  // at the file.
  ASSERT_TRUE(PlantAsAnotherUser(dest, [&] {
    std::error_code ec;
    fs::remove(dest + "/sub", ec);
    fs::remove(dest + "/a0.txt", ec);
    fs::create_symlink(dir / "outside/victim.txt", dest + "/a0.txt", ec);
    return !ec;
  }));
  EXPECT_EQ(UnzipAt(dir / "a.zip", dest, "").message(),
            "failed to extract top/a0.txt: create destination failed: open " + dest +
                "/a0.txt: " + dest + "/a0.txt" + kLinkRefused);
  EXPECT_EQ(outsideState(dir), before);
}

// A directory swapped for a link while the run is under way, after the pre-creation
// pass made it: the file below it is refused all the same. Both workers (one processor
// allowed) are held as they create their files meanwhile, so the swap comes before the
// file's turn.
TEST(PlantedLinks, DirectorySwappedDuringTheRun) {
  TempDir dir;
  ScopedUmask mask(022);
  makeOutside(dir);
  const std::string dest = dir / "install";
  // Larger entries first, whether workers take them in archive order or by size.
  writeEntries(dir / "a.zip", {{"top/held/1", std::string(4000, '1')},
                               {"top/held/2", std::string(3000, '2')},
                               {"top/sub/b.txt", "B"}});
  fs::create_directories(dest + "/held");
  OpenGate gate(dest + "/held");
  if (!gate.ok()) GTEST_SKIP() << "no worker can be held: " << gate.error();
  cpu_set_t saved, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  bool bothHeld = false;
  std::thread swapper([&] {
    bothHeld = gate.WaitHeld(2, 20s);
    std::error_code ec;
    fs::rename(dest + "/sub", dir / "sub.made", ec);
    fs::create_symlink(dir / "outside/victimdir", dest + "/sub", ec);
    gate.Release();
  });
  const Error err = UnzipAt(dir / "a.zip", dest, "");
  swapper.join();
  ::sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_TRUE(bothHeld);
  EXPECT_EQ(err.message(), "failed to extract top/sub/b.txt: create destination failed: open " +
                               dest + "/sub/b.txt: " + dest + "/sub" + kLinkRefused);
  EXPECT_EQ(listTree(dir / "outside/victimdir"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(dest + "/held/1"), std::string(4000, '1'));
}

// The destination itself is the operator's to choose, a link included.
TEST(PlantedLinks, DestinationGivenAsALinkIsFollowed) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "install");
  writeEntries(dir / "a.zip", {{"top/a.txt", "A"}, {"top/sub/b.txt", "B"}});
  ASSERT_FALSE(UnzipAt(dir / "a.zip", dir / "install", ""));
  EXPECT_EQ(ReadFile(dir / "real/sub/b.txt"), "B");
  EXPECT_EQ(ReadFile(dir / "real/a.txt"), "A");
}

// ---- What another account left in the destination: refused by name before anything
// of the archive is written. ----

// How a run ended, seen from outside: whether within its time, and with what message.
struct Outcome {
  bool ended = false;
  std::string message;
};

// Runs Unzip in a child process; one still running after `limit` is killed.
Outcome unzipWithin(const std::string& zipPath, const std::string& dest,
                    std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    const std::string msg = UnzipAt(zipPath, dest, "").message();
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[512];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd ready = {fds[0], POLLIN, 0};
    const int r = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outcome.ended = true;
      break;
    }
    outcome.message.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!outcome.ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.ended = outcome.ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

// Everything below `root` as it stands: each path with its type and mode, owner, inode
// and link count, and a regular file's contents. Nothing else is opened.
std::vector<std::string> snapshot(const std::string& root) {
  std::vector<std::string> state;
  for (const std::string& p : listTree(root)) {
    const struct stat st = lstatOf(root + "/" + p);
    std::string line = p + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) +
                       " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode)) line += " " + ReadFile(root + "/" + p);
    state.push_back(line);
  }
  return state;
}

const std::string kOwnedByAnother = " is owned by another user (uid " +
                                    std::to_string(kAnotherUid) +
                                    "); what another account owns is not trusted";

struct Hostile {
  const char* label;
  // Lays out what a first run and another account left in `dest`, below `dir`.
  void (*plant)(const TempDir& dir, const std::string& dest);
  // Entries after "top/first.txt", which comes first in every archive.
  std::vector<std::pair<std::string, std::string>> entries;
  std::string message;  // "%d" stands for the destination
  // Another account owns what is planted: only a test run as root can make one.
  bool needsRoot = false;
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.label; }

std::vector<Hostile> hostileCases() {
  const std::string script = "Postgre/rhel/16/rpm/Postgre_Installer.sh";
  return {
      // The service account, which owned the tree after the last run, leaves a script that
      // root runs after extracting.
      {"its_own_file_at_a_files_place",
       [](const TempDir&, const std::string& dest) {
         const std::string rpm = dest + "/Postgre/rhel/16/rpm";
         fs::create_directories(rpm);
         ASSERT_TRUE(PlantAsAnotherUser(rpm, [&] {
           WriteFile(rpm + "/Postgre_Installer.sh", "#!/bin/sh\necho planted\n", fs::perms(0755));
           return fs::is_regular_file(rpm + "/Postgre_Installer.sh");
         }));
       },
       {{"top/" + script, "#!/bin/sh\necho from the archive\n"}},
       "failed to extract top/" + script + ": create destination failed: open %d/" + script +
           ": %d/" + script + kOwnedByAnother,
       true},
      {"its_own_directory_on_the_way",
       [](const TempDir&, const std::string& dest) {
         ASSERT_TRUE(
             PlantAsAnotherUser(dest, [&] { return ::mkdir((dest + "/sub").c_str(), 0755) == 0; }));
       },
       {{"top/sub/deep/c.txt", "from the archive"}},
       "failed to create directory %d/sub/deep: mkdir %d/sub/deep: %d/sub" + kOwnedByAnother,
       true},
      {"its_own_directory_at_a_directory_entry",
       [](const TempDir&, const std::string& dest) {
         ASSERT_TRUE(PlantAsAnotherUser(
             dest, [&] { return ::mkdir((dest + "/emptydir").c_str(), 0755) == 0; }));
       },
       {{"top/emptydir/", ""}},
       "failed to create directory %d/emptydir: mkdir %d/emptydir: %d/emptydir" + kOwnedByAnother,
       true},
      // As the tree is after a run: handed to the service account.
      {"the_destination_owned_by_another_account",
       [](const TempDir&, const std::string& dest) {
         ASSERT_EQ(::lchown(dest.c_str(), kAnotherUid, kAnotherUid), 0);
       },
       {{"top/a.txt", "from the archive"}},
       "failed to create directory %d: open %d: %d" + kOwnedByAnother,
       true},
      // Opening it to write would wait for a reader: forever, or hand the data to whoever
      // reads.
      {"fifo_at_a_files_place",
       [](const TempDir&, const std::string& dest) {
         ASSERT_TRUE(PlantAsAnotherUser(
             dest, [&] { return ::mkfifo((dest + "/a.txt").c_str(), 0666) == 0; }));
       },
       {{"top/a.txt", "from the archive"}},
       "failed to extract top/a.txt: create destination failed: open %d/a.txt: %d/a.txt is not "
       "a regular file (a FIFO); only regular files and directories are trusted"},
      {"socket_at_a_files_place",
       [](const TempDir&, const std::string& dest) {
         const std::string at = dest + "/a.txt";
         ASSERT_TRUE(PlantAsAnotherUser(dest, [&] {
           struct sockaddr_un addr {};
           addr.sun_family = AF_UNIX;
           if (at.size() >= sizeof addr.sun_path) return false;
           std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
           const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
           const bool bound =
               s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
           if (s >= 0) ::close(s);
           return bound;
         }));
       },
       {{"top/a.txt", "from the archive"}},
       "failed to extract top/a.txt: create destination failed: open %d/a.txt: %d/a.txt is not "
       "a regular file (a socket); only regular files and directories are trusted"},
      {"hard_link_to_its_own_file_elsewhere",
       [](const TempDir& dir, const std::string& dest) {
         fs::create_directories(dir / "elsewhere");
         ASSERT_EQ(::chown((dir / "elsewhere").c_str(), kAnotherUid, kAnotherUid), 0);
         const std::string own = dir / "elsewhere/own.txt";
         ASSERT_TRUE(AsAnotherUser([&] {
           WriteFile(own, "its own\n");
           return fs::is_regular_file(own);
         }));
         ASSERT_TRUE(PlantAsAnotherUser(
             dest, [&] { return ::link(own.c_str(), (dest + "/a.txt").c_str()) == 0; }));
       },
       {{"top/a.txt", "from the archive"}},
       "failed to extract top/a.txt: create destination failed: open %d/a.txt: %d/a.txt" +
           kOwnedByAnother,
       true},
      // A file of the installer's that others may write, linked into the tree: written
      // into, it would change there too.
      {"hard_link_to_a_file_it_may_write",
       [](const TempDir& dir, const std::string& dest) {
         const std::string shared = dir / "shared.txt";
         WriteFile(shared, "shared\n", fs::perms(0666));
         ASSERT_TRUE(PlantAsAnotherUser(
             dest, [&] { return ::link(shared.c_str(), (dest + "/a.txt").c_str()) == 0; }));
       },
       {{"top/a.txt", "from the archive"}},
       "failed to extract top/a.txt: create destination failed: open %d/a.txt: %d/a.txt has 2 "
       "links; a file that also has another name is not trusted"},
      {"group_writable_directory_on_the_way",
       [](const TempDir&, const std::string& dest) {
         const std::string sub = dest + "/sub";
         ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
         if (RunsAsRoot()) {
           ASSERT_EQ(::chown(sub.c_str(), 0, kAnotherUid), 0);
         }
         ASSERT_EQ(::chmod(sub.c_str(), 0775), 0);
       },
       {{"top/sub/b.txt", "from the archive"}},
       "failed to create directory %d/sub: mkdir %d/sub: %d/sub is writable by other users "
       "(mode 0775); what another account can change is not trusted"},
      {"destination_writable_by_all",
       [](const TempDir&, const std::string& dest) { ASSERT_EQ(::chmod(dest.c_str(), 01777), 0); },
       {{"top/a.txt", "from the archive"}},
       "failed to create directory %d: open %d: %d is writable by other users (mode 1777); what "
       "another account can change is not trusted"},
  };
}

class HostileTest : public TestWithParam<Hostile> {};

TEST_P(HostileTest, IsRefusedByNameBeforeAnythingIsWritten) {
  if (GetParam().needsRoot && !RunsAsRoot()) GTEST_SKIP() << "no other account to plant as";
  TempDir dir;
  ScopedUmask mask(022);
  const std::string dest = dir / "install";
  fs::create_directories(dest);
  GetParam().plant(dir, dest);
  if (HasFatalFailure()) return;
  std::vector<std::pair<std::string, std::string>> entries = {{"top/first.txt", "first"}};
  entries.insert(entries.end(), GetParam().entries.begin(), GetParam().entries.end());
  writeEntries(dir / "a.zip", entries);
  const auto before = snapshot(dir.str());
  const Outcome outcome = unzipWithin(dir / "a.zip", dest, 2s);
  ASSERT_TRUE(outcome.ended) << "still running after 2 s";
  EXPECT_EQ(outcome.message, withDestination(GetParam().message, dest));
  // Nothing of the archive anywhere, no temporary, and what was planted as it was.
  EXPECT_EQ(snapshot(dir.str()), before);
}

INSTANTIATE_TEST_SUITE_P(Planted, HostileTest, ValuesIn(hostileCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// The file a second run is to replace swapped for something else while its successor is
// written, after every check before: the new file is not put there, and does not stay
// under its temporary name either.
TEST(PlantedLinks, FifoPutAtAFilesPlaceWhileItIsWritten) {
  TempDir dir;
  ScopedUmask mask(022);
  const std::string dest = dir / "install";
  const std::string place = dest + "/held/a.txt";
  WriteFile(place, "from the first run");
  writeEntries(dir / "a.zip", {{"top/held/a.txt", "from the archive"}});
  OpenGate gate(dest + "/held");
  if (!gate.ok()) GTEST_SKIP() << "no worker can be held: " << gate.error();
  bool planted = false;
  std::thread planter([&] {
    if (gate.WaitHeld(1, 20s)) {
      planted = PlantAsAnotherUser(dest + "/held", [&] {
        return ::unlink(place.c_str()) == 0 && ::mkfifo(place.c_str(), 0666) == 0;
      });
    }
    gate.Release();
  });
  const Error err = UnzipAt(dir / "a.zip", dest, "");
  planter.join();
  ASSERT_TRUE(planted);
  EXPECT_EQ(err.message(), "failed to extract top/held/a.txt: create destination failed: open " +
                               place + ": " + place +
                               " is not a regular file (a FIFO); only regular files and "
                               "directories are trusted");
  EXPECT_EQ(listTree(dest), (std::vector<std::string>{"held", "held/a.txt"}));
  EXPECT_TRUE(S_ISFIFO(lstatOf(place).st_mode));
}

// ---- A second run over the installer's own tree. ----

// The tree the first run made, changed by hand since: the second run puts every file of
// the archive back as a new one, in the archive's contents, mode and time, and leaves
// nothing else behind.
TEST(SecondRun, OverItsOwnTreeRestoresTheArchivesFiles) {
  TempDir dir;
  ScopedUmask mask(022);
  makeSourceTree(dir / "src");
  ASSERT_TRUE(python(kPythonWriter, {dir / "src", dir / "product.zip"}));
  const std::string dest = dir / "install";
  ASSERT_FALSE(UnzipAt(dir / "product.zip", dest, ""));
  const std::vector<std::string> first = listTree(dest);
  ASSERT_EQ(::chmod((dest + "/bin/tool").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dest + "/sub/deep/c.txt").c_str(), 0600), 0);
  WriteFile(dest + "/a.txt", "changed by hand, and longer than before");
  const ino_t toolInode = lstatOf(dest + "/bin/tool").st_ino;
  const Error err = UnzipAt(dir / "product.zip", dest, "");
  ASSERT_FALSE(err) << err.message();
  for (const Item& it : sourceTree()) {
    if (it.kind == Kind::Dir) continue;
    SCOPED_TRACE(it.path);
    const std::string p = dest + "/" + it.path;
    const struct stat st = lstatOf(p);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(p), it.content);
    EXPECT_EQ(st.st_mode & 07777, it.mode & ~022u & ~mode_t{S_ISUID | S_ISGID});
    EXPECT_EQ(st.st_mtim.tv_sec, it.mtime);
  }
  EXPECT_NE(lstatOf(dest + "/bin/tool").st_ino, toolInode);
  EXPECT_EQ(listTree(dest), first);
}

// ---- Concurrency: progress while workers run, and the first failure. ----

TEST(Concurrency, ProgressCountsFilesWhileAWorkerIsHeld) {
  TempDir dir;
  ScopedUmask mask(022);
  writeEntries(dir / "a.zip", {{"top/", ""},
                               {"top/sub/", ""},
                               {"top/a", "1"},
                               {"top/b", "2"},
                               {"top/sub/c", "3"},
                               {"top/held/z", "held back"}});
  const std::string dest = dir / "out";
  fs::create_directories(dest + "/held");
  OpenGate gate(dest + "/held");
  if (!gate.ok()) GTEST_SKIP() << "no worker can be held: " << gate.error();
  std::thread releaser([&] {
    std::this_thread::sleep_for(1200ms);
    gate.Release();
  });
  ::testing::internal::CaptureStdout();
  const Error err = UnzipAt(dir / "a.zip", dest, "");
  const std::string out = ::testing::internal::GetCapturedStdout();
  releaser.join();
  ASSERT_FALSE(err) << err.message();
  // Ticks at 0.5 s and 1 s see 3 of the 4 files; the first draws the line, the second
  // has nothing new. Directories never count. Unzip returns soon after the release at
  // 1.2 s, normally before the tick at 1.5 s, whose line a loaded machine may still draw.
  const std::string first = "\rExtracting: 75% (3/4) | Elapsed: 1s";
  EXPECT_TRUE(out == first || out == first + "\rExtracting: 100% (4/4) | Elapsed: 2s") << out;
  EXPECT_EQ(gate.Seen().size(), 1u);
  EXPECT_EQ(ReadFile(dest + "/held/z"), "held back");
}

TEST(Concurrency, FirstFailureStopsDispatchAndWaitsForRunningWorkers) {
  TempDir dir;
  ScopedUmask mask(022);
  std::vector<std::pair<std::string, std::string>> entries = {
      {"top/", ""}, {"top/held/h", "held"}, {"top/data.bin", "0123456789abcdefghij"}};
  // Many more than the workers could write while the failing one reads a few bytes, even
  // on a loaded machine under the thread sanitizer.
  for (int i = 0; i < 3000; ++i) entries.push_back({"top/later/f" + std::to_string(i), "x"});
  writeEntries(dir / "a.zip", entries, "ZIP_STORED");
  ASSERT_TRUE(python(kCorruptStored, {dir / "a.zip", "top/data.bin"}));
  const std::string dest = dir / "out";
  fs::create_directories(dest + "/held");
  OpenGate gate(dest + "/held");
  if (!gate.ok()) GTEST_SKIP() << "no worker can be held: " << gate.error();
  const int threadsBefore = settledThreadCount();
  // Long after the failure, what is written is counted and then the held worker freed.
  size_t writtenWhileHeld = 0;
  std::thread releaser([&] {
    std::this_thread::sleep_for(800ms);
    writtenWhileHeld = listTree(dest + "/later").size();
    gate.Release();
  });
  const auto start = std::chrono::steady_clock::now();
  const Error err = UnzipAt(dir / "a.zip", dest, "");
  const auto took = std::chrono::steady_clock::now() - start;
  releaser.join();
  // The cause, not a cancellation, once the held worker has finished its entry.
  EXPECT_EQ(err.message(), "failed to extract top/data.bin: copy failed: zip: checksum error");
  EXPECT_GE(took, 800ms);
  EXPECT_EQ(gate.Seen().size(), 1u);
  EXPECT_EQ(ReadFile(dest + "/held/h"), "held");
  // No thread of the extraction outlives the call.
  EXPECT_EQ(threadCount(), threadsBefore);
  // Dispatching stopped: had it gone on, all 3000 later entries would have been written
  // while the held worker waited. How many slipped in before the failure depends on the
  // machine's load, so only the whole set is ruled out there; but the worker freed after
  // the failure takes no entry at all.
  EXPECT_LT(writtenWhileHeld, 3000u);
  EXPECT_EQ(listTree(dest + "/later").size(), writtenWhileHeld);
}

TEST(Concurrency, ManyEntriesManyWorkers) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> entries = {{"top/", ""}};
  for (int i = 0; i < 400; ++i) {
    entries.push_back({"top/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                       compressibleText(static_cast<size_t>(100 + i * 37))});
    // Now and then one large enough to be written behind its inflation.
    if (i % 150 == 0) {
      entries.push_back({"top/large" + std::to_string(i), compressibleText((9 << 20) + i)});
    }
  }
  writeEntries(dir / "a.zip", entries);
  const int threadsBefore = settledThreadCount();
  ASSERT_FALSE(UnzipAt(dir / "a.zip", dir / "out", ""));
  EXPECT_EQ(threadCount(), threadsBefore);
  for (size_t i = 1; i < entries.size(); ++i) {
    ASSERT_EQ(ReadFile(dir / "out" + entries[i].first.substr(3)), entries[i].second);
  }
}

// A write that fails (files may not grow past 512 bytes for the while) fails its entry,
// whether the entry is copied in one thread or written behind its inflation.
class WriteFailureTest : public TestWithParam<size_t> {};

TEST_P(WriteFailureTest, ReportsTheWriteError) {
  TempDir dir;
  writeEntries(dir / "a.zip", {{"top/", ""}, {"top/full.bin", compressibleText(GetParam())}});
  struct sigaction ignore {
  }, oldAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &oldAction), 0);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Error err = UnzipAt(dir / "a.zip", dir / "out", "");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &oldAction, nullptr);
  EXPECT_EQ(err.message(), "failed to extract top/full.bin: copy failed: write " +
                               (dir / "out/full.bin") + ": File too large");
}

INSTANTIATE_TEST_SUITE_P(Sizes, WriteFailureTest, Values(size_t{1000}, size_t{10} << 20));

}  // namespace
}  // namespace Util::zip

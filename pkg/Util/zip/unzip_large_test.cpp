// Zip64: more than 65,535 entries, offsets past 4 GiB, an entry larger than 4 GiB.
#include <gtest/gtest.h>

#include "pkg/Util/zip/unzip.h"
#include "tests/support/zip_fixtures.h"

namespace Util::zip {
namespace {

using namespace Util::testing_support;

// 100,000 tiny entries: more than the 65,535 an archive without zip64 can count.
TEST(Zip64, HundredThousandTinyEntries) {
  TempDir dir;
  // The entry `top/` comes first, so file i is entry i + 2; f123, for example, lands in d23.
  ASSERT_TRUE(python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('top/', b'')
    for i in range(100000):
        z.writestr(f'top/d{i % 100:02d}/f{i}', f'{i}\n'.encode())
)",
                     {dir / "many.zip"}));
  ASSERT_FALSE(UnzipAt(dir / "many.zip", dir / "out", ""));
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "out")) {
    files += e.is_regular_file();
  }
  EXPECT_EQ(files, 100000u);
  // First, last and the neighbours of the 16-bit limit, where a count that wrapped would lose or
  // mix up entries.
  for (int i : {0, 65534, 65535, 65536, 99999}) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "out/d%02d/f%d", i % 100, i);
    EXPECT_EQ(ReadFile(dir / rel), std::to_string(i) + "\n") << rel;
  }
}

// An archive larger than 4 GiB without writing 4 GiB: the second entry sits behind a
// sparse gap of unreferenced bytes, so its local header offset needs the zip64 field.
TEST(Zip64, EntryBeyondFourGigabytes) {
  TempDir dir;
  // far.txt starts at 49 + 4294967296 + 4096 = 4294971441, the 49 being the first entry's 30-byte
  // header, 13-byte name and 6 bytes of data. That exceeds 32 bits, so the directory holds
  // 0xffffffff and the extra field the real offset. The classic end record likewise holds markers
  // for its counts, size and offset, which sends a reader to the zip64 record.
  ASSERT_TRUE(python(R"(
import struct, sys, zlib
f = open(sys.argv[1], 'wb')
entries = []
def local(name, data):
    off = f.tell()
    crc = zlib.crc32(data)
    f.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, 0, 0, 0x21, crc, len(data),
                        len(data), len(name), 0))
    f.write(name + data)
    entries.append((name, crc, len(data), off))
local(b'top/first.txt', b'first\n')
f.seek((1 << 32) + 4096, 1)
local(b'top/far.txt', b'beyond four gigabytes\n')
cd = f.tell()
for name, crc, size, off in entries:
    big = off >= 0xffffffff
    extra = struct.pack('<HHQ', 1, 8, off) if big else b''
    f.write(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, (3 << 8) | 45, 45, 0, 0, 0, 0x21,
                        crc, size, size, len(name), len(extra), 0, 0, 0, 0o100640 << 16,
                        0xffffffff if big else off))
    f.write(name + extra)
end64 = f.tell()
f.write(struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, len(entries), len(entries),
                    end64 - cd, cd))
f.write(struct.pack('<IIQI', 0x07064b50, 0, end64, 1))
f.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xffff, 0xffff, 0xffffffff, 0xffffffff, 0))
)",
                     {dir / "far.zip"}));
  ASSERT_GT(fs::file_size(dir / "far.zip"), 1ull << 32);
  // Fixes the mask so the expected 0640 does not depend on who runs the test; 022 takes nothing
  // from it.
  ScopedUmask mask(022);
  ASSERT_FALSE(UnzipAt(dir / "far.zip", dir / "out", ""));
  EXPECT_EQ(ReadFile(dir / "out/first.txt"), "first\n");
  EXPECT_EQ(ReadFile(dir / "out/far.txt"), "beyond four gigabytes\n");
  EXPECT_EQ(lstatOf(dir / "out/far.txt").st_mode & 07777, 0640u);
  // The DOS date 0x21 is year 0, month 1, day 1, and the time field is 0.
  EXPECT_EQ(lstatOf(dir / "out/far.txt").st_mtim.tv_sec, 315532800);  // 1980-01-01 as UTC
}

// A streamed entry of more than 4 GiB (zip64 sizes in a data descriptor), between two
// small ones.
TEST(Zip64, EntryLargerThanFourGigabytes) {
  TempDir dir;
  // 512 chunks of 8 MiB are exactly 4 GiB, so the 513th and the tail pass the 32-bit limit, while
  // zeros keep the archive small.
  ASSERT_TRUE(python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    z.writestr('top/before.txt', b'before')
    info = zipfile.ZipInfo('top/huge.bin', (2022, 1, 1, 0, 0, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    with z.open(info, 'w', force_zip64=True) as w:
        chunk = b'\0' * (8 << 20)
        for _ in range(513):
            w.write(chunk)
        w.write(b'tail')
    z.writestr('top/after.txt', b'after')
)",
                     {dir / "huge.zip"}));
  ASSERT_FALSE(UnzipAt(dir / "huge.zip", dir / "out", ""));
  // A size cut to 32 bits would come out as 8388612 here.
  EXPECT_EQ(fs::file_size(dir / "out/huge.bin"), 513ull * (8 << 20) + 4);
  std::ifstream in(dir / "out/huge.bin", std::ios::binary);
  // Starts two bytes before the last chunk ends, so the read covers the seam between zeros and
  // tail.
  in.seekg(513ll * (8 << 20) - 2);
  char tail[6] = {};
  in.read(tail, 6);
  // The length is passed because the literal starts with a NUL, which would otherwise end it.
  EXPECT_EQ(std::string(tail, 6), std::string("\0\0tail", 6));
  EXPECT_EQ(ReadFile(dir / "out/after.txt"), "after");
  EXPECT_EQ(lstatOf(dir / "out/huge.bin").st_mtim.tv_sec, 1640995200);
}

}  // namespace
}  // namespace Util::zip

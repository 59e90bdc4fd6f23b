/*
 * Checks the two things read from an entry's raw header fields: its mode, from the host byte,
 * external attributes and name, and its modification time, from the extra fields with the MS-DOS
 * date and time as fallback. Both run as parameterized tables whose rows go through one test body.
 * The time rows assemble their extra fields byte by byte with small helpers and share one MS-DOS
 * stamp, so a row expecting that stamp's value shows that its extra fields were passed over. A
 * last plain test covers the rollover of MS-DOS dates.
 */
#include "pkg/Util/zip/metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace Util::zip {
namespace {

struct ModeCase {
  const char* label;
  uint8_t host;
  uint32_t attributes;
  const char* name;
  // Compared as a whole value, so a file-type or set-ID bit left in the result fails the row.
  uint32_t perm;
  bool isDir;
  bool isSymlink;
};

class ModeTest : public testing::TestWithParam<ModeCase> {};

TEST_P(ModeTest, ReadsTheHostsAttributes) {
  const ModeCase& c = GetParam();
  const EntryMode m = ModeFromAttributes(c.host, c.attributes, c.name);
  EXPECT_EQ(m.perm, c.perm);
  EXPECT_EQ(m.isDir, c.isDir);
  EXPECT_EQ(m.isSymlink, c.isSymlink);
}

// The MS-DOS rows start from 0666, or 0777 when bit 0x10 marks a directory, and bit 0x01 then
// clears the write bits: 0x21 gives 0666 & ~0222 = 0444, and 0x11 gives 0555. In the Unix rows the
// mode sits in the high word, hence the shift by 16; 0043775 & 01777 leaves 01775. The last row
// gets its directory flag from the trailing slash alone.
INSTANTIATE_TEST_SUITE_P(
    Hosts, ModeTest,
    testing::Values(
        ModeCase{"unix_file", 3, 0100644u << 16, "a.txt", 0644, false, false},
        // Set-user-ID and set-group-ID are dropped, on files and directories alike; the
        // sticky bit stays.
        ModeCase{"unix_setuid_exec", 3, 0104755u << 16, "bin/tool", 0755, false, false},
        ModeCase{"unix_setuid_setgid_exec", 3, 0106755u << 16, "bin/tool", 0755, false, false},
        ModeCase{"unix_setgid_sticky_dir", 3, 0043775u << 16, "shared/", 01775, true, false},
        ModeCase{"osx_setgid_file", 19, 0102750u << 16, "f", 0750, false, false},
        ModeCase{"unix_symlink", 3, 0120777u << 16, "link", 0777, false, true},
        ModeCase{"unix_dir_without_slash", 3, 0040755u << 16, "d", 0755, true, false},
        // The low word of a Unix-made entry holds MS-DOS bits that must not leak in.
        ModeCase{"unix_ignores_low_word", 3, (0100600u << 16) | 0x11, "f", 0600, false, false},
        ModeCase{"osx_file", 19, 0100750u << 16, "f", 0750, false, false},
        ModeCase{"msdos_file", 0, 0x20, "f.txt", 0666, false, false},
        ModeCase{"msdos_readonly", 0, 0x21, "f.txt", 0444, false, false},
        ModeCase{"msdos_dir", 0, 0x10, "d/", 0777, true, false},
        ModeCase{"msdos_readonly_dir", 14, 0x11, "d", 0555, true, false},
        ModeCase{"ntfs_host_11", 11, 0x01, "f", 0444, false, false},
        // Host 10 is not one whose attributes are understood: no bits at all.
        ModeCase{"host_10_no_bits", 10, 0x20 | (0100644u << 16), "f", 0, false, false},
        ModeCase{"unknown_host_slash_dir", 7, 0xffffffff, "x/", 0, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

ExtraField field(uint16_t id, std::vector<uint8_t> data) { return ExtraField{id, std::move(data)}; }

// Low byte first, the order in which Le32 reads it back.
std::vector<uint8_t> le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An NTFS field: reserved word, tag 1, size 24, then mtime, atime, ctime.
ExtraField ntfs(uint64_t ticks) {
  std::vector<uint8_t> mtime(8);
  for (int i = 0; i < 8; ++i) mtime[i] = uint8_t(ticks >> (8 * i));
  // {1, 0, 24, 0} is tag 1 and size 24, each as two little-endian bytes. The 16 zero bytes fill
  // the access and creation times; without them fewer than 24 bytes would follow the header and
  // the attribute would be ignored.
  return field(0x000a, cat({le32(0), {1, 0, 24, 0}, mtime, std::vector<uint8_t>(16, 0)}));
}

// 2021-03-04 05:06:08 as MS-DOS fields.
constexpr uint16_t kDosDate = ((2021 - 1980) << 9) | (3 << 5) | 4;
// Seconds are stored in units of two, so 8 is written as 4; an odd second could not be expressed.
constexpr uint16_t kDosTime = (5 << 11) | (6 << 5) | (8 / 2);
// The same moment in Unix seconds: day 18690 * 86400 + 18368 seconds into the day.
constexpr int64_t kDosUnix = 1614834368;

struct TimeCase {
  const char* label;
  std::vector<ExtraField> extras;
  Timestamp want;
};

class ModTimeTest : public testing::TestWithParam<TimeCase> {};

TEST_P(ModTimeTest, PicksTheLastUsableField) {
  EXPECT_EQ(ModTime(GetParam().extras, kDosTime, kDosDate), GetParam().want);
}

// In ntfs_ticks, 132223104001234567 ticks split into 13222310400 seconds and 1234567 ticks;
// subtracting 11644473600 gives 1577836800, and the remainder times 100 gives 123456700 ns.
INSTANTIATE_TEST_SUITE_P(
    Fields, ModTimeTest,
    testing::Values(
        TimeCase{"dos_as_utc", {}, {kDosUnix, 0}},
        TimeCase{"extended", {field(0x5455, cat({{1}, le32(1700000000)}))}, {1700000000, 0}},
        TimeCase{"extended_without_mtime_flag",
                 {field(0x5455, cat({{2}, le32(1700000000)}))},
                 {kDosUnix, 0}},
        TimeCase{"extended_short", {field(0x5455, {1, 0, 0})}, {kDosUnix, 0}},
        TimeCase{"unix_0d", {field(0x000d, cat({le32(5), le32(1600000000)}))}, {1600000000, 0}},
        TimeCase{"infozip_unix_5855",
                 {field(0x5855, cat({le32(5), le32(1500000000)}))},
                 {1500000000, 0}},
        TimeCase{"unix_short", {field(0x5855, le32(5))}, {kDosUnix, 0}},
        // 2020-01-01 00:00:00.1234567 UTC in 100 ns ticks since 1601.
        TimeCase{"ntfs_ticks", {ntfs(132223104001234567ull)}, {1577836800, 123456700}},
        TimeCase{"ntfs_wrong_tag",
                 {field(0x000a, cat({le32(0), {2, 0, 24, 0}, std::vector<uint8_t>(24, 7)}))},
                 {kDosUnix, 0}},
        TimeCase{"last_wins",
                 {field(0x5455, cat({{1}, le32(1700000000)})), ntfs(132223104000000000ull)},
                 {1577836800, 0}},
        TimeCase{"broken_last_does_not_win",
                 {field(0x5455, cat({{1}, le32(1700000000)})), field(0x000d, {1, 2})},
                 {1700000000, 0}},
        TimeCase{"other_ids_ignored",
                 {field(0x7875, cat({{1, 4}, le32(0), {4}, le32(0)}))},
                 {kDosUnix, 0}},
        // Past 2038: the 32-bit field is read unsigned.
        TimeCase{"extended_after_2038",
                 {field(0x5455, cat({{1}, le32(0x90000000u)}))},
                 {0x90000000ll, 0}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DosTime, OutOfRangeFieldsRollOver) {
  // Month 0 of 1981 is December 1980; day 0 is the last day of the month before.
  EXPECT_EQ(DosTimeToUtc(0, (1 << 9) | (0 << 5) | 1).sec, 344476800);  // 1980-12-01
  // Counted as March 1 plus 0 minus 1 days, which lands on the last day of February.
  EXPECT_EQ(DosTimeToUtc(0, (1 << 9) | (3 << 5) | 0).sec, 352166400);  // 1981-02-28
  EXPECT_EQ(DosTimeToUtc(0, (0 << 9) | (1 << 5) | 1).sec, 315532800);  // 1980-01-01
  // A leap day in a century year divisible by 400; the stored 29 stands for 58 seconds.
  EXPECT_EQ(DosTimeToUtc((23 << 11) | (59 << 5) | 29, (20 << 9) | (2 << 5) | 29).sec,
            951868798);  // 2000-02-29 23:59:58
}

}  // namespace
}  // namespace Util::zip

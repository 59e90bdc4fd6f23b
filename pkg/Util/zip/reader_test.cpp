// Archives that say one thing to one reader and another to the next, or more than they
// hold: each refused before anything is written. And the odd but honest layouts beside
// them, which still extract. Every archive is laid out byte by byte.
#include "pkg/Util/zip/reader.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>

#include "pkg/Util/zip/unzip.h"
#include "tests/support/in_child.h"
#include "tests/support/zip_fixtures.h"

namespace Util::zip {
namespace {

using namespace Util::testing_support;
using namespace std::chrono_literals;
using ::testing::TestWithParam;
using ::testing::ValuesIn;

// The documented cap on entries.
constexpr uint64_t kEntryCap = 1000000;

constexpr const char* kNotZipOpen = "open zip failed: zip: not a valid zip file";
constexpr const char* kAmbiguousOpen =
    "open zip failed: zip: the central directory can be read in more than one way";

std::string u64(uint64_t v) {
  std::string out;
  Put64(out, v);
  return out;
}

// "top/" and a first file, which every archive below starts with.
void startArchive(ZipBytes& z) {
  z.File("top/", "");
  z.File("top/a.txt", "first file");
}

// An archive closed by an end record (with `zip64`, a zip64 end record, its locator and
// the end record) whose field `at` bytes into the first of them is set to `value`.
ZipBytes endFieldSet(bool zip64, uint64_t at, uint64_t value, int width) {
  ZipBytes z;
  startArchive(z);
  const ZipDirectory d = z.Directory();
  const uint64_t start = z.size();
  zip64 ? z.End64(d) : z.End(d);
  z.Patch(start + at, value, width);
  return z;
}

// An archive whose second file, "top/b.txt" holding "bbbb", has a local header made from
// its central record by `change`.
ZipBytes localDiffers(void (*change)(ZipRecord&)) {
  ZipBytes z;
  startArchive(z);
  const ZipRecord central = StoredRecord("top/b.txt", "bbbb");
  ZipRecord local = central;
  change(local);
  z.Central(central, z.Local(local, "bbbb"));
  z.End(z.Directory());
  return z;
}

// `count` entries, the last one named so that it climbs out of the destination: a reader
// that took the whole directory fails on it before writing anything, rather than writing a
// million files. All records lead to one empty local header.
ZipBytes manyRecords(uint64_t count, bool zip64) {
  ZipBytes z;
  const ZipRecord first = StoredRecord("top/0000000", "");
  const uint64_t local = z.Local(first, "");
  char name[32];
  for (uint64_t i = 0; i + 1 < count; ++i) {
    std::snprintf(name, sizeof name, "top/%07llu", static_cast<unsigned long long>(i));
    z.Central(StoredRecord(name, ""), local);
  }
  z.Central(StoredRecord("../escape", ""), local);
  const ZipDirectory d = z.Directory();
  if (zip64) {
    z.End64(d);
  } else {
    // Without zip64 the count keeps its low 16 bits, as Info-ZIP's zip once wrote it;
    // the directory is then read on while it has records.
    z.End({d.offset, d.size, d.count % 0x10000});
  }
  return z;
}

// Python's zipfile writing "top/" and "top/a.txt" with a comment: `kind` "archive" makes
// the comment a complete archive of its own, offsets counted from its own start, which
// Python itself then reads in place of the outer one; "text" a line of text.
constexpr const char* kPythonComment = R"(
import io, sys, zipfile
out, kind = sys.argv[1], sys.argv[2]
inner = io.BytesIO()
with zipfile.ZipFile(inner, "w") as z:
    z.writestr("top/evil.sh", "evil")
with zipfile.ZipFile(out, "w") as z:
    z.writestr("top/", "")
    z.writestr("top/a.txt", "first file")
    z.comment = inner.getvalue() if kind == "archive" else b"Release 7 of the server, PK build"
names = zipfile.ZipFile(out).namelist()
assert names == (["top/evil.sh"] if kind == "archive" else ["top/", "top/a.txt"]), names
)";

ZipBytes pythonComment(const char* kind) {
  TempDir dir;
  const std::string out = dir / "comment.zip";
  EXPECT_TRUE(python(kPythonComment, {out, kind}));
  ZipBytes z;
  z.Raw(ReadFile(out));
  return z;
}

// An archive of its own, as a plugin or a Java library is shipped inside the product.
std::string pluginArchive() {
  ZipBytes z;
  z.File("plugin/run.sh", "#!/bin/sh\n");
  z.End(z.Directory());
  return z.bytes();
}

// Python's zipfile writing "top/" and "top/a.txt", then pluginArchive() stored, as it
// stores by default, as the last entry "top/lib/plugin.zip": its end record lies in the
// tail that is searched, in front of the archive's own directory.
ZipBytes pythonStoredArchive() {
  TempDir dir;
  WriteFile(dir / "plugin.zip", pluginArchive());
  EXPECT_TRUE(python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("top/", "")
    z.writestr("top/a.txt", "first file")
    z.write(sys.argv[2], "top/lib/plugin.zip")
)",
                     {dir / "out.zip", dir / "plugin.zip"}));
  ZipBytes z;
  z.Raw(ReadFile(dir / "out.zip"));
  return z;
}

// A self-extractor's shape: a shell stub, then an archive of "top/a.txt" written by
// Info-ZIP's zip, put together with cat and so with offsets counted from the archive's own
// start; with `adjusted`, after `zip -A`, which counts them from the start of the file.
ZipBytes selfExtractor(bool adjusted) {
  TempDir dir;
  fs::create_directories(dir / "src/top");
  WriteFile(dir / "src/top/a.txt", "first file");
  EXPECT_TRUE(run("zip", {"-q", "-r", dir / "a.zip", "top"}, dir / "src"));
  const std::string sfx = dir / "sfx.zip";
  WriteFile(sfx, "#!/bin/sh\necho 'unpacking'\nexit 0\n" + ReadFile(dir / "a.zip"));
  if (adjusted) {
    EXPECT_TRUE(run("zip", {"-q", "-A", sfx}));
  }
  ZipBytes z;
  z.Raw(ReadFile(sfx));
  return z;
}

// "top/" and "top/a.txt", then "top/b.txt" holding "bbbb" whose local header and central
// record both carry `change`; `atOffset` gives the record the offset its header gets.
ZipBytes oddRecord(void (*change)(ZipRecord&, uint64_t atOffset)) {
  ZipBytes z;
  startArchive(z);
  ZipRecord r = StoredRecord("top/b.txt", "bbbb");
  change(r, z.size());
  z.Central(r, z.Local(r, "bbbb"));
  z.End(z.Directory());
  return z;
}

// The 7 bytes of an AES field (0x9901): version, "AE", strength and the real method.
std::string aesField(uint16_t version, uint8_t strength) {
  std::string d;
  Put16(d, version);
  d += "AE";
  d += static_cast<char>(strength);
  Put16(d, 0);
  return ExtraBytes(0x9901, d);
}

// Python's zipfile writing "top/" and "top/café.txt", its record flagged as UTF-8 (bit 11)
// for the name, with a comment of one byte 0x82, which is no UTF-8.
constexpr const char* kUtf8FlaggedComment = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("top/", "")
    info = zipfile.ZipInfo("top/caf\u00e9.txt", (2020, 1, 2, 3, 4, 6))
    info.comment = b"\x82"
    z.writestr(info, "first file")
assert zipfile.ZipFile(sys.argv[1]).infolist()[1].flag_bits & 0x800
)";

struct Hostile {
  const char* label;
  ZipBytes (*make)();
  // "%d" stands for the destination, "%n" for any number.
  std::string message;
  std::chrono::milliseconds within = 0ms;  // when set, refused at least this fast
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.label; }

std::vector<Hostile> hostileCases() {
  return {
      // A 15 KB archive that would write a hundred times the one record.
      {"entries_sharing_one_local_record",
       [] {
         ZipBytes z;
         const std::string data(256 * 1024, 'x');
         const uint64_t local = z.Local(StoredRecord("top/f000", data), data);
         for (int i = 0; i < 100; ++i) {
           char name[32];
           std::snprintf(name, sizeof name, "top/f%03d", i);
           z.Central(StoredRecord(name, data), local);
         }
         z.End(z.Directory());
         return z;
       },
       "open zip failed: zip: entries top/f000 and top/f001 share bytes of the archive"},
      // Each entry's data is the next entry, local header and all, and the last holds the
      // payload: every local header agrees with its record, yet the payload is written
      // twenty times.
      {"entries_nested_in_each_other",
       [] {
         constexpr int kDepth = 20;
         std::string blob(64 * 1024, 'k');
         std::vector<ZipRecord> records;
         for (int i = kDepth - 1; i >= 0; --i) {
           ZipRecord r = StoredRecord("top/n" + std::to_string(100 + i), blob);
           ZipBytes one;
           one.Local(r, blob);
           blob = one.bytes();
           records.insert(records.begin(), r);
         }
         ZipBytes z;
         z.Raw(blob);
         uint64_t offset = 0;
         for (const ZipRecord& r : records) {
           z.Central(r, offset);
           offset += 30 + r.name.size();
         }
         z.End(z.Directory());
         return z;
       },
       "open zip failed: zip: entries top/n100 and top/n101 share bytes of the archive"},
      {"entry_reaching_into_the_directory",
       [] {
         ZipBytes z;
         startArchive(z);
         ZipRecord r = StoredRecord("top/b.txt", "bbbb");
         r.compSize = r.size = 4 + 20;
         z.Central(r, z.Local(r, "bbbb"));
         z.End(z.Directory());
         return z;
       },
       "open zip failed: zip: entry top/b.txt reaches into the central directory"},
      // The first entry's data descriptor, of the zip64 form, ends in a size whose 8 bytes
      // are the start of the second entry's local header ("PK\3\4", version 20, no flags).
      {"entry_inside_a_data_descriptor",
       [] {
         ZipBytes z;
         z.File("top/", "");
         ZipRecord a = StoredRecord("top/a.bin", "aaaa");
         a.flags = 8;
         a.size = 0xffffffff;
         a.extra = ExtraBytes(1, u64(0x0000001404034b50));
         ZipRecord local = a;
         local.crc = local.compSize = local.size = 0;
         local.extra.clear();
         const uint64_t atA = z.Local(local, "aaaa");
         std::string descriptor;
         Put32(descriptor, a.crc);
         Put64(descriptor, a.compSize);
         z.Raw(descriptor);
         const ZipRecord b = StoredRecord("top/b.txt", "bbbb");
         const uint64_t atB = z.Local(b, "bbbb");
         z.Central(a, atA);
         z.Central(b, atB);
         z.End(z.Directory());
         return z;
       },
       "open zip failed: zip: entries top/a.bin and top/b.txt share bytes of the archive"},
      {"local_name_other_bytes",
       [] { return localDiffers([](ZipRecord& r) { r.name = "top/c.txt"; }); }, kAmbiguousOpen},
      {"local_name_longer",
       [] { return localDiffers([](ZipRecord& r) { r.name = "top/b.txt.sh"; }); }, kAmbiguousOpen},
      {"local_method", [] { return localDiffers([](ZipRecord& r) { r.method = 8; }); },
       kAmbiguousOpen},
      {"local_crc", [] { return localDiffers([](ZipRecord& r) { r.crc ^= 1; }); }, kAmbiguousOpen},
      {"local_compressed_size", [] { return localDiffers([](ZipRecord& r) { r.compSize = 3; }); },
       kAmbiguousOpen},
      {"local_size", [] { return localDiffers([](ZipRecord& r) { r.size = 5; }); }, kAmbiguousOpen},
      // Only the local header's own flag says that it does not carry the sizes.
      {"descriptor_flag_only_in_the_central_record",
       [] {
         ZipBytes z;
         startArchive(z);
         ZipRecord central = StoredRecord("top/b.txt", "bbbb");
         central.flags = 8;
         ZipRecord local = central;
         local.flags = 0;
         local.crc = local.compSize = local.size = 0;
         z.Central(central, z.Local(local, "bbbb"));
         z.End(z.Directory());
         return z;
       },
       kAmbiguousOpen},
      // As many copies of the end record as the longest comment holds, before a directory
      // of 65,535 entries: a reader that tries every end record reads the whole directory,
      // local headers and all, once for every copy it finds (minutes).
      {"thousands_of_end_records",
       [] {
         ZipBytes z;
         z.File("top/", "");
         char name[16];
         for (int i = 1; i < 0xffff; ++i) {
           std::snprintf(name, sizeof name, "top/%05d", i);
           z.File(name, "");
         }
         const ZipDirectory d = z.Directory();
         std::string copies;
         for (int i = 0; i < 2978; ++i) copies += ZipBytes::EndRecord(d, 0);
         z.End(d, copies);
         return z;
       },
       kAmbiguousOpen, 2000ms},
      // A complete archive in the comment, local header, directory and end record, naming
      // another file: readers that take the last end record they find extract that one.
      {"second_archive_in_the_comment",
       [] {
         ZipBytes z;
         startArchive(z);
         const ZipDirectory outer = z.Directory();
         // The comment starts after the end record; its offsets count from the file's start.
         const uint64_t base = z.size() + 22;
         ZipBytes inner;
         inner.Raw(std::string(base, '\0'));
         inner.Central(StoredRecord("top/evil.sh", "evil"),
                       inner.Local(StoredRecord("top/evil.sh", "evil"), "evil"));
         inner.End(inner.Directory());
         z.End(outer, inner.bytes().substr(base));
         return z;
       },
       kAmbiguousOpen},
      // The same, the inner end record naming another disk (or counting its entries on this
      // disk otherwise than in all): readers that ignore those fields, as Python's zipfile
      // does, still take it.
      {"second_archive_in_the_comment_of_another_disk",
       [] {
         ZipBytes z;
         startArchive(z);
         const ZipDirectory outer = z.Directory();
         const uint64_t base = z.size() + 22;
         ZipBytes inner;
         inner.Raw(std::string(base, '\0'));
         inner.Central(StoredRecord("top/evil.sh", "evil"),
                       inner.Local(StoredRecord("top/evil.sh", "evil"), "evil"));
         inner.End(inner.Directory());
         inner.Patch(inner.size() - 22 + 4, 1, 2);
         z.End(outer, inner.bytes().substr(base));
         return z;
       },
       kAmbiguousOpen},
      {"second_zip64_archive_in_the_comment_of_another_disk",
       [] {
         ZipBytes z;
         startArchive(z);
         const ZipDirectory outer = z.Directory();
         const uint64_t base = z.size() + 22;
         ZipBytes inner;
         inner.Raw(std::string(base, '\0'));
         inner.Central(StoredRecord("top/evil.sh", "evil"),
                       inner.Local(StoredRecord("top/evil.sh", "evil"), "evil"));
         inner.End64(inner.Directory());
         // The zip64 end record's own disk number.
         inner.Patch(inner.size() - 22 - 20 - 56 + 16, 1, 4);
         z.End(outer, inner.bytes().substr(base));
         return z;
       },
       kAmbiguousOpen},
      // Python's zipfile and Info-ZIP's unzip take the inner archive's end record, at the
      // end of the file, and count what lies in front of the inner archive as bytes put in
      // front of it: they read "top/evil.sh".
      {"archive_with_its_own_offsets_in_the_comment", [] { return pythonComment("archive"); },
       kAmbiguousOpen},
      {"zip64_archive_with_its_own_offsets_in_the_comment",
       [] {
         ZipBytes z;
         startArchive(z);
         const ZipDirectory outer = z.Directory();
         ZipBytes inner;
         inner.File("top/evil.sh", "evil");
         inner.End64(inner.Directory());
         z.End(outer, inner.bytes());
         return z;
       },
       kAmbiguousOpen},
      // One end record, two directories of the same size: one where its offset says, read
      // here, and one right before the end record, which a reader that counts the gap as
      // bytes in front of the archive reads, its entries' offsets shifted by the gap.
      {"second_directory_right_before_the_end_record",
       [] {
         const std::string data(64, 'd');
         ZipBytes z;
         const ZipRecord a = StoredRecord("top/a.txt", data), b = StoredRecord("top/b.txt", data);
         const ZipRecord e = StoredRecord("top/e.bin", data + "!"),
                         f = StoredRecord("top/f.bin", data + "!");
         const uint64_t atA = z.Local(a, data), atB = z.Local(b, data);
         const uint64_t atE = z.Local(e, data + "!"), atF = z.Local(f, data + "!");
         z.Central(a, atA);
         z.Central(b, atB);
         const ZipDirectory read = z.Directory();
         z.Central(e, atE - read.size);
         z.Central(f, atF - read.size);
         const ZipDirectory other = z.Directory();
         EXPECT_EQ(other.size, read.size);  // names of the same length
         z.End(read);
         return z;
       },
       kAmbiguousOpen},
      // Every other reader counts the stub and reads the archive; the offsets as written,
      // which are read here, lead nowhere.
      {"self_extractor_offsets_from_the_archive", [] { return selfExtractor(false); },
       std::string("open zip failed: ") + kShifted},
      // As bytes cut out in front of the directory leave it: nothing in front to count.
      {"directory_before_its_written_offset",
       [] {
         ZipBytes z;
         startArchive(z);
         const ZipDirectory d = z.Directory();
         z.End({d.offset + 6, d.size, d.count});
         return z;
       },
       "open zip failed: zip: not a valid zip file"},
      {"declared_size_above_the_free_space",
       [] {
         ZipBytes z;
         startArchive(z);
         ZipRecord r = StoredRecord("top/big.bin", "0123456789");
         r.compSize = r.size = 0xffffffff;
         r.extra = ExtraBytes(1, u64(uint64_t{1} << 60) + u64(10));
         z.Central(r, z.Local(r, "0123456789"));
         z.End(z.Directory());
         return z;
       },
       "the archive needs 1152921504606846986 bytes but %d has %n bytes free"},
      // A record flagged as UTF-8 whose name or comment is not: readers that trust the flag
      // and readers that do not see two names.
      {"utf8_flag_on_a_name_that_is_not_utf8",
       [] {
         return oddRecord([](ZipRecord& r, uint64_t) { r.flags = 0x800, r.name = "top/b\x82"; });
       },
       kNotZipOpen},
      {"utf8_flag_on_a_name_with_a_control_character",
       [] {
         return oddRecord([](ZipRecord& r, uint64_t) { r.flags = 0x800, r.name = "top/b\x01"; });
       },
       kNotZipOpen},
      {"utf8_flag_on_a_cut_sequence",
       [] {
         return oddRecord(
             [](ZipRecord& r, uint64_t) { r.flags = 0x800, r.name = "top/b\xe6\x96"; });
       },
       kNotZipOpen},
      {"utf8_flag_on_a_comment_that_is_not_utf8",
       [] {
         TempDir dir;
         EXPECT_TRUE(python(kUtf8FlaggedComment, {dir / "c.zip"}));
         ZipBytes z;
         z.Raw(ReadFile(dir / "c.zip"));
         return z;
       },
       kNotZipOpen},
      // Extra fields that do not fill their room: one that runs past it, and bytes after the
      // last one that are not padding.
      {"extra_field_running_past_its_room",
       [] {
         return oddRecord([](ZipRecord& r, uint64_t) {
           // A timestamp field of 5 bytes that says 9.
           r.extra = ExtraBytes(0x5455, std::string("\x01\0\0\0\0", 5));
           r.extra[2] = 9;
         });
       },
       kNotZipOpen},
      {"extra_field_followed_by_stray_bytes",
       [] {
         return oddRecord([](ZipRecord& r, uint64_t) {
           r.extra = ExtraBytes(0x5455, std::string("\x01\0\0\0\0", 5)) + std::string("\0\x07", 2);
         });
       },
       kNotZipOpen},
      // Sizes of all ones say "see the zip64 field": without it, or with fewer values than
      // it must hold, or with the whole 24 bytes saying other sizes, the entry has none.
      {"zip64_sizes_without_their_field",
       [] { return oddRecord([](ZipRecord& r, uint64_t) { r.compSize = r.size = 0xffffffff; }); },
       kNotZipOpen},
      {"zip64_field_holding_too_few_values",
       [] {
         return oddRecord([](ZipRecord& r, uint64_t) {
           r.compSize = r.size = 0xffffffff;
           r.extra = ExtraBytes(1, u64(4));
         });
       },
       kNotZipOpen},
      {"zip64_field_holding_more_than_asked",
       [] {
         return oddRecord([](ZipRecord& r, uint64_t) {
           r.size = 0xffffffff;
           r.extra = ExtraBytes(1, u64(4) + u64(4));
         });
       },
       kNotZipOpen},
      {"zip64_field_contradicting_the_record",
       [] {
         return oddRecord([](ZipRecord& r, uint64_t at) {
           r.size = 0xffffffff;
           r.extra = ExtraBytes(1, u64(4) + u64(5) + u64(at));
         });
       },
       kNotZipOpen},
      // An offset beyond any file's, read as a signed 64-bit position.
      {"zip64_offset_past_every_file_position",
       [] {
         ZipBytes z;
         startArchive(z);
         ZipRecord r = StoredRecord("top/b.txt", "bbbb");
         z.Local(r, "bbbb");
         r.extra = ExtraBytes(1, u64(uint64_t{1} << 63));
         z.Central(r, 0xffffffff);
         z.End(z.Directory());
         return z;
       },
       kNotZipOpen},
      // Method 99 is AES: its field says how, and an archive without a readable one is none.
      {"aes_method_without_its_field",
       [] { return oddRecord([](ZipRecord& r, uint64_t) { r.method = 99, r.flags = 1; }); },
       kNotZipOpen},
      {"aes_field_too_long",
       [] {
         return oddRecord([](ZipRecord& r, uint64_t) {
           r.method = 99, r.flags = 1;
           r.extra = aesField(1, 3).substr(0, 2) + "\x08" + aesField(1, 3).substr(3) + "x";
         });
       },
       kNotZipOpen},
      {"aes_field_of_an_unknown_strength",
       [] {
         return oddRecord([](ZipRecord& r, uint64_t) {
           r.method = 99, r.flags = 1;
           r.extra = aesField(1, 4);
         });
       },
       "open zip failed: zip: unsupported compression algorithm"},
      {"aes_field_of_an_unknown_version",
       [] {
         return oddRecord([](ZipRecord& r, uint64_t) {
           r.method = 99, r.flags = 1;
           r.extra = aesField(3, 1);
         });
       },
       "open zip failed: zip: unsupported compression algorithm"},
      // The one end record is a part of an archive split over disks, which is not read.
      {"end_record_of_another_disk", [] { return endFieldSet(false, 6, 1, 2); }, kNotZipOpen},
      {"end_record_counting_fewer_entries_on_this_disk", [] { return endFieldSet(false, 8, 1, 2); },
       kNotZipOpen},
      {"zip64_end_record_of_another_disk", [] { return endFieldSet(true, 20, 1, 4); }, kNotZipOpen},
      {"more_entries_than_the_cap", [] { return manyRecords(kEntryCap + 1, true); },
       "open zip failed: zip: the archive lists more than 1000000 entries"},
      {"more_entries_than_the_cap_in_a_16_bit_count",
       [] { return manyRecords(kEntryCap + 1, false); },
       "open zip failed: zip: the archive lists more than 1000000 entries"},
  };
}

// Whether `message` is `pattern` with "%n" standing for any number.
bool matches(const std::string& message, const std::string& pattern) {
  std::string re;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 2, "%n") == 0) {
      re += "[0-9]+";
      ++i;
    } else {
      if (std::strchr(".^$|()[]{}*+?\\", pattern[i]) != nullptr) re += '\\';
      re += pattern[i];
    }
  }
  return std::regex_match(message, std::regex(re));
}

class HostileTest : public TestWithParam<Hostile> {};

TEST_P(HostileTest, IsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string zipPath = dir / "in.zip";
  GetParam().make().Save(zipPath);
  const std::string dest = dir / "安装 dir/install";
  const auto before = listTree(dir.path());
  const auto started = std::chrono::steady_clock::now();
  const Error err = UnzipAt(zipPath, dest, "");
  const auto took = std::chrono::steady_clock::now() - started;
  std::string want = GetParam().message;
  for (size_t at; (at = want.find("%d")) != std::string::npos;) want.replace(at, 2, dest);
  EXPECT_TRUE(matches(err.message(), want)) << err.message() << "\nwant: " << want;
  EXPECT_EQ(listTree(dir.path()), before);
  if (GetParam().within > 0ms) {
    EXPECT_LT(took, GetParam().within);
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, HostileTest, ValuesIn(hostileCases()),
                         [](const auto& info) { return std::string(info.param.label); });

struct Honest {
  const char* label;
  ZipBytes (*make)();
  std::vector<std::pair<std::string, std::string>> files;  // below the destination
};

void PrintTo(const Honest& h, std::ostream* os) { *os << h.label; }

// Files of many sizes, so that local headers lie both close together and far apart, and
// across every boundary of the pieces the headers are read in.
std::vector<std::pair<std::string, std::string>> spreadFiles() {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 1500; ++i) {
    const size_t size = i % 50 == 0 ? 16 * 1024 - 40 + i % 97 : static_cast<size_t>(i * 7919 % 701);
    std::string name = "f";  // built in steps: GCC 12 warns wrongly about "f" + text
    name += std::to_string(i);
    files.push_back({name, std::string(size, static_cast<char>('a' + i % 26))});
  }
  return files;
}

std::vector<Honest> honestCases() {
  return {
      {"headers_near_and_far_apart",
       [] {
         ZipBytes z;
         z.File("top/", "");
         for (const auto& [name, data] : spreadFiles()) z.File("top/" + name, data);
         z.End(z.Directory());
         return z;
       },
       spreadFiles()},
      // Info-ZIP on Windows and WinZip store the name in the machine's code page (here
      // 437, where 0x82 is "é") and the UTF-8 name in a Unicode Path field beside it,
      // without the UTF-8 flag. The stored bytes are the name.
      {"unicode_path_field",
       [] {
         ZipBytes z;
         startArchive(z);
         const std::string stored = "top/caf\x82.txt";
         std::string field = "\x01";
         Put32(field, Crc32(stored));
         field += "top/caf\xc3\xa9.txt";
         ZipRecord r = StoredRecord(stored, "C");
         r.extra = ExtraBytes(0x7075, field);
         z.Central(r, z.Local(r, "C"));
         z.End(z.Directory());
         return z;
       },
       {{"a.txt", "first file"}, {"caf\x82.txt", "C"}}},
      // Written by a streaming writer: the local headers know neither sizes nor CRC-32,
      // and a data descriptor, with or without its signature, with sizes of 4 or 8 bytes,
      // follows each entry's data, right before the next local header.
      {"data_descriptors",
       [] {
         ZipBytes z;
         startArchive(z);
         for (const bool signature : {true, false}) {
           for (const bool wide : {false, true}) {
             const std::string name = std::string("top/") + (signature ? "signed" : "unsigned") +
                                      (wide ? "64" : "32") + ".txt";
             const std::string data = name.substr(4) + " data";
             ZipRecord central = StoredRecord(name, data);
             central.flags = 8;
             ZipRecord local = central;
             local.crc = local.compSize = local.size = 0;
             const uint64_t at = z.Local(local, data);
             std::string descriptor;
             if (signature) Put32(descriptor, 0x08074b50);
             Put32(descriptor, central.crc);
             (wide ? Put64 : Put32)(descriptor, central.compSize);
             (wide ? Put64 : Put32)(descriptor, central.size);
             z.Raw(descriptor);
             z.Central(central, at);
           }
         }
         z.File("top/last.txt", "after all");
         z.End(z.Directory());
         return z;
       },
       {{"a.txt", "first file"},
        {"signed32.txt", "signed32.txt data"},
        {"signed64.txt", "signed64.txt data"},
        {"unsigned32.txt", "unsigned32.txt data"},
        {"unsigned64.txt", "unsigned64.txt data"},
        {"last.txt", "after all"}}},
      // The UTF-8 flag on names that are UTF-8, and on plain ASCII.
      {"utf8_flag_on_utf8_names",
       [] {
         ZipBytes z;
         startArchive(z);
         for (const std::string name : {"top/caf\xc3\xa9.txt", "top/\xe5\xae\x89\xe8\xa3\x85",
                                        "top/\xf0\x9f\x93\xa6", "top/plain.txt"}) {
           ZipRecord r = StoredRecord(name, name.substr(4));
           r.flags = 0x800;
           z.Central(r, z.Local(r, name.substr(4)));
         }
         z.End(z.Directory());
         return z;
       },
       {{"a.txt", "first file"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
        {"\xe5\xae\x89\xe8\xa3\x85", "\xe5\xae\x89\xe8\xa3\x85"},
        {"\xf0\x9f\x93\xa6", "\xf0\x9f\x93\xa6"},
        {"plain.txt", "plain.txt"}}},
      // A zip64 field that holds all three values although only the size needed it, each
      // the record's own; and a field after it padded with zeros, as zipalign pads.
      {"zip64_field_repeating_every_value_and_padding",
       [] {
         return oddRecord([](ZipRecord& r, uint64_t at) {
           r.size = 0xffffffff;
           r.extra = ExtraBytes(1, u64(4) + u64(4) + u64(at)) +
                     ExtraBytes(0x5455, std::string("\x01\0\0\0\0", 5)) + std::string(3, '\0');
         });
       },
       {{"a.txt", "first file"}, {"b.txt", "bbbb"}}},
      {"signature_bytes_in_the_comment",
       [] {
         ZipBytes z;
         startArchive(z);
         z.End(z.Directory(), "build 7 PK\x05\x06 of the release, PK\x05\x06\x05\x06");
         return z;
       },
       {{"a.txt", "first file"}}},
      // An end record in the comment for one disk and one entry, but whose directory offset
      // points at a local header: it leads to no directory.
      {"end_record_in_the_comment_leading_nowhere",
       [] {
         ZipBytes z;
         startArchive(z);
         const ZipDirectory d = z.Directory();
         z.End(d, ZipBytes::EndRecord({0, 46, 1}, 0) + "trailing words");
         return z;
       },
       {{"a.txt", "first file"}}},
      {"plain_comment", [] { return pythonComment("text"); }, {{"a.txt", "first file"}}},
      {"stored_archive_as_the_last_entry",
       pythonStoredArchive,
       {{"a.txt", "first file"}, {"lib/plugin.zip", pluginArchive()}}},
      // The stub in front is left alone: the offsets lead past it.
      {"self_extractor_offsets_from_the_file",
       [] { return selfExtractor(true); },
       {{"a.txt", "first file"}}},
      {"zip64_end_records",
       [] {
         ZipBytes z;
         startArchive(z);
         z.File("top/sub/b.txt", "second file");
         z.End64(z.Directory(), "a comment");
         return z;
       },
       {{"a.txt", "first file"}, {"sub/b.txt", "second file"}}},
  };
}

class HonestTest : public TestWithParam<Honest> {};

TEST_P(HonestTest, ExtractsWithTheStoredNames) {
  TempDir dir;
  const std::string zipPath = dir / "in.zip";
  GetParam().make().Save(zipPath);
  const std::string dest = dir / "install";
  const Error err = UnzipAt(zipPath, dest, "");
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> files, want;
  for (const auto& p : listTree(dest)) {
    if (fs::is_regular_file(dest + "/" + p)) files.push_back(p);
  }
  for (const auto& [name, content] : GetParam().files) {
    want.push_back(name);
    EXPECT_EQ(ReadFile(dest + "/" + name), content) << name;
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);
}

INSTANTIATE_TEST_SUITE_P(Archives, HonestTest, ValuesIn(honestCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// A file system of 1 MiB (a tmpfs mounted in a mount namespace of a child process, so
// that nothing else ever sees it): an archive of one byte more than its free space is
// refused before anything is made, one of exactly its free space extracts. The
// destination is still to be made, two levels below the mount, under a name with a blank
// and Chinese letters.
TEST(FreeSpace, DeclaredSizeAgainstASmallFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  TempDir dir;
  constexpr uint64_t kFree = 1 << 20;
  for (const uint64_t size : {kFree + 1, kFree}) {
    ZipBytes z;
    z.File("top/", "");
    z.File("top/data.bin", std::string(size, 'd'));
    z.End(z.Directory());
    z.Save(dir / ("size" + std::to_string(size) + ".zip"));
  }
  const std::string mnt = dir / "mnt";
  fs::create_directories(mnt);
  const std::string dest = mnt + "/安装 dir/install";
  const ChildReport child = InChild(
      [&]() -> std::string {
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
          return std::string("mount: ") + std::strerror(errno);
        }
        std::string report =
            UnzipAt(dir / ("size" + std::to_string(kFree + 1) + ".zip"), dest, "").message();
        report += "|" + std::to_string(listTree(mnt).size()) + "|";
        report += UnzipAt(dir / ("size" + std::to_string(kFree) + ".zip"), dest, "").message();
        return report + "|" + std::to_string(ReadFile(dest + "/data.bin").size());
      },
      {.unshare = CLONE_NEWNS});
  ASSERT_TRUE(child.ended) << child.text;
  const std::string& report = child.text;
  EXPECT_EQ(report,
            "the archive needs 1048577 bytes but " + dest + " has 1048576 bytes free|0||1048576");
  // The mount went with the child's namespace.
  EXPECT_EQ(listTree(mnt), std::vector<std::string>{});
}

}  // namespace
}  // namespace Util::zip

/*
 * Checks TopLevelNames against Unzip itself, so that the two cannot drift apart. Each
 * parameterized case saves a small archive, compares the reported names with the expected ones,
 * then extracts it and compares the folder's listing with the same list. The remaining tests cover
 * an archive that yields no names and archives that both calls must refuse with the same message.
 */
#include "pkg/Util/zip/top_level.h"

#include <gtest/gtest.h>

#include "pkg/Util/zip/unzip.h"
#include "tests/support/zip_fixtures.h"

namespace Util {
namespace {

using namespace Util::testing_support;

// The entries keep archive order, which matters: the first one's name up to its first slash is the
// top folder. The names must be in byte order, as both comparisons use sorted lists.
struct TopCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> entries;  // names ending in "/" are folders
  std::vector<std::string> names;
};

void PrintTo(const TopCase& c, std::ostream* os) { *os << c.label; }

// `top//c.txt` loses `top/`, and the leftover `/c.txt` joins as `c.txt`. `Top/f` keeps its folder,
// since the prefix match is case-sensitive, and `Top` sorts before `a.txt`.
std::vector<TopCase> topCases() {
  return {
      {"product_tree",
       {{"top/", ""},
        {"top/bin/", ""},
        {"top/bin/tool", "t"},
        {"top/bin/more/deep.txt", "d"},
        {"top/README", "r"},
        {"top/emptydir/", ""},
        {"top/lib/a.jar", "a"},
        {"top/lib/b.jar", "b"}},
       {"README", "bin", "emptydir", "lib"}},
      // Entries outside the top folder keep their whole path; names are cleaned first.
      {"outside_the_top_folder_and_unclean",
       {{"top/a.txt", "A"},
        {"other/notes.txt", "N"},
        {"top//c.txt", "C"},
        {"top/x/../y.txt", "Y"},
        {"top/./d/e.txt", "E"},
        {"Top/f", "F"}},
       {"Top", "a.txt", "c.txt", "d", "other", "y.txt"}},
      // A file first: its name is the top folder, which no other name starts below.
      {"first_entry_a_file",
       {{"readme.txt", "R"}, {"docs/a", "D"}, {"readme.txt2", "2"}},
       {"docs", "readme.txt", "readme.txt2"}},
      {"names_with_blanks_and_chinese_letters",
       {{"top/", ""}, {"top/安装 目录/a.txt", "A"}, {"top/b c.txt", "B"}},
       {"b c.txt", "安装 目录"}},
  };
}

ZipBytes archiveOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  ZipBytes z;
  for (const auto& [name, data] : entries) z.File(name, data);
  z.End(z.Directory());
  return z;
}

class TopLevelTest : public ::testing::TestWithParam<TopCase> {};

// The names are those Unzip makes directly below the destination.
TEST_P(TopLevelTest, NamesWhatUnzipMakesBelowTheDestination) {
  TempDir dir;
  const std::string zipPath = dir / "a.zip";
  archiveOf(GetParam().entries).Save(zipPath);
  const Result<std::vector<std::string>> names = TopLevelNamesAt(zipPath);
  ASSERT_TRUE(names) << names.err().message();
  EXPECT_EQ(*names, GetParam().names);

  // The install folder is new, so its listing holds only what this extraction made.
  const Error unzipErr = UnzipAt(zipPath, dir / "install", "");
  ASSERT_FALSE(unzipErr) << unzipErr.message();
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(dir / "install")) {
    made.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, GetParam().names);
}

// Labels end up in test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Archives, TopLevelTest, ::testing::ValuesIn(topCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(TopLevelNames, OnlyTheTopFolderGivesNoNames) {
  TempDir dir;
  // Removing `top/` leaves an empty path, which lands nowhere. Unzip is not compared here because
  // it refuses an archive without files.
  archiveOf({{"top/", ""}}).Save(dir / "a.zip");
  const Result<std::vector<std::string>> names = TopLevelNamesAt(dir / "a.zip");
  ASSERT_TRUE(names) << names.err().message();
  EXPECT_EQ(*names, std::vector<std::string>{});
}

TEST(TopLevelNames, FailsAsUnzipFails) {
  TempDir dir;
  // Without `top/` this is `x/../../escaped.txt`, which climbs one level above the destination.
  archiveOf({{"top/a.txt", "A"}, {"top/x/../../escaped.txt", "E"}}).Save(dir / "climbs.zip");
  WriteFile(dir / "text.zip", "no archive at all\n");
  ZipBytes twoEnds;
  twoEnds.File("top/a.txt", "A");
  const ZipDirectory d = twoEnds.Directory();
  twoEnds.End(d, ZipBytes::EndRecord(d, 0));
  twoEnds.Save(dir / "two-ends.zip");
  for (const auto& [file, message] : std::vector<std::pair<std::string, std::string>>{
           {"climbs.zip", "illegal file path in archive: top/x/../../escaped.txt"},
           {"text.zip", "open zip failed: zip: not a valid zip file"},
           {"two-ends.zip",
            "open zip failed: zip: the central directory can be read in more than one way"},
           {"missing.zip",
            "open zip failed: open " + (dir / "missing.zip") + ": No such file or directory"}}) {
    SCOPED_TRACE(file);
    const Result<std::vector<std::string>> names = TopLevelNamesAt(dir / file);
    EXPECT_EQ(names.err().message(), message);
    EXPECT_EQ(UnzipAt(dir / file, dir / "install", "").message(), message);
    EXPECT_FALSE(names);
  }
}

}  // namespace
}  // namespace Util

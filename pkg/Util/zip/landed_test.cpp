#include "pkg/Util/zip/landed.h"

#include <gtest/gtest.h>

namespace Util::zip {
namespace {

Entry entry(const std::string& name) {
  Entry e;
  e.name = name;
  e.mode.isDir = name.ends_with('/');
  return e;
}

struct LandedCase {
  const char* what;
  std::vector<std::string> names;
  std::map<std::string, bool> landed;  // empty with `error`
  const char* error = "";
};

class LandedTest : public testing::TestWithParam<LandedCase> {};

// What the later steps will find below the install directory, known from the entries
// alone: the top folder gone, cleaned as the extraction cleans, the directories above
// each entry made whether listed or not.
TEST_P(LandedTest, ListsWhatTheExtractionPutsBelowTheDestination) {
  const LandedCase& c = GetParam();
  std::vector<Entry> entries;
  for (const auto& n : c.names) entries.push_back(entry(n));
  const auto landed = LandedPaths(entries);
  EXPECT_EQ(landed.err().message(), c.error);
  EXPECT_EQ(landed.value_or({}), c.landed);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, LandedTest,
    testing::Values(LandedCase{"TopFolderRemovedAndParentsMade",
                               {"top/", "top/java/jdk-17/bin/java", "top/webInstaller/"},
                               {{"java", true},
                                {"java/jdk-17", true},
                                {"java/jdk-17/bin", true},
                                {"java/jdk-17/bin/java", false},
                                {"webInstaller", true}}},
                    LandedCase{"CleanedAsExtracted",
                               {"top/a/./b/../c.txt", "top//d"},
                               {{"a", true}, {"a/c.txt", false}, {"d", false}}},
                    // A name outside the top folder is taken whole, as the extraction takes it.
                    LandedCase{"WithoutTheTopFolder",
                               {"top/x", "other/y"},
                               {{"x", false}, {"other", true}, {"other/y", false}}},
                    LandedCase{"OutsideTheDestination",
                               {"top/a", "top/../../escaped"},
                               {},
                               "illegal file path in archive: top/../../escaped"},
                    LandedCase{"Empty", {}, {}}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace Util::zip

#include <fmt/format.h>

#include <filesystem>

#include "pkg/Util/zip/free_space.h"
#include "tests/support/files.h"

namespace Util::zip {
namespace {

Entry file(const std::string& name, uint64_t size) {
  Entry e = entry(name);
  e.size = size;
  return e;
}

// What a run adds to the install directory's file system: new files whole; a file that
// replaces one, its growth, and the largest of those once more, each being written beside
// the old one before that goes. A re-run over its own tree needs little more than its
// largest files.
TEST(BytesNeeded, CountsWhatTheRunAddsNotWhatItRewrites) {
  Util::testing_support::ScopedTempDir scratch("needed");
  const std::string d = scratch.str();
  Util::testing_support::WriteFile(d + "/same.bin", std::string(1000, 'x'));
  Util::testing_support::WriteFile(d + "/grows.bin", std::string(100, 'x'));
  Util::testing_support::WriteFile(d + "/shrinks.bin", std::string(5000, 'x'));
  std::filesystem::create_directory(d + "/dir.bin");
  struct Case {
    const char* what;
    std::vector<Entry> files;
    uint64_t need;
  };
  const std::vector<Case> cases = {
      {"new files", {file("top/a", 10), file("top/b", 20), entry("top/c/")}, 30},
      {"the same files again", {file("top/same.bin", 1000)}, 0 + 1000},
      {"a file that grows", {file("top/grows.bin", 300)}, 200 + 300},
      {"a file that shrinks", {file("top/shrinks.bin", 10)}, 0 + 10},
      // A directory where a file goes is no file to replace: the extraction refuses it.
      {"a directory in the way", {file("top/dir.bin", 7)}, 7},
      {"all of them",
       {file("top/a", 10), file("top/same.bin", 1000), file("top/grows.bin", 300),
        file("top/shrinks.bin", 10)},
       10 + 0 + 200 + 0 + (1000 + 300 + 10)},
  };
  for (const Case& c : cases) EXPECT_EQ(BytesNeeded(c.files, d, 16), c.need) << c.what;
}

// No more files are written at once than the extraction's workers: only that many of the
// largest replaced files count whole once more.
TEST(BytesNeeded, OnlyAsManyReplacedFilesAsAreWrittenAtOnceCountWhole) {
  Util::testing_support::ScopedTempDir scratch("needed");
  const std::string d = scratch.str();
  std::vector<Entry> files;
  uint64_t largest = 0;
  for (int i = 1; i <= 20; ++i) {
    const std::string name = fmt::format("f{}", i);
    Util::testing_support::WriteFile(fmt::format("{}/{}", d, name), std::string(i, 'x'));
    files.push_back(file(fmt::format("top/{}", name), static_cast<uint64_t>(i)));
    if (i > 4) largest += static_cast<uint64_t>(i);
  }
  EXPECT_EQ(BytesNeeded(files, d, 16), largest);
  EXPECT_EQ(BytesNeeded(files, d, 2), 20u + 19u);
}

}  // namespace
}  // namespace Util::zip

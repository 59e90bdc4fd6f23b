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
  std::map<std::string, bool> landed;
  EXPECT_EQ(LandedPaths(entries, &landed).message(), c.error);
  EXPECT_EQ(landed, c.landed);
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

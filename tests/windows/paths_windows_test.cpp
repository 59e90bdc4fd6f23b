// Path texts on Windows: backslashes are the separator, a volume ("C:") stays in front,
// and a forward slash is accepted on the way in wherever Windows accepts one.
#include <gtest/gtest.h>

#include "pkg/Util/halvernInstaller/install_paths.h"
#include "pkg/Util/zip/files.h"

namespace Util {
namespace {

struct Case {
  std::string in, want;
};

class TrailingSeparator : public testing::TestWithParam<Case> {};

TEST_P(TrailingSeparator, OnlyBackslashesGo) {
  EXPECT_EQ(removeTrailingSlash(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Windows, TrailingSeparator,
                         testing::Values(Case{R"(C:\tmp\)", R"(C:\tmp)"},
                                         Case{R"(C:\tmp\\\)", R"(C:\tmp)"},
                                         Case{R"(C:\tmp)", R"(C:\tmp)"},
                                         Case{"C:/tmp/", "C:/tmp/"},  // not a separator here
                                         Case{R"(C:\tmp/\)", "C:\\tmp/"}, Case{R"(\\\)", ""},
                                         Case{"", ""}));

TEST(JoinPathWindows, JoinsWithBackslashesAndCleans) {
  EXPECT_EQ(joinPath({R"(C:\Program Files\Halvern\)", "Postgre", "bin", "psql"}),
            R"(C:\Program Files\Halvern\Postgre\bin\psql)");
  EXPECT_EQ(joinPath({"C:/Halvern", "webInstaller"}), R"(C:\Halvern\webInstaller)");
  EXPECT_EQ(joinPath({R"(D:\a\.\b\..\c)", "", "java"}), R"(D:\a\c\java)");
}

struct TargetCase {
  std::string dir, name, target;
  bool below;
};

class ExtractionTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(ExtractionTarget, LandsBelowTheDestinationOrIsRefused) {
  const auto& c = GetParam();
  const std::string target = zip::JoinPath(zip::CleanPath(c.dir), c.name);
  EXPECT_EQ(target, c.target);
  EXPECT_EQ(zip::Within(target, zip::CleanPath(c.dir)), c.below);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ExtractionTarget,
    testing::Values(TargetCase{R"(C:\Halvern)", "a.txt", R"(C:\Halvern\a.txt)", true},
                    TargetCase{R"(C:\Halvern\)", "sub/b.txt", R"(C:\Halvern\sub\b.txt)", true},
                    TargetCase{"C:/Halvern", "sub/./c/../d.txt", R"(C:\Halvern\sub\d.txt)", true},
                    TargetCase{R"(C:\Halvern)", "../evil.txt", R"(C:\evil.txt)", false},
                    TargetCase{R"(C:\Halvern)", "sub/../../evil.txt", R"(C:\evil.txt)", false},
                    TargetCase{R"(C:\Halvern)", "../Halvern2/x", R"(C:\Halvern2\x)", false},
                    TargetCase{R"(\\server\share\h)", "a", R"(\\server\share\h\a)", true}));

TEST(DirPathWindows, IsEverythingBeforeTheLastSeparator) {
  EXPECT_EQ(zip::DirPath(R"(C:\Halvern\sub\b.txt)"), R"(C:\Halvern\sub)");
  EXPECT_EQ(zip::DirPath("C:/Halvern/a.txt"), R"(C:\Halvern)");
}

}  // namespace
}  // namespace Util

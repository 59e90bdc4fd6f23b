// Path texts on Windows: backslashes are the separator, a volume ("C:") stays in front,
// and a forward slash is accepted on the way in wherever Windows accepts one.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "main/platform.h"
#include "pkg/Util/base/utf8_path.h"
#include "pkg/Util/halvernInstaller/install_paths.h"
#include "pkg/Util/zip/files.h"
#include "tests/support/files.h"

namespace Util {
namespace {

// Compares path functions against exact expected texts. Most checks are tables: a struct holds the
// inputs with the wanted result, a parameterized fixture hands each row to one test body, and the
// suite's instantiation lists the rows. Those rows are pure text, so the paths in them need not
// exist. The last fixture does reach the disk, inside a scratch directory, to show that a name
// held in UTF-8 and the same name in UTF-16 mean one folder.
struct Case {
  std::string in, want;
};

class TrailingSeparator : public testing::TestWithParam<Case> {};

TEST_P(TrailingSeparator, OnlyBackslashesGo) {
  EXPECT_EQ(removeTrailingSlash(GetParam().in), GetParam().want);
}

// A run of backslashes goes as a whole, but stripping stops at the first other character:
// `C:\tmp/\` loses its last backslash and keeps the slash. Text made only of backslashes becomes
// empty.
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
  // `.` drops out and `..` takes `b` with it, leaving `D:\a\c`; the empty part adds no separator
  // before `java`.
  EXPECT_EQ(joinPath({R"(D:\a\.\b\..\c)", "", "java"}), R"(D:\a\c\java)");
}

struct TargetCase {
  std::string dir, name, target;
  bool below;
};

class ExtractionTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(ExtractionTarget, LandsBelowTheDestinationOrIsRefused) {
  const auto& c = GetParam();
  // JoinPath itself refuses nothing: `../evil.txt` resolves to `C:\evil.txt`, and only Within
  // tells that this lies outside.
  const std::string target = zip::JoinPath(zip::CleanPath(c.dir), c.name);
  EXPECT_EQ(target, c.target);
  EXPECT_EQ(zip::Within(target, zip::CleanPath(c.dir)), c.below);
}

// `../Halvern2/x` is the row a plain prefix comparison would get wrong: `C:\Halvern2\x` begins
// with the text `C:\Halvern` yet is not below it.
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

// Chinese letters and other non-ASCII ones stay the same UTF-8 bytes through every path
// function: no second encoding, no "?" from a narrow code page.
struct JoinCase {
  std::string base, name, joined;
};

class DriverJoinPath : public testing::TestWithParam<JoinCase> {};

TEST_P(DriverJoinPath, KeepsTheLettersOfBothParts) {
  EXPECT_EQ(driver::joinPath(GetParam().base, GetParam().name), GetParam().joined);
}

// An empty base leaves the name relative, with no leading backslash, and a volume root keeps its
// own when the name is empty.
INSTANTIATE_TEST_SUITE_P(
    Windows, DriverJoinPath,
    testing::Values(JoinCase{R"(C:\安裝)", "Postgre", R"(C:\安裝\Postgre)"},
                    JoinCase{R"(C:\Users\Zoë\下載\)", "HalvernInstaller_Windows.zip",
                             R"(C:\Users\Zoë\下載\HalvernInstaller_Windows.zip)"},
                    JoinCase{R"(D:\工作\.\a\..)", "app.log", R"(D:\工作\app.log)"},
                    JoinCase{"", R"(安裝\x)", R"(安裝\x)"}, JoinCase{"C:\\", "", "C:\\"}));

TEST(InstallPathsWindows, KeepNonAsciiLetters) {
  EXPECT_EQ(joinPath({R"(C:\安裝 路徑)", "Postgre", "bin", "psql"}),
            R"(C:\安裝 路徑\Postgre\bin\psql)");
  EXPECT_EQ(baseName(R"(C:\安裝\軟體-1.0.jar)"), "軟體-1.0.jar");
}

class NonAsciiFolder : public testing::Test {
 protected:
  // The folder as Windows names it in UTF-16, and as the installer holds it in UTF-8; not
  // made yet.
  const testsupport::ScopedTempDir scratch{"halvern-paths"};
  const std::filesystem::path dir = scratch.path() / L"halvern \u5b89\u88dd \u00dc";
  // Built from `dir`, which is built from `scratch`; members initialize in declaration order, so
  // these three must keep theirs.
  const std::string utf8 = PathText(dir);
};

TEST_F(NonAsciiFolder, IsCreatedAndFoundUnderItsOwnName) {
  ASSERT_NE(utf8.find("安裝 Ü"), std::string::npos) << utf8;
  EXPECT_TRUE(driver::statPath(utf8));  // not there yet: an error
  std::filesystem::create_directories(FsPath(utf8 + R"(\子目錄)"));
  // Asks Windows with the UTF-16 name directly, because a conversion wrong in the same way in both
  // directions would still pass the round trip below.
  EXPECT_NE(::GetFileAttributesW((dir / L"\u5b50\u76ee\u9304").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(driver::statPath(utf8));
  EXPECT_FALSE(driver::statPath(driver::joinPath(utf8, "子目錄")));
  EXPECT_EQ(PathText(FsPath(utf8)), utf8);
}

TEST_F(NonAsciiFolder, AMissingPathIsReportedWithItsName) {
  const std::string missing = utf8 + R"(\缺少.zip)";
  const Error err = driver::statPath(missing);
  // Only the prefix is fixed; the system's reason after the colon is left open.
  EXPECT_TRUE(err.message().starts_with("stat " + missing + ": ")) << err.message();
}

}  // namespace
}  // namespace Util

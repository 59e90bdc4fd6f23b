// Extraction targets and non-ASCII folders on Windows (the path rules themselves are
// rows of pkg/Util/base/path_test.cpp).
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "main/platform.h"
#include "pkg/Util/base/path.h"
#include "pkg/Util/base/utf8_path.h"
#include "pkg/Util/zip/files.h"
#include "tests/support/files.h"

namespace Util {
namespace {

struct TargetCase {
  std::string dir, name, target;
  bool below;
};

class ExtractionTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(ExtractionTarget, LandsBelowTheDestinationOrIsRefused) {
  const auto& c = GetParam();
  const std::string target = path::Join(path::Clean(c.dir), c.name);
  EXPECT_EQ(target, c.target);
  EXPECT_EQ(zip::Within(target, path::Clean(c.dir)), c.below);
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

class NonAsciiFolder : public testing::Test {
 protected:
  // The folder as Windows names it in UTF-16, and as the installer holds it in UTF-8; not
  // made yet.
  const Util::testing_support::ScopedTempDir scratch{"halvern-paths"};
  const std::filesystem::path dir = scratch.path() / L"halvern \u5b89\u88dd \u00dc";
  const std::string utf8 = PathText(dir);
};

TEST_F(NonAsciiFolder, IsCreatedAndFoundUnderItsOwnName) {
  ASSERT_NE(utf8.find("安裝 Ü"), std::string::npos) << utf8;
  EXPECT_TRUE(driver::statPath(utf8));  // not there yet: an error
  std::filesystem::create_directories(FsPath(utf8 + R"(\子目錄)"));
  EXPECT_NE(::GetFileAttributesW((dir / L"\u5b50\u76ee\u9304").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(driver::statPath(utf8));
  EXPECT_FALSE(driver::statPath(path::Join(utf8, "子目錄")));
  EXPECT_EQ(PathText(FsPath(utf8)), utf8);
}

TEST_F(NonAsciiFolder, AMissingPathIsReportedWithItsName) {
  const std::string missing = utf8 + R"(\缺少.zip)";
  const Error err = driver::statPath(missing);
  EXPECT_TRUE(err.message().starts_with("stat " + missing + ": ")) << err.message();
}

}  // namespace
}  // namespace Util

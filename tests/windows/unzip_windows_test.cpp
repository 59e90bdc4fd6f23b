// Extraction on Windows of an archive made by a Windows zip tool: MS-DOS attributes, where
// only the read-only attribute carries over; backslash paths below the destination.
#include <gtest/gtest.h>
#include <windows.h>

#include "pkg/Util/zip/unzip.h"
#include "tests/windows/standin_state.h"

namespace Util {
namespace {

namespace fs = std::filesystem;
using halvern_test::readText;

DWORD attributesOf(const fs::path& p) { return ::GetFileAttributesW(p.wstring().c_str()); }

// The last write time as seconds since 1970, as the system keeps it.
int64_t unixWriteTime(const fs::path& p) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(p.wstring().c_str(), GetFileExInfoStandard, &data)) return -1;
  const uint64_t ticks =
      (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000) - 11644473600LL;
}

class UnzipUnderWine : public testing::Test {
 protected:
  void SetUp() override {
    dest = fs::temp_directory_path() /
           ("halvern unzip " + std::to_string(::GetCurrentProcessId())) / "Install Dir";
    fs::remove_all(dest.parent_path());
  }
  void TearDown() override {
    // The read-only file would keep its folder from going.
    if (!fs::exists(dest.parent_path())) return;
    for (auto& entry : fs::recursive_directory_iterator(dest.parent_path())) {
      ::SetFileAttributesW(entry.path().wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(dest.parent_path());
  }
  Error unzip(const std::string& destination, const char* archive = HALVERN_DOS_ZIP) {
    testing::internal::CaptureStdout();
    Error err = Unzip(archive, destination, "");
    progress = testing::internal::GetCapturedStdout();
    return err;
  }
  fs::path dest;
  std::string progress;
};

TEST_F(UnzipUnderWine, ExtractsBelowTheDestinationWithTheReadOnlyAttributeAndTimes) {
  // A trailing separator and forward slashes are both accepted in the destination.
  ASSERT_FALSE(unzip(dest.string() + "\\")) << progress;
  EXPECT_EQ(readText(dest / "readme.txt").size(), 9u * 50);
  EXPECT_EQ(readText(dest / "locked.txt"), "do not change\r\n");
  EXPECT_EQ(readText(dest / "sub" / "b.txt"), "b\r\n");
  EXPECT_TRUE(fs::is_directory(dest / "empty"));
  EXPECT_FALSE(fs::exists(dest / "Product"));

  EXPECT_TRUE(attributesOf(dest / "locked.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(attributesOf(dest / "readme.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(attributesOf(dest / "sub" / "b.txt") & FILE_ATTRIBUTE_READONLY);
  // Directory modes are not applied: no directory turns read-only.
  EXPECT_FALSE(attributesOf(dest / "empty") & FILE_ATTRIBUTE_READONLY);

  // 2021-03-04 05:06:08, the entries' MS-DOS time read as UTC.
  EXPECT_EQ(unixWriteTime(dest / "readme.txt"), 1614834368);
  EXPECT_EQ(unixWriteTime(dest / "locked.txt"), 1614834368);
}

TEST_F(UnzipUnderWine, DestinationWithForwardSlashesLandsInTheSamePlace) {
  std::string forward = dest.string();
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  ASSERT_FALSE(unzip(forward)) << progress;
  EXPECT_EQ(readText(dest / "sub" / "b.txt"), "b\r\n");
}

// On Windows a backslash separates, so it can climb out as ".." with slashes can.
TEST_F(UnzipUnderWine, BackslashesThatClimbOutAreRefused) {
  EXPECT_EQ(unzip(dest.string(), HALVERN_ESCAPE_ZIP).message(),
            "illegal file path in archive: Product/..\\..\\escaped.txt");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.parent_path().parent_path() / "escaped.txt"));
}

// Names that differ only in letter case are one file here: written side by side they
// would mix into one.
TEST_F(UnzipUnderWine, NamesDifferingOnlyInCaseAreRefused) {
  EXPECT_EQ(unzip(dest.string(), HALVERN_CASE_ZIP).message(),
            "duplicate file path in archive: Product/README.TXT");
  EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
}  // namespace Util

// Extraction on Windows of an archive made by a Windows zip tool: MS-DOS attributes, where
// only the read-only attribute carries over; backslash paths below the destination.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <thread>

#include "pkg/Util/base/text_windows.h"
#include "pkg/Util/zip/files.h"
#include "pkg/Util/zip/unzip.h"
#include "tests/support/standin_state.h"

namespace Util {
namespace {

namespace fs = std::filesystem;
using Util::testing_support::ReadFile;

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
  void TearDown() override {
    // The read-only file would keep its folder from going.
    for (auto& entry : fs::recursive_directory_iterator(scratch.path())) {
      ::SetFileAttributesW(entry.path().wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
  }
  Error unzip(const std::string& destination, const char* archive = HALVERN_DOS_ZIP) {
    zip::ArchiveFile file;
    if (auto err = OpenArchive(archive, &file)) return err;
    testing::internal::CaptureStdout();
    Error err = Unzip(file, destination, "");
    progress = testing::internal::GetCapturedStdout();
    return err;
  }
  Util::testing_support::ScopedTempDir scratch{"halvern unzip"};
  fs::path dest = scratch.path() / "Install Dir";
  std::string progress;
};

TEST_F(UnzipUnderWine, ExtractsBelowTheDestinationWithTheReadOnlyAttributeAndTimes) {
  // A trailing separator and forward slashes are both accepted in the destination.
  ASSERT_FALSE(unzip(dest.string() + "\\")) << progress;
  EXPECT_EQ(ReadFile(dest / "readme.txt").size(), 9u * 50);
  EXPECT_EQ(ReadFile(dest / "locked.txt"), "do not change\r\n");
  EXPECT_EQ(ReadFile(dest / "sub" / "b.txt"), "b\r\n");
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
  EXPECT_EQ(ReadFile(dest / "sub" / "b.txt"), "b\r\n");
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

// Beyond ASCII too: NTFS takes "\u00c9vian.txt" and "\u00e9vian.txt" for one name.
TEST_F(UnzipUnderWine, NamesDifferingOnlyInCaseOutsideAsciiAreRefused) {
  EXPECT_EQ(unzip(dest.string(), HALVERN_ACCENTS_ZIP).message(),
            "duplicate file path in archive: Product/\u00e9vian.txt");
  EXPECT_FALSE(fs::exists(dest));
}

struct NamePair {
  const char* a;
  const char* b;
  bool oneName;
};

// The duplicate check's key against the system's own ignore-case comparison, the one the
// file system's names follow: each UTF-16 unit mapped to upper case, one for one, so
// letters with accents, Greek, Cyrillic and full-width forms fold; "\u00df" does not
// become "SS", nor does the Kelvin sign become "k".
class PathKeyTest : public testing::TestWithParam<NamePair> {};

TEST_P(PathKeyTest, OneKeyExactlyForOneName) {
  const NamePair& p = GetParam();
  EXPECT_EQ(zip::PathKey(p.a) == zip::PathKey(p.b), p.oneName);
  const std::wstring a = windows::Widen(p.a), b = windows::Widen(p.b);
  EXPECT_EQ(::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                   static_cast<int>(b.size()), TRUE) == CSTR_EQUAL,
            p.oneName);
}

INSTANTIATE_TEST_SUITE_P(
    Names, PathKeyTest,
    testing::Values(NamePair{"C:\\Install\\README.TXT", "c:\\install\\readme.txt", true},
                    NamePair{"\u00c9vian.txt", "\u00e9vian.txt", true},
                    NamePair{"\u00c4\u00d6\u00dc", "\u00e4\u00f6\u00fc", true},
                    NamePair{"\u042f\u0431\u043b\u043e\u043a\u043e",
                             "\u044f\u0431\u043b\u043e\u043a\u043e", true},
                    NamePair{"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c3", true},
                    NamePair{"\uff21\uff22", "\uff41\uff42", true},
                    NamePair{"e.txt", "\u00e9.txt", false},
                    NamePair{"stra\u00dfe", "STRASSE", false}, NamePair{"\u212a", "k", false}));

// The name under drive Z, where Wine shows the Unix root, of a Unix path.
std::string onDriveZ(const std::string& unixPath) {
  std::string path = "Z:" + unixPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Wine starts a Unix program named by its path as a Unix process: the way a test under
// Wine plants a Unix link, which Wine shows as a reparse point, and removes it again. The
// process cannot be waited for through its handle, so its effect is: true once `done`.
bool runUnix(const std::string& program, const std::string& args,
             const std::function<bool()>& done) {
  std::wstring command = windows::Widen(onDriveZ(program) + " " + args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(windows::Widen(onDriveZ(program)).c_str(), command.data(), nullptr, nullptr,
                        FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  if (process.hThread) ::CloseHandle(process.hThread);
  if (process.hProcess) ::CloseHandle(process.hProcess);
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// A directory of an existing destination that another user swapped for a link to one of
// theirs: refused by name, nothing written through it.
TEST(PlantedLinksUnderWine, ADirectoryLinkInTheDestinationIsRefused) {
  const std::string unixRoot =
      "/tmp/halvern-unzip-planted-" + std::to_string(::GetCurrentProcessId());
  const fs::path root = onDriveZ(unixRoot);
  // Only a leftover is removed first: a removal of nothing could still be on its way
  // when the folders below are made, and take them with it.
  if (fs::exists(root)) {
    ASSERT_TRUE(runUnix("/bin/rm", "-rf " + unixRoot, [&] { return !fs::exists(root); }));
  }
  fs::create_directories(root / "install");
  fs::create_directories(root / "victimdir");
  ASSERT_TRUE(runUnix("/bin/ln", "-s " + unixRoot + "/victimdir " + unixRoot + "/install/sub",
                      [&] { return fs::exists(root / "install" / "sub"); }));
  const std::string dest = (root / "install").string();
  zip::ArchiveFile archive;
  ASSERT_FALSE(OpenArchive(HALVERN_DOS_ZIP, &archive));
  testing::internal::CaptureStdout();
  const Error err = Unzip(archive, dest, "");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.message(), "failed to create directory " + dest + "\\sub: mkdir " + dest +
                               "\\sub: " + dest +
                               "\\sub is a symbolic link or junction; links inside the "
                               "destination are not followed");
  EXPECT_TRUE(fs::is_empty(root / "victimdir"));
  EXPECT_TRUE(runUnix("/bin/rm", "-rf " + unixRoot, [&] { return !fs::exists(root); }));
}

}  // namespace
}  // namespace Util

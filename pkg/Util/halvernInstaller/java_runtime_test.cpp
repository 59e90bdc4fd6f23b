#include "pkg/Util/halvernInstaller/java_runtime.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/java_version.h"

namespace Util {
namespace {

namespace fs = std::filesystem;
using Util::testing_support::ScopedTempDir;
using Util::testing_support::WriteFile;

struct VersionCase {
  const char* name;
  std::string output, want;
};

class ParseJavaVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(ParseJavaVersion, ReadsTheThirdFieldOfTheFirstLine) {
  EXPECT_EQ(parseJavaVersion(GetParam().output), GetParam().want);
}

// Quotes are trimmed from the ends of the field only, so a "\r" behind the closing quote shields
// it and both stay. When a date follows the version, the "\r" lands in the fourth field and does
// no harm. Fields are split at single blanks: "openjdk", "", "version" are the first three of the
// double-blank banner, which makes "version" the answer.
INSTANTIATE_TEST_SUITE_P(
    Banners, ParseJavaVersion,
    testing::Values(
        VersionCase{"OpenJdk",
                    "openjdk version \"17.0.2\" 2022-01-18\nOpenJDK Runtime Environment\n",
                    "17.0.2"},
        VersionCase{"Legacy", "java version \"1.8.0_301\"\nJava(TM) SE Runtime Environment\n",
                    "1.8.0_301"},
        VersionCase{"NoLineBreak", "openjdk version \"21\"", "21"},
        VersionCase{"CarriageReturnStaysOnTheField",
                    "java version \"1.8.0_301\"\r\nJava(TM) SE Runtime Environment\r\n",
                    "1.8.0_301\"\r"},
        VersionCase{"CarriageReturnOnALaterField", "openjdk version \"17.0.2\" 2022-01-18\r\n",
                    "17.0.2"},
        VersionCase{"NoVersionWord", "Error: could not find libjava.so\n", ""},
        VersionCase{"VersionIsCaseSensitive", "openjdk Version \"17\"\n", ""},
        VersionCase{"VersionOnlyOnALaterLine",
                    "Picked up JAVA_TOOL_OPTIONS: -Xmx1g\n"
                    "openjdk version \"17.0.2\"\n",
                    ""},
        VersionCase{"TooFewFields", "openjdk version\n", ""},
        VersionCase{"DoubleBlankMakesAnEmptyField", "openjdk  version \"17\"\n", "version"},
        VersionCase{"InnerQuotesStay", "x version \"\"a\"b\"\" y\n", "a\"b"},
        VersionCase{"OnlyQuotes", "x version \"\"\n", ""}, VersionCase{"Empty", "", ""}),
    [](const testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

struct RuntimeDirCase {
  const char* name;
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  std::string want;  // the chosen directory; empty for none
};

class FindJavaPath : public testing::TestWithParam<RuntimeDirCase> {};

TEST_P(FindJavaPath, TakesTheFirstRuntimeDirectoryByName) {
  ScopedTempDir root;
  const RuntimeDirCase& c = GetParam();
  for (const auto& d : c.dirs) fs::create_directories(root.path() / "java" / d / "bin");
  for (const auto& f : c.files) WriteFile(root.path() / "java" / f, "x");
  // No launcher file is created in these trees, so a match shows that the path is built from
  // directory names alone.
  const std::string want =
      c.want.empty() ? "" : (root.path() / "java" / c.want / "bin" / "java").string();
  EXPECT_EQ(findJavaPath(root.str()), want);
}

// Sorting uses the names as written, while the search for "java" or "jdk" ignores case. "J" sorts
// before "j" in byte order, so "Java8" beats "jdk-17" and "Jdk-9" beats "java-11".
INSTANTIATE_TEST_SUITE_P(
    Trees, FindJavaPath,
    testing::Values(
        RuntimeDirCase{"SkipsNamesWithoutJavaOrJdk", {"jre-legacy", "jdk-21"}, {}, "jdk-21"},
        RuntimeDirCase{"NameOrderBeforeKind", {"jdk-17", "Java8"}, {}, "Java8"},
        RuntimeDirCase{"ByteOrderPutsCapitalsFirst", {"java-11", "Jdk-9"}, {}, "Jdk-9"},
        RuntimeDirCase{"CaseIgnoredInTheName", {"OpenJDK"}, {}, "OpenJDK"},
        RuntimeDirCase{"AnywhereInTheName", {"bundled-openjdk-17"}, {}, "bundled-openjdk-17"},
        RuntimeDirCase{"FilesNeverQualify", {"zulu"}, {"jdk-17", "java"}, ""},
        RuntimeDirCase{"FileBeforeDirectory", {"jdk-b"}, {"jdk-a"}, "jdk-b"},
        RuntimeDirCase{"EmptyFolder", {}, {}, ""}),
    [](const testing::TestParamInfo<RuntimeDirCase>& info) { return info.param.name; });

TEST(FindJavaPathTree, MissingOrUnlistableFolderGivesNothing) {
  ScopedTempDir root;
  EXPECT_EQ(findJavaPath(root.str()), "");
  // A regular file in the folder's place makes opening the directory fail, which gives the same
  // answer as a missing one.
  WriteFile(root.path() / "java", "not a folder");
  EXPECT_EQ(findJavaPath(root.str()), "");
  EXPECT_EQ(findJavaPath((root.path() / "missing").string()), "");
}

TEST(FindJavaPathTree, LinkToARuntimeIsNotADirectoryEntry) {
  ScopedTempDir root;
  fs::create_directories(root.path() / "elsewhere" / "jdk" / "bin");
  fs::create_directories(root.path() / "java");
  // The link leads to a real directory and its name matches, so the link test alone keeps it out.
  fs::create_directory_symlink(root.path() / "elsewhere" / "jdk", root.path() / "java" / "jdk-17");
  EXPECT_EQ(findJavaPath(root.str()), "");
}

TEST(FindJavaPathTree, OnlyTheFirstLevelIsLookedAt) {
  ScopedTempDir root;
  // "runtimes" holds neither word, and the search does not descend into it to reach "jdk-17".
  fs::create_directories(root.path() / "java" / "runtimes" / "jdk-17" / "bin");
  EXPECT_EQ(findJavaPath(root.str()), "");
}

// A launcher made of a shell script, standing in for broken or odd runtimes.
std::string fakeLauncher(const ScopedTempDir& dir, const std::string& body,
                         std::filesystem::perms mode = std::filesystem::perms(0755)) {
  const fs::path p = dir.path() / "bin" / "java";
  WriteFile(p, "#!/bin/sh\n" + body + "\n", mode);
  return p.string();
}

// Returns the version and leaves in printed what reached standard output during the call. The
// capture works on the file descriptor, so output of a launcher that inherited it would show up
// too. It must be ended before another begins, as GoogleTest allows one at a time.
std::string checkCapturingOutput(const std::string& javaPath, std::string& printed) {
  testing::internal::CaptureStdout();
  std::string version = checkJavaPath(javaPath);
  printed = testing::internal::GetCapturedStdout();
  return version;
}

TEST(CheckJavaPath, ReadsTheRealRuntimesVersionSilently) {
  std::string printed;
  const std::string version =
      checkCapturingOutput("/usr/lib/jvm/java-17-openjdk-amd64/bin/java", printed);
  EXPECT_TRUE(testing_support::isJava17Version(version)) << version;
  EXPECT_EQ(printed, "");
}

TEST(CheckJavaPath, PassesTheSingleVersionArgument) {
  ScopedTempDir dir;
  // The script checks its own call: anything but the single argument -version exits with 7, and
  // the version would come back empty.
  const std::string java = fakeLauncher(dir,
                                        "[ \"$#\" = 1 ] && [ \"$1\" = -version ] || exit 7\n"
                                        "echo 'openjdk version \"99.1\" 2030-01-01' >&2");
  std::string printed;
  EXPECT_EQ(checkCapturingOutput(java, printed), "99.1");
  EXPECT_EQ(printed, "");
}

TEST(CheckJavaPath, FailingLauncherPrintsTheStatusAndItsStandardError) {
  ScopedTempDir dir;
  const std::string java = fakeLauncher(dir, "echo 'on stdout'; echo 'Error: broken' >&2; exit 1");
  std::string printed;
  EXPECT_EQ(checkCapturingOutput(java, printed), "");
  // "on stdout" is missing because that stream is discarded. The final line break comes from the
  // script's own echo, not from the message format.
  EXPECT_EQ(printed, "check java version error : exit status 1:\n Error: broken\n");
}

TEST(CheckJavaPath, EmptyPathCannotStart) {
  std::string printed;
  EXPECT_EQ(checkCapturingOutput("", printed), "");
  // Nothing ran, so the output part is empty and the text ends with the blank that the format puts
  // before it.
  EXPECT_EQ(printed,
            "check java version error : failed to start \"\": No such file or directory:\n ");
}

TEST(CheckJavaPath, LauncherThatIsNotExecutableCannotStart) {
  ScopedTempDir dir;
  // Without any execute bit the start is refused even for root, so the result does not depend on
  // who runs the test.
  const std::string java = fakeLauncher(dir, "exit 0", fs::perms(0644));
  std::string printed;
  EXPECT_EQ(checkCapturingOutput(java, printed), "");
  EXPECT_EQ(printed,
            "check java version error : failed to start \"" + java + "\": Permission denied:\n ");
}

TEST(CheckJavaPath, BannerOnStandardOutputIsNotSeen) {
  ScopedTempDir dir;
  // The launcher succeeds and its banner is well formed, but the parser receives empty text, hence
  // the parse message rather than the run error.
  const std::string java = fakeLauncher(dir, "echo 'openjdk version \"17.0.2\" 2022-01-18'");
  std::string printed;
  EXPECT_EQ(checkCapturingOutput(java, printed), "");
  EXPECT_EQ(printed, "could not parse Java version");
}

TEST(CheckJavaPath, UnparsableBannerPrintsWithoutALineBreak) {
  ScopedTempDir dir;
  // Two fields are one short of the three the parser needs, although the word "version" is there.
  const std::string java = fakeLauncher(dir, "echo 'openjdk version' >&2");
  std::string printed;
  EXPECT_EQ(checkCapturingOutput(java, printed), "");
  EXPECT_EQ(printed, "could not parse Java version");
}

}  // namespace
}  // namespace Util

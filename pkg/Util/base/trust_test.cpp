#include "pkg/Util/base/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "pkg/Util/base/process.h"
#include "tests/support/files.h"

namespace Util::trust {
namespace {

constexpr uid_t kOther = 65534;  // nobody: an account that is neither root nor the operator

// The fixture's paths are written with %d for the scratch directory.
std::string expand(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("%d")) != std::string::npos;) text.replace(at, 2, dir);
  return text;
}

void mkdirMode(const std::string& path, mode_t mode, uid_t uid = 0) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), uid, 0), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void fileMode(const std::string& path, mode_t mode, uid_t uid = 0) {
  Util::testing_support::WriteFile(path, "PK");
  ASSERT_EQ(::chown(path.c_str(), uid, 0), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void linkOwned(const std::string& target, const std::string& path, uid_t uid) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), uid, 0), 0) << path;
}

struct ChainCase {
  const char* name;
  std::function<void(const std::string& d)> make;
  const char* path;
  Target target;
  const char* error;  // empty: trusted; else the whole message
  const char* sudoUid = nullptr;
};

class ChainTest : public testing::TestWithParam<ChainCase> {};

TEST_P(ChainTest, TrustsOnlyWhatRootOrTheOperatorControls) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other accounts";
  const ChainCase& c = GetParam();
  Util::testing_support::ScopedTempDir scratch("trust", std::filesystem::perms::owner_all |
                                                            std::filesystem::perms::group_exec |
                                                            std::filesystem::perms::others_exec);
  const std::string d = scratch.str();
  c.make(d);
  const char* saved = std::getenv("SUDO_UID");
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  if (c.sudoUid)
    ::setenv("SUDO_UID", c.sudoUid, 1);
  else
    ::unsetenv("SUDO_UID");
  const Error err = CheckChain(expand(c.path, d), c.target);
  if (before)
    ::setenv("SUDO_UID", before->c_str(), 1);
  else
    ::unsetenv("SUDO_UID");
  EXPECT_EQ(err.message(), expand(c.error, d));
}

const char* kAbove = "; root uses nothing below a directory that another account can change";

INSTANTIATE_TEST_SUITE_P(
    Paths, ChainTest,
    testing::Values(
        ChainCase{"RootsOwnTreeWithAMissingTail", [](auto d) { mkdirMode(d + "/opt", 0755); },
                  "%d/opt/halvern/new", Target::Directory, ""},
        ChainCase{"ADirectoryAboveOwnedByAnother",
                  [](auto d) {
                    mkdirMode(d + "/home", 0755);
                    mkdirMode(d + "/home/alice", 0755, kOther);
                    mkdirMode(d + "/home/alice/halvern", 0755);
                  },
                  "%d/home/alice/halvern", Target::Directory,
                  "%d/home/alice/halvern: the directory %d/home/alice on its way is owned by "
                  "another user (uid 65534, mode 0755); root uses nothing below a directory that "
                  "another account can change"},
        ChainCase{"TheOperatorsOwnDirectoryAbove",
                  [](auto d) { mkdirMode(d + "/op", 0700, kOther); }, "%d/op/halvern",
                  Target::Directory, "", "65534"},
        ChainCase{"AGroupWritableDirectoryAbove", [](auto d) { mkdirMode(d + "/shared", 0775); },
                  "%d/shared/halvern", Target::Directory,
                  "%d/shared/halvern: the directory %d/shared on its way is writable by other "
                  "users (uid 0, mode 0775); root uses nothing below a directory that another "
                  "account can change"},
        // A shared temporary directory: others may add names, but not move root's.
        ChainCase{"AStickyDirectoryTowardsRootsName",
                  [](auto d) {
                    mkdirMode(d + "/tmp", 01777);
                    mkdirMode(d + "/tmp/halvern", 0755);
                  },
                  "%d/tmp/halvern/x", Target::Directory, ""},
        ChainCase{"AStickyDirectoryTowardsANameNotMadeYet",
                  [](auto d) { mkdirMode(d + "/tmp", 01777); }, "%d/tmp/halvern", Target::Directory,
                  ""},
        ChainCase{"AStickyDirectoryTowardsAnothersName",
                  [](auto d) {
                    mkdirMode(d + "/tmp", 01777);
                    mkdirMode(d + "/tmp/halvern", 0700, kOther);
                  },
                  "%d/tmp/halvern/x", Target::Directory,
                  "%d/tmp/halvern/x: %d/tmp/halvern in the shared directory %d/tmp is owned by "
                  "another user (uid 65534, mode 0700); others may replace it at will"},
        ChainCase{"AnotherAccountsLinkInAStickyDirectory",
                  [](auto d) {
                    mkdirMode(d + "/tmp", 01777);
                    mkdirMode(d + "/real", 0755);
                    linkOwned(d + "/real", d + "/tmp/halvern", kOther);
                  },
                  "%d/tmp/halvern", Target::Directory,
                  "%d/tmp/halvern: %d/tmp/halvern in the shared directory %d/tmp is owned by "
                  "another user (uid 65534, mode 0777); others may replace it at will"},
        // A link of root's is followed, and where it leads is judged as strictly.
        ChainCase{"RootsLinkIntoATrustedTree",
                  [](auto d) {
                    mkdirMode(d + "/data", 0755);
                    linkOwned("data", d + "/opt", 0);
                  },
                  "%d/opt/halvern", Target::Directory, ""},
        ChainCase{"RootsLinkIntoAnothersTree",
                  [](auto d) {
                    mkdirMode(d + "/home", 0755);
                    mkdirMode(d + "/home/alice", 0755, kOther);
                    linkOwned(d + "/home/alice", d + "/opt", 0);
                  },
                  "%d/opt/halvern", Target::Directory,
                  "%d/opt/halvern: the directory %d/home/alice on its way is owned by another "
                  "user (uid 65534, mode 0755); root uses nothing below a directory that another "
                  "account can change"},
        ChainCase{"ALinkLoop",
                  [](auto d) {
                    linkOwned("b", d + "/a", 0);
                    linkOwned("a", d + "/b", 0);
                  },
                  "%d/a/x", Target::Directory, "%d/a/x: %d/a: Too many levels of symbolic links"},
        ChainCase{"AnArchiveOfRoots", [](auto d) { fileMode(d + "/a.zip", 0644); }, "%d/a.zip",
                  Target::ExistingFile, ""},
        ChainCase{"AnArchiveOfTheOperators", [](auto d) { fileMode(d + "/a.zip", 0600, kOther); },
                  "%d/a.zip", Target::ExistingFile, "", "65534"},
        ChainCase{"AnArchiveOfAnothersAccount",
                  [](auto d) { fileMode(d + "/a.zip", 0644, kOther); }, "%d/a.zip",
                  Target::ExistingFile,
                  "%d/a.zip: %d/a.zip is owned by another user (uid 65534, mode 0644); root uses "
                  "no file that another account owns"},
        ChainCase{"AGroupWritableArchive", [](auto d) { fileMode(d + "/a.zip", 0664); }, "%d/a.zip",
                  Target::ExistingFile,
                  "%d/a.zip: %d/a.zip is writable by other users (mode 0664); what another "
                  "account can change is not trusted"},
        ChainCase{"AHardLinkedArchive",
                  [](auto d) {
                    fileMode(d + "/a.zip", 0644);
                    ASSERT_EQ(::link((d + "/a.zip").c_str(), (d + "/b.zip").c_str()), 0);
                  },
                  "%d/a.zip", Target::ExistingFile,
                  "%d/a.zip: %d/a.zip has 2 links; a file that also has another name is not "
                  "trusted"},
        ChainCase{"AFifoForTheArchive",
                  [](auto d) { ASSERT_EQ(::mkfifo((d + "/a.zip").c_str(), 0600), 0); }, "%d/a.zip",
                  Target::ExistingFile,
                  "%d/a.zip: %d/a.zip is not a regular file (a FIFO); only regular files and "
                  "directories are trusted"},
        ChainCase{"ADirectoryForTheArchive", [](auto d) { mkdirMode(d + "/a.zip", 0755); },
                  "%d/a.zip", Target::ExistingFile, "%d/a.zip: %d/a.zip: Is a directory"},
        ChainCase{"ADirectoryForTheArchiveWhereEitherWillDo",
                  [](auto d) { mkdirMode(d + "/tree", 0755); }, "%d/tree", Target::ExistingAnything,
                  ""},
        ChainCase{"AMissingArchive", [](auto) {}, "%d/a.zip", Target::ExistingFile,
                  "%d/a.zip: %d/a.zip: No such file or directory"},
        ChainCase{"AFileForTheInstallDirectory", [](auto d) { fileMode(d + "/f", 0644); },
                  "%d/f/halvern", Target::Directory, "%d/f/halvern: %d/f: Not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChainTest, ARelativePathIsTakenFromTheWorkingDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other accounts";
  Util::testing_support::ScopedTempDir scratch("trust");
  const std::string d = scratch.str();
  mkdirMode(d + "/alice", 0755, kOther);
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir((d + "/alice").c_str()), 0);
  const Error err = CheckChain("halvern", Target::Directory);
  ASSERT_EQ(::chdir(here), 0);
  EXPECT_EQ(err.message(), "halvern: the directory " + d +
                               "/alice on its way is owned by another user (uid 65534, mode "
                               "0755)" +
                               kAbove);
}

}  // namespace
}  // namespace Util::trust

namespace Util::trust {
namespace {

// A child started in a held directory runs in the directory that was checked, though its
// name has led elsewhere since.
TEST(HeldDirectory, AChildStartsInWhatWasCheckedNotWhereTheNameLeadsNow) {
  Util::testing_support::ScopedTempDir scratch("held", std::filesystem::perms(0755));
  const std::string d = scratch.str();
  Util::testing_support::WriteFile(d + "/rpm/marker", "checked\n");
  HeldDirectory held;
  ASSERT_FALSE(held.Open(d + "/rpm"));
  ASSERT_EQ(::rename((d + "/rpm").c_str(), (d + "/moved").c_str()), 0);
  Util::testing_support::WriteFile(d + "/rpm/marker", "swapped in\n");
  process::Command c{.program = "/bin/cat", .args = {"marker"}, .workingDir = d + "/rpm"};
  c.workingDirFd = held.fd();
  c.out = process::Stream::Capture;
  EXPECT_EQ(process::RunProcess(c).output, "checked\n");
}

TEST(HeldDirectory, RefusesWhatTheChainRefusesAndWhatIsNotThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other accounts";
  Util::testing_support::ScopedTempDir scratch("held", std::filesystem::perms(0755));
  const std::string d = scratch.str();
  mkdirMode(d + "/shared", 0777);
  mkdirMode(d + "/shared/rpm", 0755);
  HeldDirectory held;
  EXPECT_EQ(held.Open(d + "/shared/rpm").message(),
            d + "/shared/rpm: the directory " + d +
                "/shared on its way is writable by other users (uid 0, mode 0777)" + kAbove);
  EXPECT_EQ(held.Open(d + "/none").message(), d + "/none: No such file or directory");
  EXPECT_EQ(held.fd(), -1);
}

}  // namespace
}  // namespace Util::trust

#include "pkg/Util/permission/permission.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/Util/base/process.h"
#include "pkg/Util/base/system.h"
#include "tests/support/fake_system.h"
#include "tests/support/files.h"

namespace Util {
namespace {

namespace fs = std::filesystem;

// A directory with a blank in its name holding a nested file, removed afterwards.
class PermissionTree : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "sub");
    std::ofstream(root_ / "sub" / "file") << "x";
  }

  static struct stat statOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st;
  }
  Util::testing_support::ScopedTempDir scratch_{"halvern perm", fs::perms(0755)};
  const fs::path root_ = scratch_.path();
};

TEST_F(PermissionTree, ChangesOwnerAndModeRecursivelyThroughRealSudo) {
  ASSERT_FALSE(ChgfilePermission("nobody", "nogroup", root_.string()));
  ASSERT_FALSE(ChgAccessPermission("750", root_.string()));
  for (const fs::path& p : {root_, root_ / "sub", root_ / "sub" / "file"}) {
    const struct stat st = statOf(p);
    EXPECT_EQ(st.st_uid, 65534u) << p;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << p;
  }
}

TEST_F(PermissionTree, FailuresCarryTheRunsError) {
  EXPECT_EQ(ChgfilePermission("no-such-user-x", "nogroup", root_.string()).message(),
            "chown failed: exit status 1");
  EXPECT_EQ(ChgAccessPermission("999", root_.string()).message(), "chmod failed: exit status 1");
  EXPECT_EQ(ChgAccessPermission("750", (root_ / "missing").string()).message(),
            "chmod failed: exit status 1");
}

// Through real sudo: the root and the named entries change, recursively; an entry not
// named, a named link and whatever that link points at keep their owner and mode.
TEST_F(PermissionTree, OfChangesOnlyTheNamedEntriesAndTheRoot) {
  const fs::path outside = root_.string() + " outside";
  std::ofstream(outside) << "victim";
  fs::permissions(outside, fs::perms(0640));
  // Not the archive's: another product's directory beside the install tree's entries.
  fs::create_directories(root_ / "other product" / "bin");
  fs::permissions(root_ / "other product", fs::perms(0711));
  fs::create_symlink(outside, root_ / "link");
  const std::vector<std::string> named = {"sub", "link", "missing", "pg*Data [x]"};
  fs::create_directories(root_ / "pg*Data [x]" / "global");

  ASSERT_FALSE(ChgfilePermissionOf("nobody", "nogroup", root_.string(), named));
  ASSERT_FALSE(ChgAccessPermissionOf("750", root_.string(), named));

  for (const fs::path& p : {root_, root_ / "sub", root_ / "sub" / "file", root_ / "pg*Data [x]",
                            root_ / "pg*Data [x]" / "global"}) {
    EXPECT_EQ(statOf(p).st_uid, 65534u) << p;
    EXPECT_EQ(statOf(p).st_mode & 07777, 0750u) << p;
  }
  for (const fs::path& p : {root_ / "other product", root_ / "other product" / "bin"}) {
    EXPECT_EQ(statOf(p).st_uid, ::getuid()) << p;
  }
  EXPECT_EQ(statOf(root_ / "other product").st_mode & 07777, 0711u);
  EXPECT_EQ(statOf(outside).st_uid, ::getuid());
  EXPECT_EQ(statOf(outside).st_mode & 07777, 0640u);
  fs::remove(outside);
}

// Through real sudo: the named entries change owner recursively, the directory above them
// and an entry not named keep theirs; a named link is skipped and its target kept.
TEST_F(PermissionTree, BelowLeavesTheRootItsOwner) {
  const fs::path outside = root_.string() + " outside";
  std::ofstream(outside) << "victim";
  fs::create_symlink(outside, root_ / "link");
  fs::create_directories(root_ / "kept" / "bin");
  ASSERT_FALSE(
      ChgfilePermissionBelow("nobody", "nogroup", root_.string(), {"sub", "link", "gone"}));
  for (const fs::path& p : {root_ / "sub", root_ / "sub" / "file"}) {
    EXPECT_EQ(statOf(p).st_uid, 65534u) << p;
  }
  for (const fs::path& p : {root_, root_ / "kept", root_ / "kept" / "bin", outside}) {
    EXPECT_EQ(statOf(p).st_uid, ::getuid()) << p;
  }
  EXPECT_EQ(ChgfilePermissionBelow("no-such-user-x", "nogroup", root_.string(), {"sub"}).message(),
            "chown failed: exit status 1");
  fs::remove(outside);
}

TEST_F(PermissionTree, OfFailuresCarryTheRunsError) {
  EXPECT_EQ(ChgfilePermissionOf("no-such-user-x", "nogroup", root_.string(), {"sub"}).message(),
            "chown failed: exit status 1");
  EXPECT_EQ(ChgAccessPermissionOf("750", (root_ / "missing").string(), {"sub"}).message(),
            "chmod failed: exit status 1");
}

// Run as the account that owns the tree, the mode change reaches nothing that account
// could not change itself: a link it put in place of the tree's root (or of anything
// below, between chmod's check and its change) leads to a file of root's that keeps its
// mode. Run as root, the same command makes that file readable by everybody.
TEST_F(PermissionTree, AsTheOwningAccountALinkLeadsNowhere) {
  const fs::path victim = root_.string() + " victim";
  std::ofstream(victim) << "secret";
  fs::permissions(victim, fs::perms(0600));
  ASSERT_FALSE(ChgfilePermission("nobody", "nogroup", root_.string()));
  const fs::path swapped = root_ / "sub" / "swapped";
  fs::create_symlink(victim, swapped);

  EXPECT_EQ(ChgAccessPermissionAs("nobody", "755", swapped.string()).message(),
            "chmod failed: exit status 1");
  EXPECT_EQ(statOf(victim).st_mode & 07777, 0600u);
  EXPECT_FALSE(ChgAccessPermissionAs("nobody", "700", root_.string()));
  EXPECT_EQ(statOf(root_ / "sub" / "file").st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(victim).st_mode & 07777, 0600u);

  ASSERT_FALSE(ChgAccessPermission("755", swapped.string()));  // what root's chmod does
  EXPECT_EQ(statOf(victim).st_mode & 07777, 0755u);
  fs::remove(victim);
}

// Through real sudo, with an account whose group has its name: what is not the account's
// becomes its own; a file with a second hard link (one of root's, linked in from outside),
// and what a link leads to, keep their owner. Root's `chown -R` over the same home takes
// the linked file over.
TEST_F(PermissionTree, GiveHomeLeavesHardLinkedFilesOfOthersAlone) {
  const passwd* daemon = ::getpwnam("daemon");
  const group* daemonGroup = ::getgrnam("daemon");
  if (!daemon || !daemonGroup || daemon->pw_gid != daemonGroup->gr_gid) {
    GTEST_SKIP() << "needs the account daemon with its own group";
  }
  const fs::path outside = root_.string() + " outside";
  std::ofstream(outside) << "root's";
  fs::create_hard_link(outside, root_ / "linked");
  const fs::path target = root_.string() + " target";
  std::ofstream(target) << "root's";
  fs::create_symlink(target, root_ / "sub" / "link");
  std::ofstream(root_ / "half") << "group only";
  ASSERT_EQ(::chown((root_ / "half").c_str(), daemon->pw_uid, 0), 0);

  ASSERT_FALSE(GiveHomeTo("daemon", root_.string()));
  for (const fs::path& p : {root_, root_ / "sub", root_ / "sub" / "file", root_ / "half"}) {
    EXPECT_EQ(statOf(p).st_uid, daemon->pw_uid) << p;
    EXPECT_EQ(statOf(p).st_gid, daemon->pw_gid) << p;
  }
  struct stat link {};
  ASSERT_EQ(::lstat((root_ / "sub" / "link").c_str(), &link), 0);
  EXPECT_EQ(link.st_uid, daemon->pw_uid);
  for (const fs::path& p : {outside, target}) {
    EXPECT_EQ(statOf(p).st_uid, ::getuid()) << p;
    EXPECT_EQ(statOf(p).st_gid, ::getgid()) << p;
  }
  EXPECT_EQ(GiveHomeTo("no-such-user-x", root_.string()).message(), "chown failed: exit status 1");

  ASSERT_FALSE(ChgfilePermission("daemon", "daemon", root_.string()));  // what root's -R does
  EXPECT_EQ(statOf(outside).st_uid, daemon->pw_uid);
  fs::remove(outside);
  fs::remove(target);
}

TEST(Permission, ArgumentListsKeepAPathWithBlanksWhole) {
  std::vector<std::vector<std::string>> seen;
  {
    testing_support::FakeSystem system;
    EXPECT_FALSE(ChgfilePermission("postgres", "halvern", "/opt/my app/pgData"));
    EXPECT_FALSE(ChgAccessPermission("777", "/opt/my app"));
    EXPECT_FALSE(ChgAccessPermissionAs("postgres", "750", "/opt/my app/pgData"));
    EXPECT_FALSE(GiveHomeTo("halvern", "/home/my home"));
    for (const process::Command& c : system.Commands()) {
      EXPECT_EQ(c.program, "sudo");
      seen.push_back(c.args);
      EXPECT_FALSE(c.input.has_value());  // sudo gets the null device
    }
  }
  using Args = std::vector<std::string>;
  EXPECT_EQ(seen,
            (std::vector<Args>{Args{"chown", "-R", "postgres:halvern", "/opt/my app/pgData"},
                               Args{"chmod", "-R", "777", "/opt/my app"},
                               Args{"-u", "postgres", "chmod", "-R", "750", "/opt/my app/pgData"},
                               Args{"find",
                                    "/home/my home",
                                    "-xdev",
                                    "(",
                                    "-type",
                                    "d",
                                    "-o",
                                    "-links",
                                    "1",
                                    ")",
                                    "(",
                                    "!",
                                    "-user",
                                    "halvern",
                                    "-o",
                                    "!",
                                    "-group",
                                    "halvern",
                                    ")",
                                    "-execdir",
                                    "chown",
                                    "-h",
                                    "halvern:halvern",
                                    "{}",
                                    "+"}}));
}

}  // namespace
}  // namespace Util

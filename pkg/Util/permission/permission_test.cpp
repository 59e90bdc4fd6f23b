#include "pkg/Util/permission/permission.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/Util/base/process.h"
#include "pkg/Util/base/system.h"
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
  testsupport::ScopedTempDir scratch_{"halvern perm", fs::perms(0755)};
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

// Through real sudo: the kept entry and everything below it, and whatever a link directly
// below the root points at, keep their owner and mode; the rest changes.
TEST_F(PermissionTree, ExceptLeavesTheKeptEntryAndLinkTargetsAlone) {
  const fs::path outside = root_.string() + " outside";
  std::ofstream(outside) << "victim";
  fs::permissions(outside, fs::perms(0640));
  // A name that would be a pattern to find, and a sibling that pattern would catch.
  const std::string keptName = "pg*Data [x]";
  fs::create_directories(root_ / keptName / "global");
  std::ofstream(root_ / keptName / "global" / "pg_authid") << "hash";
  fs::permissions(root_ / keptName, fs::perms(0700));
  fs::permissions(root_ / keptName / "global" / "pg_authid", fs::perms(0600));
  fs::create_directories(root_ / "pgXData x");
  fs::create_symlink(outside, root_ / "link");

  ASSERT_FALSE(ChgfilePermissionExcept("nobody", "nogroup", root_.string(), keptName));
  ASSERT_FALSE(ChgAccessPermissionExcept("750", root_.string(), keptName));

  for (const fs::path& p : {root_, root_ / "sub", root_ / "sub" / "file", root_ / "pgXData x"}) {
    EXPECT_EQ(statOf(p).st_uid, 65534u) << p;
    EXPECT_EQ(statOf(p).st_mode & 07777, 0750u) << p;
  }
  for (const fs::path& p : {root_ / keptName, root_ / keptName / "global" / "pg_authid"}) {
    EXPECT_EQ(statOf(p).st_uid, ::getuid()) << p;
  }
  EXPECT_EQ(statOf(root_ / keptName).st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(root_ / keptName / "global" / "pg_authid").st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(outside).st_uid, ::getuid());
  EXPECT_EQ(statOf(outside).st_mode & 07777, 0640u);
  fs::remove(outside);
}

TEST_F(PermissionTree, ExceptFailuresCarryTheRunsError) {
  EXPECT_EQ(ChgfilePermissionExcept("no-such-user-x", "nogroup", root_.string(), "k").message(),
            "chown failed: exit status 1");
  EXPECT_EQ(ChgAccessPermissionExcept("750", (root_ / "missing").string(), "k").message(),
            "chmod failed: exit status 1");
}

TEST(Permission, ArgumentListsKeepAPathWithBlanksWhole) {
  std::vector<std::vector<std::string>> seen;
  Util::TheSystem().run = [&](const process::Command& c) {
    EXPECT_EQ(c.program, "sudo");
    seen.push_back(c.args);
    EXPECT_FALSE(c.input.has_value());  // sudo gets the null device
    return process::Result{};
  };
  EXPECT_FALSE(ChgfilePermission("postgres", "halvern", "/opt/my app/pgData"));
  EXPECT_FALSE(ChgAccessPermission("777", "/opt/my app"));
  Util::TheSystem().run = nullptr;
  using Args = std::vector<std::string>;
  EXPECT_EQ(seen, (std::vector<Args>{Args{"chown", "-R", "postgres:halvern", "/opt/my app/pgData"},
                                     Args{"chmod", "-R", "777", "/opt/my app"}}));
}

}  // namespace
}  // namespace Util

#include "pkg/Util/permission/permission.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/Util/base/process.h"

namespace Util {
namespace {

namespace fs = std::filesystem;

// A directory with a blank in its name holding a nested file, removed afterwards.
class PermissionTree : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("halvern perm " + std::to_string(::getpid()));
    fs::create_directories(root_ / "sub");
    std::ofstream(root_ / "sub" / "file") << "x";
  }
  void TearDown() override { fs::remove_all(root_); }

  static struct stat statOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st;
  }
  fs::path root_;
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

TEST(Permission, ArgumentListsKeepAPathWithBlanksWhole) {
  std::vector<std::vector<std::string>> seen;
  process::SetRunnerForTesting([&](const process::Command& c) {
    EXPECT_EQ(c.program, "sudo");
    seen.push_back(c.args);
    EXPECT_FALSE(c.input.has_value());  // sudo gets the null device
    return process::Result{};
  });
  EXPECT_FALSE(ChgfilePermission("postgres", "halvern", "/opt/my app/pgData"));
  EXPECT_FALSE(ChgAccessPermission("777", "/opt/my app"));
  process::SetRunnerForTesting(nullptr);
  using Args = std::vector<std::string>;
  EXPECT_EQ(seen, (std::vector<Args>{Args{"chown", "-R", "postgres:halvern", "/opt/my app/pgData"},
                                     Args{"chmod", "-R", "777", "/opt/my app"}}));
}

}  // namespace
}  // namespace Util

// The Linux flow's file steps for real: sudo, initdb running as the database account,
// rsync and rm on directories of the test's own. Only the systemd steps are left out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/process.h"
#include "pkg/Util/base/system.h"
#include "pkg/Util/postgre/flows.h"
#include "tests/support/fake_system.h"
#include "tests/support/files.h"

namespace Util {
namespace {

namespace fs = std::filesystem;

constexpr const char* hostInitdb = "/usr/lib/postgresql/15/bin/initdb";

using Util::testing_support::ReadFile;
using Util::testing_support::WriteFile;

unsigned mode(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()); }

class RealLinuxSteps : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/sudo") || !fs::exists("/usr/bin/rsync")) {
      GTEST_SKIP() << "needs root, sudo and rsync";
    }
    // Where the packages are not installed, the host's own initdb stands in for the one
    // the flow names; everything else runs as asked.
    system_.On([](const process::Command&) { return true; },
               [](const process::Command& c) {
                 process::Command real = c;
                 for (auto& arg : real.args) {
                   if (arg == "/usr/pgsql-16/bin/initdb" && !fs::exists(arg)) arg = hostInitdb;
                 }
                 return process::RunProcess(real);
               });
  }
  Util::testing_support::FakeSystem system_;
  // Only its owner may enter it: the database account cannot search it.
  Util::testing_support::ScopedTempDir scratch_{"halvern-real"};
  const fs::path tmp_ = scratch_.path();
};

TEST_F(RealLinuxSteps, InitdbRetryGrantsOnlyTheSearchPermissionUpward) {
  const passwd* postgres = ::getpwnam("postgres");
  if (!postgres || !fs::exists(hostInitdb)) GTEST_SKIP() << "needs the postgres account and initdb";
  const fs::path install = tmp_ / "halvern";
  fs::create_directory(install);
  fs::permissions(install, fs::perms(0700));
  const fs::path data = install / "pgData";
  fs::create_directory(data);
  ASSERT_EQ(::chown(data.c_str(), postgres->pw_uid, postgres->pw_gid), 0);
  fs::permissions(data, fs::perms(0777));

  testing::internal::CaptureStderr();
  auto err = initPostgreSQL(data.string());
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.message() << "\n" << log;

  EXPECT_TRUE(fs::exists(data / "PG_VERSION"));
  EXPECT_TRUE(fs::exists(data / "pg_hba.conf"));
  // Two failed attempts: the install directory, then the one above it, got o+x and
  // nothing more.
  EXPECT_EQ(mode(install), 0701u);
  EXPECT_EQ(mode(tmp_), 0701u);
  EXPECT_NE(log.find("change permission: " + install.string() + " \n"), std::string::npos) << log;
  EXPECT_NE(log.find("change permission: " + tmp_.string() + " \n"), std::string::npos) << log;
}

TEST_F(RealLinuxSteps, InitdbOnAClusterThatExistsFails) {
  const passwd* postgres = ::getpwnam("postgres");
  if (!postgres || !fs::exists(hostInitdb)) GTEST_SKIP() << "needs the postgres account and initdb";
  fs::permissions(tmp_, fs::perms(0755));
  const fs::path data = tmp_ / "pgData";
  WriteFile(data / "PG_VERSION", "15\n");
  ASSERT_EQ(::chown(data.c_str(), postgres->pw_uid, postgres->pw_gid), 0);

  testing::internal::CaptureStderr();
  auto err = initPostgreSQL(data.string());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.message(), "failed to init database");
  EXPECT_EQ(ReadFile(data / "PG_VERSION"), "15\n");  // nothing of it was touched
}

TEST_F(RealLinuxSteps, RelocationMirrorsTheArchivesFoldersAndRemovesThem) {
  installPath = (tmp_ / "halvern").string();
  targetDirData = installPath + "/pgData";
  targetDirRPM = installPath + "/install";
  const fs::path version = fs::path(installPath) / "Postgre" / "rhel" / "9";
  WriteFile(version / "data" / "PG_VERSION", "15\n");
  WriteFile(version / "data" / "base" / "1" / "112", "x");
  WriteFile(version / "rpm" / "Postgre_Installer.sh", "#!/bin/sh\n");
  fs::permissions(version / "rpm" / "Postgre_Installer.sh", fs::perms(0755));
  // What initdb left in the data directory goes; an older package file goes too.
  WriteFile(fs::path(targetDirData) / "postmaster.opts", "initdb");
  WriteFile(fs::path(targetDirRPM) / "old.rpm", "old");

  auto err = relocateFilePath(version.string());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFile(fs::path(targetDirData) / "PG_VERSION"), "15\n");
  EXPECT_EQ(ReadFile(fs::path(targetDirData) / "base" / "1" / "112"), "x");
  EXPECT_FALSE(fs::exists(fs::path(targetDirData) / "postmaster.opts"));
  EXPECT_FALSE(fs::exists(fs::path(targetDirRPM) / "old.rpm"));
  EXPECT_EQ(mode(fs::path(targetDirRPM) / "Postgre_Installer.sh"), 0755u);
  EXPECT_FALSE(fs::exists(fs::path(installPath) / "Postgre"));
}

// The data directory as initdb leaves it is the database account's, which may have swapped
// a name in it for a link or hold it open: the copy goes into a directory made anew as
// root's, which nothing the account held or planted reaches.
TEST_F(RealLinuxSteps, RelocationCopiesIntoADirectoryOfRootsOwn) {
  const passwd* postgres = ::getpwnam("postgres");
  if (!postgres) GTEST_SKIP() << "needs the postgres account";
  installPath = (tmp_ / "halvern").string();
  targetDirData = installPath + "/pgData";
  targetDirRPM = installPath + "/install";
  const fs::path version = fs::path(installPath) / "Postgre" / "rhel" / "9";
  WriteFile(version / "data" / "PG_VERSION", "15\n");
  WriteFile(version / "data" / "global" / "1261", "g");
  fs::create_directories(version / "rpm");
  const fs::path data = targetDirData;
  const fs::path victim = tmp_ / "victim";
  WriteFile(victim / "keep", "root-only");
  fs::create_directories(data);
  WriteFile(data / "PG_VERSION", "initdb");
  fs::create_directory_symlink(victim, data / "global");
  for (const fs::path& p : {data, data / "PG_VERSION"}) {
    ASSERT_EQ(::lchown(p.c_str(), postgres->pw_uid, postgres->pw_gid), 0) << p;
  }
  const int held = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct stat before {};
  ASSERT_EQ(::fstat(held, &before), 0);

  auto err = relocateFilePath(version.string());
  ASSERT_TRUE(err.ok()) << err.message();
  struct stat now {};
  ASSERT_EQ(::lstat(data.c_str(), &now), 0);
  EXPECT_TRUE(S_ISDIR(now.st_mode));
  EXPECT_EQ(now.st_uid, 0u);
  EXPECT_NE(now.st_ino, before.st_ino);
  struct stat old {};
  ASSERT_EQ(::fstat(held, &old), 0);
  EXPECT_EQ(old.st_nlink, 0u);  // the directory held open is gone, and empty
  ::close(held);
  EXPECT_EQ(fs::symlink_status(data / "global").type(), fs::file_type::directory);
  EXPECT_EQ(ReadFile(data / "global" / "1261"), "g");
  EXPECT_EQ(ReadFile(data / "PG_VERSION"), "15\n");
  EXPECT_FALSE(fs::exists(victim / "1261"));
  EXPECT_EQ(ReadFile(victim / "keep"), "root-only");
}

TEST_F(RealLinuxSteps, FailedCopyReportsTheCommandAndKeepsTheArchiveFolder) {
  installPath = (tmp_ / "halvern").string();
  targetDirData = installPath + "/pgData";
  targetDirRPM = installPath + "/install";
  const fs::path version = fs::path(installPath) / "Postgre" / "rhel" / "9";
  fs::create_directories(version);  // no data folder in it

  auto err = relocateFilePath(version.string());
  const std::string head = "failed to proceed command [sudo rsync -a --delete " +
                           (version / "data").string() + "/ " + targetDirData +
                           "] : exit status 23\n rsync: ";
  EXPECT_EQ(err.message().substr(0, head.size()), head) << err.message();
  EXPECT_NE(err.message().find("No such file or directory"), std::string::npos);
  EXPECT_TRUE(fs::exists(version));
}

}  // namespace
}  // namespace Util

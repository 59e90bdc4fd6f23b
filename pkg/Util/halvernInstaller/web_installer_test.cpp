#include "pkg/Util/halvernInstaller/web_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "pkg/Util/base/process.h"
#include "pkg/Util/base/system.h"
#include "pkg/Util/halvernInstaller/readiness.h"
#include "tests/support/fake_system.h"
#include "tests/support/standin_fixture.h"

namespace Util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Record;
using testing_support::StandInTest;
using Util::testing_support::ScopedTempDir;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// An install tree as the archive leaves it: the runtime, the web installer and the
// database's data. Each case runs in a network namespace of its own (StandInTest): the
// launch starts at port 8092, free there though a web installer of a real run may listen
// on it on this machine, and no case beside it takes the port.
class RunWebInstallerTest : public StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    tree = (work().path() / "halvern").string();
    fs::create_directories(tree);
    // The database's data as the server wants it: nobody but its owner.
    fs::create_directories(fs::path(tree) / "pgData");
    std::ofstream(fs::path(tree) / "pgData" / "pg_hba.conf") << "local all all peer\n";
    fs::permissions(fs::path(tree) / "pgData", fs::perms(0700));
    fs::permissions(fs::path(tree) / "pgData" / "pg_hba.conf", fs::perms(0600));
    installPath = tree;
    OS_Name = "debian";
    InstalledEntries = {"Postgre", "install", "java", "webInstaller"};
    // Every child runs for real, but the owner changes to the service account or its
    // group, which this machine lacks; the test keeps the list of what ran, in order.
    system.On(
        [](const process::Command& c) {
          const auto& a = c.args;
          const bool toTheAccount = std::any_of(
              a.begin(), a.end(), [](const std::string& s) { return s.ends_with(":halvern"); });
          return !a.empty() && a[0] == "chown" && toTheAccount;
        },
        [](const process::Command&) { return process::Result{}; });
    system.RealOtherwise().StartForReal();
  }
  // The position of the first command whose program and leading arguments are `prefix`.
  size_t firstRun(const std::vector<std::string>& prefix) const {
    for (size_t i = 0; i < ran.size(); ++i) {
      std::vector<std::string> all = {ran[i].program};
      all.insert(all.end(), ran[i].args.begin(), ran[i].args.end());
      if (all.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), all.begin()))
        return i;
    }
    return ran.size();
  }
  // Whether any command from `from` on changes modes or owners recursively as root, or runs
  // a program from the tree.
  std::vector<std::string> rootActionsFrom(size_t from) const {
    std::vector<std::string> found;
    for (size_t i = from; i < ran.size(); ++i) {
      const auto& c = ran[i];
      const bool recursiveAsRoot = c.program == "sudo" && c.args.size() > 1 &&
                                   (c.args[0] == "chmod" || c.args[0] == "chown") &&
                                   c.args[1] == "-R";
      if (recursiveAsRoot || c.program.starts_with(tree)) found.push_back(process::Display(c));
    }
    return found;
  }
  // The argument lists of the commands that ran through sudo, in order.
  std::vector<std::vector<std::string>> sudoRuns() const {
    std::vector<std::vector<std::string>> found;
    for (const auto& c : ran) {
      if (c.program == "sudo") found.push_back(c.args);
    }
    return found;
  }
  // The product's own folders beside the runtime and the JAR, which the service account
  // gets.
  void addProductFolders() {
    fs::create_directories(fs::path(tree) / "Postgre" / "debian");
    fs::create_directories(fs::path(tree) / "install");
  }
  void addRuntime() {
    fs::copy(testing_support::kStandInDir + "/java", fs::path(tree) / "java",
             fs::copy_options::recursive);
  }
  void addJar() {
    fs::copy(testing_support::kStandInDir + "/webInstaller", fs::path(tree) / "webInstaller",
             fs::copy_options::recursive);
  }
  WebInstaller run(bool agentonly = false, const std::string& tmp = "") {
    return Printing(printed, [&] { return RunWebInstaller(tree, agentonly, tmp); });
  }

  std::string tree;
  std::string printed;
  testing_support::FakeSystem system;
  const std::vector<process::Command>& ran = system.Commands();
};

TEST_F(RunWebInstallerTest, NoRuntimeFailsAfterTheVersionCheckComplains) {
  addJar();
  WebInstaller w = run();
  EXPECT_EQ(w.err.message(), "could not find java path in " + tree + "/java");
  EXPECT_EQ(w.url, "");
  EXPECT_EQ(w.javaVersion, "");
  EXPECT_EQ(printed,
            "check java version error : failed to start \"\": No such file or directory:\n ");
}

TEST_F(RunWebInstallerTest, NoJarFailsWithTheVersionKept) {
  addRuntime();
  WebInstaller w = run();
  EXPECT_EQ(w.err.message(), tree + "/webInstaller could not find PlinovaInstaller-xxx.jar ");
  EXPECT_EQ(w.url, "");
  EXPECT_TRUE(testing_support::isJava17Version(w.javaVersion)) << w.javaVersion;
  EXPECT_EQ(printed, "");
}

// A launch that fails still closes the tree again, and the data directory is left as the
// database server needs it, on every path. The tree is not handed to the service account:
// it stays the installer's, so that a second run can extract over it.
TEST_F(RunWebInstallerTest, FailedLaunchClosesTheTreeAndLeavesTheDataAlone) {
  const fs::path data = fs::path(tree) / "pgData";
  for (bool withRuntime : {false, true}) {
    if (withRuntime) addRuntime();
    fs::permissions(tree, fs::perms(0777));
    WebInstaller w = run();
    ASSERT_TRUE(w.err) << withRuntime;
    EXPECT_EQ(modeOf(tree), 0750u) << withRuntime;
    EXPECT_EQ(modeOf(data), 0700u) << withRuntime;
    EXPECT_EQ(modeOf(data / "pg_hba.conf"), 0600u) << withRuntime;
    if (withRuntime) {
      EXPECT_EQ(modeOf(fs::path(tree) / "java"), 0750u);
      EXPECT_EQ(modeOf(fs::path(tree) / "java" / "jdk-17" / "bin" / "java"), 0750u);
    }
    EXPECT_EQ(firstRun({"sudo", "chown", "halvern:halvern"}), ran.size()) << withRuntime;
    // The owner stays, the group becomes the service account's: the database account,
    // one of its members, must still reach the data directory through the tree.
    EXPECT_LT(firstRun({"sudo", "chown", ":halvern", tree}), ran.size()) << withRuntime;
    system.Clear();
  }
}

using Args = std::vector<std::string>;

// The mode passes, the data directory's return to the database account, and the group of
// the service account on the whole tree, whose owner stays the installer's: nothing is
// handed to the service account after a launch that failed.
TEST_F(RunWebInstallerTest, FailedLaunchArgumentLists) {
  addProductFolders();
  addJar();
  ASSERT_TRUE(run().err);
  const std::string t = tree;
  const Args entries = {t + "/Postgre", t + "/install", t + "/webInstaller"};
  auto with = [&](Args head) {
    head.insert(head.end(), entries.begin(), entries.end());
    return head;
  };
  EXPECT_EQ(sudoRuns(), (std::vector<Args>{
                            {"chmod", "755", t},
                            with({"chmod", "-R", "755"}),
                            {"chmod", "750", t},
                            with({"chmod", "-R", "750"}),
                            {"chown", "-R", "postgres:halvern", t + "/pgData"},
                            {"chown", ":halvern", t},
                            with({"chown", "-R", ":halvern"}),
                        }));
}

// The owner and mode changes touch the install directory itself and the entries the run
// made, nothing else that stands beside them.
TEST_F(RunWebInstallerTest, ClosingTouchesOnlyWhatTheRunMade) {
  const fs::path other = fs::path(tree) / "other product";
  fs::create_directories(other);
  fs::permissions(other, fs::perms(0711));
  fs::permissions(tree, fs::perms(0777));
  ASSERT_TRUE(run().err);
  EXPECT_EQ(modeOf(tree), 0750u);
  EXPECT_EQ(modeOf(other), 0711u);
}

TEST_F(RunWebInstallerTest, FailedLaunchIsWrapped) {
  addJar();
  // A runtime folder whose launcher is missing: found, but it cannot start.
  fs::create_directories(fs::path(tree) / "java" / "jdk-17" / "bin");
  WebInstaller w = run();
  const std::string java = tree + "/java/jdk-17/bin/java";
  EXPECT_EQ(w.err.message(),
            "failed to start HalvernInstaller : failed to start "
            "PlinovaInstaller-1.0.0.jar: failed to start \"" +
                java + "\": No such file or directory");
  EXPECT_EQ(printed, "check java version error : failed to start \"" + java +
                         "\": No such file or directory:\n starting PlinovaInstaller-1.0.0.jar "
                         "at port 8092...\n");
}

// The whole launch with its real waits: a 15 s settle after each start.
using RunWebInstallerSlowTest = RunWebInstallerTest;

TEST_F(RunWebInstallerSlowTest, StartsTheWebInstallerAndTightensTheTree) {
  addProductFolders();
  addRuntime();
  addJar();
  const auto before = std::chrono::steady_clock::now();
  WebInstaller w = run(false, "/var/tmp//");
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(w.url, "http://127.0.0.1:8092");
  EXPECT_TRUE(testing_support::isJava17Version(w.javaVersion)) << w.javaVersion;
  EXPECT_GE(took, 15s);
  EXPECT_EQ(printed,
            "starting PlinovaInstaller-1.0.0.jar at port 8092...\n"
            "--------------------------------------\n"
            "HalvernInstaller URL: http://127.0.0.1:8092\n"
            "--------------------------------------\n");
  EXPECT_EQ(records("jvm"), (std::vector<Record>{{"jvm", "-Djava.io.tmpdir=/var/tmp"}}));
  EXPECT_EQ(records("args"),
            (std::vector<Record>{{"args", "-port", "8092", "-user", "root", "-sqlpath",
                                  "/usr/bin/psql", "-lite", "127.0.0.1:5432"}}));
  EXPECT_EQ(httpGet(w.url, 2s).status, 200);
  // Opened for the launch, then closed again, the runtime too; the data directory was
  // never part of it.
  EXPECT_EQ(modeOf(tree), 0750u);
  EXPECT_EQ(modeOf(fs::path(tree) / "webInstaller"), 0750u);
  EXPECT_EQ(modeOf(fs::path(tree) / "java"), 0750u);
  EXPECT_EQ(modeOf(fs::path(tree) / "java" / "jdk-17" / "bin" / "java"), 0750u);
  EXPECT_EQ(modeOf(fs::path(tree) / "pgData"), 0700u);
  EXPECT_EQ(modeOf(fs::path(tree) / "pgData" / "pg_hba.conf"), 0600u);

  // The runtime ran (its version check and the web installer) while the tree was still
  // the installer's; the hand-over to the service account came after the answer and after
  // every mode change, last of all. It hands over what the run made but the install
  // directory, the runtime and the JAR: the web installer keeps running as root from them,
  // so they stay the installer's, in the service account's group, and are never the
  // service account's, not even for a moment.
  const std::string t = tree;
  const Args all = {t + "/Postgre", t + "/install", t + "/java", t + "/webInstaller"};
  auto with = [&](Args head) {
    head.insert(head.end(), all.begin(), all.end());
    return head;
  };
  EXPECT_EQ(sudoRuns(), (std::vector<Args>{
                            {"chmod", "755", t},
                            with({"chmod", "-R", "755"}),
                            {"chmod", "750", t},
                            with({"chmod", "-R", "750"}),
                            {"chown", "-R", "postgres:halvern", t + "/pgData"},
                            {"chown", ":halvern", t},
                            {"chown", "-R", ":halvern", t + "/java", t + "/webInstaller"},
                            {"chown", "-R", "halvern:halvern", t + "/Postgre", t + "/install"},
                        }));
  const size_t handOver = firstRun({"sudo", "chown", "-R", "halvern:halvern"});
  ASSERT_LT(handOver, ran.size());
  EXPECT_LT(firstRun({tree + "/java/jdk-17/bin/java", "-Djava.io.tmpdir=/var/tmp", "-jar"}),
            handOver);
  EXPECT_EQ(rootActionsFrom(handOver + 1), std::vector<std::string>{});
}

TEST_F(RunWebInstallerSlowTest, WindowsTreeHandsTheArchivesClient) {
  OS_Name.clear();
  addRuntime();
  addJar();
  WebInstaller w = run();
  ASSERT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(records("args"),
            (std::vector<Record>{{"args", "-port", "8092", "-user", "root", "-sqlpath",
                                  tree + "/Postgre/bin/psql", "-lite", "127.0.0.1:5432"}}));
}

}  // namespace
}  // namespace Util

#include "pkg/Util/halvernInstaller/launch.h"

#include <gtest/gtest.h>

#include <optional>

#include "pkg/Util/base/process.h"
#include "pkg/Util/base/system.h"
#include "pkg/Util/halvernInstaller/readiness.h"
#include "pkg/Util/postgre/interfaces.h"
#include "tests/support/http_server.h"
#include "tests/support/standin_fixture.h"

namespace Util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LoopbackHttpServer;
using testing_support::Record;
using testing_support::SilentListener;
using testing_support::StandInTest;
using Util::testing_support::ScopedTempDir;
using Util::testing_support::WriteFile;

// One folder layout: files and dirs are both created inside webInstaller, so a case can set a
// directory against a file of a similar name.
struct JarCase {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::string want;  // the entry chosen; empty for none
};

class FindJarFile : public testing::TestWithParam<JarCase> {};

TEST_P(FindJarFile, TakesTheFirstMatchByName) {
  ScopedTempDir root;
  const JarCase& c = GetParam();
  fs::create_directories(root.path() / "webInstaller");
  for (const auto& f : c.files) WriteFile(root.path() / "webInstaller" / f, "jar");
  for (const auto& d : c.dirs) fs::create_directories(root.path() / "webInstaller" / d);
  // An empty want stays empty instead of becoming the folder's own path, since findJarFile reports
  // no match as empty text.
  const std::string want = c.want.empty() ? "" : (root.path() / "webInstaller" / c.want).string();
  EXPECT_EQ(findJarFile(root.str(), "PlinovaInstaller-"), want);
}

// Names are compared as bytes, not as versions: in TwoMatchesByteOrder the first difference is '1'
// against '9', so 10.0 sorts before 9.0 and is taken. DirectoriesAreNotExcluded works the same
// way: the directory ending in 1.jar sorts before the file ending in 2.jar, and the entry's type
// is not looked at.
INSTANTIATE_TEST_SUITE_P(
    Folders, FindJarFile,
    testing::Values(
        JarCase{"Exact",
                {"README.txt", "PlinovaInstaller-3.2.1.jar"},
                {},
                "PlinovaInstaller-3.2.1.jar"},
        JarCase{"PrefixCaseMatters", {"plinovaInstaller-1.jar", "PLINOVAINSTALLER-1.jar"}, {}, ""},
        JarCase{
            "SuffixCaseMatters", {"PlinovaInstaller-1.JAR", "PlinovaInstaller-1.jar.bak"}, {}, ""},
        JarCase{"TwoMatchesByteOrder",
                {"PlinovaInstaller-9.0.jar", "PlinovaInstaller-10.0.jar"},
                {},
                "PlinovaInstaller-10.0.jar"},
        JarCase{"EmptyVersionStillMatches", {"PlinovaInstaller-.jar"}, {}, "PlinovaInstaller-.jar"},
        JarCase{"PrefixMustStartTheName", {"old-PlinovaInstaller-1.jar"}, {}, ""},
        JarCase{"DirectoriesAreNotExcluded",
                {"PlinovaInstaller-2.jar"},
                {"PlinovaInstaller-1.jar"},
                "PlinovaInstaller-1.jar"},
        JarCase{"EmptyFolder", {}, {}, ""}),
    [](const testing::TestParamInfo<JarCase>& info) { return info.param.name; });

// Covers both ways the listing can fail: webInstaller is absent at first, then exists as a regular
// file. The directory iterator reports each through its error code, so the result is empty text
// and no exception.
TEST(FindJarFileTree, MissingFolderGivesNothing) {
  ScopedTempDir root;
  EXPECT_EQ(findJarFile(root.str(), "PlinovaInstaller-"), "");
  WriteFile(root.path() / "webInstaller", "a file");
  EXPECT_EQ(findJarFile(root.str(), "PlinovaInstaller-"), "");
}

// The launch loop with the real stand-in web installer on loopback, its waits shortened.
class StartJarWithRetry : public StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    // The stand-in's runtime needs a few seconds to listen on a loaded machine (two cores
    // building beside the tests): a shorter settle moves a case on to the next port.
    Util::TheSystem().launch = LaunchTiming{.settle = 6s, .budget = 40s, .requestFloor = 2s};
  }
  // Where the installer's launch starts. Each case runs in a network namespace of its own
  // (StandInTest), where this port and those after it are free, whatever else runs on the
  // machine or beside this test.
  static constexpr int kBase = 8092;

  StartedJar launch(int port, bool agentonly = false, const std::string& tmp = "",
                    const std::string& java = testing_support::kStandInJava) {
    return Printing(printed, [&] {
      return startJarWithRetry("/usr/bin/psql", java, testing_support::kStandInJar, port, agentonly,
                               tmp);
    });
  }

  static std::string starting(int port) {
    return "starting PlinovaInstaller-1.0.0.jar at port " + std::to_string(port) + "...\n";
  }

  // The arguments expected for a run as root, in the order the builder adds them; tail holds what
  // follows the client path, which is the connection, the agent flag or nothing.
  static Record argsFor(int port, const std::vector<std::string>& tail) {
    Record r = {"args", "-port",    std::to_string(port), "-user",
                "root", "-sqlpath", "/usr/bin/psql"};
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
  }

  std::string printed;
};

TEST_F(StartJarWithRetry, StartsOnTheFirstFreePortWithTheConnection) {
  StartedJar r = launch(kBase, false, "/var/tmp/halvern");
  ASSERT_FALSE(r.err()) << r.err().message();
  EXPECT_EQ(r.value_or(""), "http://127.0.0.1:" + std::to_string(kBase));
  EXPECT_EQ(printed, starting(kBase));
  EXPECT_EQ(records("jvm"), (std::vector<Record>{{"jvm", "-Djava.io.tmpdir=/var/tmp/halvern"}}));
  EXPECT_EQ(records("args"), (std::vector<Record>{argsFor(kBase, {"-lite", "127.0.0.1:5432"})}));
  EXPECT_EQ(records("request"),
            (std::vector<Record>{{"request", std::to_string(kBase), "GET", "/"}}));
}

TEST_F(StartJarWithRetry, SkipsAPortSomethingAlreadyAnswersOn) {
  SilentListener taken(kBase);
  ASSERT_TRUE(taken.bound());
  Postgre_Port.clear();  // half a connection is none
  StartedJar r = launch(kBase);
  ASSERT_FALSE(r.err()) << r.err().message();
  EXPECT_EQ(r.value_or(""), "http://127.0.0.1:" + std::to_string(kBase + 1));
  EXPECT_EQ(printed, starting(kBase + 1));
  EXPECT_EQ(records("jvm"), (std::vector<Record>{{"jvm"}}));
  EXPECT_EQ(records("args"), (std::vector<Record>{argsFor(kBase + 1, {})}));
}

TEST_F(StartJarWithRetry, AnInstanceThatDoesNotAnswer200IsLeftAndTheNextPortTried) {
  ::setenv("STANDIN_NOT_FOUND_PORTS", std::to_string(kBase).c_str(), 1);
  StartedJar r = launch(kBase);
  ASSERT_FALSE(r.err()) << r.err().message();
  EXPECT_EQ(r.value_or(""), "http://127.0.0.1:" + std::to_string(kBase + 1));
  EXPECT_EQ(printed, starting(kBase) + starting(kBase + 1));
  EXPECT_EQ(records("args"),
            (std::vector<Record>{argsFor(kBase, {"-lite", "127.0.0.1:5432"}),
                                 argsFor(kBase + 1, {"-lite", "127.0.0.1:5432"})}));
  // The first instance still runs.
  EXPECT_EQ(httpGet("http://127.0.0.1:" + std::to_string(kBase), 2s).status, 404);
}

// Another local account starts listening on the web installer's address alone after the
// port was probed (127.0.0.2 standing in for the LAN address) and answers 200: the
// instance started there cannot bind, and the answer is not its own. The launch goes on
// to the next port and never returns the other account's address.
TEST_F(StartJarWithRetry, AnAnswerFromAnotherProcessIsPassedOver) {
  Postgre_IP = "127.0.0.2";
  std::optional<LoopbackHttpServer> impostor;
  int asked = 0;
  Util::TheSystem().start = [&](const process::Command& c) {
    if (!impostor) {
      impostor.emplace("127.0.0.2", kBase);
      impostor->server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        ++asked;
        res.set_content("sign in", "text/plain");
      });
      impostor->start();
    }
    return process::StartProcess(c);
  };
  StartedJar r = launch(kBase);
  ASSERT_TRUE(impostor && impostor->port() == kBase) << "the impostor could not listen";
  ASSERT_FALSE(r.err()) << r.err().message();
  EXPECT_EQ(r.value_or(""), "http://127.0.0.2:" + std::to_string(kBase + 1));
  EXPECT_EQ(printed, starting(kBase) + starting(kBase + 1));
  EXPECT_EQ(asked, 1);
  // The instance started first could not listen; only the second one was asked.
  EXPECT_EQ(records("error").size(), 1u);
  EXPECT_EQ(records("request"),
            (std::vector<Record>{{"request", std::to_string(kBase + 1), "GET", "/"}}));
}

TEST_F(StartJarWithRetry, SpentBudgetEndsBeforeAnyStart) {
  Util::TheSystem().launch = LaunchTiming{.settle = 3s, .budget = 0s, .requestFloor = 2s};
  StartedJar r = launch(kBase);
  EXPECT_EQ(r.err().message(), "no available port");
  EXPECT_EQ(r.value_or(""), "");
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(fs::exists(work().path() / "app.log"));
}

TEST_F(StartJarWithRetry, BudgetIsTestedOnlyAtTheStartOfAnAttempt) {
  Util::TheSystem().launch = LaunchTiming{.settle = 6s, .budget = 1s, .requestFloor = 2s};
  ::setenv("STANDIN_NOT_FOUND_PORTS", std::to_string(kBase).c_str(), 1);
  StartedJar r = launch(kBase);
  EXPECT_EQ(r.err().message(), "no available port");
  EXPECT_EQ(printed, starting(kBase));
  EXPECT_EQ(records("request").size(), 1u);
}

TEST_F(StartJarWithRetry, AFailedStartEndsTheLaunchAtOnce) {
  StartedJar r = launch(kBase, false, "", "/nonexistent/jdk/bin/java");
  EXPECT_EQ(r.err().message(),
            "failed to start PlinovaInstaller-1.0.0.jar: failed to start "
            "\"/nonexistent/jdk/bin/java\": No such file or directory");
  EXPECT_EQ(printed, starting(kBase));
}

TEST_F(StartJarWithRetry, AgentOnlyUsesTheMachinesAddressOrLoopback) {
  // No address of its own (only loopback): the web installer is reached at 127.0.0.1.
  Util::TheSystem().listInterfaces = [] {
    net::NetInterface lo{.name = "lo", .up = true, .loopback = true};
    lo.addresses.push_back({.ip = {127, 0, 0, 1}});
    return net::InterfaceListing{std::vector<net::NetInterface>{lo}};
  };
  Postgre_IP.clear();
  Postgre_Port = "5432";  // ignored in agent-only runs
  SudoUser = "halvern";
  StartedJar r = launch(kBase, true);
  ASSERT_FALSE(r.err()) << r.err().message();
  EXPECT_EQ(r.value_or(""), "http://127.0.0.1:" + std::to_string(kBase));
  EXPECT_EQ(Postgre_IP, "");
  EXPECT_EQ(records("args"),
            (std::vector<Record>{{"args", "-port", std::to_string(kBase), "-user", "halvern",
                                  "-sqlpath", "/usr/bin/psql", "-liteagent"}}));
}

TEST_F(StartJarWithRetry, DebugShowsTheClientPathAndTheArguments) {
  Debug = true;
  StartedJar r = launch(kBase, true, "/t");
  ASSERT_FALSE(r.err()) << r.err().message();
  EXPECT_EQ(printed, starting(kBase) + "/usr/bin/psql  [ToSlash]  /usr/bin/psql\n" +
                         "[-Djava.io.tmpdir=/t -jar " + testing_support::kStandInJar + " -port " +
                         std::to_string(kBase) +
                         " -user root -sqlpath /usr/bin/psql -liteagent]\n");
}

// A web installer that accepts connections and never answers: the readiness request gets
// what is left of the budget, and never less than the floor.
struct BoundCase {
  const char* name;
  std::chrono::milliseconds budget, settle, floor, expected;
};

// Takes WithParamInterface and not TestWithParam, because StartJarWithRetry already brings in
// testing::Test and a second copy of that base would be ambiguous.
class ReadinessBound : public StartJarWithRetry, public testing::WithParamInterface<BoundCase> {};

TEST_P(ReadinessBound, SilentInstanceCannotHoldTheLaunch) {
  const BoundCase& c = GetParam();
  const fs::path java = work().path() / "silent-java";
  WriteFile(java,
            "#!/usr/bin/python3\n"
            "import os, socket, sys, time\n"
            "port = int(sys.argv[sys.argv.index('-port') + 1])\n"
            "with open('app.log', 'a') as log: log.write(f'start\\tpid={os.getpid()}\\n')\n"
            "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('127.0.0.1', port)); s.listen(8)\n"
            "time.sleep(60)\n",
            fs::perms(0755));
  Util::TheSystem().launch =
      LaunchTiming{.settle = c.settle, .budget = c.budget, .requestFloor = c.floor};
  const auto before = std::chrono::steady_clock::now();
  StartedJar r = launch(kBase, false, "", java.string());
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(r.err().message(), "no available port");
  EXPECT_EQ(printed, starting(kBase));
  EXPECT_GE(took, c.expected - 300ms);
  EXPECT_LT(took, c.expected + 3000ms);
}

// A settle of 3 s: the stand-in, a Python program, must be listening by then even on a
// loaded machine, or the launch moves on to the next port.
INSTANTIATE_TEST_SUITE_P(Budgets, ReadinessBound,
                         testing::Values(BoundCase{"WhatIsLeftOfTheBudget", 9s, 3s, 1s, 9s},
                                         BoundCase{"TheFloorWhenTheBudgetIsSpent", 3s, 3s, 3s, 6s}),
                         [](const testing::TestParamInfo<BoundCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace Util

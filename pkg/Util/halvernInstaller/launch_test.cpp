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
  const std::string want = c.want.empty() ? "" : (root.path() / "webInstaller" / c.want).string();
  EXPECT_EQ(findJarFile(root.str(), "PlinovaInstaller-"), want);
}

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
  // Every test has ports of its own, so that tests may run side by side, below the
  // kernel's ephemeral range (32768 up): a client connection of another test never takes
  // one of them.
  static int freeBase(int base) {
    for (int p = base; p < base + 3; ++p)
      EXPECT_TRUE(isPortAvailable(p)) << "port " << p << " is taken";
    return base;
  }

  StartedJar launch(int port, bool agentonly = false, const std::string& tmp = "",
                    const std::string& java = testing_support::kStandInJava) {
    testing::internal::CaptureStdout();
    StartedJar r = startJarWithRetry("/usr/bin/psql", java, testing_support::kStandInJar, port,
                                     agentonly, tmp);
    printed = testing::internal::GetCapturedStdout();
    return r;
  }

  static std::string starting(int port) {
    return "starting PlinovaInstaller-1.0.0.jar at port " + std::to_string(port) + "...\n";
  }

  static Record argsFor(int port, const std::vector<std::string>& tail) {
    Record r = {"args", "-port",    std::to_string(port), "-user",
                "root", "-sqlpath", "/usr/bin/psql"};
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
  }

  std::string printed;
};

TEST_F(StartJarWithRetry, StartsOnTheFirstFreePortWithTheConnection) {
  const int base = freeBase(31092);
  StartedJar r = launch(base, false, "/var/tmp/halvern");
  ASSERT_FALSE(r.err()) << r.err().message();
  EXPECT_EQ(r.value_or(""), "http://127.0.0.1:" + std::to_string(base));
  EXPECT_EQ(printed, starting(base));
  EXPECT_EQ(records("jvm"), (std::vector<Record>{{"jvm", "-Djava.io.tmpdir=/var/tmp/halvern"}}));
  EXPECT_EQ(records("args"), (std::vector<Record>{argsFor(base, {"-lite", "127.0.0.1:5432"})}));
  EXPECT_EQ(records("request"),
            (std::vector<Record>{{"request", std::to_string(base), "GET", "/"}}));
}

TEST_F(StartJarWithRetry, SkipsAPortSomethingAlreadyAnswersOn) {
  const int base = freeBase(31192);
  SilentListener taken(base);
  ASSERT_TRUE(taken.bound());
  Postgre_Port.clear();  // half a connection is none
  StartedJar r = launch(base);
  ASSERT_FALSE(r.err()) << r.err().message();
  EXPECT_EQ(r.value_or(""), "http://127.0.0.1:" + std::to_string(base + 1));
  EXPECT_EQ(printed, starting(base + 1));
  EXPECT_EQ(records("jvm"), (std::vector<Record>{{"jvm"}}));
  EXPECT_EQ(records("args"), (std::vector<Record>{argsFor(base + 1, {})}));
}

TEST_F(StartJarWithRetry, AnInstanceThatDoesNotAnswer200IsLeftAndTheNextPortTried) {
  const int base = freeBase(31292);
  ::setenv("STANDIN_NOT_FOUND_PORTS", std::to_string(base).c_str(), 1);
  StartedJar r = launch(base);
  ASSERT_FALSE(r.err()) << r.err().message();
  EXPECT_EQ(r.value_or(""), "http://127.0.0.1:" + std::to_string(base + 1));
  EXPECT_EQ(printed, starting(base) + starting(base + 1));
  EXPECT_EQ(records("args"), (std::vector<Record>{argsFor(base, {"-lite", "127.0.0.1:5432"}),
                                                  argsFor(base + 1, {"-lite", "127.0.0.1:5432"})}));
  // The first instance still runs.
  EXPECT_EQ(httpGet("http://127.0.0.1:" + std::to_string(base), 2s).status, 404);
}

// Another local account starts listening on the web installer's address alone after the
// port was probed (127.0.0.2 standing in for the LAN address) and answers 200: the
// instance started there cannot bind, and the answer is not its own. The launch goes on
// to the next port and never returns the other account's address.
TEST_F(StartJarWithRetry, AnAnswerFromAnotherProcessIsPassedOver) {
  const int base = freeBase(42092);
  Postgre_IP = "127.0.0.2";
  std::optional<LoopbackHttpServer> impostor;
  int asked = 0;
  Util::TheSystem().start = [&](const process::Command& c) {
    if (!impostor) {
      impostor.emplace("127.0.0.2", base);
      impostor->server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        ++asked;
        res.set_content("sign in", "text/plain");
      });
      impostor->start();
    }
    return process::StartProcess(c);
  };
  StartedJar r = launch(base);
  ASSERT_TRUE(impostor && impostor->port() == base) << "the impostor could not listen";
  ASSERT_FALSE(r.err()) << r.err().message();
  EXPECT_EQ(r.value_or(""), "http://127.0.0.2:" + std::to_string(base + 1));
  EXPECT_EQ(printed, starting(base) + starting(base + 1));
  EXPECT_EQ(asked, 1);
  // The instance started first could not listen; only the second one was asked.
  EXPECT_EQ(records("error").size(), 1u);
  EXPECT_EQ(records("request"),
            (std::vector<Record>{{"request", std::to_string(base + 1), "GET", "/"}}));
}

TEST_F(StartJarWithRetry, SpentBudgetEndsBeforeAnyStart) {
  Util::TheSystem().launch = LaunchTiming{.settle = 3s, .budget = 0s, .requestFloor = 2s};
  StartedJar r = launch(freeBase(31392));
  EXPECT_EQ(r.err().message(), "no available port");
  EXPECT_EQ(r.value_or(""), "");
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(fs::exists(work().path() / "app.log"));
}

TEST_F(StartJarWithRetry, BudgetIsTestedOnlyAtTheStartOfAnAttempt) {
  const int base = freeBase(31492);
  Util::TheSystem().launch = LaunchTiming{.settle = 6s, .budget = 1s, .requestFloor = 2s};
  ::setenv("STANDIN_NOT_FOUND_PORTS", std::to_string(base).c_str(), 1);
  StartedJar r = launch(base);
  EXPECT_EQ(r.err().message(), "no available port");
  EXPECT_EQ(printed, starting(base));
  EXPECT_EQ(records("request").size(), 1u);
}

TEST_F(StartJarWithRetry, AFailedStartEndsTheLaunchAtOnce) {
  const int base = freeBase(31592);
  StartedJar r = launch(base, false, "", "/nonexistent/jdk/bin/java");
  EXPECT_EQ(r.err().message(),
            "failed to start PlinovaInstaller-1.0.0.jar: failed to start "
            "\"/nonexistent/jdk/bin/java\": No such file or directory");
  EXPECT_EQ(printed, starting(base));
}

TEST_F(StartJarWithRetry, AgentOnlyUsesTheMachinesAddressOrLoopback) {
  const int base = freeBase(31692);
  // No address of its own (only loopback): the web installer is reached at 127.0.0.1.
  Util::TheSystem().listInterfaces = [] {
    net::NetInterface lo{.name = "lo", .up = true, .loopback = true};
    lo.addresses.push_back({.ip = {127, 0, 0, 1}});
    return net::InterfaceListing{std::vector<net::NetInterface>{lo}};
  };
  Postgre_IP.clear();
  Postgre_Port = "5432";  // ignored in agent-only runs
  SudoUser = "halvern";
  StartedJar r = launch(base, true);
  ASSERT_FALSE(r.err()) << r.err().message();
  EXPECT_EQ(r.value_or(""), "http://127.0.0.1:" + std::to_string(base));
  EXPECT_EQ(Postgre_IP, "");
  EXPECT_EQ(records("args"),
            (std::vector<Record>{{"args", "-port", std::to_string(base), "-user", "halvern",
                                  "-sqlpath", "/usr/bin/psql", "-liteagent"}}));
}

TEST_F(StartJarWithRetry, DebugShowsTheClientPathAndTheArguments) {
  const int base = freeBase(31792);
  Debug = true;
  StartedJar r = launch(base, true, "/t");
  ASSERT_FALSE(r.err()) << r.err().message();
  EXPECT_EQ(printed, starting(base) + "/usr/bin/psql  [ToSlash]  /usr/bin/psql\n" +
                         "[-Djava.io.tmpdir=/t -jar " + testing_support::kStandInJar + " -port " +
                         std::to_string(base) + " -user root -sqlpath /usr/bin/psql -liteagent]\n");
}

// A web installer that accepts connections and never answers: the readiness request gets
// what is left of the budget, and never less than the floor.
struct BoundCase {
  const char* name;
  int port;  // a port of its own: the cases may run side by side
  std::chrono::milliseconds budget, settle, floor, expected;
};

class ReadinessBound : public StartJarWithRetry, public testing::WithParamInterface<BoundCase> {};

TEST_P(ReadinessBound, SilentInstanceCannotHoldTheLaunch) {
  const BoundCase& c = GetParam();
  const int base = freeBase(c.port);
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
  StartedJar r = launch(base, false, "", java.string());
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(r.err().message(), "no available port");
  EXPECT_EQ(printed, starting(base));
  EXPECT_GE(took, c.expected - 300ms);
  EXPECT_LT(took, c.expected + 3000ms);
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, ReadinessBound,
    // A settle of 3 s: the stand-in, a Python program, must be listening by then even on a
    // loaded machine, or the launch moves on to the next port.
    testing::Values(BoundCase{"WhatIsLeftOfTheBudget", 31892, 9s, 3s, 1s, 9s},
                    BoundCase{"TheFloorWhenTheBudgetIsSpent", 31992, 3s, 3s, 3s, 6s}),
    [](const testing::TestParamInfo<BoundCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Util

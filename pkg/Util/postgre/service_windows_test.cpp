// The Windows database flow against the stand-in programs: pg_ctl.exe in the archive's
// place, powershell, sc and net beside the test program. The stand-ins keep the service's
// state between calls, so the order of the elevated steps shows in what they recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/system.h"
#include "pkg/Util/command/elevated.h"
#include "pkg/Util/postgre/flows.h"
#include "pkg/Util/postgre/interfaces.h"
#include "pkg/Util/postgre/postgres.h"
#include "tests/support/sc_query_text.h"
#include "tests/support/standin_state.h"

namespace Util {
namespace {

using Util::testing_support::call;
using Util::testing_support::ReadFile;
using Util::testing_support::scQueryText;
using Util::testing_support::StandinState;
using Util::testing_support::WriteFile;
namespace fs = std::filesystem;

const std::string kService = "postgresql-x64-16";
const std::string kConf = "listen_addresses = '*'\r\nport = 5432\r\nmax_connections = 20\r\n";
const std::string kHba =
    "# TYPE  DATABASE  USER  ADDRESS  METHOD\r\n# IPv4 local connections:\r\n"
    "host    all       all   127.0.0.1/32  scram-sha-256\r\n";

class WindowsFlowUnderWine : public testing::Test {
 protected:
  void SetUp() override {
    OS_Type = "windows";
    // The host's own interfaces are off limits: the flow sees a listing of the tests'.
    Util::TheSystem().listInterfaces = [] {
      return net::InterfaceListing{std::vector<net::NetInterface>{net::NetInterface{
          .name = "Ethernet 2", .up = true, .addresses = {{.ip = {10, 77, 9, 2}}}}}};
    };
    // The installer's own time-out: on a loaded machine one Wine program start can take
    // seconds. The stand-in counts queries, not time, so no expectation depends on how
    // many fit into it.
    Util::TheSystem().polls = {.pause = std::chrono::milliseconds(100),
                               .timeout = std::chrono::seconds(10)};
    // An install directory with a blank and a single quote, as under "C:\Program Files".
    installPath = (state.dir() / "Program Files" / "O'Neil").string();
    root = fs::path(installPath) / "Postgre";
    pgCtl = (root / "bin" / "pg_ctl.exe").string();
    dataDir = (root / "data").string();
    WriteFile(root / "data" / "postgresql.conf", kConf);
    WriteFile(root / "data" / "pg_hba.conf", kHba);
    fs::create_directories(root / "bin");
    fs::copy_file(Util::testing_support::programDir() / "pg_ctl.exe", pgCtl);
  }
  Error install() {
    testing::internal::CaptureStdout();
    Error err = InstallPostgres(root.string());
    out = testing::internal::GetCapturedStdout();
    return err;
  }

  std::string elevated(const std::string& program, const std::vector<std::string>& args) {
    return call(
        {"powershell", "-Command", ElevatedCommandText(program, args, Elevation::WaitForExit)});
  }
  // The removal of an earlier service: each elevated step, then what the elevated program
  // received, in this order because every step is waited for.
  std::vector<std::string> removalSteps() {
    return {elevated(pgCtl, {"unregister", "-N", kService}),
            call({"pg_ctl", "unregister", "-N", kService}), elevated("sc", {"stop", kService}),
            call({"sc", "stop", kService})};
  }
  std::vector<std::string> registerAndStartSteps() {
    return {elevated(pgCtl, {"register", "-N", kService, "-D", dataDir}),
            call({"pg_ctl", "register", "-N", kService, "-D", dataDir}),
            elevated("net", {"start", kService}), call({"net", "start", kService})};
  }
  // A whole run on a machine without the service: the unregistration, which finds
  // nothing, the query that tells why (so that nothing is stopped and nothing printed),
  // the query that finds no old service in the way, the registration and start, and the
  // status query.
  std::vector<std::string> freshRunSteps() {
    std::vector<std::string> steps = {elevated(pgCtl, {"unregister", "-N", kService}),
                                      call({"pg_ctl", "unregister", "-N", kService}),
                                      call({"sc", "query", kService}),
                                      call({"sc", "query", kService})};
    for (auto& s : registerAndStartSteps()) steps.push_back(s);
    steps.push_back(call({"sc", "query", kService}));
    return steps;
  }
  std::string baseLine() { return "handlePostgres base path  " + root.string() + "\n"; }
  std::string successLine() {
    return "PostgreSQL service 'postgresql-x64-16' has been registered and started on " +
           Postgre_Port + " successfully!\n";
  }
  size_t count(const std::string& call) {
    const auto calls = state.calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }

  StandinState state{"flow"};
  fs::path root;
  std::string pgCtl, dataDir, out;
};

TEST_F(WindowsFlowUnderWine, RegistersAndStartsTheServiceWithPathsWithBlanksWhole) {
  ASSERT_FALSE(install()) << out;
  EXPECT_EQ(state.calls(), freshRunSteps());
  EXPECT_EQ(state.get("service-" + kService), "RUNNING");
  // No old service, so no removal line.
  EXPECT_EQ(out, baseLine() + scQueryText(kService, "RUNNING") + "\n" + successLine());
  // The port line loses its carriage return; the rule follows the first IPv4 rule.
  EXPECT_EQ(ReadFile(fs::path(dataDir) / "postgresql.conf"),
            "listen_addresses = '*'\r\nport = " + Postgre_Port + "\nmax_connections = 20\r\n");
  EXPECT_EQ(ReadFile(fs::path(dataDir) / "pg_hba.conf"),
            "# TYPE  DATABASE  USER  ADDRESS  METHOD\r\n# IPv4 local connections:\r\n"
            "host    all       all   127.0.0.1/32  scram-sha-256\r\n"
            "host    all             all             10.77.9.2/24       scram-sha-256\n");
  EXPECT_EQ(Postgre_IP, "10.77.9.2");
}

TEST_F(WindowsFlowUnderWine, AReRunOverARunningServiceWaitsUntilTheOldOneIsGone) {
  // Unregistering marks the running service for deletion; it goes once the stop, which
  // takes a while, is over. Registering before that fails.
  state.set("service-" + kService, "RUNNING");
  state.set("stop-pending-queries", "2");
  ASSERT_FALSE(install()) << out;
  auto calls = state.calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4), removalSteps());
  // Asked while the old service was stopping (twice), until it was gone (once), and once
  // after the new one had started.
  EXPECT_EQ(count(call({"sc", "query", kService})), 4u);
  EXPECT_EQ(out, baseLine() + scQueryText(kService, "RUNNING") + "\n" + successLine());
  EXPECT_EQ(state.get("service-" + kService), "RUNNING");
}

TEST_F(WindowsFlowUnderWine, AnOldServiceThatIsNeverGoneFailsTheRegistrationAfterTheBound) {
  state.set("service-" + kService, "RUNNING");
  state.set("stop-pending-queries", "1000000");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(install().message(),
            "failed to start PostgreSQL service: failed to alter admin priviledge: exit status "
            "1:\n ");
  // The wait is bounded by the poll's time-out (10 s here); the rest is a few program
  // starts, slow ones on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
  EXPECT_EQ(count(call({"net", "start", kService})), 0u);
}

struct FailureCase {
  const char* name;
  const char* stateFile;
  std::string error;        // after "failed to start PostgreSQL service: "
  std::string lastCall;     // the beginning of what the stand-ins recorded last
  std::string statusLines;  // printed between the removal lines and the end
};

class WindowsFlowFailure : public WindowsFlowUnderWine,
                           public testing::WithParamInterface<FailureCase> {};

TEST_P(WindowsFlowFailure, EndsWithTheErrorAndNoSuccessLine) {
  const FailureCase& c = GetParam();
  state.set(c.stateFile);
  EXPECT_EQ(install().message(), "failed to start PostgreSQL service: " + c.error);
  ASSERT_FALSE(state.calls().empty());
  EXPECT_TRUE(state.calls().back().starts_with(c.lastCall)) << state.calls().back();
  EXPECT_EQ(out, baseLine() + c.statusLines);
}

const std::string kServiceName = "postgresql-x64-16";

INSTANTIATE_TEST_SUITE_P(
    Service, WindowsFlowFailure,
    testing::Values(
        // pg_ctl's own failure comes through the elevated run; nothing is started.
        FailureCase{"RegisterFails", "register-fails",
                    "failed to alter admin priviledge: exit status 1:\n ",
                    R"(["pg_ctl","register","-N","postgresql-x64-16","-D",)", ""},
        // net start's own failure, likewise; the status is not polled.
        FailureCase{"StartFails", "start-fails",
                    "failed to alter admin priviledge: exit status 2:\n ",
                    call({"net", "start", kServiceName}), ""},
        // Reported as started, then stopped: the poll runs out and says so.
        FailureCase{"StaysStopped", "stays-stopped",
                    "service 'postgresql-x64-16' did not reach RUNNING within 10s",
                    call({"sc", "query", kServiceName}),
                    "Timeout reached. Current service status:\n" +
                        scQueryText(kServiceName, "STOPPED") + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowsFlowUnderWine, AStartStillPendingIsWaitedFor) {
  state.set("start-pending-queries", "2");
  ASSERT_FALSE(install()) << out;
  // Only the running state is printed, after the queries that found it starting.
  EXPECT_EQ(out, baseLine() + scQueryText(kService, "RUNNING") + "\n" + successLine());
  // Two that found no old service, two that found the new one starting, one that found it
  // running.
  EXPECT_EQ(count(call({"sc", "query", kService})), 5u);
}

// A re-run over an old service that is stopped: unregistering deletes it at once, so the
// stop finds no service (sc's 1060). Nothing was left to remove: no line.
TEST_F(WindowsFlowUnderWine, AReRunOverAStoppedServicePrintsNoRemovalLine) {
  state.set("service-" + kService, "STOPPED");
  ASSERT_FALSE(install()) << out;
  EXPECT_EQ(out, baseLine() + scQueryText(kService, "RUNNING") + "\n" + successLine());
  auto expected = removalSteps();
  expected.push_back(call({"sc", "query", kService}));  // why the stop failed
  expected.push_back(call({"sc", "query", kService}));  // no old service in the way
  for (auto& s : registerAndStartSteps()) expected.push_back(s);
  expected.push_back(call({"sc", "query", kService}));
  EXPECT_EQ(state.calls(), expected);
}

struct RemovalFailureCase {
  const char* name;
  bool declined;        // the operator declines the unregistration's elevation
  std::string printed;  // the unregistration's failure
};

void PrintTo(const RemovalFailureCase& c, std::ostream* out) { *out << c.name; }

class RemovalFailure : public WindowsFlowUnderWine,
                       public testing::WithParamInterface<RemovalFailureCase> {};

// An old service that is still there when its unregistration fails: the failure is
// printed, and the flow goes on. The service, running and already marked for deletion by
// an earlier run, goes once it has been stopped.
TEST_P(RemovalFailure, IsPrintedAndTheFlowGoesOn) {
  const RemovalFailureCase& c = GetParam();
  state.set("service-" + kService, "RUNNING");
  state.set("deleting-" + kService);
  if (c.declined) state.set("deny-elevation", "1");
  ASSERT_FALSE(install()) << out;
  EXPECT_EQ(out, baseLine() + c.printed + scQueryText(kService, "RUNNING") + "\n" + successLine());
  std::vector<std::string> expected = {elevated(pgCtl, {"unregister", "-N", kService})};
  if (!c.declined) expected.push_back(call({"pg_ctl", "unregister", "-N", kService}));
  for (const auto& s : {call({"sc", "query", kService}), elevated("sc", {"stop", kService}),
                        call({"sc", "stop", kService}), call({"sc", "query", kService})}) {
    expected.push_back(s);
  }
  for (auto& s : registerAndStartSteps()) expected.push_back(s);
  expected.push_back(call({"sc", "query", kService}));
  EXPECT_EQ(state.calls(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Service, RemovalFailure,
    testing::Values(
        RemovalFailureCase{"Declined", true,
                           std::string("failed to alter admin priviledge: exit status 1:\n ") +
                               testing_support::kDeclinedElevation + "\n"},
        // pg_ctl's own failure: the service is marked for deletion already (1072).
        RemovalFailureCase{"MarkedForDeletion", false,
                           "failed to alter admin priviledge: exit status 1:\n \n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowsFlowUnderWine, ADeclinedRegistrationEndsTheFlowWithItsError) {
  state.set("deny-elevation", "2");
  const Error err = install();
  EXPECT_EQ(err.message(),
            std::string("failed to start PostgreSQL service: failed to alter admin priviledge: "
                        "exit status 1:\n ") +
                testing_support::kDeclinedElevation);
  // Two refused elevations, the unregistration's and the registration's, and the two
  // queries between them, which find no service: nothing is stopped.
  EXPECT_EQ(state.calls(), (std::vector<std::string>{
                               elevated(pgCtl, {"unregister", "-N", kService}),
                               call({"sc", "query", kService}), call({"sc", "query", kService}),
                               elevated(pgCtl, {"register", "-N", kService, "-D", dataDir})}));
}

TEST_F(WindowsFlowUnderWine, AMissingPgCtlIsFoundAfterTheConfigurationWasEdited) {
  fs::remove(pgCtl);
  const Error err = install();
  EXPECT_TRUE(err.message().starts_with("failed to start PostgreSQL service: stat " + pgCtl + ": "))
      << err.message();
  EXPECT_NE(ReadFile(fs::path(dataDir) / "postgresql.conf").find("port = " + Postgre_Port + "\n"),
            std::string::npos);
  // Only the unregistration, which could not start its program, and the queries after
  // it ran: there is no service to stop.
  EXPECT_EQ(state.calls(), (std::vector<std::string>{
                               elevated(pgCtl, {"unregister", "-N", kService}),
                               call({"sc", "query", kService}), call({"sc", "query", kService})}));
}

TEST_F(WindowsFlowUnderWine, APgCtlOneByteTooSmallIsBroken) {
  fs::resize_file(pgCtl, 120831);
  EXPECT_EQ(install().message(), "failed to start PostgreSQL service: file pg_ctl is broken");
  fs::resize_file(pgCtl, 120832);
  // Accepted at this size; being cut short it cannot be started, which the elevated start
  // reports.
  EXPECT_TRUE(install().message().starts_with(
      "failed to start PostgreSQL service: failed to alter admin priviledge: exit status 1:\n "
      "Start-Process : This command cannot be run due to the error: "))
      << out;
}

}  // namespace
}  // namespace Util

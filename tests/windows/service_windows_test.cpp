// The Windows database flow against the stand-in programs: pg_ctl.exe in the archive's
// place, powershell, sc and net beside the test program. The stand-ins keep the service's
// state between calls, so the order of the elevated steps shows in what they recorded.
#include <gtest/gtest.h>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/command/elevated.h"
#include "pkg/Util/postgre/flows.h"
#include "pkg/Util/postgre/interfaces.h"
#include "pkg/Util/postgre/postgres.h"
#include "tests/windows/sc_query_text.h"
#include "tests/windows/standin_state.h"

namespace Util {
namespace {

using halvern_test::call;
using halvern_test::readText;
using halvern_test::scQueryText;
using halvern_test::StandinState;
using halvern_test::writeText;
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
    OS_Name.clear();
    Postgre_Port.clear();
    Postgre_IP.clear();
    // The host's own interfaces are off limits: the flow sees a listing of the tests'.
    net::SetInterfaceListerForTesting([] {
      return net::InterfaceListing{{net::NetInterface{
          .name = "Ethernet 2", .up = true, .addresses = {{.ip = {10, 77, 9, 2}}}}}};
    });
    pollTiming() = {.pause = std::chrono::milliseconds(100),
                    .timeout = std::chrono::milliseconds(1000)};
    // An install directory with a blank and a single quote, as under "C:\Program Files".
    installPath = (state.dir() / "Program Files" / "O'Neil").string();
    root = fs::path(installPath) / "Postgre";
    pgCtl = (root / "bin" / "pg_ctl.exe").string();
    dataDir = (root / "data").string();
    writeText(root / "data" / "postgresql.conf", kConf);
    writeText(root / "data" / "pg_hba.conf", kHba);
    fs::create_directories(root / "bin");
    fs::copy_file(halvern_test::programDir() / "pg_ctl.exe", pgCtl);
  }
  void TearDown() override {
    net::SetInterfaceListerForTesting(nullptr);
    pollTiming() = {};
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
  // The calls of a run up to the first status query: each elevated step, then what the
  // elevated program received, in this order because every step is waited for.
  std::vector<std::string> serviceSteps() {
    return {elevated(pgCtl, {"unregister", "-N", kService}),
            call({"pg_ctl", "unregister", "-N", kService}),
            elevated("sc", {"stop", kService}),
            call({"sc", "stop", kService}),
            elevated(pgCtl, {"register", "-N", kService, "-D", dataDir}),
            call({"pg_ctl", "register", "-N", kService, "-D", dataDir}),
            elevated("net", {"start", kService}),
            call({"net", "start", kService})};
  }
  std::string successLine() {
    return "PostgreSQL service 'postgresql-x64-16' has been registered and started on " +
           Postgre_Port + " successfully!\n";
  }

  StandinState state{"flow"};
  fs::path root;
  std::string pgCtl, dataDir, out;
};

TEST_F(WindowsFlowUnderWine, RegistersAndStartsTheServiceWithPathsWithBlanksWhole) {
  ASSERT_FALSE(install()) << out;
  auto expected = serviceSteps();
  expected.push_back(call({"sc", "query", kService}));
  EXPECT_EQ(state.calls(), expected);
  EXPECT_EQ(state.get("service-" + kService), "RUNNING");
  EXPECT_EQ(out, "handlePostgres base path  " + root.string() + "\n" +
                     scQueryText(kService, "RUNNING") + "\n" + successLine());
  // The port line loses its carriage return; the rule follows the first IPv4 rule.
  EXPECT_EQ(readText(fs::path(dataDir) / "postgresql.conf"),
            "listen_addresses = '*'\r\nport = " + Postgre_Port + "\nmax_connections = 20\r\n");
  EXPECT_EQ(readText(fs::path(dataDir) / "pg_hba.conf"),
            "# TYPE  DATABASE  USER  ADDRESS  METHOD\r\n# IPv4 local connections:\r\n"
            "host    all       all   127.0.0.1/32  scram-sha-256\r\n"
            "host    all             all             10.77.9.2/24       scram-sha-256\n");
  EXPECT_EQ(Postgre_IP, "10.77.9.2");
}

TEST_F(WindowsFlowUnderWine, AnEarlierRegistrationIsRemovedFirst) {
  state.set("service-" + kService, "RUNNING");
  ASSERT_FALSE(install()) << out;
  auto calls = state.calls();
  ASSERT_GE(calls.size(), 9u);
  calls.resize(8);
  EXPECT_EQ(calls, serviceSteps());
  EXPECT_EQ(state.get("service-" + kService), "RUNNING");
}

TEST_F(WindowsFlowUnderWine, AServiceThatStaysStoppedTimesOutAndStillSucceeds) {
  state.set("stays-stopped");
  ASSERT_FALSE(install()) << out;
  const std::string stopped = scQueryText(kService, "STOPPED");
  EXPECT_EQ(out, "handlePostgres base path  " + root.string() + "\n" +
                     "Timeout reached. Current service status:\n" + stopped + "\n" + successLine());
  const auto calls = state.calls();
  const auto queries = std::count(calls.begin(), calls.end(), call({"sc", "query", kService}));
  // Asked again and again, 100 ms apart, for a little over one second.
  EXPECT_GE(queries, 3);
  EXPECT_LE(queries, 12);
}

TEST_F(WindowsFlowUnderWine, ADeclinedRemovalIsPrintedAndTheFlowGoesOn) {
  state.set("deny-elevation", "1");
  ASSERT_FALSE(install()) << out;
  const std::string declined =
      "failed to alter admin priviledge: exit status 1:\n Start-Process : This command cannot "
      "be run due to the error: The operation was canceled by the user.\r\n"
      "At line:1 char:1\r\n"
      "    + CategoryInfo          : InvalidOperation: (:) [Start-Process], "
      "InvalidOperationException\r\n"
      "    + FullyQualifiedErrorId : "
      "InvalidOperationException,Microsoft.PowerShell.Commands.StartProcessCommand\r\n\r\n";
  EXPECT_EQ(out, "handlePostgres base path  " + root.string() + "\n" + declined + "\n" +
                     scQueryText(kService, "RUNNING") + "\n" + successLine());
  auto expected = serviceSteps();
  expected.erase(expected.begin() + 1);  // pg_ctl unregister never ran
  expected.push_back(call({"sc", "query", kService}));
  EXPECT_EQ(state.calls(), expected);
}

TEST_F(WindowsFlowUnderWine, ADeclinedRegistrationEndsTheFlowWithItsError) {
  state.set("deny-elevation", "3");
  const Error err = install();
  EXPECT_EQ(err.message(),
            "failed to start PostgreSQL service: failed to alter admin priviledge: exit status "
            "1:\n Start-Process : This command cannot be run due to the error: The operation was "
            "canceled by the user.\r\nAt line:1 char:1\r\n"
            "    + CategoryInfo          : InvalidOperation: (:) [Start-Process], "
            "InvalidOperationException\r\n"
            "    + FullyQualifiedErrorId : "
            "InvalidOperationException,Microsoft.PowerShell.Commands.StartProcessCommand\r\n\r\n");
  EXPECT_EQ(state.calls().size(), 3u);  // three refused elevations, nothing else
}

TEST_F(WindowsFlowUnderWine, AFailedRegistrationShowsAtTheQuery) {
  // The elevated pg_ctl's own failure is not seen; the service is then unknown to sc.
  state.set("register-fails");
  EXPECT_EQ(install().message(), "failed to start PostgreSQL service: exit status 1060");
  EXPECT_EQ(state.calls().back(), call({"sc", "query", kService}));
}

TEST_F(WindowsFlowUnderWine, AMissingPgCtlIsFoundAfterTheConfigurationWasEdited) {
  fs::remove(pgCtl);
  const Error err = install();
  EXPECT_TRUE(err.message().starts_with("failed to start PostgreSQL service: stat " + pgCtl + ": "))
      << err.message();
  EXPECT_NE(readText(fs::path(dataDir) / "postgresql.conf").find("port = " + Postgre_Port + "\n"),
            std::string::npos);
  // Only the removal steps ran: the unregistration could not start its program.
  EXPECT_EQ(state.calls(),
            (std::vector<std::string>{elevated(pgCtl, {"unregister", "-N", kService}),
                                      elevated("sc", {"stop", kService}),
                                      call({"sc", "stop", kService})}));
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

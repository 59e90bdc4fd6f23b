// The database service on Windows: the archive carries a server with a ready cluster,
// which is registered with pg_ctl and started as a Windows service. Every change runs
// elevated; only the status query runs as a plain child.
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/console.h"
#include "pkg/Util/base/process.h"
#include "pkg/Util/base/system.h"
#include "pkg/Util/base/utf8_path.h"
#include "pkg/Util/command/elevated.h"
#include "pkg/Util/postgre/config.h"
#include "pkg/Util/postgre/flows.h"
#include "pkg/Util/postgre/network.h"

namespace Util {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A pg_ctl.exe smaller than this is a truncated copy.
constexpr std::uintmax_t minPgCtlSize = 120832;

// The service manager's code for a name it knows no service by; sc ends with it.
constexpr int serviceDoesNotExist = 1060;

process::Result queryService() {
  return process::Run({.program = "sc",
                       .args = {"query", serviceName},
                       .out = process::Stream::Capture,
                       .err = process::Stream::Capture});
}

// True when the service manager knows no service of this name, as the query says
// without elevation.
bool serviceMissing() { return queryService().exitCode == serviceDoesNotExist; }

// Each step needs the one before it to have taken effect (the old service gone before
// the new registration, the registration done before the start), so every elevated
// program is waited for, and its exit status is its step's result.
Error elevated(const std::string& program, const std::vector<std::string>& args) {
  return RunWithElevatedPrivileges(program, args, Elevation::WaitForExit);
}

// "sc stop" returns once the stop has been accepted, and unregistering a running service
// only marks it for deletion: the service manager deletes it once it has stopped. A new
// registration under the same name fails until then, so the old service is waited for
// until the query no longer finds it, for at most the poll's time-out; a service still
// there then makes the registration fail with its own error.
void awaitServiceGone() {
  const auto start = Clock::now();
  while (!queryService().err && Clock::now() - start <= TheSystem().polls.timeout) {
    std::this_thread::sleep_for(TheSystem().polls.pause);
  }
}

}  // namespace

Error handlePostgresWindows(const std::string& path) {
  console::Write(fmt::format("handlePostgres base path  {}\n", path));
  const fs::path pgbinPath = FsPath(path) / "bin";
  const std::string pgCtlPath = PathText(pgbinPath / "pg_ctl.exe");
  const std::string dataDir = PathText(FsPath(path) / "data");

  removeExistingServiceWindows(pgCtlPath);
  awaitServiceGone();

  int port = 0;
  if (auto err = ConfigureCluster(dataDir, port)) return err;
  if (auto err = registerPostgresServiceWindows(pgCtlPath, dataDir)) return err;
  if (auto err = startPostgresServiceWindows()) return err;
  if (auto err = queryPostgresServiceWindows()) return err;
  SayServiceStarted(serviceName, port);
  return {};
}

void removeExistingServiceWindows(const std::string& pgCtlPath) {
  // The registration is dropped first; the stop then lets the service manager delete it.
  // A step that fails where the service manager then knows no such service had nothing
  // to remove: on a first install, or after an old stopped service went with its
  // unregistration. That is no failure, and nothing is printed for it. pg_ctl's exit
  // status cannot tell (it is 1 whatever failed), so the service manager is asked.
  if (auto err = elevated(pgCtlPath, {"unregister", "-N", serviceName})) {
    // Nothing to stop either: no elevation is asked for it.
    if (serviceMissing()) return;
    console::Write(fmt::format("{}\n", err));
  }
  if (auto err = elevated("sc", {"stop", serviceName})) {
    if (!serviceMissing()) console::Write(fmt::format("{}\n", err));
  }
}

Error validatePgCtl(const std::string& pgCtlPath) {
  std::error_code ec;
  const auto size = fs::file_size(FsPath(pgCtlPath), ec);
  if (ec) return Errorf("stat {}: {}", pgCtlPath, ec.message());
  if (size < minPgCtlSize) return Error::New("file pg_ctl is broken");
  return {};
}

Error registerPostgresServiceWindows(const std::string& pgCtlPath, const std::string& dataDir) {
  if (auto err = validatePgCtl(pgCtlPath)) return err;
  return elevated(pgCtlPath, {"register", "-N", serviceName, "-D", dataDir});
}

Error startPostgresServiceWindows() { return elevated("net", {"start", serviceName}); }

bool isServiceRunning(const std::string& status) {
  return status.find("RUNNING") != std::string::npos;
}

Error queryPostgresServiceWindows() {
  const auto start = Clock::now();
  for (;;) {
    auto query = queryService();
    if (query.err) return query.err;
    if (isServiceRunning(query.output)) {
      console::Write(fmt::format("{}\n", query.output));
      return {};
    }
    if (Clock::now() - start > TheSystem().polls.timeout) {
      console::Write(fmt::format("Timeout reached. Current service status:\n{}\n", query.output));
      // A service that never ran is no installed database: the web installer must not
      // be pointed at it.
      return Errorf(
          "service '{}' did not reach RUNNING within {}s", serviceName,
          std::chrono::duration_cast<std::chrono::seconds>(TheSystem().polls.timeout).count());
    }
    std::this_thread::sleep_for(TheSystem().polls.pause);
  }
}

}  // namespace Util

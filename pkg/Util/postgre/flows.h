#pragma once

#include <chrono>
#include <string>

#include "pkg/Util/base/error.h"
#include "pkg/Util/base/system.h"

// The steps behind InstallPostgres: the platform dispatch, the Windows service flow and
// the RedHat-family flow. Declared here so that each step can be exercised on its own.
namespace Util {

// Runs the flow that OS_Type names. The flow is chosen from that text at run time, not by
// CMake, so that both flows are built on every platform: the Windows flow's tests run on
// Linux against stand-ins.
Error registerAndStartPostgres(const std::string& path);

// The steps both flows take once the cluster's files are in place: the first free port
// from initport, written into postgresql.conf, and the machine's network admitted in
// pg_hba.conf. The port chosen goes to `port`.
Error ConfigureCluster(const std::string& dataDir, int& port);

// The line both flows end with once their service runs.
void SayServiceStarted(const std::string& service, int port);

// Windows: the archive's server registered as the service serviceName.
Error handlePostgresWindows(const std::string& path);
void removeExistingServiceWindows(const std::string& pgCtlPath);
Error registerPostgresServiceWindows(const std::string& pgCtlPath, const std::string& dataDir);
Error startPostgresServiceWindows();
Error queryPostgresServiceWindows();
bool isServiceRunning(const std::string& status);
Error validatePgCtl(const std::string& pgCtlPath);

// Linux: the RedHat-family installation under systemd. Only a distribution whose name
// contains "ubuntu" is refused (handleGenericLinux); every other one takes the RedHat path.
Error handlePostgresLinux(const std::string& path);
Error handleGenericLinux(const std::string& path);
Error handleRedhatCentOS(const std::string& path);
Error installRPMs(const std::string& rpmDir);
Error createFiles();
Error initPostgreSQL(const std::string& targetDirData);
Error relocateFilePath(const std::string& path);
Error checkServiceStatus();

}  // namespace Util

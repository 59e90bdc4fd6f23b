/*
 * Runs the installation of the database service: it sets the target directories, hands over to the
 * flow for the current operating system and wraps an error on its way back. The directories are
 * globals and must be set before that flow starts. The steps for configuring a cluster and
 * announcing the started service are kept here too.
 */
#include "pkg/Util/postgre/postgres.h"

#include <fmt/format.h>

#include <filesystem>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/console.h"
#include "pkg/Util/base/path.h"
#include "pkg/Util/postgre/config.h"
#include "pkg/Util/postgre/flows.h"
#include "pkg/Util/postgre/network.h"

namespace Util {

Error InstallPostgres(const std::string& path) {
  // The Linux flow moves the archive's cluster and package files here, out of the tree
  // that the extraction made.
  targetDirRPM = path::Join({installPath, "install"});
  targetDirData = path::Join({installPath, "pgData"});
  if (auto err = registerAndStartPostgres(path)) {
    return Errorf("failed to start PostgreSQL service: {}", err);
  }
  return {};
}

Error registerAndStartPostgres(const std::string& path) {
  if (OS_Type == "linux") return handlePostgresLinux(path);
  if (OS_Type == "windows") return handlePostgresWindows(path);
  return Errorf("unsupported system type: {}", HALVERN_BUILT_FOR);
}

Error ConfigureCluster(const std::string& dataDir, int& port) {
  // The caller's port is overwritten even on failure, with -1 when none was found. pg_hba.conf is
  // touched only after the port has been written to postgresql.conf.
  port = findAvailablePort(initport);
  if (port == -1) return Error::New("failed to find an available port within 1 minute");
  if (auto err = updatePostgresqlConfPort(dataDir, port)) {
    return Errorf("failed to update postgresql.conf: {}", err);
  }
  if (auto err = updatePgHbaConfWithLocalIP(dataDir)) {
    return Errorf("failed to update pg_hba.conf: {}", err);
  }
  return {};
}

void SayServiceStarted(const std::string& service, int port) {
  console::Write(
      fmt::format("PostgreSQL service '{}' has been registered and started on {} successfully!\n",
                  service, port));
}

}  // namespace Util

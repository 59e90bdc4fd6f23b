#include "pkg/Util/postgre/postgres.h"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/console.h"
#include "pkg/Util/base/path.h"
#include "pkg/Util/base/utf8_path.h"
#include "pkg/Util/command/service_file.h"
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
    return Wrapf("failed to start PostgreSQL service: {}", err);
  }
  return {};
}

Error registerAndStartPostgres(const std::string& path) {
  if (OS_Type == "linux") return handlePostgresLinux(path);
  if (OS_Type == "windows") return handlePostgresWindows(path);
  return Errorf("unsupported system type: {}", HALVERN_BUILT_FOR);
}

namespace {

// The names below the install directory that lead to the database's root.
std::vector<std::string> databaseRootNames() {
  std::vector<std::string> names = {"Postgre"};
  if (!OS_Name.empty()) names.push_back(OS_Name);
  return names;
}

}  // namespace

std::string DatabaseRoot(const std::string& installDir) {
  std::string root = installDir;
  for (const std::string& name : databaseRootNames()) root = path::Join({root, name});
  return root;
}

Error CheckDatabasePrerequisites(const std::string& installDir,
                                 const std::map<std::string, bool>* landed) {
  const std::string databaseRoot = DatabaseRoot(installDir);
  if (OS_Type != "linux") return {};
  const auto failed = [](const Error& err) {
    return Wrapf("failed to start PostgreSQL service: {}", err);
  };
  if (OS_Name.find("ubuntu") != std::string::npos) return failed(handleGenericLinux(databaseRoot));
  const std::string data = path::Join({installDir, "pgData"});
  if (auto err = CheckUnitFilePath(data)) return failed(err);
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(FsPath(data), ec).type();
  if (type == std::filesystem::file_type::symlink) {
    return failed(
        Errorf("{} is a symbolic link; the data directory must be a directory of its own", data));
  }
  // initdb refuses a data directory that is there already; before it, the archive's
  // installer script would have replaced the packages and the unit of the database that
  // runs from it.
  if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none) {
    return failed(Error::New("failed to init database"));
  }
  if (landed == nullptr) return {};
  // The script as the flow finds it: below the version's folder, or the root itself where
  // no version is known.
  std::vector<std::string> names = databaseRootNames();
  if (!OS_Version.empty()) names.push_back(OS_Version);
  names.insert(names.end(), {"rpm", "Postgre_Installer.sh"});
  std::string script;
  for (const std::string& name : names) script += (script.empty() ? "" : "/") + name;
  const auto found = landed->find(script);
  if (found == landed->end() || found->second) {
    return failed(Errorf("RPM installation failed: script file not found: {}",
                         path::Join({databaseRoot, OS_Version, "rpm", "Postgre_Installer.sh"})));
  }
  return {};
}

Error ConfigureCluster(const std::string& dataDir, int& port) {
  port = findAvailablePort(initport);
  if (port == -1) return Error::New("failed to find an available port within 1 minute");
  if (auto err = updatePostgresqlConfPort(dataDir, port)) {
    return Wrapf("failed to update postgresql.conf: {}", err);
  }
  if (auto err = updatePgHbaConfWithLocalIP(dataDir)) {
    return Wrapf("failed to update pg_hba.conf: {}", err);
  }
  return {};
}

void SayServiceStarted(const std::string& service, int port) {
  console::Write(
      fmt::format("PostgreSQL service '{}' has been registered and started on {} successfully!\n",
                  service, port));
}

}  // namespace Util

// The database service on RedHat-family Linux: the archive's installer script provides
// the server, a cluster is initialised and then replaced by the archive's prepared one,
// and the systemd unit is pointed at it and started. Every change goes through sudo.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/console.h"
#include "pkg/Util/base/path.h"
#include "pkg/Util/base/process.h"
#include "pkg/Util/base/system.h"
#include "pkg/Util/base/trust.h"
#include "pkg/Util/base/utf8_path.h"
#include "pkg/Util/command/service_file.h"
#include "pkg/Util/permission/ownership.h"
#include "pkg/Util/permission/permission.h"
#include "pkg/Util/postgre/config.h"
#include "pkg/Util/postgre/flows.h"
#include "pkg/Util/postgre/network.h"

namespace Util {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int maxRetries = 5;
constexpr const char* initdbPath = "/usr/pgsql-16/bin/initdb";
constexpr const char* unitName = "postgresql-16";

process::Command captured(process::Command c) {
  c.out = process::Stream::Capture;
  c.err = process::Stream::Capture;
  return c;
}

// One line on standard error behind the local date and time, as a standard logger
// writes it.
void logLine(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
  console::WriteError(fmt::format("{} {}\n", stamp, text));
}

// Creates `dir` and its missing parents with mode 0750 as the file-creation mask
// allows it.
Error makeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto err = makeDirs(dir.parent_path())) return err;
  }
  if (!fs::create_directory(dir, ec)) {
    if (ec) return Errorf("mkdir {}: {}", dir.string(), ec.message());
    return {};
  }
  // create_directory used 0777 less the mask; taking away what 0750 lacks leaves 0750
  // less the mask.
  fs::permissions(dir, fs::perms(0027), fs::perm_options::remove, ec);
  if (ec) return Errorf("chmod {}: {}", dir.string(), ec.message());
  return {};
}

// The server refuses a private key that its group may read ("has group or world
// access") once SSL is on: the keys in the data directory go back to 0600 after the
// directory's mode change.
Error keepPrivateKeysPrivate(const std::string& dataDir) {
  auto chmod = process::SudoAs("postgres", {"find", path::Absolute(dataDir), "-type", "f", "-name",
                                            "*.key", "-exec", "chmod", "0600", "{}", "+"});
  if (auto err = process::Run(chmod).err) return Wrapf("chmod failed: {}", err);
  return {};
}

// Every later step (the copies, the edits, the owner and mode changes, all as root) reaches
// the data directory by its name in the install directory. That name stays the one checked
// here only while no other account can write the install directory; and a data directory
// that is a link would take root's writes wherever the link points.
Error checkDataDirectoryPlace() {
  if (auto err = CheckOwnDirectory(installPath)) return err;
  std::error_code ec;
  if (fs::symlink_status(FsPath(targetDirData), ec).type() == fs::file_type::symlink) {
    return Errorf("{} is a symbolic link; the data directory must be a directory of its own",
                  targetDirData);
  }
  return {};
}

// initdb's own report of a directory it may not search or create, the one failure that
// search rights on the directories above can mend.
bool searchDenied(const std::string& initdbOutput) {
  return initdbOutput.find("Permission denied") != std::string::npos;
}

}  // namespace

Error handlePostgresLinux(const std::string& path) {
  console::Write(fmt::format("handlePostgres base path  {}\n", path));
  const std::string& distro = OS_Name;
  if (distro.find("ubuntu") != std::string::npos) return handleGenericLinux(path);
  return handleRedhatCentOS(path);
}

Error handleGenericLinux(const std::string& path) {
  return Errorf("RPM installation failed:{}", path);
}

Error handleRedhatCentOS(const std::string& path) {
  // The unit file names the data directory: a path it cannot carry is refused before
  // anything is installed.
  if (auto err = CheckUnitFilePath(targetDirData)) return err;
  if (auto err = checkDataDirectoryPlace()) return err;
  const std::string versionPkg = path::Join({path, OS_Version});
  if (auto err = installRPMs(versionPkg)) return Wrapf("RPM installation failed: {}", err);
  console::Write("rpm installer successfully!\n");
  if (auto err = createFiles()) return Wrapf("create path failed: {}", err);
  if (auto err = initPostgreSQL(targetDirData)) return err;
  if (auto err = relocateFilePath(versionPkg)) return Wrapf("Relocate filePath failed: {}", err);
  // A unit that does not exist yet or is already stopped is fine here.
  (void)process::Run(process::Sudo({"systemctl", "stop", unitName}));
  console::Write("init Postgres 16 database successfully!\n");

  int port = 0;
  if (auto err = ConfigureCluster(targetDirData, port)) return err;
  if (auto err = updateServiceFile(targetDirData)) {
    return Wrapf("failed to update postgresql-16.service : {}\n", err);
  }
  if (auto err = ChgfilePermission("postgres", "halvern", targetDirData)) return err;
  // The database account owns the directory now: it changes the modes itself.
  if (auto err = ChgAccessPermissionAs("postgres", "750", targetDirData)) return err;
  if (auto err = keepPrivateKeysPrivate(targetDirData)) return err;
  for (const char* action : {"daemon-reload", "enable", "start"}) {
    std::vector<std::string> args = {"systemctl", action};
    if (std::string(action) != "daemon-reload") args.push_back(unitName);
    if (auto err = process::Run(process::Sudo(std::move(args))).err) {
      return Wrapf("service start failed: {}", err);
    }
  }
  if (auto err = checkServiceStatus()) return err;
  SayServiceStarted(unitName, port);
  return {};
}

Error installRPMs(const std::string& rpmDir) {
  const std::string rpmpath = path::Join({rpmDir, "rpm"});
  const std::string scriptPath = path::Join({rpmpath, "Postgre_Installer.sh"});
  std::error_code ec;
  (void)fs::status(scriptPath, ec);
  // Only a definite "does not exist" stops here; the script run reports anything else.
  if (ec == std::errc::no_such_file_or_directory) {
    return Errorf("script file not found: {}", scriptPath);
  }
  auto chmod = process::Run(captured({.program = "chmod", .args = {"+x", scriptPath}}));
  if (chmod.err) return Errorf("chmod failed: {}\nOutput: {}", chmod.err, chmod.output);

  // The script is run by its name in the directory held open here, so that it is the one
  // just made runnable, whatever the directory's name leads to later.
  trust::HeldDirectory held;
  if (auto err = held.Open(rpmpath)) return Wrapf("script execution failed: {}", err);
  auto script = process::Sudo({"./Postgre_Installer.sh"});
  script.workingDir = rpmpath;
  script.workingDirFd = held.fd();
  script.out = process::Stream::Inherit;
  script.err = process::Stream::Inherit;
  // The script writes to the console itself: what this process printed comes first.
  std::fflush(stdout);
  if (auto err = process::Run(script).err) return Wrapf("script execution failed: {}", err);

  if (auto err = process::Run(process::Sudo({"usermod", "-aG", "halvern", "postgres"})).err) {
    return Wrapf("failed to add postgres to halvern group: {}\n", err);
  }
  return {};
}

Error createFiles() {
  if (auto err = makeDirs(targetDirRPM)) return Wrapf("failed to create file: {}", err);
  // An existing data directory (a second run over a first) keeps its owner and mode: the
  // server refuses to start on one that others may write, and initdb then finds it not
  // empty and ends the run. A new one needs no more than its owner's rights, which initdb
  // narrows to 0700 anyway.
  std::error_code ec;
  const auto existing = fs::symlink_status(FsPath(targetDirData), ec).type();
  if (existing != fs::file_type::not_found && existing != fs::file_type::none) return {};
  auto install = process::Sudo(
      {"install", "-d", "-o", "postgres", "-g", "halvern", "-m", "750", targetDirData});
  if (auto err = process::Run(install).err) return Wrapf("failed to create file: {}", err);
  return {};
}

Error initPostgreSQL(const std::string& targetDirData) {
  std::string currentDir = targetDirData;
  for (int attempt = 0; attempt < maxRetries; ++attempt) {
    auto run = process::Run(
        captured(process::SudoAs("postgres", {initdbPath, "-D", path::Absolute(targetDirData)})));
    if (run.err.ok()) return {};
    // Any other failure (a data directory that is not empty, a full disk) is not mended by
    // opening directories to everybody.
    if (!searchDenied(run.output)) return Error::New("failed to init database");

    // The database account may lack the search permission on a directory above the
    // data directory: grant it one level further up on each failed attempt.
    const std::string parent = path::Parent(currentDir);
    if (parent == currentDir) return Error::New("failed to init database");
    if (auto err = process::Run(process::Sudo({"chmod", "o+x", parent})).err) {
      return Wrapf("failed to change priviledge: {}", err);
    }
    logLine(fmt::format("change permission: {} ", parent));
    currentDir = parent;
  }
  return Error::New("failed to init database");
}

Error relocateFilePath(const std::string& path) {
  const std::string sep(1, path::kSeparator);
  // The archive's prepared cluster replaces what initdb made. initdb ran as the database
  // account, which owns that directory and could swap any name in it for a link while root
  // copies into it. So the directory goes first (rm neither follows links nor leaves the
  // tree it removes), and the copy makes it anew, root's from the start, in the install
  // directory no other account may write; the owner and mode changes come after the edits.
  const process::Command commands[] = {
      captured(process::Sudo({"rm", "-rf", targetDirData})),
      captured(process::Sudo(
          {"rsync", "-a", "--delete", path::Join({path, "data"}) + sep, targetDirData})),
      captured(process::Sudo(
          {"rsync", "-a", "--delete", path::Join({path, "rpm"}) + sep, targetDirRPM})),
      captured(process::Sudo({"rm", "-rf", path::Join({installPath, "Postgre"})})),
  };
  for (const auto& command : commands) {
    auto run = process::Run(command);
    if (run.err) {
      return Errorf("failed to proceed command {} : {}\n {}", process::Display(command), run.err,
                    run.output);
    }
  }
  return {};
}

Error checkServiceStatus() {
  const auto start = Clock::now();
  for (;;) {
    auto status = process::Run(
        captured({.program = "systemctl", .args = {"status", "postgresql-16.service"}}));
    if (status.err) return status.err;
    if (status.output.find("active (running)") != std::string::npos) {
      console::Write(fmt::format("{}\n", status.output));
      return {};
    }
    if (Clock::now() - start > TheSystem().polls.timeout) {
      console::Write(fmt::format("Timeout reached. Current service status:\n{}\n", status.output));
      return {};
    }
    std::this_thread::sleep_for(TheSystem().polls.pause);
  }
}

}  // namespace Util

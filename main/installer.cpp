#include "main/installer.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "main/flags.h"
#include "main/platform.h"
#include "main/prompt.h"
#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/console.h"
#include "pkg/Util/base/path.h"
#include "pkg/Util/base/utf8_path.h"
#include "pkg/Util/halvernInstaller/web_installer.h"
#include "pkg/Util/permission/permission.h"
#include "pkg/Util/postgre/postgres.h"
#include "pkg/Util/zip/files.h"
#include "pkg/Util/zip/top_level.h"
#include "pkg/Util/zip/unzip.h"

namespace driver {
namespace {

namespace console = Util::console;

struct Options {
  std::string zip, unzip, user, agree, tmp;
  bool agent = false, debug = false, skipzip = false;
};

void registerOptions(FlagSet& flags, Options& o, const std::string& defaultZip) {
  flags.String("zip", &o.zip, defaultZip, "ZIP path: ");
  flags.String("unzip", &o.unzip, "", "Install path: ");
  flags.String("u", &o.user, "root", "sudo user name ");
  flags.Bool("agent", &o.agent, "Install agent only");
  flags.String("agree", &o.agree, "N", "agree");
  flags.String("tmp", &o.tmp, "", "tmp file path");
  flags.Bool("debug", &o.debug, "Debug Mode");
  flags.Bool("skipzip", &o.skipzip, "Debug Mode");
}

// A yes/no question: only "Y" or "y" agree.
bool agreed(const std::string& prompt) {
  std::string answer = promptInput(prompt);
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return answer == "Y";
}

namespace fs = std::filesystem;

// Each run leaves its line here; its presence marks a directory as this installer's.
constexpr const char* kInstallLogName = "halvern-installer.log";

bool isRootDirectory(const fs::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  const fs::path& p = ec ? path : resolved;
  return p == p.root_path() || p.relative_path().empty();
}

// A directory that holds anything, but no log of an earlier run of this installer, is
// someone else's: the closing owner and mode changes would take it over.
bool holdsSomethingElse(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  if (fs::directory_iterator(dir, ec) == fs::directory_iterator() && !ec) return false;
  const auto log = fs::symlink_status(dir / kInstallLogName, ec).type();
  return log == fs::file_type::not_found || log == fs::file_type::none;
}

std::string utcNow() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", fmt::gmtime(seconds), millis);
}

// The install directory with its missing parents, as mode 0777 less the umask. It must be
// the product's own: not the root of the file system, and new, empty or holding the log
// of an earlier run.
Util::Error createInstallDirectory(const std::string& dir) {
  std::error_code ec;
  if (dir.empty()) return Util::Error::New("mkdir : no such file or directory");
  const std::filesystem::path path = Util::FsPath(dir);
  if (isRootDirectory(path)) {
    return Util::Errorf("{} is the root directory; the product needs a directory of its own", dir);
  }
  if (holdsSomethingElse(path)) {
    return Util::Errorf(
        "{} is not empty and holds no {} of an earlier run; the product needs a new or empty "
        "directory of its own",
        dir, kInstallLogName);
  }
  std::filesystem::create_directories(path, ec);
  if (ec) return Util::Errorf("mkdir {}: {}", dir, ec.message());
  if (!std::filesystem::is_directory(path, ec))
    return Util::Errorf("mkdir {}: not a directory", dir);
  return {};
}

// Marks the directory as this installer's for the runs to come. A log that cannot be
// written costs one line on standard error, never the run.
void startInstallLog(const std::string& dir) {
  const std::string log = Util::path::Join(dir, kInstallLogName);
  if (auto err = AppendInstallLog(log, fmt::format("{} run started\n", utcNow()))) {
    console::WriteError(fmt::format("install log: {}\n", err));
  }
}

// What the closing owner and mode changes may touch below the install directory: the
// archive's own entries and the package directory the database step makes. An archive
// path that cannot be listed (a directory, with -skipzip) leaves the tree's entries as they
// are now, the directory having been found the installer's own.
std::vector<std::string> installedEntries(const std::string& zipPath, const std::string& dir) {
  std::vector<std::string> names;
  if (Util::TopLevelNames(zipPath, &names)) {
    names.clear();
    std::error_code ec;
    for (fs::directory_iterator it(Util::FsPath(dir), ec), end; !ec && it != end; it.increment(ec))
      names.push_back(Util::PathText(it->path().filename()));
  }
  names.push_back("install");
  std::erase_if(names, [](const std::string& n) { return n == "pgData" || n == kInstallLogName; });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The installation steps after the dialogue; returns the exit status.
int install(const Options& o, const std::string& workDir) {
  if (Util::OS_Type != "windows") {
    if (auto err = Util::AlterHalvernPriviledge()) {
      console::Write(fmt::format("Alter priviledge to Halvern user failed: {}\n", err));
      return kExitStepFailed;
    }
  }
  if (auto err = createInstallDirectory(o.unzip)) {
    console::Write(fmt::format("init file path error : {}\n", err));
    return kExitStepFailed;
  }
  startInstallLog(o.unzip);
  // A tree used as it stands is run from as root: it must hold nothing another account
  // could have changed. The database's data directory is the database account's.
  if (o.skipzip) {
    if (auto err = Util::zip::CheckTrustedTree(o.unzip, {"pgData"})) {
      console::Write(fmt::format("init file path error : {}\n", err));
      return kExitStepFailed;
    }
  }
  const ZipPath zip = getValidZipPath(o.zip, 2);
  if (zip.err) {
    console::Write(fmt::format("Failed to get valid ZIP path: {}\n", zip.err));
    return kExitStepFailed;
  }
  Util::SetInstallPath(o.unzip);
  console::Write(fmt::format("ready to download file to  {}\n", o.unzip));
  if (!o.skipzip) {
    if (auto err = Util::Unzip(zip.path, o.unzip, Util::OS_Name)) {
      console::Write(fmt::format(
          "transfer file faild, please check related file has been closed : {}\n", err));
      return kExitStepFailed;
    }
    console::Write(fmt::format("unzip file from {} to {} successfully！\n", zip.path, o.unzip));
  }
  Util::InstalledEntries = installedEntries(zip.path, o.unzip);
  console::Write("ready to init PostgreSQL\n");
  Util::SudoUser = o.user;
  std::string databaseRoot;
  if (!o.agent) {
    databaseRoot = Util::path::Join(o.unzip, "Postgre");
    if (!Util::OS_Name.empty()) databaseRoot = Util::path::Join(databaseRoot, Util::OS_Name);
    if (auto err = Util::InstallPostgres(databaseRoot)) {
      console::Write(fmt::format("[error]: {}\n", err));
      return kExitStepFailed;
    }
  }
  const Util::WebInstaller web = Util::RunWebInstaller(o.unzip, o.agent, o.tmp);
  if (web.err) {
    console::Write(web.err.message());
    return kExitStepFailed;
  }
  if (openBrowser(web.url).ok()) console::Write("open browser successfully!\n");
  console::Write(fmt::format("The detailed WebInstaller log can be found in: [{}]\n",
                             Util::path::Join(workDir, "app.log")));
  console::Write("Install version INFO ：\n");
  console::Write(fmt::format("- PostgreSQL: {} \n", databaseRoot));
  console::Write(fmt::format("- Java Version: {} \n", web.javaVersion));
  return kExitSuccess;
}

}  // namespace

int RunInstaller(const std::string& program, const std::vector<std::string>& args) {
  const std::string workDir = workingDirectory();
  detectOS();
  if (Util::OS_Type != "windows" &&
      !agreed("我同意註冊用戶 [halvern] 並添加用戶組 [halvern]  (Y/N) : ")) {
    return kExitSuccess;
  }

  Options o;
  FlagSet flags(program);
  registerOptions(flags, o,
                  Util::path::Join(workDir, fmt::format("HalvernInstaller_{}.zip", kPlatformWord)));
  std::string complaint;
  switch (flags.Parse(args, complaint)) {
    case FlagSet::Outcome::Parsed:
      break;
    case FlagSet::Outcome::Help:
      Util::console::WriteError(flags.Usage());
      return kExitSuccess;
    case FlagSet::Outcome::Bad:
      Util::console::WriteError(complaint + "\n" + flags.Usage());
      return kExitBadUsage;
  }
  Util::Debug = o.debug;

  if (!agreed(Util::AgreeContext + "\n我同意上述軟體使用許可協議內容 (Y/N) : "))
    return kExitSuccess;
  if (Util::Debug) console::Write("Debug mode\n");
  if (o.unzip.empty()) o.unzip = promptInput("Please enter install file path : ");
  return install(o, workDir);
}

}  // namespace driver

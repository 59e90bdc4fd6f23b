#include "main/installer.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

#include "main/flags.h"
#include "main/install_directory.h"
#include "main/platform.h"
#include "main/preflight.h"
#include "main/prompt.h"
#include "main/version.h"
#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/console.h"
#include "pkg/Util/base/path.h"
#include "pkg/Util/base/run_log.h"
#include "pkg/Util/base/trust.h"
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
  bool agent = false, debug = false, skipzip = false, check = false;
  bool unzipTyped = false;  // the install path was answered at the prompt
};

void registerOptions(FlagSet& flags, Options& o, const std::string& defaultZip) {
  flags.String("zip", &o.zip, defaultZip, "ZIP path: ");
  flags.String("unzip", &o.unzip, "", "Install path: ");
  flags.String("u", &o.user, "root", "sudo user name ");
  flags.Bool("agent", &o.agent, "Install agent only");
  flags.Bool("check", &o.check, "Check only: report what would stop the install, change nothing");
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

// From here on the run's log is written to the install directory, what was held first;
// the file marks the directory as this installer's for the runs to come. A log that
// cannot be written costs one line on standard error, never the run.
void startInstallLog(const std::string& dir) {
  const std::string log = Util::path::Join(dir, kInstallLogName);
  const long group = installLogGroup();
  Util::runlog::Open(
      [log, group](std::string_view text) { return AppendInstallLog(log, text, group); });
}

// An argument as the log's command line shows it: quoted when it holds a blank or is empty.
std::string shownArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted(1, '"');
  for (char c : arg) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// The header that starts each run in the log: what support needs to know of the installer
// and of the host before anything else.
void logHeader(const std::string& program, const std::vector<std::string>& args,
               const std::string& workDir) {
  std::string commandLine = shownArgument(program);
  for (const auto& arg : args) {
    commandLine.push_back(' ');
    commandLine.append(shownArgument(arg));
  }
  Util::runlog::Line(fmt::format(
      "==== run started: halvern-installer {} for {}\nos: {} {}\n{}\nworking directory: "
      "{}\ncommand line: {}",
      kVersion, kPlatformWord, Util::OS_Type, fmt::format("{} {}", Util::OS_Name, Util::OS_Version),
      describeHost(), workDir, commandLine));
}

// One step of the run in the log: its start, then its end with how long it took and how
// it ended, a failure with the text the console shows.
class LoggedStep {
 public:
  explicit LoggedStep(std::string name)
      : name_(std::move(name)), start_(std::chrono::steady_clock::now()) {
    Util::runlog::Line(fmt::format("step {}: started", name_));
  }
  LoggedStep(const LoggedStep&) = delete;
  LoggedStep& operator=(const LoggedStep&) = delete;
  ~LoggedStep() {
    Util::runlog::Line(fmt::format(
        "step {}: {}{} after {}", name_, failure_.empty() ? "done" : "failed: ", failure_,
        Util::runlog::Seconds(std::chrono::steady_clock::now() - start_)));
  }

  // Shows the failure on the console and keeps it as the step's outcome, or `logged` in
  // its place when the console's text holds an answer as typed; returns the exit status of
  // a failed step.
  int Fail(const std::string& consoleText, const std::string& logged = "") {
    console::Write(consoleText);
    failure_ = logged.empty() ? consoleText : logged;
    while (!failure_.empty() && failure_.back() == '\n') failure_.pop_back();
    if (!logged.empty()) consoleLineWithheld = true;
    return kExitStepFailed;
  }

  // Whether the console's last line holds an answer as typed, which the log never shows.
  static inline bool consoleLineWithheld = false;

 private:
  std::string name_;
  std::chrono::steady_clock::time_point start_;
  std::string failure_;
};

// What the closing owner and mode changes may touch below the install directory: the
// archive's own entries, as the checks listed them (`landed`, null when the archive could
// not be listed), and the package directory the database step makes. An archive that
// cannot be opened or listed (a directory at the archive path, with -skipzip) leaves the
// tree's entries as they are now, the directory having been found the installer's own.
std::vector<std::string> installedEntries(const std::map<std::string, bool>* landed,
                                          const std::string& dir) {
  std::vector<std::string> names;
  if (landed != nullptr) {
    names = Util::TopLevelNames(*landed);
  } else {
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

PreflightInput preflightInput(const Options& o, const std::string& workDir) {
  return PreflightInput{.installDir = o.unzip,
                        .tmp = o.tmp,
                        .workDir = workDir,
                        .agent = o.agent,
                        .skipzip = o.skipzip,
                        .archiveKnown = o.check || statPath(o.zip).ok()};
}

// -check: every check, each listed, nothing changed; the archive's path asked for as a run
// asks for it. Returns the exit status.
int checkOnly(const Options& o, const std::string& workDir) {
  const PreflightInput in = preflightInput(o, workDir);
  bool passed = RunAndReport(PathChecks(in));
  const ZipPath zip = getValidZipPath(o.zip, 2);
  if (zip.err) {
    RunAndReport(DatabaseChecks(in));
    console::Write(fmt::format("check archive path: failed: {}\n", zip.err));
    return kExitStepFailed;
  }
  CheckedArchive archive;
  passed = RunAndReport(ArchiveChecks(in, zip.path, &archive)) && passed;
  return passed ? kExitSuccess : kExitStepFailed;
}

// The installation steps after the dialogue; returns the exit status.
int install(const Options& o, const std::string& workDir) {
  const PreflightInput in = preflightInput(o, workDir);
  CheckedArchive archive;
  // Whatever can be known before the first change is checked first, so that a run that
  // fails for it leaves the system as it was. The archive is checked now when it stands
  // where it was said to be; otherwise once it is found, still before extraction.
  bool archiveChecked = false;
  {
    LoggedStep step("checks");
    std::vector<Check> checks = PathChecks(in);
    archiveChecked = in.archiveKnown;
    for (Check& c : archiveChecked ? ArchiveChecks(in, o.zip, &archive) : DatabaseChecks(in)) {
      checks.push_back(std::move(c));
    }
    // An install directory of an earlier run, once it passed its own check (the first),
    // gets this run's log from here on: a run that a later check refuses is on record there.
    // Any other directory gets no log before every check passed: the log marks a directory
    // as the installer's.
    const Failure first = RunUntilFailure({checks.front()});
    if (first.err) return step.Fail(first.consoleText);
    std::error_code ec;
    if (fs::exists(Util::FsPath(Util::path::Join(o.unzip, kInstallLogName)), ec)) {
      startInstallLog(o.unzip);
    }
    checks.erase(checks.begin());
    if (const Failure f = RunUntilFailure(checks); f.err) return step.Fail(f.consoleText);
  }
  if (Util::OS_Type != "windows") {
    LoggedStep step("service account");
    if (auto err = Util::AlterHalvernPriviledge()) {
      return step.Fail(fmt::format("Alter priviledge to Halvern user failed: {}\n", err));
    }
  }
  {
    LoggedStep step("install directory");
    if (auto err = CreateInstallDirectory(o.unzip, archive.listed ? &archive.carried : nullptr)) {
      return step.Fail(fmt::format("init file path error : {}\n", err));
    }
    // What was made just now, in a shared directory above, must be root's own too.
    if (auto err = Util::trust::CheckChain(o.unzip, Util::trust::Target::Directory)) {
      return step.Fail(fmt::format("init file path error : {}\n", err));
    }
    startInstallLog(o.unzip);
    // Named once it is settled: an answer that went astray (a password where the path was
    // asked for) names no directory that stands, and is never written here.
    Util::runlog::Line(fmt::format("install path: {} ({})", o.unzip,
                                   o.unzipTyped ? "answered at the prompt" : "given with -unzip"));
  }
  ZipPath zip{o.zip, {}};
  {
    LoggedStep step("archive path");
    if (!archiveChecked) {
      zip = getValidZipPath(o.zip, 2);
      // The failure names the path typed last, which may be a line meant for another
      // question: the log says only that none was found.
      if (zip.err) {
        return step.Fail(fmt::format("Failed to get valid ZIP path: {}\n", zip.err),
                         "no archive at the path given nor at the one answered at the prompt "
                         "(the answer is not logged)");
      }
      if (const Failure f = RunUntilFailure(ArchiveChecks(in, zip.path, &archive)); f.err) {
        if (zip.path == o.zip) return step.Fail(f.consoleText);
        return step.Fail(f.consoleText,
                         "the archive answered at the prompt failed its checks (the answer is "
                         "not logged)");
      }
    }
    Util::runlog::Line(fmt::format("archive path: {}", zip.path));
  }
  Util::SetInstallPath(o.unzip);
  console::Write(fmt::format("ready to download file to  {}\n", o.unzip));
  if (!o.skipzip) {
    LoggedStep step("extraction");
    if (auto err = Util::Unzip(*archive.file, archive.entries, o.unzip, Util::OS_Name)) {
      return step.Fail(fmt::format(
          "transfer file faild, please check related file has been closed : {}\n", err));
    }
    console::Write(fmt::format("unzip file from {} to {} successfully！\n", zip.path, o.unzip));
  }
  Util::InstalledEntries = installedEntries(archive.listed ? &archive.landed : nullptr, o.unzip);
  archive.file.reset();  // read for the last time; the later steps run without it open
  console::Write("ready to init PostgreSQL\n");
  Util::SudoUser = o.user;
  std::string databaseRoot;
  if (!o.agent) {
    LoggedStep step("database");
    databaseRoot = Util::DatabaseRoot(o.unzip);
    if (auto err = Util::InstallPostgres(databaseRoot)) {
      return step.Fail(fmt::format("[error]: {}\n", err));
    }
  }
  Util::WebInstaller web;
  {
    LoggedStep step("web installer");
    web = Util::RunWebInstaller(o.unzip, o.agent, o.tmp);
    if (web.err) return step.Fail(web.err.message());
    Util::runlog::Line(fmt::format("web installer address: {}", web.url));
  }
  if (openBrowser(web.url).ok()) console::Write("open browser successfully!\n");
  console::Write(fmt::format("The detailed WebInstaller log can be found in: [{}]\n",
                             Util::path::Join(workDir, "app.log")));
  console::Write("Install version INFO ：\n");
  console::Write(fmt::format("- PostgreSQL: {} \n", databaseRoot));
  console::Write(fmt::format("- Java Version: {} \n", web.javaVersion));
  return kExitSuccess;
}

// The dialogue and the installation; returns the exit status. What the operator types is
// never logged as typed, only the decision it led to.
int dialogueAndInstall(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workDir) {
  if (Util::OS_Type != "windows") {
    if (!agreed("我同意註冊用戶 [halvern] 並添加用戶組 [halvern]  (Y/N) : ")) {
      Util::runlog::Line("service account and group: refused");
      return kExitSuccess;
    }
    Util::runlog::Line("service account and group: agreed");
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

  if (!agreed(Util::AgreeContext + "\n我同意上述軟體使用許可協議內容 (Y/N) : ")) {
    Util::runlog::Line("licence: refused");
    return kExitSuccess;
  }
  Util::runlog::Line("licence: accepted");
  if (Util::Debug) console::Write("Debug mode\n");
  o.unzipTyped = o.unzip.empty();
  if (o.unzipTyped) o.unzip = promptInput("Please enter install file path : ");
  if (o.check) return checkOnly(o, workDir);
  return install(o, workDir);
}

}  // namespace

int RunInstaller(const std::string& program, const std::vector<std::string>& args) {
  const std::string workDir = workingDirectory();
  detectOS();
  logHeader(program, args, workDir);
  const int status = dialogueAndInstall(program, args, workDir);
  Util::runlog::Line(
      fmt::format("==== run ended: exit status {}; the console's last line: {}", status,
                  LoggedStep::consoleLineWithheld ? "(holds an answer as typed, not logged)"
                                                  : Util::runlog::LastConsoleLine()));
  return status;
}

}  // namespace driver

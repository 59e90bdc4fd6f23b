/*
 * Runs the Linux and Windows installation flows against a fake system that answers each command in
 * the test process, then compares the recorded command lines, the returned error and the printed
 * text with exact expectations. A command passes first to sideEffect_, which may change files on
 * disk, then to answer_, which may supply a result; without one it succeeds with no output. The
 * platform fixtures add a file tree in a scratch directory and default answers, and single tests
 * replace answer_ to make one step misbehave. The flows read and write globals such as OS_Type,
 * installPath, targetDirData and Postgre_Port, so these must be set before a flow is called. The
 * closing test covers the prerequisite check, which looks for the installer script in a list of
 * landed files.
 */
#include "pkg/Util/postgre/flows.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/process.h"
#include "pkg/Util/base/system.h"
#include "pkg/Util/command/elevated.h"
#include "pkg/Util/postgre/interfaces.h"
#include "pkg/Util/postgre/postgres.h"
#include "tests/support/fake_system.h"
#include "tests/support/files.h"

namespace Util {
namespace {

namespace fs = std::filesystem;
using process::Command;
using process::Result;
using process::Stream;
using Args = std::vector<std::string>;

using Util::testing_support::ReadFile;
using Util::testing_support::WriteFile;

// The program followed by its arguments, as one list.
Args line(const Command& c) {
  Args all{c.program};
  all.insert(all.end(), c.args.begin(), c.args.end());
  return all;
}

// The cluster's two configuration files before the flow edits them. The tests expect the 5432 in
// confText to be replaced by the chosen port and one line to be added after the last line of
// hbaText, with the other lines unchanged.
const std::string hbaText =
    "local all all peer\n# IPv4 local connections:\nhost all all 127.0.0.1/32 trust\n";
const std::string confText = "listen_addresses = '*'\nport = 5432\nmax_connections = 20\n";
// PGDATA stands here without a quote after the first equals sign, the form that the optional quote
// in the flow's sed pattern also has to match. The sed command is recorded and not run, so this
// text stays as it is.
const std::string unitText =
    "[Service]\nType=notify\nUser=postgres\nEnvironment=PGDATA=/var/lib/pgsql/16/data/\n";

// Records every command the flows start and answers for the system: `answer` may fail a
// command; everything else succeeds with no output.
class FlowTest : public testing::Test {
 protected:
  // The handler looks at sideEffect_ and answer_ when a command arrives, not when it is installed,
  // so a test may assign either of them after SetUp and still be heard. A derived fixture calls
  // this first and then sets its own values.
  void SetUp() override {
    system_.On([](const Command&) { return true; },
               [this](const Command& c) {
                 // The side effect comes before the answer, so files that a command would bring
                 // are on disk by the time the flow sees its result. It also runs when answer_
                 // goes on to fail that command.
                 if (sideEffect_) sideEffect_(c);
                 if (answer_) {
                   // An empty optional means that answer_ has nothing to say about this command,
                   // which then gets the default success below.
                   if (auto r = answer_(c)) return *r;
                 }
                 return Result{};
               });
    Util::TheSystem().listInterfaces = [] {
      return net::InterfaceListing{std::vector<net::NetInterface>{
          net::NetInterface{.name = "eth0", .up = true, .addresses = {{true, {10, 77, 0, 2}}}}}};
    };
    // A poll every 10 ms with a limit of 100 ms keeps the timeout tests short. The limit is below
    // one second, which is why the Windows timeout message ends in "within 0s".
    Util::TheSystem().polls = {std::chrono::milliseconds(10), std::chrono::milliseconds(100)};
    // Cleared so that a port or address left by an earlier test in the same process cannot pass
    // for one that this run has found.
    Postgre_Port = Postgre_IP = "";
  }
  std::vector<Args> lines() const {
    std::vector<Args> all;
    for (const auto& c : commands_) all.push_back(line(c));
    return all;
  }

  Util::testing_support::ScopedTempDir scratch_{"halvern-flow"};
  // Reads scratch_, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  const fs::path tmp_ = scratch_.path();
  Util::testing_support::FakeSystem system_;
  // A reference to the fake's own list, not a copy: commands recorded later appear here, and
  // system_.Clear() empties it between rounds. It must be declared after system_.
  const std::vector<Command>& commands_ = system_.Commands();
  // Returns the result for a command, or nothing to let it succeed. Fixtures put their default
  // answers here, and assigning a new function drops those defaults unless the test keeps a copy
  // and calls it.
  std::function<std::optional<Result>(const Command&)> answer_;
  std::function<void(const Command&)> sideEffect_;
};

// Compares whole words from the program name on, so a prefix must be long enough to single out one
// command: sudo rm -rf alone fits both removals of the Linux flow. The size test comes first
// because std::equal would otherwise read past the end of a shorter command.
bool is(const Command& c, const Args& prefix) {
  auto all = line(c);
  return all.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), all.begin());
}

// ---- Linux ---------------------------------------------------------------------------

class LinuxFlow : public FlowTest {
 protected:
  // Builds the tree the archive would leave: the name rhel and the version 9 become folders below
  // Postgre, with the installer script in rpm below them. The base fixture goes first, since the
  // answers set here replace its empty ones.
  void SetUp() override {
    FlowTest::SetUp();
    OS_Type = "linux";
    OS_Name = "rhel";
    OS_Version = "9";
    // "|" and "&" in the install path reach the unit-file edit.
    installPath = (tmp_ / "in|st&x").string();
    // root_ is the path the tests hand to InstallPostgres. The flow itself adds OS_Version to it
    // and so arrives at version_.
    root_ = fs::path(installPath) / "Postgre" / "rhel";
    version_ = root_ / "9";
    WriteFile(version_ / "rpm" / "Postgre_Installer.sh", "#!/bin/sh\n");
    // The copy of the archive's cluster is only recorded, so the cluster it would bring
    // is put in place when the copy runs.
    data_ = fs::path(installPath) / "pgData";
    sideEffect_ = [this](const Command& c) {
      // Two copies begin with these four words. The destination, as the last argument, tells the
      // one into the data directory from the one that brings the packages into install; it is
      // compared as text, so a trailing slash would keep the cluster from being placed.
      if (is(c, {"sudo", "rsync", "-a", "--delete"}) && c.args.back() == data_.string()) {
        placeCluster();
      }
    };
    answer_ = [](const Command& c) -> std::optional<Result> {
      // Matches the status query alone, which runs without sudo. For stop, daemon-reload, enable
      // and start the program is sudo, so they fall through to the default success.
      if (c.program == "systemctl")
        return Result{"● postgresql-16.service\n   Active: active (running)\n", {}};
      return std::nullopt;
    };
  }
  // Stands for the cluster that the archive's copy brings. The flow edits postgresql.conf and
  // pg_hba.conf in place, so they must exist once the copy has been answered; a test of a second
  // run calls this beforehand to have a cluster there from the start.
  void placeCluster() {
    WriteFile(data_ / "postgresql.conf", confText);
    WriteFile(data_ / "pg_hba.conf", hbaText);
    WriteFile(data_ / "postgresql-16.service", unitText);
  }
  fs::path root_, version_, data_;
};

// Compares the complete list of commands, so that one left out, added or moved fails the test. The
// order carries meaning: the unit is stopped before its file is replaced, and systemd reloads its
// units before the service is enabled and started.
TEST_F(LinuxFlow, RunsTheWholeSequenceThroughSudo) {
  testing::internal::CaptureStdout();
  auto err = InstallPostgres(root_.string());
  // The capture is ended before the first assertion, because an assertion that leaves the test
  // early would otherwise keep stdout captured, and GoogleTest allows one capture at a time.
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok()) << err.message();

  const std::string data = data_.string();
  const std::string rpmDir = (version_ / "rpm").string();
  const std::string install = (fs::path(installPath) / "install").string();
  // InstallPostgres derives both directories from installPath and leaves them in globals for the
  // later steps.
  EXPECT_EQ(targetDirData, data);
  EXPECT_EQ(targetDirRPM, install);
  // The port is the first free one on the machine that runs the test, so the expectations take it
  // from the global instead of naming a number.
  const std::string port = Postgre_Port;
  ASSERT_FALSE(port.empty());

  // The sed entry shows the escaping of the install path. The bar ends a part of the s command and
  // an ampersand in the replacement stands for the matched text, so in|st&x has to be passed as
  // in\|st\&x for the unit file to receive the path unchanged.
  std::vector<Args> want = {
      {"chmod", "+x", rpmDir + "/Postgre_Installer.sh"},
      {"sudo", "./Postgre_Installer.sh"},
      {"sudo", "usermod", "-aG", "halvern", "postgres"},
      {"sudo", "install", "-d", "-o", "postgres", "-g", "halvern", "-m", "750", data},
      {"sudo", "-u", "postgres", "/usr/pgsql-16/bin/initdb", "-D", data},
      // initdb's directory, the database account's, goes before the copy, which makes it
      // anew as root's.
      {"sudo", "rm", "-rf", data},
      {"sudo", "rsync", "-a", "--delete", version_.string() + "/data/", data},
      {"sudo", "rsync", "-a", "--delete", rpmDir + "/", install},
      {"sudo", "rm", "-rf", installPath + "/Postgre"},
      {"sudo", "systemctl", "stop", "postgresql-16"},
      {"sudo", "sed", "-i",
       "s|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA=" + tmp_.string() +
           "/in\\|st\\&x/pgData/\"|",
       data + "/postgresql-16.service"},
      {"sudo", "install", "-o", "root", "-g", "root", "-m", "0644", data + "/postgresql-16.service",
       "/usr/lib/systemd/system/postgresql-16.service"},
  };
  // The flow labels the installed unit file where SELinux is present, so the expectation asks the
  // same question of the host and the test holds on machines with and without it.
  if (fs::exists("/sys/fs/selinux/enforce")) {
    want.push_back({"sudo", "chcon", "--reference", "/usr/lib/systemd/system",
                    "/usr/lib/systemd/system/postgresql-16.service"});
  }
  // The copied directory is root's, so the chown has to come before the chmod and find that run as
  // postgres, which could not change files it does not own. The keys come after the recursive 750,
  // which would otherwise widen them again: PostgreSQL refuses a private key of its own that its
  // group can read.
  for (Args tail : std::vector<Args>{{"sudo", "chown", "-R", "postgres:halvern", data},
                                     {"sudo", "-u", "postgres", "chmod", "-R", "750", data},
                                     {"sudo", "-u", "postgres", "find", data, "-type", "f", "-name",
                                      "*.key", "-exec", "chmod", "0600", "{}", "+"},
                                     {"sudo", "systemctl", "daemon-reload"},
                                     {"sudo", "systemctl", "enable", "postgresql-16"},
                                     {"sudo", "systemctl", "start", "postgresql-16"},
                                     {"systemctl", "status", "postgresql-16.service"}}) {
    want.push_back(tail);
  }
  EXPECT_EQ(lines(), want);

  // How the children are wired: the script talks to the console from its own directory,
  // the status query is captured.
  EXPECT_EQ(commands_[0].out, Stream::Capture);
  // The script is started as ./Postgre_Installer.sh, a relative path that resolves only from this
  // directory.
  EXPECT_EQ(commands_[1].workingDir, rpmDir);
  EXPECT_EQ(commands_[1].out, Stream::Inherit);
  EXPECT_EQ(commands_[1].err, Stream::Inherit);
  EXPECT_FALSE(commands_[1].input.has_value());
  EXPECT_EQ(commands_.back().out, Stream::Capture);
  EXPECT_EQ(commands_.back().err, Stream::Capture);

  // The blank line after the status is expected: the captured status already ends in a line break
  // and the flow prints another one after it.
  EXPECT_EQ(out, "handlePostgres base path  " + root_.string() +
                     "\nrpm installer successfully!\ninit Postgres 16 database successfully!\n"
                     "● postgresql-16.service\n   Active: active (running)\n\n"
                     "PostgreSQL service 'postgresql-16' has been registered and started on " +
                     port + " successfully!\n");
  EXPECT_EQ(ReadFile(data_ / "postgresql.conf"),
            "listen_addresses = '*'\nport = " + port + "\nmax_connections = 20\n");
  // The new line goes after the existing ones, and its column spacing is part of the comparison.
  EXPECT_EQ(ReadFile(data_ / "pg_hba.conf"),
            "local all all peer\n# IPv4 local connections:\nhost all all 127.0.0.1/32 trust\n"
            "host    all             all             10.77.0.2/24       scram-sha-256\n");
  EXPECT_EQ(Postgre_IP, "10.77.0.2");

  // The installer itself makes the package directory, 0750 less the creation mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 0022 this expects 0750, with 0077 it expects 0700.
  EXPECT_EQ(static_cast<unsigned>(fs::status(install).permissions()), 0750u & ~mask);
}

// One way for the Linux flow to fail. The words in failing are matched as a prefix, while lastRun
// must equal the whole command; the two name the same command when the flow stops where it failed.
struct FailureCase {
  const char* name;
  Args failing;        // the first command starting with these words fails
  std::string output;  // what it printed
  std::string want;    // InstallPostgres's error, with <root>, <data>, ... filled in
  Args lastRun;        // the last command started
};

class LinuxFlowFailure : public LinuxFlow, public testing::WithParamInterface<FailureCase> {};

// Puts the paths of this run in place of the markers in a text, wherever they occur. The closing
// bracket belongs to the key, so <data> does not match inside <dataDir>.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    // The search starts again from the front after each replacement, so a value must not contain
    // its own key, or the loop would not end.
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  }
  return text;
}

TEST_P(LinuxFlowFailure, StopsAtTheFirstFailureWithItsText) {
  const auto& c = GetParam();
  // The last two entries are the same directory in two forms: the error message shows the path as
  // it is, while the argument given to sed carries the escaped bar and ampersand.
  const std::map<std::string, std::string> values = {
      {"<root>", root_.string()},
      {"<data>", data_.string()},
      {"<version>", version_.string()},
      {"<install>", installPath},
      {"<dataDir>", tmp_.string() + "/in|st&x/pgData/"},
      {"<dataDirEsc>", tmp_.string() + "/in\\|st\\&x/pgData/"}};
  Args failing;
  for (const auto& a : c.failing) failing.push_back(fill(a, values));
  answer_ = [&](const Command& cmd) -> std::optional<Result> {
    // Asked before the systemctl default, because the StatusProgram case fails that very query and
    // would otherwise be answered as running.
    if (is(cmd, failing)) return Result{c.output, Error::New("exit status 1")};
    if (cmd.program == "systemctl") return Result{"Active: active (running)", {}};
    return std::nullopt;
  };
  testing::internal::CaptureStdout();
  auto err = InstallPostgres(root_.string());
  testing::internal::GetCapturedStdout();
  // Each step gives its own text and InstallPostgres puts the same words in front of it, so the
  // cases list just the part that differs.
  EXPECT_EQ(err.message(), "failed to start PostgreSQL service: " + fill(c.want, values));
  Args last;
  for (const auto& a : c.lastRun) last.push_back(fill(a, values));
  ASSERT_FALSE(commands_.empty());
  // The failing command has to be the last one recorded, which shows that the flow went no
  // further. The assertion above keeps back() from being called on an empty list.
  EXPECT_EQ(line(commands_.back()), last);
}

// The cases follow the order of the flow. The prefixes are as long as they need to be: sudo
// install first meets the creation of the data directory, so the unit file's copy is picked out by
// the -o root that follows. The stop of the unit has no case here, since its failure does not end
// the flow.
INSTANTIATE_TEST_SUITE_P(
    Steps, LinuxFlowFailure,
    testing::Values(
        FailureCase{"ChmodOfTheScript",
                    {"chmod", "+x"},
                    "chmod: denied",
                    "RPM installation failed: chmod failed: exit status 1\nOutput: chmod: denied",
                    {"chmod", "+x", "<version>/rpm/Postgre_Installer.sh"}},
        FailureCase{"Script",
                    {"sudo", "./Postgre_Installer.sh"},
                    "",
                    "RPM installation failed: script execution failed: exit status 1",
                    {"sudo", "./Postgre_Installer.sh"}},
        FailureCase{"GroupMembership",
                    {"sudo", "usermod"},
                    "",
                    "RPM installation failed: failed to add postgres to halvern group: exit "
                    "status 1\n",
                    {"sudo", "usermod", "-aG", "halvern", "postgres"}},
        FailureCase{
            "DataDirectory",
            {"sudo", "install"},
            "",
            "create path failed: failed to create file: exit status 1",
            {"sudo", "install", "-d", "-o", "postgres", "-g", "halvern", "-m", "750", "<data>"}},
        FailureCase{"DataRemoval",
                    {"sudo", "rm", "-rf", "<data>"},
                    "rm: busy",
                    "Relocate filePath failed: failed to proceed command [sudo rm -rf "
                    "<data>] : exit status 1\n rm: busy",
                    {"sudo", "rm", "-rf", "<data>"}},
        FailureCase{"FirstCopy",
                    {"sudo", "rsync", "-a", "--delete", "<version>/data/"},
                    "rsync: change_dir failed",
                    "Relocate filePath failed: failed to proceed command [sudo rsync -a --delete "
                    "<version>/data/ <data>] : exit status 1\n rsync: change_dir failed",
                    {"sudo", "rsync", "-a", "--delete", "<version>/data/", "<data>"}},
        FailureCase{"Removal",
                    {"sudo", "rm", "-rf", "<install>/Postgre"},
                    "rm: busy",
                    "Relocate filePath failed: failed to proceed command [sudo rm -rf "
                    "<install>/Postgre] : exit status 1\n rm: busy",
                    {"sudo", "rm", "-rf", "<install>/Postgre"}},
        FailureCase{
            "UnitFileEdit",
            {"sudo", "sed"},
            "sed: can't read",
            "failed to update postgresql-16.service : failed to modify service: exit status "
            "1\nCommand: sudo sed -i 's|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA="
            "<dataDir>\"|' <data>/postgresql-16.service\n",
            {"sudo", "sed", "-i",
             "s|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA=<dataDirEsc>\"|",
             "<data>/postgresql-16.service"}},
        FailureCase{
            "UnitFileCopy",
            {"sudo", "install", "-o", "root"},
            "",
            "failed to update postgresql-16.service : failed to replace "
            "postgresql-16.service: exit status 1\n\n",
            {"sudo", "install", "-o", "root", "-g", "root", "-m", "0644",
             "<data>/postgresql-16.service", "/usr/lib/systemd/system/postgresql-16.service"}},
        FailureCase{"Owner",
                    {"sudo", "chown"},
                    "",
                    "chown failed: exit status 1",
                    {"sudo", "chown", "-R", "postgres:halvern", "<data>"}},
        FailureCase{"Mode",
                    {"sudo", "-u", "postgres", "chmod", "-R"},
                    "",
                    "chmod failed: exit status 1",
                    {"sudo", "-u", "postgres", "chmod", "-R", "750", "<data>"}},
        FailureCase{"PrivateKeys",
                    {"sudo", "-u", "postgres", "find"},
                    "",
                    "chmod failed: exit status 1",
                    {"sudo", "-u", "postgres", "find", "<data>", "-type", "f", "-name", "*.key",
                     "-exec", "chmod", "0600", "{}", "+"}},
        FailureCase{"Reload",
                    {"sudo", "systemctl", "daemon-reload"},
                    "",
                    "service start failed: exit status 1",
                    {"sudo", "systemctl", "daemon-reload"}},
        FailureCase{"Enable",
                    {"sudo", "systemctl", "enable"},
                    "",
                    "service start failed: exit status 1",
                    {"sudo", "systemctl", "enable", "postgresql-16"}},
        FailureCase{"Start",
                    {"sudo", "systemctl", "start"},
                    "",
                    "service start failed: exit status 1",
                    {"sudo", "systemctl", "start", "postgresql-16"}},
        FailureCase{"StatusProgram",
                    {"systemctl", "status"},
                    "failed",
                    "exit status 1",
                    {"systemctl", "status", "postgresql-16.service"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusal comes before the first command, so a distribution that the flow does not serve is
// left as it was. The path follows the colon without a space in this message.
TEST_F(LinuxFlow, UbuntuIsRefusedWithoutRunningAnything) {
  OS_Name = "ubuntu";
  testing::internal::CaptureStdout();
  auto err = InstallPostgres(root_.string());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "handlePostgres base path  " + root_.string() + "\n");
  EXPECT_EQ(err.message(),
            "failed to start PostgreSQL service: RPM installation failed:" + root_.string());
  EXPECT_TRUE(commands_.empty());
}

// The name is compared with regard to case: "ubuntu" is refused, while "Ubuntu" goes down the
// RedHat path, whose first command is the chmod of the script.
TEST_F(LinuxFlow, CapitalisedUbuntuIsNotRefused) {
  OS_Name = "Ubuntu";
  testing::internal::CaptureStdout();
  auto err = InstallPostgres(root_.string());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err.ok()) << err.message();
  ASSERT_FALSE(commands_.empty());
  EXPECT_EQ(commands_.front().program, "chmod");
}

// The fixture has a folder for version 9 and none for 8, so the script is missing. It is looked
// for before the chmod, hence the empty list of commands.
TEST_F(LinuxFlow, MissingScriptChangesNothing) {
  OS_Version = "8";
  testing::internal::CaptureStdout();
  auto err = InstallPostgres(root_.string());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.message(),
            "failed to start PostgreSQL service: RPM installation failed: script file not found: " +
                (root_ / "8" / "rpm" / "Postgre_Installer.sh").string());
  EXPECT_TRUE(commands_.empty());
}

TEST_F(LinuxFlow, ScriptPathThatCannotBeAskedAboutFailsAtTheScriptsDirectory) {
  // A file where the rpm folder should be: the answer is "not a directory", not "does
  // not exist"; the script's directory, held open for it to run in, names the problem.
  fs::remove_all(version_ / "rpm");
  // With a plain file in the folder's place, asking for a path below it fails with a different
  // error than a path that is merely absent, so the check for a missing script lets it pass.
  WriteFile(version_ / "rpm", "");
  testing::internal::CaptureStdout();
  auto err = InstallPostgres(root_.string());
  testing::internal::GetCapturedStdout();
  const std::string rpm = (version_ / "rpm").string();
  EXPECT_EQ(err.message(),
            "failed to start PostgreSQL service: RPM installation failed: script "
            "execution failed: " +
                rpm + ": " + rpm + ": Not a directory");
  // The fake answers the chmod with success, which lets the flow get as far as opening the
  // script's directory. The script's own command is not recorded, because the failure comes before
  // it starts.
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(line(commands_[0]),
            (Args{"chmod", "+x", (version_ / "rpm" / "Postgre_Installer.sh").string()}));
}

// Without a version no folder is added to the root, so both the script and the data are taken from
// directly below it.
TEST_F(LinuxFlow, EmptyVersionUsesTheDatabaseRootItself) {
  OS_Version = "";
  WriteFile(root_ / "rpm" / "Postgre_Installer.sh", "#!/bin/sh\n");
  testing::internal::CaptureStdout();
  auto err = InstallPostgres(root_.string());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(line(commands_[0]),
            (Args{"chmod", "+x", (root_ / "rpm" / "Postgre_Installer.sh").string()}));
  // Six commands come before this copy: the chmod, the script, usermod, the creation of the data
  // directory, initdb and the removal of its directory.
  EXPECT_EQ(line(commands_[6]), (Args{"sudo", "rsync", "-a", "--delete",
                                      (root_ / "data").string() + "/", targetDirData}));
}

// The stop exists for a unit that may be running from before. Where systemd knows no such unit,
// systemctl fails with status 5, and an installation must still go on from there.
TEST_F(LinuxFlow, FailedStopOfTheUnitIsIgnored) {
  answer_ = [](const Command& c) -> std::optional<Result> {
    if (is(c, {"sudo", "systemctl", "stop"})) return Result{"", Error::New("exit status 5")};
    if (c.program == "systemctl") return Result{"active (running)", {}};
    return std::nullopt;
  };
  testing::internal::CaptureStdout();
  auto err = InstallPostgres(root_.string());
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_NE(out.find("init Postgres 16 database successfully!\n"), std::string::npos);
}

// On Linux a service that is still starting when the time is up does not fail the installation:
// the last status is printed and the closing line follows. The Windows flow treats the same
// situation as an error.
TEST_F(LinuxFlow, StatusThatNeverRunsTimesOutAndStillSucceeds) {
  answer_ = [](const Command& c) -> std::optional<Result> {
    if (c.program == "systemctl") return Result{"Active: activating (start)", {}};
    return std::nullopt;
  };
  testing::internal::CaptureStdout();
  auto err = InstallPostgres(root_.string());
  const auto out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok()) << err.message();
  int queries = 0;
  // Adds one for each status query. The systemctl commands that run through sudo have sudo as
  // their program and do not count.
  for (const auto& c : commands_) queries += c.program == "systemctl";
  // About ten queries fit into the limit; asking for five leaves room for a slow machine.
  EXPECT_GE(queries, 5);  // every 10 ms for a little over 100 ms
  EXPECT_NE(out.find("Timeout reached. Current service status:\nActive: activating (start)\n"
                     "PostgreSQL service 'postgresql-16' has been registered and started on " +
                     Postgre_Port + " successfully!\n"),
            std::string::npos);
}

// A second run over a first: the data directory holds the live cluster. Its owner and
// mode stay as they are, and initdb, which refuses a directory that is not empty, ends
// the run before anything else is touched.
TEST_F(LinuxFlow, SecondRunLeavesTheExistingDataDirectoryAlone) {
  placeCluster();
  answer_ = [](const Command& c) -> std::optional<Result> {
    // The error comes without initdb's message about a denied search, so the flow takes it as
    // final and neither opens a parent directory nor tries again.
    if (is(c, {"sudo", "-u", "postgres"})) return Result{"", Error::New("exit status 1")};
    return std::nullopt;
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto err = InstallPostgres(root_.string());
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.message(), "failed to start PostgreSQL service: failed to init database");
  for (const auto& c : commands_) {
    const Args all = line(c);
    EXPECT_FALSE(is(c, {"sudo", "install"})) << fmt::format("{}", fmt::join(all, " "));
    // Only search rights on the directories above it, never a change of the data
    // directory itself.
    EXPECT_EQ(std::find(all.begin(), all.end(), data_.string()) != all.end(),
              is(c, {"sudo", "-u", "postgres", "/usr/pgsql-16/bin/initdb"}))
        << fmt::format("{}", fmt::join(all, " "));
  }
  // The port was not written either, so the live cluster keeps its configuration.
  EXPECT_EQ(ReadFile(data_ / "postgresql.conf"), confText);
}

// A path with a line break cannot be one line of a unit file: refused before the
// installer script or anything else runs.
TEST_F(LinuxFlow, DataPathThatNoUnitFileCanCarryIsRefusedFirst) {
  // The third path has no line break: the bytes 0xff and 0xfe occur in no valid UTF-8 text, and it
  // is refused with the same message.
  for (const std::string bad : {"/opt/a\nb", "/opt/a\rb", "/opt/\xff\xfe"}) {
    system_.Clear();
    // Set directly, with the RedHat step called on its own, because InstallPostgres would work the
    // directory out from installPath and overwrite this one.
    targetDirData = bad + "/pgData";
    testing::internal::CaptureStdout();
    auto err = handleRedhatCentOS(root_.string());
    testing::internal::GetCapturedStdout();
    EXPECT_NE(err.message().find("cannot be written into a systemd unit file"), std::string::npos)
        << err.message();
    EXPECT_TRUE(commands_.empty());
  }
}

// initdb's own words when the database account may not search a directory above its own.
const Result searchDenied{
    "initdb: error: could not access directory \"/opt/a/b/pgData\": Permission denied\n",
    Error::New("exit status 1")};

TEST_F(LinuxFlow, InitdbRetriesGrantSearchOnEachParentInTurn) {
  int initdbRuns = 0;
  answer_ = [&](const Command& c) -> std::optional<Result> {
    // The counter moves only for commands run as postgres, because the right side of the condition
    // is not reached for others. Runs 1 and 2 are denied; run 3 makes the comparison false and
    // gets the default success.
    if (is(c, {"sudo", "-u", "postgres"}) && ++initdbRuns < 3) return searchDenied;
    return std::nullopt;
  };
  testing::internal::CaptureStderr();
  // The trailing slash is deliberate: it is handed to initdb as given, yet the first directory
  // opened must be /opt/a/b and not the data directory itself.
  auto err = initPostgreSQL("/opt/a/b/pgData/");
  const auto log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.message();
  // Each denial opens one directory, starting with the nearest parent, before initdb is tried
  // again. The grant is o+x, which lets others pass through a directory without listing it. The
  // third run succeeds, so /opt is left alone.
  EXPECT_EQ(lines(),
            (std::vector<Args>{
                {"sudo", "-u", "postgres", "/usr/pgsql-16/bin/initdb", "-D", "/opt/a/b/pgData/"},
                {"sudo", "chmod", "o+x", "/opt/a/b"},
                {"sudo", "-u", "postgres", "/usr/pgsql-16/bin/initdb", "-D", "/opt/a/b/pgData/"},
                {"sudo", "chmod", "o+x", "/opt/a"},
                {"sudo", "-u", "postgres", "/usr/pgsql-16/bin/initdb", "-D", "/opt/a/b/pgData/"},
            }));
  // "YYYY/MM/DD HH:MM:SS change permission: <dir> " per line.
  const std::string stamp = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";
  // regex_match has to cover the whole log, so a third line or any other output fails. Each line
  // ends in a space before its line break.
  EXPECT_TRUE(std::regex_match(log, std::regex(stamp + "change permission: /opt/a/b \n" + stamp +
                                               "change permission: /opt/a \n")))
      << log;
}

TEST_F(LinuxFlow, InitdbGivesUpAfterFiveAttemptsOrAtTheRoot) {
  answer_ = [](const Command& c) -> std::optional<Result> {
    // The denial text names another directory than the ones used below, so the grants must be
    // worked out from the path that was passed in.
    if (is(c, {"sudo", "-u", "postgres"})) return searchDenied;
    return std::nullopt;
  };
  testing::internal::CaptureStderr();
  // The path has six named parents and the limit is five attempts, so the climb ends at /a/b and
  // leaves /a as it was.
  EXPECT_EQ(initPostgreSQL("/a/b/c/d/e/f/pgData").message(), "failed to init database");
  std::vector<Args> chmods;
  for (const auto& c : commands_) {
    if (is(c, {"sudo", "chmod"})) chmods.push_back(line(c));
  }
  // The fifth failure still changes a fifth directory.
  EXPECT_EQ(chmods, (std::vector<Args>{{"sudo", "chmod", "o+x", "/a/b/c/d/e/f"},
                                       {"sudo", "chmod", "o+x", "/a/b/c/d/e"},
                                       {"sudo", "chmod", "o+x", "/a/b/c/d"},
                                       {"sudo", "chmod", "o+x", "/a/b/c"},
                                       {"sudo", "chmod", "o+x", "/a/b"}}));

  system_.Clear();
  // The only parent here is the root directory. It is opened once, and when the second run is
  // denied as well there is nothing further up, so the attempts end at two instead of five.
  EXPECT_EQ(initPostgreSQL("/pgData").message(), "failed to init database");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(), (std::vector<Args>{
                         {"sudo", "-u", "postgres", "/usr/pgsql-16/bin/initdb", "-D", "/pgData"},
                         {"sudo", "chmod", "o+x", "/"},
                         {"sudo", "-u", "postgres", "/usr/pgsql-16/bin/initdb", "-D", "/pgData"}}));
}

TEST_F(LinuxFlow, FailedSearchGrantStopsTheRetries) {
  answer_ = [](const Command& c) -> std::optional<Result> {
    if (is(c, {"sudo", "-u", "postgres"})) return searchDenied;
    if (is(c, {"sudo", "chmod"})) return Result{"", Error::New("exit status 1")};
    return std::nullopt;
  };
  // The error is that of the failed chmod, not the general one about the database: without the
  // grant a further run of initdb would meet the same denial.
  EXPECT_EQ(initPostgreSQL("/opt/x/pgData").message(),
            "failed to change priviledge: exit status 1");
  // One run of initdb and one chmod.
  EXPECT_EQ(commands_.size(), 2u);
}

// A failure that search rights cannot mend opens no directory to anybody: the data
// directory of an earlier run that is not empty, a full disk, a missing program.
TEST_F(LinuxFlow, InitdbFailingForAnyOtherReasonOpensNothing) {
  for (const Result& failure :
       {Result{"initdb: error: directory \"/home/alice/h/pgData\" exists but is not empty\n",
               Error::New("exit status 1")},
        Result{"initdb: error: could not write to file: No space left on device\n",
               Error::New("exit status 1")},
        Result{"", Error::New("exec: no such file or directory")}}) {
    system_.Clear();
    // The same failure is given to whichever command comes, so a grant or a second run would still
    // show up in the recorded list.
    answer_ = [&](const Command&) -> std::optional<Result> { return failure; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(initPostgreSQL("/home/alice/h/pgData").message(), "failed to init database");
    // A grant is logged on stderr before the next attempt, so an empty log goes with the single
    // initdb call expected below.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lines(), (std::vector<Args>{{"sudo", "-u", "postgres", "/usr/pgsql-16/bin/initdb",
                                           "-D", "/home/alice/h/pgData"}}))
        << failure.output;
  }
}

// Every step after the first reaches the data directory by its name in the install
// directory, as root: a directory another account may write, or a data directory that is
// a link, is refused before anything runs.
TEST_F(LinuxFlow, DataDirectoryAnotherAccountCouldSwapIsRefusedFirst) {
  // The link's target is kept and looked at after the last row, to show that nothing was written
  // through the link.
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  // handleRedhatCentOS is called directly here, so the two directories that InstallPostgres would
  // have set are filled in by the test.
  targetDirData = data_.string();
  targetDirRPM = installPath + "/install";
  // plant spoils the layout in one way, and message is the complete error expected for it.
  struct Row {
    const char* what;
    std::function<void()> plant;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"link", [&] { fs::create_directory_symlink(outside, data_); },
       data_.string() + " is a symbolic link; the data directory must be a directory of its own"},
      {"group-writable", [&] { fs::permissions(installPath, fs::perms(0775)); },
       installPath +
           " is writable by other users (mode 0775); what another account can change is not "
           "trusted"},
      {"foreign owner", [&] { ASSERT_EQ(::chown(installPath.c_str(), 65534, 65534), 0); },
       installPath +
           " is owned by another user (uid 65534); what another account owns is not trusted"},
  };
  for (const Row& row : rows) {
    system_.Clear();
    // The layout is restored before each row, so that a row is refused for its own reason and not
    // for the one before. Removing a symbolic link takes away the link and leaves its target;
    // where nothing is there, the call does nothing.
    fs::remove(data_);
    ASSERT_EQ(::chown(installPath.c_str(), ::geteuid(), ::getegid()), 0);
    fs::permissions(installPath, fs::perms(0755));
    row.plant();
    testing::internal::CaptureStdout();
    auto err = handleRedhatCentOS(root_.string());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.message(), row.message) << row.what;
    EXPECT_TRUE(commands_.empty()) << row.what;
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

// The message gives the platform the program was built for, not the unknown text in OS_Type, so
// plan9 does not appear in it.
TEST_F(FlowTest, UnknownPlatformNamesTheBuiltOne) {
  OS_Type = "plan9";
  EXPECT_EQ(InstallPostgres("/x").message(),
            "failed to start PostgreSQL service: unsupported system type: linux");
  EXPECT_TRUE(commands_.empty());
}

// ---- Windows -------------------------------------------------------------------------

class WindowsFlow : public FlowTest {
 protected:
  // The Windows flow runs here on the build host: OS_Type selects it, and the paths are ordinary
  // ones of the scratch directory. No version folder is used, so bin and data lie directly below
  // Postgre.
  void SetUp() override {
    FlowTest::SetUp();
    OS_Type = "windows";
    OS_Name = OS_Version = "";
    installPath = (tmp_ / "Halvern").string();
    root_ = fs::path(installPath) / "Postgre";
    pgCtl_ = (root_ / "bin" / "pg_ctl.exe").string();
    dataDir_ = (root_ / "data").string();
    WriteFile(root_ / "data" / "postgresql.conf", confText);
    WriteFile(root_ / "data" / "pg_hba.conf", hbaText);
    WriteFile(pgCtl_, "");
    // The smallest size the flow accepts for pg_ctl: 120832 bytes are exactly 118 KiB, and a test
    // below shows that one byte less is refused. The content plays no part, so extending the empty
    // file is enough.
    fs::resize_file(pgCtl_, 120832);
    // The service manager as the flow sees it: an old service that unregistering
    // deletes (a running one once it has been stopped), a new one that registering
    // creates and starting runs. Neither pg_ctl nor sc finds a service that is not there.
    answer_ = [this](const Command& c) -> std::optional<Result> {
      if (c.program == "powershell") {
        // The arguments are -Command and then the text, so index 1 holds the text to search. The
        // searches include the opening quote of the word, which keeps 'register from being found
        // inside 'unregister.
        const std::string& text = c.args[1];
        if (text.find("'unregister") != std::string::npos) {
          if (!installed_) return Result{"", Error::New("exit status 1")};
          if (running_) {
            // A running service stays visible to queries after this, until the stop takes it away.
            markedForDeletion_ = true;
          } else {
            installed_ = false;
          }
        } else if (text.find("'stop") != std::string::npos) {
          // 1060 is the Windows error for a service that does not exist. It is given as the exit
          // code as well as in the text, as sc itself would report it.
          if (!installed_) return Result{"", Error::New("exit status 1060"), 1060};
          running_ = false;
          // The stop completes a pending deletion: the assignment clears both flags, so the
          // service is gone and the mark does not carry over to the one registered next.
          if (markedForDeletion_) installed_ = markedForDeletion_ = false;
        } else if (text.find("'register") != std::string::npos) {
          installed_ = true;
        } else if (text.find("'start") != std::string::npos) {
          // Starting has an effect only when a service is registered; otherwise the next query
          // reports it as missing.
          running_ = installed_;
        }
        return std::nullopt;
      }
      // Queries need no elevation and call sc directly, whereas the stop reaches sc through
      // powershell and is handled above.
      if (c.program == "sc") return query();
      return std::nullopt;
    };
  }
  std::optional<Result> query() const {
    if (!installed_) return missing();
    return Result{running_ ? "STATE              : 4  RUNNING" : "STATE              : 1  STOPPED",
                  {}};
  }
  static Result missing() {
    return Result{"[SC] EnumQueryServicesStatus:OpenService FAILED 1060:",
                  Error::New("exit status 1060"), 1060};
  }
  // The expected text comes from ElevatedCommandText, so these tests check which program and
  // arguments are elevated and that the wait for exit is asked for, not how the text is quoted.
  static Args elevated(const std::string& program, const Args& args) {
    return {"powershell", "-Command", ElevatedCommandText(program, args, Elevation::WaitForExit)};
  }
  fs::path root_;
  std::string pgCtl_, dataDir_;
  // The default is the harder case: an old service that is installed and running when the flow
  // begins.
  bool installed_ = true, running_ = true, markedForDeletion_ = false;
};

// Follows the model once through: unregistering marks the running service, the stop deletes it,
// the query answers 1060, registering creates the new one, starting runs it, and the last query
// reports RUNNING.
TEST_F(WindowsFlow, RemovesRegistersStartsAndConfirms) {
  testing::internal::CaptureStdout();
  auto err = InstallPostgres(root_.string());
  const auto out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(lines(), (std::vector<Args>{
                         elevated(pgCtl_, {"unregister", "-N", "postgresql-x64-16"}),
                         elevated("sc", {"stop", "postgresql-x64-16"}),
                         // the old service is gone before the new registration
                         {"sc", "query", "postgresql-x64-16"},
                         elevated(pgCtl_, {"register", "-N", "postgresql-x64-16", "-D", dataDir_}),
                         elevated("net", {"start", "postgresql-x64-16"}),
                         {"sc", "query", "postgresql-x64-16"},
                     }));
  EXPECT_EQ(commands_.back().out, Stream::Capture);
  EXPECT_EQ(commands_.back().err, Stream::Capture);
  EXPECT_EQ(out, "handlePostgres base path  " + root_.string() +
                     "\nSTATE              : 4  RUNNING\n"
                     "PostgreSQL service 'postgresql-x64-16' has been registered and started on " +
                     Postgre_Port + " successfully!\n");
  EXPECT_EQ(ReadFile(fs::path(dataDir_) / "postgresql.conf"),
            "listen_addresses = '*'\nport = " + Postgre_Port + "\nmax_connections = 20\n");
  EXPECT_EQ(Postgre_IP, "10.77.0.2");
  // Both directories are derived as on Linux, although this flow registers the cluster where the
  // archive put it, in data below Postgre.
  EXPECT_EQ(targetDirData, (fs::path(installPath) / "pgData").string());
  EXPECT_EQ(targetDirRPM, (fs::path(installPath) / "install").string());
}

// The removal of an old service prints nothing where there is no service to remove,
// and every other failure of its steps.
TEST_F(WindowsFlow, RemovalStepsFailSilentlyOnlyWhereThereIsNoService) {
  const Args unregister = elevated(pgCtl_, {"unregister", "-N", "postgresql-x64-16"});
  const Args stop = elevated("sc", {"stop", "postgresql-x64-16"});
  const Args query = {"sc", "query", "postgresql-x64-16"};
  const std::string declined =
      "failed to alter admin priviledge: exit status 1:\n The operation was canceled by the "
      "user.\n";
  struct Case {
    const char* name;
    bool installed, running;  // the old service
    bool decline;             // the operator declines the removal's elevation
    std::string printed;      // between the base path line and the status
    std::vector<Args> removal;
  };
  // A removal step that fails is followed by a query, and its answer decides whether the failure
  // is printed. In FirstInstall the first query finds no service, which keeps the failure quiet
  // and skips the stop; the second one is the check before registering. In OldServiceKept the
  // service is found after the declined unregistration, so the stop is tried as well.
  const std::vector<Case> cases = {
      // A first install: pg_ctl finds nothing to unregister; nothing is there to stop.
      {"FirstInstall", false, false, false, "", {unregister, query, query}},
      // Nothing was there to remove: the declined elevation left nothing undone.
      {"FirstInstallDeclined", false, false, true, "", {unregister, query, query}},
      // A stopped service goes with its unregistration: sc finds none to stop (1060).
      {"OldStoppedService", true, false, false, "", {unregister, stop, query, query}},
      // A running service the operator does not let go: both failures are printed.
      {"OldServiceKept", true, true, true, declined + declined, {unregister, query, stop, query}},
  };
  // A copy is needed because answer_ is about to be replaced by a function that falls back on this
  // one; calling answer_ itself from there would not end. The copy still works on the fixture's
  // own flags.
  const auto model = answer_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installed_ = c.installed;
    running_ = c.running;
    system_.Clear();
    answer_ = [&](const Command& cmd) -> std::optional<Result> {
      // Only the two removal steps are declined. Registering and starting go to the model, so the
      // flow still reaches its end.
      if (c.decline && cmd.program == "powershell" &&
          (cmd.args[1].find("'unregister") != std::string::npos ||
           cmd.args[1].find("'stop") != std::string::npos)) {
        return Result{"The operation was canceled by the user.", Error::New("exit status 1")};
      }
      return model(cmd);
    };
    testing::internal::CaptureStdout();
    auto err = InstallPostgres(root_.string());
    const auto out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err.ok()) << err.message();
    // Cuts the output at the status text, leaving the base path line and whatever the removal
    // printed.
    EXPECT_EQ(out.substr(0, out.find("STATE")),
              "handlePostgres base path  " + root_.string() + "\n" + c.printed);
    const auto all = lines();
    // Guards the range taken below, and holds because registering and starting come after the
    // removal.
    ASSERT_GT(all.size(), c.removal.size());
    EXPECT_EQ(std::vector<Args>(all.begin(), all.begin() + c.removal.size()), c.removal);
    EXPECT_NE(out.find("successfully!"), std::string::npos);
  }
}

TEST_F(WindowsFlow, PgCtlJustBelowTheSmallestSizeIsBroken) {
  // One byte less than the fixture's file. The size is looked at after the removal and before the
  // registration, so a damaged archive is not registered as a service.
  fs::resize_file(pgCtl_, 120831);
  testing::internal::CaptureStdout();
  auto err = InstallPostgres(root_.string());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.message(), "failed to start PostgreSQL service: file pg_ctl is broken");
  EXPECT_EQ(commands_.size(), 3u);  // only the removal and its check ran
  // The configuration files were edited before the check.
  EXPECT_NE(ReadFile(fs::path(dataDir_) / "pg_hba.conf").find("10.77.0.2/24"), std::string::npos);
}

TEST_F(WindowsFlow, MissingPgCtlGivesTheFileStatusError) {
  fs::remove(pgCtl_);
  testing::internal::CaptureStdout();
  auto err = InstallPostgres(root_.string());
  testing::internal::GetCapturedStdout();
  // A file that is not there gives the system's own error with its path, as opposed to the message
  // for one that is too small.
  EXPECT_EQ(err.message(),
            "failed to start PostgreSQL service: stat " + pgCtl_ + ": No such file or directory");
}

TEST_F(WindowsFlow, RefusedRegistrationOrStartEndsTheFlowWithItsError) {
  for (const char* step : {"'register", "'start"}) {
    system_.Clear();
    answer_ = [&](const Command& c) -> std::optional<Result> {
      // Matches the one step of this round; the other commands, queries included, succeed with no
      // output.
      if (c.program == "powershell" && c.args[1].find(step) != std::string::npos) {
        return Result{"denied", Error::New("exit status 1")};
      }
      return std::nullopt;
    };
    testing::internal::CaptureStdout();
    auto err = InstallPostgres(root_.string());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.message(),
              "failed to start PostgreSQL service: failed to alter admin priviledge: exit status "
              "1:\n denied")
        << step;
    // The refused step is the last command, so no status query followed it.
    EXPECT_EQ(commands_.back().program, "powershell");
  }
}

TEST_F(WindowsFlow, QueryOfAMissingServiceFailsAtOnce) {
  answer_ = [](const Command& c) -> std::optional<Result> {
    if (c.program == "sc")
      return Result{"[SC] OpenService FAILED 1060", Error::New("exit status 1060"), 1060};
    return std::nullopt;
  };
  testing::internal::CaptureStdout();
  auto err = InstallPostgres(root_.string());
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.message(), "failed to start PostgreSQL service: exit status 1060");
  // The same answer counts in two ways. The query after the removal reads 1060 as the old service
  // being gone and lets the registration go ahead; the one after the start, the sixth command,
  // reads it as an error.
  EXPECT_EQ(commands_.size(), 6u);
  // A failed query ends the wait at once instead of being repeated until the limit.
  EXPECT_EQ(out.find("Timeout reached"), std::string::npos);
}

TEST_F(WindowsFlow, ServiceThatStaysStoppedTimesOutAndFails) {
  const auto model = answer_;
  answer_ = [this, model](const Command& c) -> std::optional<Result> {
    // The model answers first and the flag is cleared afterwards, so the unregistration still
    // meets a running service and marks it, as in the normal course.
    auto r = model(c);
    running_ = false;  // the start is accepted, the service never runs
    return r;
  };
  testing::internal::CaptureStdout();
  auto err = InstallPostgres(root_.string());
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.message(),
            "failed to start PostgreSQL service: service 'postgresql-x64-16' did "
            "not reach RUNNING within 0s");
  EXPECT_NE(out.find("Timeout reached. Current service status:\nSTATE              : 1  STOPPED\n"),
            std::string::npos);
  EXPECT_EQ(out.find("successfully"), std::string::npos);
  // Five commands lead up to and include the start; at least five status queries follow before the
  // limit is reached.
  EXPECT_GE(commands_.size(), 5u + 5u);
}

TEST_F(WindowsFlow, OldServiceStillThereMakesTheRegistrationWait) {
  // Unregistering a running service only marks it for deletion: the query finds it
  // until the stop has taken effect, a few polls later.
  int polls = 0;
  const auto model = answer_;
  answer_ = [&, model](const Command& c) -> std::optional<Result> {
    // Takes over the queries made while no service is registered. The first two report a stop that
    // is still pending and the third reports the service as missing; once the new one is
    // registered, the model answers again.
    if (c.program == "sc" && !installed_)
      return ++polls < 3 ? Result{"STATE  : 3  STOP_PENDING", {}} : missing();
    return model(c);
  };
  testing::internal::CaptureStdout();
  auto err = InstallPostgres(root_.string());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok()) << err.message();
  // Two removal commands, three queries while waiting, then the registration, the start and the
  // status query.
  ASSERT_EQ(commands_.size(), 2u + 3u + 3u);
  EXPECT_EQ(line(commands_[4]), Args({"sc", "query", "postgresql-x64-16"}));
  // Index 4 is the query that found the service gone and index 5 comes straight after it, so the
  // registration did not start earlier.
  EXPECT_NE(commands_[5].args[1].find("'register"), std::string::npos);
}

}  // namespace
}  // namespace Util

namespace Util {
namespace {

// The archive's installer script is looked for where the flow will run it: below the
// version's folder, or in the database root itself where the server names no version.
TEST(DatabasePrerequisites, LookForTheScriptWhereTheFlowRunsIt) {
  struct Case {
    const char* version;
    const char* script;  // the path the archive lands
    const char* error;   // empty: found
  };
  const std::vector<Case> cases = {
      {"9", "Postgre/rhel/9/rpm/Postgre_Installer.sh", ""},
      {"", "Postgre/rhel/rpm/Postgre_Installer.sh", ""},
      {"9", "Postgre/rhel/rpm/Postgre_Installer.sh",
       "failed to start PostgreSQL service: RPM installation failed: script file not found: "
       "/nowhere/halvern/Postgre/rhel/9/rpm/Postgre_Installer.sh"},
  };
  for (const Case& c : cases) {
    // Each case starts from cleared globals, so that nothing set by another test or the case
    // before decides the result.
    ResetContext();
    OS_Type = "linux";
    OS_Name = "rhel";
    OS_Version = c.version;
    // The install path does not exist on disk, so a script can be found only through this list,
    // whose paths are relative to that directory. In the last case the script has landed without a
    // version folder while the server names version 9, and the error gives the place where the
    // flow would look.
    const std::map<std::string, bool> landed = {{c.script, false}};
    EXPECT_EQ(CheckDatabasePrerequisites("/nowhere/halvern", &landed).message(), c.error)
        << c.version << " " << c.script;
    // The root leaves the version out in each case; the version's folder is added below it.
    EXPECT_EQ(DatabaseRoot("/nowhere/halvern"), "/nowhere/halvern/Postgre/rhel");
  }
  // Leaves the globals cleared for the tests that run after this one in the same process.
  ResetContext();
}

}  // namespace
}  // namespace Util

#include "pkg/Util/command/service_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "pkg/Util/base/process.h"
#include "pkg/Util/base/system.h"
#include "tests/support/fake_system.h"
#include "tests/support/files.h"

namespace Util {
namespace {

namespace fs = std::filesystem;
using process::Command;
using process::Result;
using Args = std::vector<std::string>;
using testing_support::FakeSystem;

Args line(const Command& c) {
  Args all{c.program};
  all.insert(all.end(), c.args.begin(), c.args.end());
  return all;
}

struct EscapeCase {
  std::string in, out;
};
class SedEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(SedEscape, EscapesWhatSedWouldInterpret) {
  EXPECT_EQ(detail::sedReplacementEscape(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Paths, SedEscape,
                         testing::Values(EscapeCase{"/opt/halvern/pgData/", "/opt/halvern/pgData/"},
                                         EscapeCase{"/a|b/", "/a\\|b/"},
                                         EscapeCase{"/a&b/", "/a\\&b/"},
                                         EscapeCase{"/a\\b/", "/a\\\\b/"},
                                         EscapeCase{"/a\nb/", "/a\\\nb/"},
                                         EscapeCase{"/x y.$*[]^/", "/x y.$*[]^/"}));

// Records the commands; `fail` makes the command starting with these words fail.
class ServiceFile : public testing::Test {
 protected:
  void SetUp() override {
    system.On([this](const Command& c) { return !fail.empty() && FakeSystem::Starts(fail)(c); },
              [](const Command&) { return FakeSystem::Exit(1); });
  }
  std::vector<Args> commands() const { return system.Lines(); }
  FakeSystem system;
  Args fail;
};

TEST_F(ServiceFile, EditsCopiesAndLabelsTheUnit) {
  ASSERT_TRUE(detail::updateServiceFile("/opt/h|a&l/./pgData//", true).ok());
  EXPECT_EQ(commands(),
            (std::vector<Args>{
                {"sudo", "sed", "-i",
                 "s|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA=/opt/h\\|a\\&l/pgData/\"|",
                 "/opt/h|a&l/pgData/postgresql-16.service"},
                {"sudo", "install", "-o", "root", "-g", "root", "-m", "0644",
                 "/opt/h|a&l/pgData/postgresql-16.service",
                 "/usr/lib/systemd/system/postgresql-16.service"},
                {"sudo", "chcon", "--reference", "/usr/lib/systemd/system",
                 "/usr/lib/systemd/system/postgresql-16.service"},
            }));
}

TEST_F(ServiceFile, WithoutSELinuxThereIsNoLabel) {
  ASSERT_TRUE(detail::updateServiceFile("/opt/halvern/pgData", false).ok());
  ASSERT_EQ(commands().size(), 2u);
  EXPECT_EQ(commands()[0][3], "s|^Environment=PGDATA=.*|Environment=PGDATA=/opt/halvern/pgData/|");
  EXPECT_EQ(commands()[1][0] + commands()[1][1], "sudoinstall");
}

// SELinux is enabled exactly when the kernel has its file system mounted; the unit is
// labelled then and only then.
TEST_F(ServiceFile, LabelsTheUnitExactlyWhenSELinuxIsMounted) {
  bool selinuxMounted = false;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string device, dir, type; mounts >> device >> dir >> type;) {
    if (type == "selinuxfs") selinuxMounted = true;
    mounts.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  ASSERT_TRUE(updateServiceFile("/opt/halvern/pgData").ok());
  ASSERT_EQ(commands().size(), selinuxMounted ? 3u : 2u);
  if (selinuxMounted) {
    EXPECT_EQ(commands()[2][1], "chcon");
  }
}

TEST_F(ServiceFile, EditFailureShowsTheCommandAsTheOperatorWouldType) {
  fail = {"sudo", "sed"};
  EXPECT_EQ(detail::updateServiceFile("/opt/a&b/pgData", true).message(),
            "failed to modify service: exit status 1\nCommand: sudo sed -i "
            "'s|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA=/opt/a&b/pgData/\"|' "
            "/opt/a&b/pgData/postgresql-16.service");
  EXPECT_EQ(commands().size(), 1u);
}

struct UnitLineCase {
  const char* name;
  std::string dir;         // the data directory
  std::string expression;  // the edit, as sed gets it
  std::string shown;       // the edit, as the error shows it
};

void PrintTo(const UnitLineCase& c, std::ostream* out) { *out << c.name; }

class UnitLine : public ServiceFile, public testing::WithParamInterface<UnitLineCase> {};

// A path of plain characters is written as it is, any other in systemd's quotes; the
// error shows the edit as the operator would type it.
TEST_P(UnitLine, QuotesOnlyThePathsThatNeedIt) {
  const UnitLineCase& c = GetParam();
  fail = {"sudo", "sed"};
  const Error err = detail::updateServiceFile(c.dir, false);
  ASSERT_EQ(commands().size(), 1u);
  EXPECT_EQ(commands()[0][3], c.expression);
  EXPECT_EQ(err.message(), "failed to modify service: exit status 1\nCommand: sudo sed -i '" +
                               c.shown + "' " + c.dir + "/postgresql-16.service");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnitLine,
    testing::Values(
        UnitLineCase{"Plain", "/opt/halvern/pgData",
                     "s|^Environment=PGDATA=.*|Environment=PGDATA=/opt/halvern/pgData/|",
                     "s|^Environment=PGDATA=.*|Environment=PGDATA=/opt/halvern/pgData/|"},
        UnitLineCase{"EveryPlainCharacter", "/opt/aZ09._-+@:,/pgData",
                     "s|^Environment=PGDATA=.*|Environment=PGDATA=/opt/aZ09._-+@:,/pgData/|",
                     "s|^Environment=PGDATA=.*|Environment=PGDATA=/opt/aZ09._-+@:,/pgData/|"},
        UnitLineCase{"Blank", "/opt/hal vern/pgData",
                     "s|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA=/opt/hal vern/pgData/\"|",
                     "s|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA=/opt/hal vern/pgData/\"|"},
        UnitLineCase{"Chinese", "/opt/安裝/pgData",
                     "s|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA=/opt/安裝/pgData/\"|",
                     "s|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA=/opt/安裝/pgData/\"|"},
        UnitLineCase{"Percent", "/opt/a%b",
                     "s|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA=/opt/a%%b/\"|",
                     "s|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA=/opt/a%%b/\"|"},
        UnitLineCase{"Ampersand", "/opt/a&b",
                     "s|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA=/opt/a\\&b/\"|",
                     "s|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA=/opt/a&b/\"|"},
        UnitLineCase{"EqualsSign", "/opt/a=b",
                     "s|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA=/opt/a=b/\"|",
                     "s|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA=/opt/a=b/\"|"},
        UnitLineCase{"Tilde", "/opt/a~b",
                     "s|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA=/opt/a~b/\"|",
                     "s|^Environment=\"\\?PGDATA=.*|Environment=\"PGDATA=/opt/a~b/\"|"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFile, CopyAndLabelFailures) {
  fail = {"sudo", "install"};
  EXPECT_EQ(detail::updateServiceFile("/d", true).message(),
            "failed to replace postgresql-16.service: exit status 1\n");
  EXPECT_EQ(commands().size(), 2u);
  system.Clear();
  fail = {"sudo", "chcon"};
  EXPECT_EQ(detail::updateServiceFile("/d", true).message(),
            "failed to modify postgresql-16.service context : exit status 1\n");
}

// The real sed, under the real sudo, on a unit file in a directory whose name holds every
// character that sed would otherwise interpret.
TEST(ServiceFileReal, SettingReceivesThePathVerbatim) {
  const Util::testing_support::ScopedTempDir scratch("halvern-unit");
  const fs::path& tmp = scratch.path();
  const fs::path data = tmp / "a|b&c\\d e%" / "pgData";
  fs::create_directories(data);
  const std::string unit =
      "[Unit]\nDescription=db\n\n[Service]\nType=notify\nUser=postgres\n"
      "Environment=PGDATA=/var/lib/pgsql/16/data/\nEnvironment=PGSTARTTIMEOUT=270\n"
      "ExecStart=/usr/lib/postgresql/15/bin/postgres -D ${PGDATA}\n";
  std::ofstream(data / "postgresql-16.service") << unit;

  // Only the edit runs for real; the copy into the system's unit directory is recorded.
  auto system = std::make_unique<FakeSystem>();
  system->Real({"sudo", "sed"});
  auto err = detail::updateServiceFile(data.string(), false);
  std::vector<Args> recorded = system->Lines();
  std::erase_if(recorded, [](const Args& a) { return a.size() > 1 && a[1] == "sed"; });
  system.reset();
  ASSERT_TRUE(err.ok()) << err.message();

  std::ifstream in(data / "postgresql-16.service");
  std::ostringstream got;
  got << in.rdbuf();
  std::string want = unit;
  const std::string old = "Environment=PGDATA=/var/lib/pgsql/16/data/";
  // In systemd's quotes: the backslash doubled, the percent sign too.
  std::string quoted = tmp.string() + "/a|b&c\\\\d e%%/pgData/";
  want.replace(want.find(old), old.size(), "Environment=\"PGDATA=" + quoted + "\"");
  EXPECT_EQ(got.str(), want);
  EXPECT_EQ(recorded.size(), 1u);
}

// The real sed on the cases where it has nothing to change or nothing to read.
TEST(ServiceFileReal, UnitWithoutTheSettingStaysAsItIsAndAMissingUnitFails) {
  const Util::testing_support::ScopedTempDir scratch("halvern-unit");
  const fs::path& data = scratch.path();
  const std::string unit = "[Service]\nExecStart=/bin/true\n# Environment=PGDATA=/x/\n";
  std::ofstream(data / "postgresql-16.service") << unit;
  auto system = std::make_unique<FakeSystem>();
  system->Real({"sudo", "sed"});
  auto unchanged = detail::updateServiceFile(data.string(), false);
  std::ifstream in(data / "postgresql-16.service");
  std::ostringstream got;
  got << in.rdbuf();
  fs::remove(data / "postgresql-16.service");
  auto missing = detail::updateServiceFile(data.string(), false);
  system.reset();

  EXPECT_TRUE(unchanged.ok()) << unchanged.message();
  EXPECT_EQ(got.str(), unit);
  const std::string file = data.string() + "/postgresql-16.service";
  ASSERT_TRUE(detail::IsPlainUnitWord(data.string())) << "a temporary directory to quote";
  EXPECT_EQ(missing.message(),
            "failed to modify service: exit status 2\nCommand: sudo sed -i "
            "'s|^Environment=PGDATA=.*|Environment=PGDATA=" +
                data.string() + "/|' " + file);
}

// The real sed on a plain path, twice, as a second run in the same place does: the
// line is the plain one both times, and nothing else changes.
TEST(ServiceFileReal, PlainPathGivesThePlainLineAgainOnASecondRun) {
  const Util::testing_support::ScopedTempDir scratch("halvern-unit");
  const fs::path data = scratch.path() / "opt" / "hal.vern-1+2@x:y,z" / "pgData";
  ASSERT_TRUE(detail::IsPlainUnitWord(data.string())) << "a temporary directory to quote";
  const std::string unit =
      "[Service]\nEnvironment=PGDATA=/var/lib/pgsql/16/data/\nEnvironment=PGSTARTTIMEOUT=270\n"
      "ExecStart=/usr/lib/postgresql/15/bin/postgres -D ${PGDATA}\n";
  Util::testing_support::WriteFile(data / "postgresql-16.service", unit);
  auto system = std::make_unique<FakeSystem>();
  system->Real({"sudo", "sed"});
  const Error first = detail::updateServiceFile(data.string(), false);
  const std::string once = Util::testing_support::ReadFile(data / "postgresql-16.service");
  const Error second = detail::updateServiceFile(data.string(), false);
  system.reset();
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_TRUE(second.ok()) << second.message();
  std::string want = unit;
  const std::string old = "Environment=PGDATA=/var/lib/pgsql/16/data/";
  want.replace(want.find(old), old.size(), "Environment=PGDATA=" + data.string() + "/");
  EXPECT_EQ(once, want);
  EXPECT_EQ(Util::testing_support::ReadFile(data / "postgresql-16.service"), want);
}

struct InstallCase {
  const char* name;
  uid_t owner;     // of the unit file in the data directory
  fs::perms mode;  // of that file
  mode_t umask;    // the operator's
  bool oldUnit;    // whether a unit of another owner, writable by all, is replaced
};

void PrintTo(const InstallCase& c, std::ostream* out) { *out << c.name; }

class UnitInstall : public testing::TestWithParam<InstallCase> {};

// The unit reaches the system's unit directory (here a scratch directory in its place)
// through the real sudo as a file of root's with mode 0644, whoever owned the copy in the
// data directory, whatever its mode and the operator's umask, and whatever was there.
TEST_P(UnitInstall, InstalledUnitIsRootsWithMode0644) {
  const InstallCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the copy another owner";
  const Util::testing_support::ScopedTempDir scratch("halvern-unit");
  const fs::path data = scratch.path() / "pgData";
  const fs::path system = scratch.path() / "system";
  const fs::path local = data / "postgresql-16.service";
  const fs::path installed = system / "postgresql-16.service";
  Util::testing_support::WriteFile(local,
                                   "[Service]\nEnvironment=PGDATA=/var/lib/pgsql/16/data/\n");
  ASSERT_EQ(::chown(local.c_str(), c.owner, c.owner), 0);
  fs::permissions(local, c.mode);
  fs::create_directories(system);
  if (c.oldUnit) {
    Util::testing_support::WriteFile(installed, "[Service]\nExecStart=/bin/false\n",
                                     fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::group_write |
                                         fs::perms::others_read | fs::perms::others_write);
    ASSERT_EQ(::chown(installed.c_str(), 65534, 65534), 0);
  }

  std::vector<Args> ran;
  auto fake = std::make_unique<FakeSystem>();
  fake->On([](const Command&) { return true; },
           [&](const Command& c) {
             // Every step runs for real, with the system's unit directory moved to the scratch
             // one.
             Command moved = c;
             for (std::string& a : moved.args) {
               if (a.starts_with("/usr/lib/systemd/system")) {
                 a = system.string() + a.substr(std::string("/usr/lib/systemd/system").size());
               }
             }
             ran.push_back(line(moved));
             return process::RunProcess(moved);
           });
  const mode_t operatorUmask = ::umask(c.umask);
  const Error err = detail::updateServiceFile(data.string(), false);
  ::umask(operatorUmask);
  fake.reset();
  ASSERT_TRUE(err.ok()) << err.message();

  struct stat st {};
  ASSERT_EQ(::lstat(installed.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << std::oct << (st.st_mode & 07777);
  EXPECT_EQ(Util::testing_support::ReadFile(installed),
            "[Service]\nEnvironment=PGDATA=" + data.string() + "/\n");
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[1], (Args{"sudo", "install", "-o", "root", "-g", "root", "-m", "0644",
                          local.string(), installed.string()}));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, UnitInstall,
    testing::Values(InstallCase{"AnotherAccountsPrivateCopy", 65534,
                                fs::perms::owner_read | fs::perms::owner_write, 022, false},
                    InstallCase{
                        "ExecutableCopyUnderUmask077", 0,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, 077,
                        false},
                    InstallCase{"WritableByAllOverAnOldUnit", 65534, fs::perms::all, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The output of a program run for real, with both streams; empty when it could not start.
std::string runCaptured(std::vector<std::string> argv, const fs::path& dir = {}) {
  Command c{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}};
  c.workingDir = dir.string();
  c.out = process::Stream::Capture;
  c.err = process::Stream::Capture;
  return process::RunProcess(c).output;
}

struct UnitPathCase {
  const char* name;
  std::string dir;  // the install directory, below a fresh temporary directory
};

// Every install path, edited into the unit by the real sed, must come back from systemd's
// own parser as the very PGDATA the server is to get, with no line of the unit ignored.
class UnitPathVerify : public testing::TestWithParam<UnitPathCase> {};

TEST_P(UnitPathVerify, SystemdReadsThePathUnchanged) {
  if (runCaptured({"systemd-analyze", "--version"}).empty()) GTEST_SKIP() << "no systemd-analyze";
  const Util::testing_support::ScopedTempDir scratch("halvern-unit");
  const fs::path& tmp = scratch.path();
  const fs::path data = tmp / GetParam().dir / "pgData";
  fs::create_directories(data);
  std::ofstream(data / "postgresql-16.service")
      << "[Unit]\nDescription=db\n\n[Service]\nType=simple\n"
         "Environment=PGDATA=/var/lib/pgsql/16/data/\nExecStart=/bin/true -D ${PGDATA}\n";

  // The edit runs for real; the copy into the system's unit directory is not made.
  auto system = std::make_unique<FakeSystem>();
  system->Real({"sudo", "sed"});
  // Given relative to the working directory, as "-unzip inst" gives it.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp);
  auto err = detail::updateServiceFile((fs::path(GetParam().dir) / "pgData").string(), false);
  fs::current_path(cwd);
  system.reset();
  ASSERT_TRUE(err.ok()) << err.message();

  // The unit under a plain directory, so that only its text is judged.
  const fs::path check = tmp / "check";
  fs::create_directories(check);
  fs::copy_file(data / "postgresql-16.service", check / "postgresql-16.service");
  const std::string unitFile = (check / "postgresql-16.service").string();
  const std::string plain = runCaptured({"systemd-analyze", "verify", unitFile});
  EXPECT_EQ(plain.find("postgresql-16.service:"), std::string::npos) << plain;
  // At debug level the loaded unit is dumped, its environment included.
  const std::string dump =
      runCaptured({"env", "SYSTEMD_LOG_LEVEL=debug", "systemd-analyze", "verify", unitFile});
  const std::string want = "\tEnvironment: PGDATA=" + data.string() + "/\n";
  EXPECT_NE(dump.find(want), std::string::npos)
      << "want " << want << "in\n"
      << dump.substr(dump.find("Environment") == std::string::npos ? 0 : dump.find("Environment"),
                     300);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnitPathVerify,
    testing::Values(UnitPathCase{"Plain", "opt/halvern"},
                    UnitPathCase{"EveryPlainCharacter", "opt/aZ09._-+@:,"},
                    UnitPathCase{"Blank", "opt/hal vern"}, UnitPathCase{"Blanks", "a  b /c d"},
                    UnitPathCase{"DoubleQuote", "a\"b"}, UnitPathCase{"SingleQuote", "it's"},
                    UnitPathCase{"Backslash", "a\\b"}, UnitPathCase{"BackslashAtTheEnd", "ab\\"},
                    UnitPathCase{"BackslashBeforeQuote", "a\\\"b"},
                    UnitPathCase{"Percent", "a%xb%%c%"}, UnitPathCase{"Dollar", "$HOME/${X}"},
                    UnitPathCase{"SedSpecials", "a|b&c"}, UnitPathCase{"Tab", "a\tb"},
                    UnitPathCase{"Utf8", "安裝 目錄/é"}, UnitPathCase{"Semicolon", "a ; b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnitFilePath, RefusesWhatNoUnitFileCanCarry) {
  for (const std::string bad : {"/opt/a\nb", "/opt/a\rb", "/opt/a\x01b", "/opt/a\x7f",
                                "/opt/\xe5\xae", "/opt/\xc0\xaf", "/opt/\xed\xa0\x80"}) {
    EXPECT_NE(CheckUnitFilePath(bad).message().find("cannot be written into a systemd unit file"),
              std::string::npos)
        << detail::quoteForDisplay(bad);
  }
  for (const std::string good : {"/opt/halvern", "/opt/a\tb", "/opt/安裝", "/opt/a\"b\\%"}) {
    EXPECT_TRUE(CheckUnitFilePath(good).ok()) << good;
  }
  EXPECT_EQ(CheckUnitFilePath("/opt/a\nb").message(),
            "the path \"/opt/a\\nb\" cannot be written into a systemd unit file: it holds a "
            "line break or another control character");
}

TEST(UnitFilePath, LineBreakIsRefusedBeforeAnyCommand) {
  FakeSystem system;
  auto err = detail::updateServiceFile("/opt/a\nb/pgData", false);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(system.Commands().size(), 0u);
}

}  // namespace
}  // namespace Util

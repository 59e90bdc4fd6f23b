// Runs the built installer as an operator would, with answers on standard input. The
// system programs it calls for the service account (id, sudo) are replaced on PATH by
// small scripts that record their arguments, so no account is touched on this machine;
// the real ones are exercised by the end-to-end tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/process.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

const std::string kConsent = "我同意註冊用戶 [halvern] 並添加用戶組 [halvern]  (Y/N) : ";
// Built on use: the licence text is a global of another file.
std::string agreement() { return Util::AgreeContext + "\n我同意上述軟體使用許可協議內容 (Y/N) : "; }

struct Outcome {
  std::string out, err;
  int status;

  // What was printed after the two questions; "<missing dialogue>" when they were not
  // shown as expected.
  std::string afterDialogue() const {
    const std::string dialogue = kConsent + agreement();
    if (out.compare(0, dialogue.size(), dialogue) != 0) return "<missing dialogue>";
    return out.substr(dialogue.size());
  }
};

// Signs `archive` as its vendor would, with the signing tool and the test key the test
// builds trust: the signature file beside it.
void signWithTestKey(const std::string& archive) {
  const auto res = Util::process::Run({.program = "minisign",
                                       .args = {"-S", "-s", HALVERN_TEST_SECRET_KEY, "-m", archive,
                                                "-t", "signed by the installer's tests"}});
  ASSERT_FALSE(res.err) << res.err.message();
}

class InstallerCli : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "work");
    script("id", "exit 0");
    script("sudo", "echo \"$*\" >> '" + (dir_ / "sudo.log").string() + "'");
  }

  void script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  // Runs the installer in the work directory with `input` on standard input.
  // With `limit`, the installer is stopped after that many seconds (status 124).
  Outcome run(std::vector<std::string> args, const std::string& input, int limit = 0) {
    const fs::path errFile = dir_ / "stderr";
    std::string command = shellPrefix_ + "cd '" + (dir_ / "work").string() + "' && PATH='" +
                          (dir_ / "bin").string() + "':/usr/bin:/bin " +
                          (limit > 0 ? "timeout " + std::to_string(limit) + " " : "") +
                          "'" HALVERN_INSTALLER "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " 2>'" + errFile.string() + "'; echo \"[status $?]\"";
    Util::process::Command sh{.program = "/bin/sh", .args = {"-c", command}, .input = input};
    sh.out = Util::process::Stream::Capture;
    Util::process::Result r = Util::process::Run(sh);
    Outcome o;
    const auto mark = r.output.rfind("[status ");
    o.out = r.output.substr(0, mark);
    o.status = std::stoi(r.output.substr(mark + 8));
    std::ifstream e(errFile);
    std::stringstream text;
    text << e.rdbuf();
    o.err = text.str();
    return o;
  }

  std::string sudoLog() {
    std::ifstream f(dir_ / "sudo.log");
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
  }

  std::string work() const { return (dir_ / "work").string(); }

  std::string shellPrefix_;  // shell commands before the installer's, such as "umask 0; "
  Util::testing_support::ScopedTempDir scratch_{"halvern-cli", fs::perms(0755)};
  const fs::path dir_ = scratch_.path();
};

std::string usage(const std::string& defaultZip) {
  return "Usage of " HALVERN_INSTALLER
         ":\n"
         "  -agent\n    \tInstall agent only\n"
         "  -agree string\n    \tagree (default \"N\")\n"
         "  -check\n    \tCheck only: report what would stop the install, change nothing\n"
         "  -debug\n    \tDebug Mode\n"
         "  -skipzip\n    \tDebug Mode\n"
         "  -tmp string\n    \ttmp file path\n"
         "  -u string\n    \tsudo user name  (default \"root\")\n"
         "  -unzip string\n    \tInstall path: \n"
         "  -zip string\n    \tZIP path:  (default \"" +
         defaultZip + "\")\n";
}

TEST_F(InstallerCli, HelpListsTheOptionsAfterTheConsent) {
  const Outcome o = run({"-help"}, "y\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kConsent);
  EXPECT_EQ(o.err, usage(work() + "/HalvernInstaller_Linux.zip"));
}

TEST_F(InstallerCli, BadCommandLinesEndWithStatusTwo) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-zip"}, "flag needs an argument: -zip"},
      {{"-debug=on"}, "invalid boolean value \"on\" for -debug: parse error"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& [args, complaint] : cases) {
    const Outcome o = run(args, "Y\n");
    EXPECT_EQ(o.status, 2) << complaint;
    EXPECT_EQ(o.out, kConsent);
    EXPECT_EQ(o.err, complaint + "\n" + usage(work() + "/HalvernInstaller_Linux.zip"));
  }
}

TEST_F(InstallerCli, DeclinedQuestionsEndSilentlyAndCreateNothing) {
  const std::string target = (dir_ / "never").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"N\n", kConsent},
      {"", kConsent},
      {"yes\n", kConsent},
      {"Y\n\n", kConsent + agreement()},
      {"Y\nyes\n", kConsent + agreement()},
      {"Y\r\nn\r\n", kConsent + agreement()},
      {"Y\n", kConsent + agreement()},  // end of input at the agreement
  };
  for (const auto& [input, shown] : cases) {
    // -agree Y plays no part: the question is asked all the same.
    const Outcome o = run({"-agree", "Y", "-unzip", target}, input);
    EXPECT_EQ(o.status, 0) << input;
    EXPECT_TRUE(o.out == shown) << "input " << testing::PrintToString(input) << " showed "
                                << o.out.size() << " bytes instead of " << shown.size();
    EXPECT_EQ(o.err, "");
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(sudoLog(), "");
}

TEST_F(InstallerCli, TypedInstallPathIsCutAtTheFirstBlankAndTheArchiveGetsOneMoreChance) {
  const std::string install = (dir_ / "inst").string();
  const Outcome o = run({"-debug"}, "y \r\n Y extra words\r\n" + install + " dir\r\nmissing.zip\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.afterDialogue(),
            "Debug mode\nPlease enter install file path : "
            "Please enter zip path: "
            "Failed to get valid ZIP path:  .zip file [missing.zip] does not exist: "
            "stat missing.zip: No such file or directory\n");
  EXPECT_TRUE(fs::is_directory(install));
  EXPECT_FALSE(fs::exists(install + " dir"));
  EXPECT_EQ(sudoLog(),
            "find /home/halvern -xdev ( -type d -o -links 1 ) ( ! -user halvern -o ! -group "
            "halvern ) -execdir chown -h halvern:halvern {} +\n"
            "-u halvern chmod -R 700 /home/halvern\n");
}

TEST_F(InstallerCli, AnInstallPathGivenAsOptionIsTakenWhole) {
  const std::string install = (dir_ / "my install").string();
  const Outcome o = run({"-unzip", install, "-zip", "nowhere.zip"}, "Y\nY\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(fs::is_directory(install));
}

TEST_F(InstallerCli, EmptyInstallPathFailsAtDirectoryCreation) {
  const Outcome o = run({}, "Y\nY\n\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.afterDialogue(),
            "Please enter install file path : init file path error : mkdir : no such file or "
            "directory\n");
}

// The closing owner and mode changes would take over whatever the install directory is:
// the root of the file system, and a directory of something else, are refused before
// anything is written there.
TEST_F(InstallerCli, InstallDirectoryMustBeTheProductsOwn) {
  const fs::path other = dir_ / "other products";
  fs::create_directories(other / "app");
  std::ofstream(other / "app" / "data") << "theirs";
  const std::string refusedRoot =
      " is the root directory; the product needs a directory of its own";
  const std::string refusedOther =
      " is not empty and holds no halvern-installer.log of an earlier run; the product needs a "
      "new or empty directory of its own";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/" + refusedRoot},
      {"//", "//" + refusedRoot},
      {(dir_ / "..").string() + "/../../../../../../..", "<root>"},
      {other.string(), other.string() + refusedOther},
  };
  for (const auto& [install, reason] : cases) {
    const Outcome o = run({"-unzip", install, "-zip", "nowhere.zip"}, "Y\nY\n");
    EXPECT_EQ(o.status, 1) << install;
    const std::string want = reason == "<root>" ? install + refusedRoot : reason;
    EXPECT_EQ(o.afterDialogue(), "init file path error : " + want + "\n");
  }
  EXPECT_FALSE(fs::exists("/halvern-installer.log"));
  EXPECT_FALSE(fs::exists(other / "halvern-installer.log"));
  EXPECT_EQ(Util::testing_support::ReadFile(other / "app" / "data"), "theirs");
}

// Each run leaves a line in the install directory's log, and that log marks the directory
// as the installer's: a second run goes on where a foreign directory is refused.
TEST_F(InstallerCli, EachRunAppendsToTheInstallLog) {
  const fs::path install = dir_ / "inst";
  const fs::path log = install / "halvern-installer.log";
  for (int run_ = 1; run_ <= 2; ++run_) {
    const Outcome o = run({"-unzip", install.string(), "-zip", "nowhere.zip"}, "Y\nY\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.afterDialogue().find("Failed to get valid ZIP path"), std::string::npos)
        << o.afterDialogue();
    std::ofstream(install / ("left by the run " + std::to_string(run_))) << "x";
  }
  const std::string text = Util::testing_support::ReadFile(log);
  // Every line stamped; two runs, each from its header to its end.
  const std::regex stamped("(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z [^\n]*\n)+");
  EXPECT_TRUE(std::regex_match(text, stamped)) << text;
  const std::regex run(
      "Z ==== run started: halvern-installer [^\n]*\n(.*\n)*?[^\n]*Z ==== run "
      "ended: exit status 1; the console's last line: \\(holds an answer as "
      "typed, not logged\\)\n");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(text.begin(), text.end(), run), std::sregex_iterator()), 2)
      << text;
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// -check: every check listed in order, nothing changed, the status telling whether all
// passed. A failed check does not hide the ones after it.
TEST_F(InstallerCli, CheckListsEveryCheckAndChangesNothing) {
  const std::string writer =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for name in sys.argv[2:]: z.writestr(name, 'x')\n";
  const auto archive = [&](const std::string& name, std::vector<std::string> entries) {
    const std::string path = (dir_ / name).string();
    entries.insert(entries.begin(), {"-c", writer, path});
    EXPECT_FALSE(Util::process::Run({.program = "python3", .args = entries}).err);
    signWithTestKey(path);
    return path;
  };
  const std::string product = archive(
      "product.zip",
      {"top/java/jdk-17/bin/java", "top/webInstaller/PlinovaInstaller-1.jar", "top/README.txt"});
  const std::string partial = archive("partial.zip", {"top/README.txt"});
  // The product's archive again, once without its signature and once with a signature file
  // that others may write.
  const std::string unsigned_ = (dir_ / "unsigned.zip").string();
  fs::copy_file(product, unsigned_);
  const std::string openSignature = (dir_ / "open-signature.zip").string();
  fs::copy_file(product, openSignature);
  fs::copy_file(product + ".minisig", openSignature + ".minisig");
  fs::permissions(openSignature + ".minisig", fs::perms(0666));
  const fs::path theirs = dir_ / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const std::string install = (dir_ / "inst").string();
  const std::string tmp = (theirs / "tmp").string();

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string lines;
  };
  const std::string pathsOk =
      "check install directory: ok\ncheck working directory: ok\ncheck file system: ok\n";
  const std::vector<Case> cases = {
      {{"-zip", product},
       0,
       pathsOk + "check archive path: ok\ncheck archive signature: ok\ncheck archive: ok\ncheck "
                 "install directory contents: ok\n"
                 "check free space: ok\ncheck web installer files: ok\n"},
      {{"-zip", partial, "-tmp", tmp},
       1,
       "check install directory: ok\ncheck temporary directory: failed: " + tmp +
           ": the directory " + theirs.string() +
           " on its way is owned by another user (uid 65534, mode 0755); root uses nothing "
           "below a directory that another account can change\n"
           "check working directory: ok\ncheck file system: ok\ncheck archive path: ok\n"
           "check archive signature: ok\ncheck archive: ok\ncheck install directory contents: "
           "ok\ncheck free space: ok\n"
           "check web installer files: failed: "
           "could not find java path in " +
           install + "/java\n"},
      // A refused signature is listed, and the checks after it still run.
      {{"-zip", unsigned_},
       1,
       pathsOk + "check archive path: ok\ncheck archive signature: failed: archive " + unsigned_ +
           ", signature file " + unsigned_ +
           ".minisig: the archive is not signed: there is no signature file\n"
           "check archive: ok\ncheck install directory contents: ok\ncheck free space: ok\n"
           "check web installer files: ok\n"},
      // The signature file is trusted as the archive is.
      {{"-zip", openSignature},
       1,
       pathsOk + "check archive path: ok\ncheck archive signature: failed: archive " +
           openSignature + ", signature file " + openSignature + ".minisig: " + openSignature +
           ".minisig: " + openSignature +
           ".minisig is writable by other users (mode 0666); what another account can change "
           "is not trusted\n"
           "check archive: ok\ncheck install directory contents: ok\ncheck free space: ok\n"
           "check web installer files: ok\n"},
      {{"-zip", (dir_ / "nowhere.zip").string()},
       1,
       pathsOk + "Please enter zip path: check archive path: failed:  .zip file [] does not "
                 "exist: stat : No such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-check", "-agent", "-unzip", install};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = run(args, "Y\nY\n");
    EXPECT_EQ(o.status, c.status) << c.lines;
    EXPECT_EQ(o.afterDialogue(), c.lines);
    EXPECT_EQ(sudoLog(), "");
    EXPECT_FALSE(fs::exists(install));
  }
}

// A directory that holds what the archive carries is the product's: the archive copied
// there and run with the default -zip from inside it, or a tree extracted by hand and used
// with -skipzip. A name the archive does not carry is another product's, and named.
TEST_F(InstallerCli, AnInstallDirectoryHoldingOnlyWhatTheArchiveCarriesIsTheProducts) {
  const std::string writer =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for name in sys.argv[2:]: z.writestr(name, 'x')\n";
  const fs::path work = dir_ / "work";
  const std::string archive = (work / "HalvernInstaller_Linux.zip").string();
  ASSERT_FALSE(
      Util::process::Run({.program = "python3",
                          .args = {"-c", writer, archive, "top/java/jdk-17/bin/java",
                                   "top/webInstaller/PlinovaInstaller-1.jar", "top/README.txt"}})
          .err);
  signWithTestKey(archive);
  const fs::path handmade = dir_ / "by hand";
  Util::testing_support::WriteFile(handmade / "java" / "jdk-17" / "bin" / "java", "x");
  Util::testing_support::WriteFile(handmade / "webInstaller" / "PlinovaInstaller-1.jar", "x");
  const fs::path other = dir_ / "other";
  Util::testing_support::WriteFile(other / "README.txt", "x");
  Util::testing_support::WriteFile(other / "their-app.conf", "theirs");
  const std::string extracted =
      "unzip file from " + archive + " to " + work.string() + " successfully";
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // what the console must show
  };
  const std::vector<Case> cases = {
      {{"-agent", "-unzip", work.string()}, extracted},
      {{"-agent", "-skipzip", "-unzip", handmade.string(), "-zip", archive},
       "ready to download file to  " + handmade.string() + "\nready to init PostgreSQL\n"},
      {{"-agent", "-unzip", other.string(), "-zip", archive},
       "init file path error : " + other.string() +
           " holds their-app.conf, which the archive does not carry, and no "
           "halvern-installer.log of an earlier run; the product needs a directory of its own\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args, "Y\nY\n");
    EXPECT_NE(o.afterDialogue().find(c.shown), std::string::npos) << o.afterDialogue();
  }
  EXPECT_EQ(Util::testing_support::ReadFile(other / "their-app.conf"), "theirs");
  EXPECT_FALSE(fs::exists(other / "halvern-installer.log"));
}

// A root shell of its own may run at umask 0: what the installer makes itself is still a
// directory it trusts, and the extraction goes through.
TEST_F(InstallerCli, UnderUmaskZeroTheInstallDirectoryIsTheInstallersOwn) {
  const std::string archive = (dir_ / "product.zip").string();
  const std::string writer =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for name in sys.argv[2:]: z.writestr(name, 'x')\n";
  ASSERT_FALSE(Util::process::Run({.program = "python3",
                                   .args = {"-c", writer, archive, "top/java/jdk-17/bin/java",
                                            "top/webInstaller/PlinovaInstaller-1.jar"}})
                   .err);
  signWithTestKey(archive);
  const fs::path install = dir_ / "new" / "inst";
  shellPrefix_ = "umask 0; ";
  const Outcome o = run({"-agent", "-unzip", install.string(), "-zip", archive}, "Y\nY\n");
  EXPECT_NE(o.out.find("unzip file from " + archive + " to " + install.string() + " successfully"),
            std::string::npos)
      << o.afterDialogue();
  for (const fs::path& made : {install.parent_path(), install}) {
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::mask, fs::perms(0755)) << made;
  }
}

TEST_F(InstallerCli, FailedServiceAccountStepEndsTheRunWithStatusOne) {
  script("sudo", "exit 1");
  const Outcome o = run({"-unzip", (dir_ / "inst").string()}, "Y\nY\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.afterDialogue(),
            "Alter priviledge to Halvern user failed: chown failed: exit status 1\n");
  EXPECT_FALSE(fs::exists(dir_ / "inst"));
}

TEST_F(InstallerCli, ADirectoryPassesAsArchiveAndSkipzipGoesOnToTheDatabaseStep) {
  const std::string install = (dir_ / "inst").string();
  const Outcome o = run({"-skipzip", "-agent", "-unzip", install, "-zip", "nowhere.zip"},
                        "Y\nY\n" + dir_.string() + "\n");
  const std::string after = o.afterDialogue();
  EXPECT_EQ(after.substr(0, after.find("ready to init PostgreSQL\n") + 25),
            "Please enter zip path: ready to download file to  " + install +
                "\nready to init PostgreSQL\n");
  // No Java runtime below the install directory: the launch fails.
  EXPECT_EQ(o.status, 1);
}

// A FIFO at the archive path is refused for what it is, never opened: nothing waits for a
// writer that never comes, and nothing has changed. The run is bounded by `timeout`
// (status 124). -skipzip, which also takes a directory there, refuses it too.
TEST_F(InstallerCli, AFifoAsArchiveEndsTheRunAtOnce) {
  const std::string fifo = (dir_ / "product.zip").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string install = (dir_ / "inst").string();
  const std::string refused = "Failed to get valid ZIP path: " + fifo + ": " + fifo +
                              " is not a regular file (a FIFO); only regular files and "
                              "directories are trusted\n";
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"-skipzip", "-agent"}}) {
    std::vector<std::string> args = {"-unzip", install, "-zip", fifo};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome o = run(args, "Y\nY\n", 60);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.afterDialogue(), refused);
    EXPECT_EQ(sudoLog(), "");
    EXPECT_FALSE(fs::exists(install));
  }
}

// Archives that must not be extracted: the run ends with status 1 and the extraction's
// own reason, and nothing lands beside the install directory.
TEST_F(InstallerCli, HostileArchivesEndTheRunWithTheirReason) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;  // empty: not an archive
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{{"top/a.txt", "A"}, {"top/../escaped.txt", "E"}},
       "illegal file path in archive: top/../escaped.txt"},
      {{{"top/a.txt", std::string(100000, 'A')}, {"top/a.txt", "B"}},
       "duplicate file path in archive: top/a.txt"},
      {{}, "open zip failed: zip: not a valid zip file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string archive = (dir_ / "product.zip").string();
    std::string records;
    for (const auto& [name, data] : c.entries) records += name + "\n" + data + "\n";
    const std::string writer =
        "import sys, zipfile\n"
        "lines = sys.stdin.read().split('\\n')[:-1]\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    for i in range(0, len(lines), 2): z.writestr(lines[i], lines[i + 1])\n";
    if (c.entries.empty()) {
      std::ofstream(archive) << "plain text\n";
    } else {
      Util::process::Command py{
          .program = "python3", .args = {"-c", writer, archive}, .input = records};
      ASSERT_FALSE(Util::process::Run(py).err);
    }
    signWithTestKey(archive);
    const std::string install = (dir_ / "inst").string();
    const Outcome o = run({"-unzip", install, "-zip", archive}, "Y\nY\n");
    EXPECT_EQ(o.status, 1);
    // Refused before the first change: no account step, no install directory.
    EXPECT_EQ(
        o.afterDialogue(),
        "transfer file faild, please check related file has been closed : " + c.reason + "\n");
    EXPECT_EQ(sudoLog(), "");
    EXPECT_FALSE(fs::exists(install));
    EXPECT_FALSE(fs::exists(dir_ / "escaped.txt"));
  }
}

}  // namespace

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <deque>

#include "pkg/Util/base/process.h"
#include "pkg/Util/base/system.h"
#include "pkg/Util/permission/permission.h"
#include "tests/support/fake_system.h"
#include "tests/support/files.h"

namespace Util {
namespace {

using Args = std::vector<std::string>;

// The owner change over the home: only what is not the account's yet, never a file with a
// second hard link, from the directory find reached, on its own file system.
const Args kGiveHome = {"sudo",    "find",  "/home/halvern", "-xdev", "(",  "-type",
                        "d",       "-o",    "-links",        "1",     ")",  "(",
                        "!",       "-user", "halvern",       "-o",    "!",  "-group",
                        "halvern", ")",     "-execdir",      "chown", "-h", "halvern:halvern",
                        "{}",      "+"};

// Plays the system for the account steps: records every command with its input and
// answers each program from a script; standard input holds the operator's typing.
class Account : public testing::Test {
 protected:
  void SetUp() override {
    savedStdin_ = ::dup(STDIN_FILENO);
    // A program's scripted answers in turn (sudo's by the program it runs), then success.
    auto key = [](const process::Command& c) {
      return c.program == "sudo" ? c.args.at(0) : c.program;
    };
    system_.On([this, key](const process::Command& c) { return !script_[key(c)].empty(); },
               [this, key](const process::Command& c) {
                 auto& answers = script_[key(c)];
                 Error err = answers.front();
                 answers.pop_front();
                 return process::Result{"", err};
               });
  }
  void TearDown() override {
    ::dup2(savedStdin_, STDIN_FILENO);
    ::close(savedStdin_);
  }

  // Makes standard input read `typed` and then end.
  void type(const std::string& typed) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  void answer(const std::string& program, std::deque<Error> results) {
    script_[program] = std::move(results);
  }

  static Error exit(int status) { return Errorf("exit status {}", status); }

  std::vector<Args> calls() const { return system_.Lines(); }
  std::vector<std::string> inputs() const { return system_.Inputs(); }
  testing_support::FakeSystem system_;
  std::map<std::string, std::deque<Error>> script_;
  int savedStdin_ = -1;
};

TEST_F(Account, ExistingAccountOnlyGetsItsHomeDirectory) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(AlterHalvernPriviledge());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(calls(),
            (std::vector<Args>{{"id", "halvern"},
                               kGiveHome,
                               {"sudo", "-u", "halvern", "chmod", "-R", "700", "/home/halvern"}}));
}

TEST_F(Account, MissingAccountIsCreatedWithTheTypedPassword) {
  answer("id", {exit(1), exit(1)});
  type("pa ss:wörd\n");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(AlterHalvernPriviledge());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Please enter password for user [halvern] (retry time: 1/3 ): \n"
            "create Halvern user successfully!\n");
  EXPECT_EQ(calls(),
            (std::vector<Args>{{"id", "halvern"},
                               {"id", "halvern"},
                               {"sudo", "useradd", "-m", "halvern"},
                               {"sudo", "chpasswd"},
                               kGiveHome,
                               {"sudo", "-u", "halvern", "chmod", "-R", "700", "/home/halvern"}}));
  // The password reaches only chpasswd's input, without a line break.
  EXPECT_EQ(inputs(), std::vector<std::string>{"halvern:pa ss:wörd"});
}

// From the prompt until the password and its copy for chpasswd are wiped the installer
// cannot be dumped; before and after it is as dumpable as it was.
TEST_F(Account, NoCoreDumpWhileThePasswordIsHeld) {
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
  answer("id", {exit(1), exit(1)});
  std::vector<int> dumpable;
  const auto recordCall = Util::TheSystem().run;
  Util::TheSystem().run = [&](const process::Command& c) {
    dumpable.push_back(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    return recordCall(c);
  };
  type("secret\n");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(AlterHalvernPriviledge());
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(calls().size(), 6u);
  ASSERT_EQ(calls()[3], (Args{"sudo", "chpasswd"}));
  // id; then id, useradd and chpasswd with the password held; then chown and chmod.
  EXPECT_EQ(dumpable, (std::vector<int>{1, 0, 0, 0, 1, 1}));
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
}

TEST_F(Account, ThreeFailedCreationsEndWithTheFixedError) {
  answer("id", {exit(1), exit(1), exit(1), exit(1)});
  answer("useradd", {exit(1), exit(1), exit(1)});
  type("one\ntwo\nthree\n");
  testing::internal::CaptureStdout();
  const Error err = AlterHalvernPriviledge();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Please enter password for user [halvern] (retry time: 1/3 ): \n"
            "Please enter password for user [halvern] (retry time: 2/3 ): \n"
            "Please enter password for user [halvern] (retry time: 3/3 ): \n");
  EXPECT_EQ(err.message(), "failed to create Halvern user: failed to set password for [Halvern]\n");
  EXPECT_TRUE(inputs().empty());
}

TEST_F(Account, FailedPasswordSettingIsReportedAndALaterAttemptOnlySetsIt) {
  // The first attempt creates the account but chpasswd fails; the second finds the
  // account and sets the password without creating it again.
  answer("id", {exit(1), {}});
  answer("chpasswd", {exit(1)});
  type("first\nsecond\n");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(createUserWithRetry("halvern"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Please enter password for user [halvern] (retry time: 1/3 ): \n"
            "setting password failed exit status 1 \n"
            "Please enter password for user [halvern] (retry time: 2/3 ): \n");
  EXPECT_EQ(inputs(), (std::vector<std::string>{"halvern:first", "halvern:second"}));
  const std::vector<Args> all = calls();
  EXPECT_EQ(std::count(all.begin(), all.end(), Args{"sudo", "useradd", "-m", "halvern"}), 1);
}

TEST_F(Account, EndOfInputOrAnEmptyPasswordSetsNoPassword) {
  answer("id", {exit(1), exit(1), exit(1), exit(1)});
  type("\n");  // an empty line, then the end of input
  testing::internal::CaptureStdout();
  EXPECT_EQ(createUserWithRetry("halvern").message(), "failed to set password for [Halvern]");
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(inputs().empty());
  for (const Args& call : calls()) EXPECT_NE(call.at(0), "sudo");
}

// The account's own walk fails (a name it swapped for a link meanwhile): that is borne
// only where the home itself ends closed to everybody else.
TEST_F(Account, AFailedWalkBelowAClosedHomeIsNoFailure) {
  Util::testing_support::ScopedTempDir dir;
  const std::filesystem::path home = dir.path() / "home";
  for (const auto mode : {0700, 0750, 0777}) {
    std::filesystem::create_directories(home);
    std::filesystem::permissions(home, static_cast<std::filesystem::perms>(mode));
    answer("-u", {exit(1)});
    const Error err = CloseHomeOf("halvern", home.string());
    EXPECT_EQ(err.message(), mode == 0700 ? "" : "chmod failed: exit status 1") << mode;
  }
  EXPECT_EQ(calls().back(), (Args{"sudo", "-u", "halvern", "chmod", "-R", "700", home.string()}));
}

TEST_F(Account, HomeDirectoryErrorsPassUpUnchanged) {
  answer("find", {exit(1)});
  EXPECT_EQ(AlterHalvernPriviledge().message(), "chown failed: exit status 1");
  EXPECT_EQ(calls().size(), 2u);  // chmod is not attempted
}

}  // namespace
}  // namespace Util

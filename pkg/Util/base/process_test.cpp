#include "pkg/Util/base/process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/Util/base/system.h"
#include "tests/support/fake_system.h"
#include "tests/support/in_child.h"
#include "tests/support/started.h"

namespace Util::process {
namespace {

// Both streams keep their Null default, so each test picks what it captures.
Command sh(std::string script) {
  return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

TEST(Run, CapturesBothStreamsInWriteOrder) {
  Command c = sh("echo one; echo two >&2; echo three");
  c.out = c.err = Stream::Capture;
  // The qualifier is needed: inside a test body a plain Run finds the member function of
  // testing::Test first.
  Result r = process::Run(c);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
}

TEST(Run, CapturesStandardErrorAloneWhenAsked) {
  Command c = sh("echo out; echo err >&2");
  // With one stream captured, Run passes the command on unchanged, so "out" really goes to the
  // null device.
  c.err = Stream::Capture;
  EXPECT_EQ(process::Run(c).output, "err\n");
}

TEST(Run, NonZeroExitIsAnErrorNamingTheStatus) {
  Result r = process::Run(sh("exit 3"));
  EXPECT_EQ(r.err.message(), "exit status 3");
}

// The status comes as a number as well, so that no caller reads it out of a message.
TEST(Run, TheExitCodeIsTheProgramsStatusOrNoneAtAll) {
  const struct {
    const char* name;
    Command command;
    int exitCode;
  } cases[] = {
      {"success", sh("exit 0"), 0},
      {"failure", sh("exit 3"), 3},
      {"the highest status", sh("exit 255"), 255},
      {"ended by a signal", sh("kill -KILL $$"), -1},
      {"never started", Command{.program = "/nonexistent/program"}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(process::Run(c.command).exitCode, c.exitCode);
  }
}

TEST(Run, MissingProgramIsAStartFailure) {
  Result r = process::Run(Command{.program = "/nonexistent/program"});
  EXPECT_EQ(r.err.message(), "failed to start \"/nonexistent/program\": No such file or directory");
}

TEST(Run, ArgumentsArriveWholeWithoutAShell) {
  // printf reuses its format for each remaining argument, so every argument gets its own brackets
  // and the empty one shows as <>.
  Command c{.program = "/usr/bin/printf", .args = {"<%s>", "a b", "$HOME", "'q'", ""}};
  c.out = Stream::Capture;
  EXPECT_EQ(process::Run(c).output, "<a b><$HOME><'q'><>");
}

// What a terminal far away sent, and sudo kept: a locale the server may lack. The children
// the installer waits for, whose output it reads, all speak C; the rest is theirs as it was.
TEST(Run, ChildrenSpeakTheCLocaleWhateverTheOperatorsWas) {
  const std::vector<std::pair<const char*, const char*>> operatorLocale = {
      {"LANG", "de_DE.UTF-8"}, {"LC_CTYPE", "UTF-8"}, {"LC_ALL", "zh_TW.UTF-8"}};
  for (const auto& [name, value] : operatorLocale) ::setenv(name, value, 1);
  Command c =
      sh("printf '%s|%s|%s|' \"$LC_ALL\" \"$LANG\" \"$LC_CTYPE\"; env | grep -c '^LC_ALL='");
  c.out = Stream::Capture;
  const Result r = process::Run(c);
  for (const auto& [name, value] : operatorLocale) ::unsetenv(name);
  EXPECT_EQ(r.output, "C|de_DE.UTF-8|UTF-8|1\n");
}

TEST(Run, FeedsStandardInputWithoutALineBreak) {
  Command c{.program = "/usr/bin/od", .args = {"-An", "-c"}, .input = "halvern:p w"};
  c.out = Stream::Capture;
  Result r = process::Run(c);
  EXPECT_EQ(r.output.find("\\n"), std::string::npos);
  // od pads each byte to four columns, so the space in the input makes seven blanks between p and
  // w. The 11 bytes fit on one 16-byte row, which keeps the text in one piece.
  EXPECT_NE(r.output.find("h   a   l   v   e   r   n   :   p       w"), std::string::npos);
}

TEST(Run, LargeInputAndOutputDoNotDeadlock) {
  // 1 MiB is more than a pipe holds by default, so cat blocks on its output unless Run reads while
  // it is still writing.
  std::string big(1 << 20, 'x');
  Command c{.program = "/bin/cat", .input = big};
  c.out = Stream::Capture;
  EXPECT_EQ(process::Run(c).output.size(), big.size());
}

TEST(Run, StandardInputIsTheNullDeviceByDefault) {
  Command c = sh("cat; echo end");
  c.out = Stream::Capture;
  EXPECT_EQ(process::Run(c).output, "end\n");
}

TEST(Run, UsesTheWorkingDirectory) {
  Command c{.program = "/bin/pwd", .workingDir = "/usr/share"};
  c.out = Stream::Capture;
  EXPECT_EQ(process::Run(c).output, "/usr/share\n");
}

TEST(Start, ReturnsWithoutWaitingAndTheChildRunsInItsOwnSession) {
  auto marker = std::filesystem::temp_directory_path() / ("start-test-" + std::to_string(getpid()));
  std::filesystem::remove(marker);
  auto begin = std::chrono::steady_clock::now();
  Error err = Start(sh("sleep 1; ps -o sid= -p $$ > " + marker.string())).err();
  EXPECT_FALSE(err) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(800));
  for (int i = 0; i < 50 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ifstream in(marker);
  pid_t sid = 0;
  in >> sid;
  EXPECT_NE(sid, 0);
  EXPECT_NE(sid, getsid(0));
  std::filesystem::remove(marker);
}

TEST(Start, MissingOrNonExecutableProgramIsAStartFailure) {
  EXPECT_EQ(Start(Command{.program = "/nonexistent/program"}).err().message(),
            "failed to start \"/nonexistent/program\": No such file or directory");
  const auto plain = std::filesystem::temp_directory_path() / "halvern-not-executable";
  std::ofstream(plain) << "data";
  std::filesystem::permissions(
      plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(Start(Command{.program = plain.string()}).err().message(),
            "failed to start \"" + plain.string() + "\": Permission denied");
  std::filesystem::remove(plain);
}

// The id is that of the program itself, not that of a helper process between them.
TEST(Start, ReportsTheStartedProgramsOwnProcessId) {
  auto marker = std::filesystem::temp_directory_path() / ("start-id-" + std::to_string(getpid()));
  std::filesystem::remove(marker);
  const Started started = Start(sh("echo $$ > " + marker.string() + ".tmp; mv " + marker.string() +
                                   ".tmp " + marker.string() + "; sleep 2"));
  ASSERT_FALSE(started.err()) << started.err().message();
  for (int i = 0; i < 50 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::ifstream in(marker);
  std::int64_t pid = 0;
  in >> pid;
  EXPECT_EQ(started.value_or(0), pid);
  EXPECT_EQ(::kill(static_cast<pid_t>(started.value_or(0)), 0), 0);  // still running
  ::kill(static_cast<pid_t>(started.value_or(0)), SIGTERM);
  EXPECT_TRUE(
      testing_support::WaitGone(static_cast<pid_t>(started.value_or(0)), std::chrono::seconds(5)));
  std::filesystem::remove(marker);

  const Started missing = Start(Command{.program = "/nonexistent/program"});
  EXPECT_EQ(missing.value_or(0), 0);
  EXPECT_EQ(missing.err().message(),
            "failed to start \"/nonexistent/program\": No such file or directory");
}

// This process's children that have ended and wait to be reaped.
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const testing_support::ProcessStat stat = testing_support::ReadProcessStat(pid);
    if (stat.state == "Z" && stat.parent == ::getpid()) found.push_back(pid);
  }
  if (proc) ::closedir(proc);
  return found;
}

// A started program is the installer's own child and is never reaped: once it has ended it
// stays a zombie, so that no other process can be given its id while the installer runs.
// That holds even when the installer was started with SIGCHLD ignored, which would have
// the kernel reap each child as it ends.
class StartKeepsTheEndedChild : public testing::TestWithParam<bool> {};

TEST_P(StartKeepsTheEndedChild, UntilTheInstallerReapsIt) {
  const bool ignored = GetParam();
  struct sigaction saved {};
  ::sigaction(SIGCHLD, nullptr, &saved);
  if (ignored) ::signal(SIGCHLD, SIG_IGN);
  const Started started = Start(Command{.program = "/bin/true"});
  const auto pid = static_cast<pid_t>(started.value_or(0));
  const bool ended =
      !started.err() && testing_support::WaitEndedUnreaped(pid, std::chrono::seconds(10));
  const std::string state = testing_support::ProcessState(pid);
  const bool stillThere = testing_support::EndedUnreaped(pid);
  siginfo_t info{};
  const bool reaped = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) == 0;
  ::sigaction(SIGCHLD, &saved, nullptr);

  ASSERT_FALSE(started.err()) << started.err().message();
  EXPECT_TRUE(ended) << "process " << pid << " is not an ended child of this process";
  EXPECT_EQ(state, "Z");
  EXPECT_TRUE(stillThere);
  EXPECT_TRUE(reaped);
  EXPECT_EQ(info.si_pid, pid);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Sigchld, StartKeepsTheEndedChild, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Ignored" : "Default";
                         });

// A program that could not be executed never ran: it is reported and leaves no zombie.
TEST(Start, AFailedStartLeavesNoChildBehind) {
  const std::vector<pid_t> before = zombieChildren();
  const Started missing = Start(Command{.program = "/nonexistent/program"});
  EXPECT_EQ(missing.value_or(0), 0);
  EXPECT_FALSE(missing.err().ok());
  EXPECT_EQ(zombieChildren(), before);
}

// A program still running when the installer exits goes on running (init adopts it).
TEST(Start, TheProgramOutlivesTheInstaller) {
  // The child plays the installer: it starts the program and exits at once.
  const testing_support::ChildReport installer = testing_support::InChild([] {
    const Started started = Start(sh("sleep 30"));
    return started ? std::to_string(*started) : "child: start: " + started.err().message();
  });
  ASSERT_TRUE(installer.ended) << installer.text;
  const std::int64_t pid = std::atoll(installer.text.c_str());
  ASSERT_GT(pid, 0) << installer.text;
  const auto started = static_cast<pid_t>(pid);
  // Running still, not a zombie left behind.
  EXPECT_EQ(::kill(started, 0), 0);
  const std::string state = testing_support::ProcessState(started);
  ::kill(started, SIGKILL);
  EXPECT_NE(state, "Z");
  EXPECT_NE(state, "");
}

TEST(Seam, ARecordingStarterAnswersForBothStarts) {
  std::vector<std::string> seen;
  Util::TheSystem().start = [&](const Command& c) {
    seen.push_back(Display(c));
    return Started{4242};
  };
  const Started started = Start(Command{.program = "java", .args = {"-jar", "a b.jar"}});
  const Error err = Start(Command{.program = "xdg-open", .args = {"http://127.0.0.1:8092"}}).err();
  Util::TheSystem().start = nullptr;
  EXPECT_EQ(started.value_or(0), 4242);
  EXPECT_FALSE(err);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"[java -jar a b.jar]", "[xdg-open http://127.0.0.1:8092]"}));
}

// The shared recording fake: scripted answers in turn, then the later rules, then success;
// once it goes, the real machine answers again.
TEST(Seam, TheRecordingFakeAnswersInTurnAndPutsTheMachineBack) {
  using testing_support::FakeSystem;
  {
    FakeSystem fake;
    fake.On({"id"}, std::vector<Result>{FakeSystem::Exit(1), FakeSystem::Exit(0, "uid=0\n")})
        .On({"id"}, Result{"every later time\n", {}});
    std::vector<std::string> outputs;
    std::vector<int> codes;
    for (int i = 0; i < 3; ++i) {
      const Result r =
          process::Run(Command{.program = "id", .args = {"halvern"}, .out = Stream::Capture});
      outputs.push_back(r.output);
      codes.push_back(r.exitCode);
    }
    const Result other = process::Run(sh("exit 3"));
    EXPECT_EQ(outputs, (std::vector<std::string>{"", "uid=0\n", "every later time\n"}));
    EXPECT_EQ(codes, (std::vector<int>{1, 0, 0}));
    EXPECT_FALSE(other.err);
    EXPECT_EQ(fake.Lines().size(), 4u);
    EXPECT_EQ(fake.Lines().back(), (std::vector<std::string>{"/bin/sh", "-c", "exit 3"}));
  }
  EXPECT_EQ(process::Run(sh("exit 3")).exitCode, 3);
}

TEST(Seam, ARecordingRunnerSeesTheExactCommand) {
  std::vector<std::string> seen;
  // Run passes a copy with both Null streams turned into Capture; Display shows only program and
  // arguments, so the recorded text is unaffected.
  Util::TheSystem().run = [&](const Command& c) {
    seen.push_back(Display(c));
    return Result{};
  };
  process::Run(Sudo({"chown", "-R", "halvern:halvern", "/home/hal vern"}));
  Util::TheSystem().run = nullptr;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "[sudo chown -R halvern:halvern /home/hal vern]");
}

// Run as another account from "/": a working directory closed to that account (the stage
// directory, root's alone) is no obstacle, and the program runs as the account.
TEST(SudoAs, RunsAsTheAccountFromTheRootDirectory) {
  const auto closed =
      std::filesystem::temp_directory_path() / ("halvern-closed-" + std::to_string(getpid()));
  std::filesystem::create_directories(closed);
  std::filesystem::permissions(closed, std::filesystem::perms::owner_all);
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(closed);
  Command c = SudoAs("nobody", {"sh", "-c", "pwd; id -un"});
  c.out = c.err = Stream::Capture;
  const Result r = process::Run(c);
  std::filesystem::current_path(saved);
  std::filesystem::remove(closed);
  EXPECT_FALSE(r.err) << r.err.message() << r.output;
  EXPECT_EQ(r.output, "/\nnobody\n");
  EXPECT_EQ(Display(c), "[sudo -u nobody sh -c pwd; id -un]");
}

}  // namespace
}  // namespace Util::process

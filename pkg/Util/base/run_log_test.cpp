/*
 * Checks that text passed to the run log reaches its sink stamped, in order and without child
 * input, and that long output is cut to its end. The log's state is shared by the whole process,
 * so what one case leaves behind could reach the next; the fixture resets it on both sides of each
 * of its cases. Those cases mostly open a sink that collects into a string, drive the log directly
 * or through real `sh` children, then compare the text with its time stamps checked and removed.
 */
#include "pkg/Util/base/run_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "pkg/Util/base/process.h"

namespace Util::runlog {
namespace {

// One row of the table: `kept` is the whole expected result, marker included. gtest finds PrintTo
// through the argument's type and uses it to name the row when a check fails.
struct Cut {
  std::string output;
  size_t limit;
  std::string kept;
  friend void PrintTo(const Cut& c, std::ostream* os) { *os << c.output << " cut to " << c.limit; }
};

class TailCuts : public testing::TestWithParam<Cut> {};

TEST_P(TailCuts, KeepsTheEndAfterAMarker) {
  EXPECT_EQ(Tail(GetParam().output, GetParam().limit), GetParam().kept);
}

// With seven bytes and limit 4 the cut first lands on index 3, inside the letter, and moves on to
// 5, so fewer than four bytes remain. With six bytes it lands on index 2, the letter's first byte,
// and stays. A text exactly as long as the limit comes back without a marker.
INSTANTIATE_TEST_SUITE_P(
    Outputs, TailCuts,
    testing::Values(Cut{"", 4, ""}, Cut{"abcd", 4, "abcd"},
                    Cut{"abcdef", 4, "[... 2 bytes cut ...]\ncdef"},
                    // A letter of three bytes is never split: the cut moves past its rest.
                    Cut{"ab\xe5\xae\x89xy", 4, "[... 5 bytes cut ...]\nxy"},
                    Cut{"ab\xe5\xae\x89z", 4, "[... 2 bytes cut ...]\n\xe5\xae\x89z"}));

// The marker comes on top of the limit, so the result is longer than kOutputLimit.
TEST(TailCuts, KeepsSixtyFourKibibytesByDefault) {
  const std::string big(kOutputLimit + 10, 'x');
  EXPECT_EQ(Tail(big), "[... 10 bytes cut ...]\n" + std::string(kOutputLimit, 'x'));
}

// Each case starts with a log of its own: the test support forgets what the case before
// left open or held. The two cases run in this order; the second alone passes as well.
std::string leftOpen;

TEST(RunLogBetweenCases, ACaseLeavesTheLogOpenAndLinesHeld) {
  Line("held before the case opens a sink");
  // The sink outlives this case's body, so it writes to a string at namespace scope and not to a
  // local one.
  Open([](std::string_view text) {
    leftOpen += text;
    return Error();
  });
  Line("written by the first case");
  EXPECT_NE(leftOpen.find("held before the case opens a sink"), std::string::npos);
}

TEST(RunLogBetweenCases, TheNextCaseFindsItClosedAndEmpty) {
  // Compared with a copy, not with an empty text: run alone, this case finds leftOpen empty, and
  // after the first case it finds that case's lines.
  const std::string before = leftOpen;
  Line("written by the second case");
  EXPECT_EQ(leftOpen, before);
  std::string opened;
  Open([&](std::string_view text) {
    opened += text;
    return Error();
  });
  EXPECT_NE(opened.find("written by the second case"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("held before the case opens a sink"), std::string::npos) << opened;
}

// The sink from into() points at the fixture, so TearDown has to drop it from the log before the
// fixture is destroyed.
class RunLogTest : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // The lines written, each without its time stamp, which is checked once.
  std::string plain() const {
    // multiline lets ^ match after every line break; without it only the first stamp would be
    // found and removed.
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )",
                                  std::regex::multiline);
    // As many stamps at line starts as line breaks means that no line went out unstamped.
    EXPECT_EQ(std::distance(std::sregex_iterator(written.begin(), written.end(), stamp),
                            std::sregex_iterator()),
              std::count(written.begin(), written.end(), '\n'))
        << written;
    return std::regex_replace(written, stamp, "");
  }
  Sink into() {
    return [this](std::string_view text) {
      written += text;
      ++writes;
      return Error();
    };
  }
  std::string written;
  int writes = 0;
};

TEST_F(RunLogTest, LinesBeforeTheFileAreHeldAndWrittenFirst) {
  Line("options: -zip a.zip");
  // One call with a line break inside gives two lines, each with its own stamp.
  Line("licence accepted\ninstall path settled");
  EXPECT_EQ(written, "");
  Open(into());
  Line("after");
  EXPECT_EQ(plain(), "options: -zip a.zip\nlicence accepted\ninstall path settled\nafter\n");
}

TEST_F(RunLogTest, AFailingSinkCostsOneLineOnStandardErrorAndNothingElse) {
  int calls = 0;
  Line("held");
  // Capturing starts before Open, because Open itself passes the held line to the sink and reports
  // the failure.
  testing::internal::CaptureStderr();
  Open([&](std::string_view) {
    ++calls;
    return Error::New("write /opt/x/halvern-installer.log: No space left on device");
  });
  Line("one");
  Line("two");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "install log: write /opt/x/halvern-installer.log: No space left on device\n");
  // The first failure sets the log to dropping, which is tested before the sink is called, so
  // "one" and "two" never reach it.
  EXPECT_EQ(calls, 1);
}

TEST_F(RunLogTest, AChildIsLoggedWithItsStatusAndTheEndOfItsOutputButNotItsInput) {
  Open(into());
  process::Command c{
      .program = "sh",
      .args = {"-c", "cat >/dev/null; echo first; printf 'second\\r\\n' >&2; exit 3"},
      .input = "Secret-typed 9x\n",
      .out = process::Stream::Capture,
      .err = process::Stream::Capture};
  ASSERT_TRUE(process::Run(c).err);
  const std::string log = plain();
  // A pattern, since the duration varies. The doubled backslashes match the argument as it was
  // passed, with a literal \r\n; the real carriage return that printf produced is gone from the
  // "second" line.
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(child \[sh -c cat >/dev/null; echo first; printf 'second\\r\\n' >&2; )"
                      R"(exit 3\] )"
                      R"(directly, standard input given \(not logged\): exit status 3 after )"
                      R"(\d+\.\d{3} s\n\| first\n\| second\n)")))
      << log;
  EXPECT_EQ(log.find("Secret"), std::string::npos);
}

// What a child writes where the caller wants nothing is still the log's, and only the log's.
TEST_F(RunLogTest, OutputNobodyAskedForIsLoggedAndNotReturned) {
  Open(into());
  const process::Result r = process::Run(process::Command{
      .program = "sh", .args = {"-c", "echo chown: invalid group: nobody >&2; exit 1"}});
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.err.message(), "exit status 1");
  EXPECT_NE(plain().find("exit status 1 after "), std::string::npos) << plain();
  EXPECT_NE(plain().find("\n| chown: invalid group: nobody\n"), std::string::npos) << plain();
}

TEST_F(RunLogTest, ChildrenThroughSudoAndStartedOnesSayHow) {
  Open(into());
  // The results and durations are made up and no child runs, so the text can be compared exactly:
  // 1500 ms reads "1.500 s". An empty error reads "exit status 0".
  ChildRan(process::Sudo({"chown", "halvern:halvern", "/opt/x"}),
           process::Result{.output = "", .err = Error::New("signal: Killed")},
           std::chrono::milliseconds(1500));
  ChildRan(process::Command{.program = "powershell",
                            .args = {"-Command", "Start-Process -FilePath 'sc' -Verb RunAs"},
                            .elevated = true},
           process::Result{}, std::chrono::milliseconds(20));
  ChildStarted(process::Command{.program = "/opt/x/java", .args = {"-jar", "w.jar"}},
               process::Started{4242});
  ChildStarted(process::Command{.program = "xdg-open"},
               process::Started{Error::New("exec xdg-open: No such file or directory")});
  EXPECT_EQ(plain(),
            "child [sudo chown halvern:halvern /opt/x] through sudo: signal: Killed after "
            "1.500 s\n"
            "child [powershell -Command Start-Process -FilePath 'sc' -Verb RunAs] through "
            "elevation: exit status 0 after 0.020 s\n"
            "child [/opt/x/java -jar w.jar] directly: started, process id 4242\n"
            "child [xdg-open] directly: failed to start: exec xdg-open: No such file or "
            "directory\n");
}

// Elevation is what the command says of itself, whatever program or text it carries.
TEST_F(RunLogTest, ElevationIsTheCommandsOwnWordNotItsText) {
  Open(into());
  ChildRan(process::Command{.program = "powershell",
                            .args = {"-Command", "Write-Output 'x -Verb RunAs'"}},
           process::Result{}, std::chrono::milliseconds(10));
  // The status in the line comes from the error's message; ChildRan doesn't read exitCode.
  ChildRan(
      process::Command{.program = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)",
                       .args = {"-NoProfile", "-Command", "Start-Process sc"},
                       .elevated = true},
      process::Result{.err = Error::New("exit status 1060"), .exitCode = 1060},
      std::chrono::milliseconds(10));
  EXPECT_EQ(plain(),
            "child [powershell -Command Write-Output 'x -Verb RunAs'] directly: exit status 0 "
            "after 0.010 s\n"
            "child [C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoProfile "
            "-Command Start-Process sc] through elevation: exit status 1060 after 0.010 s\n");
}

TEST_F(RunLogTest, TheConsolesLastLineIsTheLastOneShownWhole) {
  // Trailing line ends go first, then everything up to the last line feed, then everything up to
  // the last carriage return, which leaves the final redraw of the progress line.
  ConsoleWrote("ready\nExtracting: 1% (1/9)\rExtracting: 100% (9/9)\n");
  EXPECT_EQ(LastConsoleLine(), "Extracting: 100% (9/9)");
  ConsoleWrote("- Java Version: 17 \n");
  // Only line ends are trimmed, so the closing space stays.
  EXPECT_EQ(LastConsoleLine(), "- Java Version: 17 ");
  // A prompt still waiting for its line end already counts as the last line.
  ConsoleWrote("Please enter install file path : ");
  EXPECT_EQ(LastConsoleLine(), "Please enter install file path : ");
}

}  // namespace
}  // namespace Util::runlog

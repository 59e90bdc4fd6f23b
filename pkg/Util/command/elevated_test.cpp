#include "pkg/Util/command/elevated.h"

#include <gtest/gtest.h>

#include "pkg/Util/base/process.h"
#include "pkg/Util/base/system.h"
#include "tests/support/fake_system.h"

namespace Util {
namespace {

// `text` is the complete PowerShell command expected, so blanks and quotes count exactly.
struct TextCase {
  const char* name;
  std::string command;
  std::vector<std::string> args;
  Elevation mode;
  std::string text;
};

class CommandText : public testing::TestWithParam<TextCase> {};

// Two layers of quoting meet here: the arguments are first joined by the Windows command-line
// rules, then the joined text is put in PowerShell's single quotes. Swapping the layers would
// leave the wrong quotes doubled or escaped.
TEST_P(CommandText, IsOneWellFormedStartProcessCommand) {
  const auto& c = GetParam();
  EXPECT_EQ(ElevatedCommandText(c.command, c.args, c.mode), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandText,
    testing::Values(
        TextCase{
            "Plain",
            "net",
            {"start", "postgresql-x64-16"},
            Elevation::Launch,
            "Start-Process -FilePath 'net' -ArgumentList 'start postgresql-x64-16' -Verb RunAs"},
        TextCase{"WaitForExitHandsOnTheExitStatus",
                 "sc",
                 {"stop", "postgresql-x64-16"},
                 Elevation::WaitForExit,
                 "$ErrorActionPreference = 'Stop'; exit (Start-Process -FilePath 'sc' "
                 "-ArgumentList 'stop postgresql-x64-16' -Verb RunAs -Wait -PassThru).ExitCode"},
        TextCase{
            "BlanksAreQuotedPerArgument",
            R"(C:\Program Files\H\Postgre\bin\pg_ctl.exe)",
            {"register", "-N", "postgresql-x64-16", "-D", R"(C:\Program Files\H\Postgre\data)"},
            Elevation::WaitForExit,
            R"($ErrorActionPreference = 'Stop'; exit (Start-Process -FilePath )"
            R"('C:\Program Files\H\Postgre\bin\pg_ctl.exe' )"
            R"(-ArgumentList 'register -N postgresql-x64-16 -D "C:\Program Files\H\Postgre\data"' )"
            R"(-Verb RunAs -Wait -PassThru).ExitCode)"},
        TextCase{"SingleQuotesAreDoubledInBothPlaces",
                 R"(C:\O'Neil\java\bin\java)",
                 {"-jar", R"(C:\O'Neil\web.jar)", "it's"},
                 Elevation::Launch,
                 R"(Start-Process -FilePath 'C:\O''Neil\java\bin\java' )"
                 R"(-ArgumentList '-jar C:\O''Neil\web.jar it''s' -Verb RunAs)"},
        // PowerShell ends a single-quoted string at U+2018 to U+201B as well.
        TextCase{"TypographicSingleQuotesAreDoubled",
                 "C:\\Users\\O\u2019Neil\\java",
                 {"\u2018a\u2019", "\u201ab\u201b"},
                 Elevation::Launch,
                 "Start-Process -FilePath 'C:\\Users\\O\u2019\u2019Neil\\java' -ArgumentList "
                 "'\u2018\u2018a\u2019\u2019 \u201a\u201ab\u201b\u201b' -Verb RunAs"},
        // Neighbours of those quotes in UTF-8 are ordinary letters.
        TextCase{"OtherPunctuationStaysSingle",
                 "prog",
                 {"\u2017\u201c\u201d\u00b4`"},
                 Elevation::Launch,
                 "Start-Process -FilePath 'prog' -ArgumentList '\u2017\u201c\u201d\u00b4`' "
                 "-Verb RunAs"},
        TextCase{
            "QuotesAndBlanksTogether",
            "prog",
            {"a 'b' \"c\"", "d\\"},
            Elevation::Launch,
            R"(Start-Process -FilePath 'prog' -ArgumentList '"a ''b'' \"c\"" d\' -Verb RunAs)"},
        TextCase{"NoArgumentsLeavesTheListOut",
                 "notepad",
                 {},
                 Elevation::Launch,
                 "Start-Process -FilePath 'notepad' -Verb RunAs"}),
    [](const auto& info) { return std::string(info.param.name); });

class Elevated : public testing::Test {
 protected:
  // Answers every run with `result`; `seen()` is what was asked.
  void answer(process::Result result) {
    system.On([](const process::Command&) { return true; },
              [result](const process::Command&) { return result; });
  }
  const std::vector<process::Command>& seen() const { return system.Commands(); }
  testing_support::FakeSystem system;
};

TEST_F(Elevated, RunsPowerShellWithTheCommandAsOneArgumentAndCapturesBothStreams) {
  answer({"whatever PowerShell printed\r\n", {}});
  EXPECT_FALSE(RunWithElevatedPrivileges("net", {"start", "svc"}));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].program, "powershell");
  EXPECT_EQ(
      seen()[0].args,
      (std::vector<std::string>{
          "-Command", "Start-Process -FilePath 'net' -ArgumentList 'start svc' -Verb RunAs"}));
  EXPECT_EQ(seen()[0].out, process::Stream::Capture);
  EXPECT_EQ(seen()[0].err, process::Stream::Capture);
  EXPECT_FALSE(seen()[0].input.has_value());
}

// The stub returns output and error together, as for a PowerShell that started and then failed.
// The message puts the reason first and the output after it, with its closing line break
// untrimmed.
TEST_F(Elevated, AFailureCarriesTheReasonAndPowerShellsOutput) {
  answer(
      {"Start-Process : This command cannot be run due to the error: The operation was "
       "canceled by the user.\r\n",
       Error::New("exit status 1")});
  EXPECT_EQ(RunWithElevatedPrivileges("net", {"start", "svc"}).message(),
            "failed to alter admin priviledge: exit status 1:\n Start-Process : This command "
            "cannot be run due to the error: The operation was canceled by the user.\r\n");
}

// Here PowerShell itself never started, so there is no output. The fixed ":\n " between reason and
// output stays, and the message ends in a blank.
TEST_F(Elevated, AStartFailureKeepsTheBlankBeforeTheEmptyOutput) {
  answer({"", Error::New("failed to start \"powershell\": The system cannot find the file "
                         "specified.")});
  EXPECT_EQ(RunWithElevatedPrivileges("sc", {"stop", "svc"}).message(),
            "failed to alter admin priviledge: failed to start \"powershell\": The system cannot "
            "find the file specified.:\n ");
}

}  // namespace
}  // namespace Util

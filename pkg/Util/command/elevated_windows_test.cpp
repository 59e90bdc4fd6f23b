// The elevated run against the stand-in powershell, which starts the named program as
// Start-Process would: what PowerShell is given, and what the program receives.
#include <gtest/gtest.h>

#include "pkg/Util/command/elevated.h"
#include "tests/support/standin_state.h"

namespace Util {
namespace {

using Util::testing_support::call;
using Util::testing_support::StandinState;
namespace fs = std::filesystem;

class ElevatedUnderWine : public testing::Test {
 protected:
  StandinState state{"elevated"};
  // A recording program in a folder whose path holds a blank and a single quote.
  fs::path recorder() {
    const fs::path dir = state.dir() / "O'Neil tools";
    fs::create_directories(dir);
    const fs::path target = dir / "recorder tool.exe";
    fs::copy_file(Util::testing_support::programDir() / "cmd.exe", target,
                  fs::copy_options::overwrite_existing);
    return target;
  }
};

TEST_F(ElevatedUnderWine, ArgumentsWithBlanksAndQuotesArriveWhole) {
  const std::string program = recorder().string();
  const std::vector<std::string> args = {"register",
                                         "-N",
                                         "postgresql-x64-16",
                                         "-D",
                                         R"(C:\Program Files\O'Neil\data)",
                                         R"(say "hi")",
                                         R"(C:\trailing dir\)",
                                         ""};
  ASSERT_FALSE(RunWithElevatedPrivileges(program, args, Elevation::WaitForExit));
  const auto calls = state.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(
      calls[0],
      call(
          {"powershell", "-Command",
           "$ErrorActionPreference = 'Stop'; exit (Start-Process -FilePath '" +
               state.dir().string() +
               R"(\O''Neil tools\recorder tool.exe' -ArgumentList 'register -N postgresql-x64-16 -D )"
               R"("C:\Program Files\O''Neil\data" "say \"hi\"" "C:\trailing dir\\" ""' )"
               "-Verb RunAs -Wait -PassThru).ExitCode"}));
  std::vector<std::string> received = {"recorder tool"};
  received.insert(received.end(), args.begin(), args.end());
  EXPECT_EQ(calls[1], call(received));
}

TEST_F(ElevatedUnderWine, WithoutWaitingTheProgramRunsOnAfterPowerShellEnded) {
  ASSERT_FALSE(RunWithElevatedPrivileges("net", {"start", "postgresql-x64-16"}));
  const auto calls = state.awaitCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], call({"powershell", "-Command",
                            "Start-Process -FilePath 'net' -ArgumentList 'start "
                            "postgresql-x64-16' -Verb RunAs"}));
  EXPECT_EQ(calls[1], call({"net", "start", "postgresql-x64-16"}));
}

TEST_F(ElevatedUnderWine, AWaitedProgramsExitStatusComesThrough) {
  // sc stop of a service that does not exist ends with 1060, elevated.
  EXPECT_EQ(RunWithElevatedPrivileges("sc", {"stop", "no-such-service"}, Elevation::WaitForExit)
                .message(),
            "failed to alter admin priviledge: exit status 1060:\n ");
  EXPECT_EQ(state.calls().back(), call({"sc", "stop", "no-such-service"}));
  state.set("service-up", "RUNNING");
  EXPECT_FALSE(RunWithElevatedPrivileges("sc", {"stop", "up"}, Elevation::WaitForExit));
}

TEST_F(ElevatedUnderWine, AProgramOnlyLaunchedFailsUnseen) {
  EXPECT_FALSE(RunWithElevatedPrivileges("sc", {"stop", "no-such-service"}));
  EXPECT_EQ(state.awaitCalls(2).back(), call({"sc", "stop", "no-such-service"}));
}

TEST_F(ElevatedUnderWine, APathWithATypographicQuoteArrivesWhole) {
  // "O’Neil": PowerShell would end the quoted path at the ’ unless it is doubled.
  const fs::path dir = state.dir() / fs::path(u8"O\u2019Neil tools");
  fs::create_directories(dir);
  const fs::path program = dir / "recorder.exe";
  fs::copy_file(Util::testing_support::programDir() / "cmd.exe", program);
  const std::u8string utf8 = program.u8string();
  const std::string path(utf8.begin(), utf8.end());
  ASSERT_FALSE(RunWithElevatedPrivileges(path, {"a\u2018b"}, Elevation::WaitForExit));
  EXPECT_EQ(state.calls().back(), call({"recorder", "a\u2018b"}));
}

TEST_F(ElevatedUnderWine, ADeclinedPromptIsAnErrorWithPowerShellsMessage) {
  state.set("deny-elevation", "1");
  EXPECT_EQ(RunWithElevatedPrivileges("net", {"start", "x"}).message(),
            std::string("failed to alter admin priviledge: exit status 1:\n ") +
                testing_support::kDeclinedElevation);
  // Refused: the program itself never ran.
  EXPECT_EQ(state.calls().size(), 1u);
}

}  // namespace
}  // namespace Util

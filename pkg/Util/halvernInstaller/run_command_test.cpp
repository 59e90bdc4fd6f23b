#include "pkg/Util/halvernInstaller/run_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/files.h"

namespace Util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Util::testing_support::ReadFile;
using Util::testing_support::ScopedTempDir;
using Util::testing_support::WriteFile;

// Waits until `p` holds a complete report (its last line "done").
std::string waitForReport(const fs::path& p, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (std::chrono::steady_clock::now() < until) {
    text = ReadFile(p);
    if (text.ends_with("done\n")) break;
    std::this_thread::sleep_for(20ms);
  }
  return text;
}

TEST(RunCommand, ReturnsWhileTheProgramRunsOnInASessionOfItsOwn) {
  ScopedTempDir dir;
  const fs::path report = dir.path() / "report";
  const fs::path script = dir.path() / "child.sh";
  // The child reports its arguments, whether it leads its own session, and where its
  // standard input comes from; it only finishes after runCommand must have returned.
  WriteFile(script,
            "#!/bin/sh\n"
            "sleep 1\n"
            "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
            "{ printf '<%s>' \"$@\"; echo\n"
            "  [ \"$sid\" = \"$$\" ] && echo leader || echo not-leader\n"
            "  readlink /proc/$$/fd/0\n"
            "  echo pid=$$\n"
            "  echo done; } > \"$REPORT.tmp\" && mv \"$REPORT.tmp\" \"$REPORT\"\n",
            fs::perms(0755));
  ::setenv("REPORT", report.c_str(), 1);
  const auto before = std::chrono::steady_clock::now();
  const process::Started started = runCommand(script.string(), {"-port", "8092", "two words", ""});
  const auto took = std::chrono::steady_clock::now() - before;
  ::unsetenv("REPORT");
  ASSERT_FALSE(started.err()) << started.err().message();
  EXPECT_LT(took, 500ms);
  EXPECT_FALSE(fs::exists(report));  // still running when runCommand returned
  // The process id is the program's own: the one the web installer's listener is
  // checked against.
  EXPECT_EQ(waitForReport(report), "<-port><8092><two words><>\nleader\n/dev/null\npid=" +
                                       std::to_string(started.value_or(0)) + "\ndone\n");
}

TEST(RunCommand, MissingProgramIsAFailedStart) {
  const process::Started started = runCommand("/nonexistent/java", {"-version"});
  EXPECT_EQ(started.value_or(0), 0);
  EXPECT_EQ(started.err().message(),
            "failed to start \"/nonexistent/java\": No such file or directory");
}

TEST(RunCommand, ProgramThatCannotBeExecutedIsAFailedStart) {
  ScopedTempDir dir;
  const fs::path plain = dir.path() / "java";
  WriteFile(plain, "#!/bin/sh\nexit 0\n", std::filesystem::perms(0644));
  const process::Started started = runCommand(plain.string(), {});
  EXPECT_EQ(started.value_or(0), 0);
  EXPECT_EQ(started.err().message(),
            "failed to start \"" + plain.string() + "\": Permission denied");
}

TEST(RunCommand, AProgramThatFailsAfterStartingIsNotReported) {
  const process::Started started = runCommand("/bin/false", {});
  EXPECT_FALSE(started.err());
  EXPECT_GT(started.value_or(0), 0);
}

}  // namespace
}  // namespace Util

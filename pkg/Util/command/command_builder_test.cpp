/*
 * Pins down the argument list that CommandBuilder::Build produces, comparing whole lists so that a
 * missing, extra or misplaced argument fails. A table covers the combinations of temporary
 * directory, lite agent and lite connection; single tests cover defaults, replaced values, path
 * separators and the debug print. The last of these switches the global Debug flag, which Build
 * reads, and has to switch it back.
 */
#include "pkg/Util/command/command_builder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/Util/SystemContext/context.h"

namespace Util {
namespace {

using Args = std::vector<std::string>;

// One combination of the optional parts. The jar, port, user and client path are the same in every
// case, so `want` differs only in what stands before or after them.
struct BuilderCase {
  const char* name;
  std::string tmpDir;
  bool lite;
  std::string liteIP, litePort;
  Args want;
};

class BuildOrder : public testing::TestWithParam<BuilderCase> {};

TEST_P(BuildOrder, AppendsThePiecesInTheirFixedOrder) {
  const BuilderCase& c = GetParam();
  // Added in the reverse of the launch order: the result must not depend on it.
  CommandBuilder b = NewCommandBuilder("/opt/h/java/jdk-17/bin/java");
  b.AddLiteConnection(c.liteIP, c.litePort).AddPort(8093).AddSqlPath("/usr/bin/psql");
  b.AddUser("root").AddTmpDir(c.tmpDir).AddJar("/opt/h/webInstaller/PlinovaInstaller-2.1.jar");
  // The agent flag has no setter that takes a value, so it is left off by not making the call.
  if (c.lite) b.AddLiteAgent();
  auto [command, args] = b.Build();
  EXPECT_EQ(command, "/opt/h/java/jdk-17/bin/java");
  EXPECT_EQ(args, c.want);
}

// The eight arguments present in every case, as four name and value pairs.
const Args kCore = {"-jar",     "/opt/h/webInstaller/PlinovaInstaller-2.1.jar",
                    "-port",    "8093",
                    "-user",    "root",
                    "-sqlpath", "/usr/bin/psql"};

// Takes `head` by value, so that kCore can be extended for one case without changing for the
// others. Nested calls put one part before the core and another after it.
Args with(Args head, const Args& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

INSTANTIATE_TEST_SUITE_P(
    Combinations, BuildOrder,
    testing::Values(
        BuilderCase{"Plain", "", false, "", "", kCore},
        BuilderCase{"TmpDirFirst", "/var/tmp/h", false, "", "",
                    with({"-Djava.io.tmpdir=/var/tmp/h"}, kCore)},
        BuilderCase{"Connection", "", false, "10.0.0.5", "5433",
                    with(kCore, {"-lite", "10.0.0.5:5433"})},
        BuilderCase{"TmpDirAndConnection", "/t", false, "10.0.0.5", "5433",
                    with(with({"-Djava.io.tmpdir=/t"}, kCore), {"-lite", "10.0.0.5:5433"})},
        BuilderCase{"OnlyAddressGiven", "", false, "10.0.0.5", "", kCore},
        BuilderCase{"OnlyPortGiven", "/t", false, "", "5433", with({"-Djava.io.tmpdir=/t"}, kCore)},
        BuilderCase{"AgentOnly", "", true, "", "", with(kCore, {"-liteagent"})},
        BuilderCase{"AgentOnlyIgnoresConnection", "", true, "10.0.0.5", "5433",
                    with(kCore, {"-liteagent"})},
        BuilderCase{"AgentOnlyWithTmpDir", "/t", true, "10.0.0.5", "",
                    with(with({"-Djava.io.tmpdir=/t"}, kCore), {"-liteagent"})}),
    [](const testing::TestParamInfo<BuilderCase>& info) { return info.param.name; });

// Unset values appear as empty arguments and the port as "0"; no pair is left out.
TEST(CommandBuilder, NewBuilderHasOnlyTheProgram) {
  auto [command, args] = NewCommandBuilder("java").Build();
  EXPECT_EQ(command, "java");
  EXPECT_EQ(args, (Args{"-jar", "", "-port", "0", "-user", "", "-sqlpath", ""}));
}

TEST(CommandBuilder, LaterValuesReplaceEarlierOnesAndBuildRepeats) {
  CommandBuilder b = NewCommandBuilder("java");
  // The second port is the largest 64-bit signed value, which must come through to_string
  // unshortened.
  b.AddJar("a.jar").AddJar("b.jar").AddPort(1).AddPort(9223372036854775807).AddUser("x");
  // The empty user replaces "x": an empty text counts as a value and does not mean "keep the old
  // one".
  b.AddUser("").AddSqlPath("p").AddLiteConnection("1.2.3.4", "1").AddLiteConnection("5.6.7.8", "2");
  const Args want = {"-jar", "b.jar", "-port",    "9223372036854775807", "-user", "", "-sqlpath",
                     "p",    "-lite", "5.6.7.8:2"};
  EXPECT_EQ(b.Build().args, want);
  // The second call would differ if Build moved out of the builder's fields or changed the stored
  // path.
  EXPECT_EQ(b.Build().args, want);
}

TEST(CommandBuilder, OnlyTheClientPathTurnsSeparatorsIntoSlashes) {
  const char sep = std::filesystem::path::preferred_separator;
  // Built with the platform's own separator, so the conversion only shows where that is a
  // backslash; elsewhere the text already has slashes.
  const std::string native = std::string("C:") + sep + "h" + sep + "Postgre" + sep + "bin";
  auto built = NewCommandBuilder("java")
                   .AddJar(native + sep + "x.jar")
                   .AddTmpDir(native)
                   .AddSqlPath(native + sep + "psql")
                   .Build();
  EXPECT_EQ(built.args[0], "-Djava.io.tmpdir=" + native);
  EXPECT_EQ(built.args[2], native + sep + "x.jar");
  // The client path is at index 8 because the temporary directory takes index 0; without it, as in
  // the check below, the path is at 7.
  EXPECT_EQ(built.args[8], "C:/h/Postgre/bin/psql");
  if (sep == '/') {
    // A backslash is an ordinary character in a POSIX name and stays.
    EXPECT_EQ(NewCommandBuilder("j").AddSqlPath("a\\b/c").Build().args[7], "a\\b/c");
  }
}

TEST(CommandBuilder, DebugPrintsTheArgumentListAsOneLine) {
  Debug = true;
  // Capturing has to begin before Build, which prints while it runs.
  testing::internal::CaptureStdout();
  NewCommandBuilder("java")
      .AddJar("w.jar")
      .AddPort(8092)
      .AddSqlPath("/usr/bin/psql")
      .AddLiteAgent()
      .Build();
  const std::string printed = testing::internal::GetCapturedStdout();
  Debug = false;
  // The empty user leaves two blanks after -user, as the list is joined by single blanks without
  // quoting.
  EXPECT_EQ(printed, "[-jar w.jar -port 8092 -user  -sqlpath /usr/bin/psql -liteagent]\n");

  // With the flag off again, Build must print nothing.
  testing::internal::CaptureStdout();
  NewCommandBuilder("java").Build();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace Util

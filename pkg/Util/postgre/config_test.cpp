#include "pkg/Util/postgre/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/system.h"
#include "pkg/Util/postgre/interfaces.h"
#include "tests/support/files.h"
#include "tests/support/in_child.h"

namespace Util {
namespace {

namespace fs = std::filesystem;

using Util::testing_support::ReadFile;
using Util::testing_support::ScopedTempDir;
using Util::testing_support::WriteFile;

// One row of either table. The name becomes part of the googletest name, so it has to be unique
// within its table and made of letters, digits and underscores.
struct RewriteCase {
  const char* name;
  std::string before;
  std::string after;
};

class PortLineRewrite : public testing::TestWithParam<RewriteCase> {};

// The port is 5433 for the whole table. Comparing the complete text also catches a change to bytes
// outside the port line.
TEST_P(PortLineRewrite, RewritesPortLinesAndNothingElse) {
  ScopedTempDir dir;
  WriteFile(dir.path() / "postgresql.conf", GetParam().before);
  ASSERT_TRUE(updatePostgresqlConfPort(dir.path().string(), 5433).ok());
  EXPECT_EQ(ReadFile(dir.path() / "postgresql.conf"), GetParam().after);
}

// Many expected texts follow from the bare pattern's closing \s*$. In "port = 5432\nb" it must
// stop before the line feed, since no line ends just before "b"; at the end of the text it takes
// the final line feed too. In "port = 1\n\nport = 2\n" the first match covers bytes 0 to 8 and the
// second starts at 9, right where it ended, so the code inserts one line feed between the results.
// Lines with a comment go through the second pattern, which keeps blanks and carriage returns.
INSTANTIATE_TEST_SUITE_P(
    Files, PortLineRewrite,
    testing::Values(
        RewriteCase{"BareLineInTheMiddle", "a = 1\nport = 5432\nb = 2\n",
                    "a = 1\nport = 5433\nb = 2\n"},
        RewriteCase{"NoBlanks", "x\nport=5432\ny\n", "x\nport = 5433\ny\n"},
        RewriteCase{"TabsLoseTheIndentation", "x\n\tport\t=\t5432\t\ny\n", "x\nport = 5433\ny\n"},
        RewriteCase{"CommentedLine", "#port = 5432\n", "#port = 5432\n"},
        // A trailing comment stays, with the blanks before it; the lines around stay too.
        RewriteCase{"TrailingComment", "port = 5432  # default\n", "port = 5433  # default\n"},
        RewriteCase{"ServerSampleLineUncommented",
                    "#listen_addresses = 'localhost'\nport = 5432\t\t\t\t# (change requires "
                    "restart)\nmax_connections = 100\t\t\t# (change requires restart)\n",
                    "#listen_addresses = 'localhost'\nport = 5433\t\t\t\t# (change requires "
                    "restart)\nmax_connections = 100\t\t\t# (change requires restart)\n"},
        RewriteCase{"ServerSampleLineStillCommented",
                    "#port = 5432\t\t\t\t# (change requires restart)\n",
                    "#port = 5432\t\t\t\t# (change requires restart)\n"},
        RewriteCase{"CommentLineKeepsTheBlankLinesAround", "a\n\n\tport\t= 1 #c\n\nb\n",
                    "a\n\nport = 5433 #c\n\nb\n"},
        RewriteCase{"CommentRightAfterTheDigits", "port=5432#x\n", "port = 5433#x\n"},
        // A comment in another encoding than UTF-8 (Big5 here) is text like any other.
        RewriteCase{"CommentInBig5", "port = 5432 # \xb0\xf0\xb8\xb9\nx\n",
                    "port = 5433 # \xb0\xf0\xb8\xb9\nx\n"},
        RewriteCase{"CommentLineWithCrLfKeepsItsCarriageReturn", "a\r\nport = 1 # c\r\nb\r\n",
                    "a\r\nport = 5433 # c\r\nb\r\n"},
        RewriteCase{"CommentLineLastWithoutLineFeed", "x\nport = 1 # c", "x\nport = 5433 # c"},
        RewriteCase{"CommentedAndBareLinesBoth", "port = 1 # c\nport = 2\nz\n",
                    "port = 5433 # c\nport = 5433\nz\n"},
        RewriteCase{"CapitalisedKeyWithComment", "Port = 5432 # c\n", "Port = 5432 # c\n"},
        RewriteCase{"QuotedValueWithComment", "port = '5432' # c\n", "port = '5432' # c\n"},
        RewriteCase{"TextBeforeTheComment", "port = 5432 x # c\n", "port = 5432 x # c\n"},
        RewriteCase{"OtherKeyEndingInPort", "export = 1 # c\nsport = 2 # c\n",
                    "export = 1 # c\nsport = 2 # c\n"},
        RewriteCase{"CapitalisedKey", "Port = 5432\n", "Port = 5432\n"},
        RewriteCase{"QuotedValue", "port = '5432'\n", "port = '5432'\n"},
        RewriteCase{"TwoLinesBothReplaced", "port = 1\nx\nport = 22\n",
                    "port = 5433\nx\nport = 5433"},
        // The blank line goes with the first match; the second begins where it ended.
        RewriteCase{"BlankLineBetweenTwoPortLinesKeepsThemApart", "port = 1\n\nport = 2\n",
                    "port = 5433\nport = 5433"},
        RewriteCase{"BlankLinesBetweenTwoPortLinesWithCrLf", "a\nport = 1\r\n\r\n \nport = 2\r\nb",
                    "a\nport = 5433\nport = 5433\nb"},
        RewriteCase{"BlankLinesAroundAreTakenIn", "a\n\n  \nport = 5432\n\n \t\nb\n",
                    "a\nport = 5433\nb\n"},
        RewriteCase{"LastLineLosesTheFinalLineFeed", "x\nport = 5432\n", "x\nport = 5433"},
        RewriteCase{"CrLfOnlyThePortLineLosesItsCarriageReturn", "a\r\nport = 5432\r\nb\r\n",
                    "a\r\nport = 5433\nb\r\n"},
        RewriteCase{"BlankFirstLinesAtTheStart", "\n\nport = 5432\nz\n", "port = 5433\nz\n"},
        RewriteCase{"EmptyFile", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The message is built in two layers: the prefix comes from updatePostgresqlConfPort, and the
// rest, with the system's text for the error, from readWhole.
TEST(PortLineRewriteErrors, MissingFile) {
  ScopedTempDir dir;
  auto err = updatePostgresqlConfPort(dir.path().string(), 5433);
  EXPECT_EQ(err.message(), "failed to read postgresql.conf: open " +
                               (dir.path() / "postgresql.conf").string() +
                               ": No such file or directory");
}

class RuleInsertion : public testing::TestWithParam<RewriteCase> {
 protected:
  void SetUp() override {
    Util::TheSystem().listInterfaces = [] {
      return net::InterfaceListing{std::vector<net::NetInterface>{
          net::NetInterface{.name = "eth0", .up = true, .addresses = {{true, {10, 77, 0, 2}}}}}};
    };
  }
};

const std::string rule = "host    all             all             10.77.0.2/24       scram-sha-256";
// Repeats a constant that is private to config.cpp; the two have to change together.
const std::string marker = "# IPv4 local connections:";

// Postgre_IP is emptied first, so the value checked at the end can only come from this call.
TEST_P(RuleInsertion, AddsOneRuleAfterTheFirstRuleLineBelowTheMarker) {
  ScopedTempDir dir;
  Postgre_IP = "";
  WriteFile(dir.path() / "pg_hba.conf", GetParam().before);
  ASSERT_TRUE(updatePgHbaConfWithLocalIP(dir.path().string()).ok());
  EXPECT_EQ(ReadFile(dir.path() / "pg_hba.conf"), GetParam().after);
  EXPECT_EQ(Postgre_IP, "10.77.0.2");
}

// The text is split at line feeds, so one that ends in a line feed yields a last empty line. That
// is why, with no rule below the marker, the new rule follows an empty line: "# only comments\n"
// becomes "# only comments\n\n" plus the rule, with no line feed after it. A second marker adds
// nothing, since one rule is inserted per run. The bytes c0 a0 are not valid UTF-8, so their line
// counts as a rule line, while U+00A0 and U+3000 are blank.
INSTANTIATE_TEST_SUITE_P(
    Files, RuleInsertion,
    testing::Values(
        RewriteCase{"AfterTheFirstRuleOnly",
                    "# TYPE DATABASE\n" + marker +
                        "\n# comment\n\nhost all all 127.0.0.1/32 trust\n"
                        "host all all 10.0.0.0/8 md5\n" +
                        marker + "\nhost x\n",
                    "# TYPE DATABASE\n" + marker +
                        "\n# comment\n\nhost all all 127.0.0.1/32 trust\n" + rule +
                        "\nhost all all 10.0.0.0/8 md5\n" + marker + "\nhost x\n"},
        RewriteCase{"IndentedRuleCounts", marker + "\n   host all all 127.0.0.1/32 trust\n",
                    marker + "\n   host all all 127.0.0.1/32 trust\n" + rule + "\n"},
        RewriteCase{"IndentedCommentDoesNot", marker + "\n  \t# old\nlocal all all peer",
                    marker + "\n  \t# old\nlocal all all peer\n" + rule},
        RewriteCase{"OverlongBlankIsNoBlank", marker + "\n\xc0\xa0\nhost a\n",
                    marker + "\n\xc0\xa0\n" + rule + "\nhost a\n"},
        RewriteCase{"UnicodeBlankLineIsBlank", marker + "\n\u00a0\u3000\nhost a\n",
                    marker + "\n\u00a0\u3000\nhost a\n" + rule + "\n"},
        RewriteCase{
            "EmptyIPv4SectionTakesTheNextSectionsRule",
            marker + "\n\n# IPv6 local connections:\nhost all all ::1/128 trust\n",
            marker + "\n\n# IPv6 local connections:\nhost all all ::1/128 trust\n" + rule + "\n"},
        RewriteCase{"NoRuleAfterTheMarkerAppendsAtTheEnd", "a\n" + marker + "\n# only comments\n",
                    "a\n" + marker + "\n# only comments\n\n" + rule},
        RewriteCase{"MarkerInsideALine", "## " + marker + " (ours)\nhost b\n",
                    "## " + marker + " (ours)\nhost b\n" + rule + "\n"},
        RewriteCase{"NoMarkerUnchanged", "host all all 127.0.0.1/32 trust\n",
                    "host all all 127.0.0.1/32 trust\n"},
        RewriteCase{"EmptyFile", "", ""},
        RewriteCase{"CrLfRuleEndsWithALineFeedAlone",
                    marker + "\r\nhost all all 127.0.0.1/32 trust\r\n",
                    marker + "\r\nhost all all 127.0.0.1/32 trust\r\n" + rule + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing looks for a rule added earlier. On the second run "host a" is again the first rule line,
// so the new copy lands between it and the previous one.
TEST_F(RuleInsertion, EveryRunAddsAnotherRule) {
  ScopedTempDir dir;
  WriteFile(dir.path() / "pg_hba.conf", marker + "\nhost a\n");
  ASSERT_TRUE(updatePgHbaConfWithLocalIP(dir.path().string()).ok());
  ASSERT_TRUE(updatePgHbaConfWithLocalIP(dir.path().string()).ok());
  EXPECT_EQ(ReadFile(dir.path() / "pg_hba.conf"),
            marker + "\nhost a\n" + rule + "\n" + rule + "\n");
}

// Pins the order of steps: the address is stored before pg_hba.conf is read, so it survives the
// failure.
TEST_F(RuleInsertion, MissingFileFailsAfterTheAddressIsStored) {
  ScopedTempDir dir;
  Postgre_IP = "";
  auto err = updatePgHbaConfWithLocalIP(dir.path().string());
  EXPECT_EQ(err.message(), "failed to read pg_hba.conf: open " +
                               (dir.path() / "pg_hba.conf").string() +
                               ": No such file or directory");
  EXPECT_EQ(Postgre_IP, "10.77.0.2");
}

TEST(RuleInsertionErrors, NoAddressLeavesFileAndAddressAlone) {
  ScopedTempDir dir;
  const std::string text = marker + "\nhost a\n";
  WriteFile(dir.path() / "pg_hba.conf", text);
  Util::TheSystem().listInterfaces = [] {
    return net::InterfaceListing{std::vector<net::NetInterface>{net::NetInterface{
        .name = "lo", .up = true, .loopback = true, .addresses = {{true, {127, 0, 0, 1}}}}}};
  };
  Postgre_IP = "192.0.2.1";
  auto err = updatePgHbaConfWithLocalIP(dir.path().string());
  Util::TheSystem().listInterfaces = nullptr;
  EXPECT_EQ(err.message(), "failed to get local IP: no non-loopback IPv4 address found");
  EXPECT_EQ(ReadFile(dir.path() / "pg_hba.conf"), text);
  EXPECT_EQ(Postgre_IP, "192.0.2.1");
}

// The system's own listing error stays reachable under the context the steps add, so a
// caller may ask what it was without reading the text.
TEST(RuleInsertionErrors, TheListingsErrorStaysReachable) {
  ScopedTempDir dir;
  WriteFile(dir.path() / "pg_hba.conf", marker + "\n");
  const Error listingErr = Error::New("route ip+net: getifaddrs: Permission denied");
  Util::TheSystem().listInterfaces = [&] { return net::InterfaceListing{listingErr}; };
  auto err = updatePgHbaConfWithLocalIP(dir.path().string());
  Util::TheSystem().listInterfaces = nullptr;
  EXPECT_EQ(err.message(), "failed to get local IP: route ip+net: getifaddrs: Permission denied");
  EXPECT_TRUE(err.Is(listingErr));
  EXPECT_TRUE(err.Unwrap().Is(listingErr));
}

// The rewrite runs in a child that may not make any file longer than `limit` bytes, as
// on a disk that is full; returns the error's text, or "ok".
std::string rewriteWithSizeLimit(const fs::path& dir, int port, off_t limit) {
  return testing_support::InChild([&] {
           ::signal(SIGXFSZ, SIG_IGN);
           const rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
           ::setrlimit(RLIMIT_FSIZE, &lim);
           const Error err = updatePostgresqlConfPort(dir.string(), port);
           return err ? err.message() : std::string("ok");
         })
      .text;
}

// Covers the step in writeWhole that takes room for a longer text before overwriting the old one.
TEST(PortLineRewriteErrors, FileThatCannotGrowKeepsItsText) {
  ScopedTempDir dir;
  const fs::path conf = dir.path() / "postgresql.conf";
  // A long text, so that losing its end shows: one byte more is needed for the port.
  std::string text = "port = 5432\n";
  // Brings the file to 28902 bytes; with the five-digit port it would need 28903.
  for (int i = 0; i < 2000; ++i) text += "# setting " + std::to_string(i) + "\n";
  WriteFile(conf, text);
  // The limit is the file's present size, so appending the one extra byte is what fails, before
  // any old byte is overwritten.
  EXPECT_EQ(rewriteWithSizeLimit(dir.path(), 65000, static_cast<off_t>(text.size())),
            "failed to write postgresql.conf: write " + conf.string() + ": File too large");
  EXPECT_EQ(ReadFile(conf), text);
}

// The text shrinks from 17 bytes to 13, so the growing step is skipped and the file is cut after
// the write. Without the cut, the old tail "1\nz\n" would remain at the end.
TEST(PortLineRewrite, ShorterTextIsWrittenInPlaceAndCut) {
  ScopedTempDir dir;
  const fs::path conf = dir.path() / "postgresql.conf";
  WriteFile(conf, "a\nport = 54321\nz\n");
  ::chmod(conf.c_str(), 0600);
  // A second name for the file sees the new text: the file itself was rewritten.
  fs::create_hard_link(conf, dir.path() / "link");
  // The limit of 1 MiB is far above the file's size and plays no part here.
  EXPECT_EQ(rewriteWithSizeLimit(dir.path(), 7, 1 << 20), "ok");
  EXPECT_EQ(ReadFile(dir.path() / "link"), "a\nport = 7\nz\n");
  // Mode 0644 is set only on a file that did not exist before, so 0600 has to survive.
  EXPECT_EQ(fs::status(conf).permissions(), fs::perms(0600));
}

}  // namespace
}  // namespace Util

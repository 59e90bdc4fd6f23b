/*
 * Checks option parsing, the usage listing and quoting through the public interface. The parse
 * helper builds a new FlagSet with four options on each call and returns the targets, outcome and
 * complaint together, so no state passes from one case to the next. Two parameterized suites feed
 * it tables: lines that must be accepted with the values they leave, and lines that must be
 * refused with their exact complaint. Listing and quotations are compared whole, so a change of
 * even one space fails a test.
 */
#include "main/flags.h"

#include <gtest/gtest.h>

namespace driver {
namespace {

struct Parsed {
  // "unset" differs from the defaults registered below, so a target that String failed to write
  // would show.
  std::string zip = "unset", user = "unset";
  bool debug = false, agent = false;
  FlagSet::Outcome outcome;
  std::string complaint;
};

// The set keeps pointers into `p` but is gone when the function returns, so the result can be
// handed out freely.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags("installer");
  flags.String("zip", &p.zip, "default.zip", "ZIP path: ");
  flags.String("u", &p.user, "root", "sudo user name ");
  flags.Bool("debug", &p.debug, "Debug Mode");
  flags.Bool("agent", &p.agent, "Install agent only");
  p.outcome = flags.Parse(args, p.complaint);
  return p;
}

TEST(FlagSet, DefaultsHoldWithoutArguments) {
  const Parsed p = parse({});
  EXPECT_EQ(p.outcome, FlagSet::Outcome::Parsed);
  EXPECT_EQ(p.zip, "default.zip");
  EXPECT_EQ(p.user, "root");
  EXPECT_FALSE(p.debug);
}

// Only zip and debug are compared, so a row says nothing of the other two options.
struct Accepted {
  std::vector<std::string> args;
  std::string zip;
  bool debug;
};

class FlagSetAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(FlagSetAccepts, TakesTheValue) {
  const Parsed p = parse(GetParam().args);
  // Stops the case when parsing fails, as the values would mean little then, and prints the
  // complaint to show why.
  ASSERT_EQ(p.outcome, FlagSet::Outcome::Parsed) << p.complaint;
  EXPECT_EQ(p.zip, GetParam().zip);
  EXPECT_EQ(p.debug, GetParam().debug);
}

// Repeated options are applied in order and the last one wins: "-debug" then "-debug=0" ends as
// off. "-zip=" replaces the default with an empty text rather than restoring it.
INSTANTIATE_TEST_SUITE_P(
    Forms, FlagSetAccepts,
    testing::Values(
        Accepted{{"-zip", "a.zip"}, "a.zip", false}, Accepted{{"-zip=a.zip"}, "a.zip", false},
        Accepted{{"--zip", "a.zip"}, "a.zip", false}, Accepted{{"--zip=a=b"}, "a=b", false},
        Accepted{{"-zip="}, "", false},
        // a text option takes the next argument even when it looks like an option
        Accepted{{"-zip", "-debug"}, "-debug", false}, Accepted{{"-debug"}, "default.zip", true},
        Accepted{{"-debug=t"}, "default.zip", true}, Accepted{{"-debug=TRUE"}, "default.zip", true},
        Accepted{{"-debug", "-debug=0"}, "default.zip", false},
        // a switch never takes the next argument: "false" is the first non-option
        Accepted{{"-debug", "false", "-zip", "x"}, "default.zip", true},
        // parsing stops at the first non-option and after a bare double dash
        Accepted{{"extra", "-zip", "x"}, "default.zip", false},
        Accepted{{"--", "-zip", "x"}, "default.zip", false},
        Accepted{{"-", "-zip", "x"}, "default.zip", false},
        Accepted{{"-zip", "a", "-zip", "b"}, "b", false}));

struct Refused {
  std::vector<std::string> args;
  std::string complaint;
};

class FlagSetRefuses : public testing::TestWithParam<Refused> {};

TEST_P(FlagSetRefuses, WithTheComplaint) {
  const Parsed p = parse(GetParam().args);
  EXPECT_EQ(p.outcome, FlagSet::Outcome::Bad);
  EXPECT_EQ(p.complaint, GetParam().complaint);
}

// Complaints about a name show it with one dash and without its value, so "--nope=1" is reported
// as "-nope", while syntax complaints repeat the whole argument. "-agent=" is refused because an
// empty value was given, unlike a bare "-agent".
INSTANTIATE_TEST_SUITE_P(
    Complaints, FlagSetRefuses,
    testing::Values(Refused{{"-nope"}, "flag provided but not defined: -nope"},
                    Refused{{"--nope=1"}, "flag provided but not defined: -nope"},
                    Refused{{"-zip"}, "flag needs an argument: -zip"},
                    Refused{{"-debug", "-u"}, "flag needs an argument: -u"},
                    Refused{{"-debug=yes"},
                            "invalid boolean value \"yes\" for -debug: parse error"},
                    Refused{{"-agent="}, "invalid boolean value \"\" for -agent: parse error"},
                    Refused{{"-debug=a\"b\\c"},
                            "invalid boolean value \"a\\\"b\\\\c\" for -debug: parse error"},
                    Refused{{"-=x"}, "bad flag syntax: -=x"},
                    Refused{{"---zip"}, "bad flag syntax: ---zip"},
                    Refused{{"--=x"}, "bad flag syntax: --=x"}));

TEST(FlagSet, HelpIsAskedForByEitherName) {
  // The helper defines neither name, so the lookup fails and help is the answer; in "-h=1" the
  // value is cut off first and ignored.
  for (const char* arg : {"-h", "-help", "--help", "-h=1"}) {
    EXPECT_EQ(parse({arg}).outcome, FlagSet::Outcome::Help) << arg;
  }
}

TEST(FlagSet, UsageListsOptionsInNameOrderWithQuotedDefaults) {
  // Left without values because registering writes the defaults; the listing itself does not read
  // them.
  std::string zip, unzip, user, agree, tmp;
  bool agent, debug, skip;
  FlagSet flags("./halvern-installer");
  flags.String("zip", &zip, "/opt/a \"b\"\\HalvernInstaller_Linux.zip", "ZIP path: ");
  flags.String("unzip", &unzip, "", "Install path: ");
  flags.String("u", &user, "root", "sudo user name ");
  flags.Bool("agent", &agent, "Install agent only");
  flags.String("agree", &agree, "N", "agree");
  flags.String("tmp", &tmp, "", "tmp file path");
  flags.Bool("debug", &debug, "Debug Mode");
  flags.Bool("skipzip", &skip, "Debug Mode");
  // The order comes from the names, not the calls: "agent" precedes "agree", and "u" precedes
  // "unzip". Empty defaults are left out, and a usage text ending in a blank gives two spaces
  // before "(default". Though "u" has one letter, the added " string" makes its entry too long for
  // the one-line form.
  EXPECT_EQ(flags.Usage(),
            "Usage of ./halvern-installer:\n"
            "  -agent\n    \tInstall agent only\n"
            "  -agree string\n    \tagree (default \"N\")\n"
            "  -debug\n    \tDebug Mode\n"
            "  -skipzip\n    \tDebug Mode\n"
            "  -tmp string\n    \ttmp file path\n"
            "  -u string\n    \tsudo user name  (default \"root\")\n"
            "  -unzip string\n    \tInstall path: \n"
            "  -zip string\n    \tZIP path:  (default \"/opt/a "
            "\\\"b\\\"\\\\HalvernInstaller_Linux.zip\")\n");
}

TEST(Quote, EscapesLikeAGoodQuotedString) {
  EXPECT_EQ(Quote("C:\\Users\\x.zip"), "\"C:\\\\Users\\\\x.zip\"");
  EXPECT_EQ(Quote("tab\there\n"), "\"tab\\there\\n\"");
  // Control bytes without a short escape take two lower-case hex digits.
  EXPECT_EQ(Quote("\x01\x7f"), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("安裝"), "\"安裝\"");                     // printable UTF-8 stays
  // 0xE5 opens a three-byte sequence that the end of the text cuts short, so it and the byte after
  // it are escaped separately.
  EXPECT_EQ(Quote("\xff\xe5\xae"), "\"\\xff\\xe5\\xae\"");  // invalid UTF-8 bytes escaped
}

// Bytes 0xF5 to 0xFF never begin a UTF-8 sequence, even when continuation bytes follow.
TEST(Quote, EscapesLeadBytesThatNeverBeginASequence) {
  // After the lead byte is refused, each 0x80 is tried by itself and refused too, which gives
  // three escapes.
  EXPECT_EQ(Quote("\xf5\x80\x80"), "\"\\xf5\\x80\\x80\"");
  EXPECT_EQ(Quote("\xff\xbf\xbf\xbf"), "\"\\xff\\xbf\\xbf\\xbf\"");
  EXPECT_EQ(Quote("\xf4\x8f\xbf\xbf"), "\"\xf4\x8f\xbf\xbf\"");  // U+10FFFF stays
}

}  // namespace
}  // namespace driver

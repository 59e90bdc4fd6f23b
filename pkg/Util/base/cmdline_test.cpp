/*
 * Checks that arguments are quoted the way Windows programs split them. A table drives
 * QuoteWindowsArgument, one named test for each case, and a separate test covers the joining. The
 * expected texts are written out in full; nothing here splits a line again.
 */
#include "pkg/Util/base/cmdline.h"

#include <gtest/gtest.h>

namespace Util::process {
namespace {

struct QuoteCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string arg;
  std::string quoted;
};

class Quote : public testing::TestWithParam<QuoteCase> {};

// In a\\"b the two backslashes before the quote become five: each is doubled, and one more escapes
// the quote.
TEST_P(Quote, FollowsTheWindowsSplittingRules) {
  EXPECT_EQ(QuoteWindowsArgument(GetParam().arg), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Quote,
    testing::Values(
        QuoteCase{"Plain", "register", "register"},
        QuoteCase{"PathWithoutBlanks", R"(C:\pg\data)", R"(C:\pg\data)"},
        QuoteCase{"Empty", "", R"("")"},
        QuoteCase{"Blank", R"(C:\Program Files\pg\data)", R"("C:\Program Files\pg\data")"},
        QuoteCase{"Tab", "a\tb", "\"a\tb\""}, QuoteCase{"Quote", R"(say "hi")", R"("say \"hi\"")"},
        QuoteCase{"LoneQuoteNeedsQuoting", R"(a"b)", R"("a\"b")"},
        QuoteCase{"BackslashesBeforeAQuoteAreDoubled", R"(a\\"b)", R"("a\\\\\"b")"},
        QuoteCase{"TrailingBackslashInsideQuotes", R"(C:\Program Files\)",
                  R"("C:\Program Files\\")"},
        QuoteCase{"BackslashesElsewhereStay", R"(\\server\share x)", R"("\\server\share x")"},
        QuoteCase{"SingleQuotesNeedNothing", "it's", "it's"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Join, SeparatesQuotedArgumentsWithSingleBlanks) {
  EXPECT_EQ(JoinWindowsArguments({}), "");
  EXPECT_EQ(JoinWindowsArguments({"register", "-N", "postgresql-x64-16", "-D", R"(C:\A B\data)"}),
            R"(register -N postgresql-x64-16 -D "C:\A B\data")");
  // Without its pair of quotes the empty argument would vanish and "x" would move into its place.
  EXPECT_EQ(JoinWindowsArguments({"", "x"}), R"("" x)");
}

}  // namespace
}  // namespace Util::process

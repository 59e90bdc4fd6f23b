/*
 * Checks DecodeUtf8 against a table of byte sequences, each decoded from offset 0, and then at
 * later offsets of one short text. Each table row runs as a test of its own and compares both
 * fields of the result, so a refusal must show as U+FFFD and length 0 together.
 */
#include "pkg/Util/base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace Util {
namespace {

// `text` may be longer than the character at its start: "\xc3\xa9x" holds three bytes, yet the
// length expected is 2.
struct Row {
  std::string text;
  char32_t code;
  size_t length;
};

class DecodeUtf8Rows : public testing::TestWithParam<Row> {};

TEST_P(DecodeUtf8Rows, GiveTheCharacterOrRefuse) {
  const Row& r = GetParam();
  const Utf8Char got = DecodeUtf8(r.text, 0);
  EXPECT_EQ(got.length, r.length) << testing::PrintToString(r.text);
  EXPECT_EQ(static_cast<uint32_t>(got.code), static_cast<uint32_t>(r.code))
      << testing::PrintToString(r.text);
}

// For "\xc3\xa9" the lead byte leaves 3 and the next 0x29, so 3 << 6 | 0x29 gives 0xe9. The
// overlong "\xc0\xa0" decodes to 0x20, below the least value 0x80 for two bytes. In the last row
// 0xf8 matches no lead pattern.
INSTANTIATE_TEST_SUITE_P(Forms, DecodeUtf8Rows,
                         testing::Values(Row{"a", U'a', 1}, Row{"\xc3\xa9x", 0xe9, 2},
                                         Row{"\xe3\x80\x80", 0x3000, 3},
                                         Row{"\xf0\x9f\x98\x80", 0x1f600, 4},
                                         Row{"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
                                         Row{"\xc2\x85", 0x85, 2},
                                         // refused: each is one broken byte to the callers
                                         Row{"\x80", 0xfffd, 0},       // a stray continuation byte
                                         Row{"\xe3\x80", 0xfffd, 0},   // cut short
                                         Row{"\xe3\x80x", 0xfffd, 0},  // not continued
                                         Row{"\xc0\xa0", 0xfffd, 0},   // an overlong blank
                                         Row{"\xe0\x80\xa0", 0xfffd, 0},  // overlong in three bytes
                                         Row{"\xed\xa0\x80", 0xfffd, 0},  // a surrogate
                                         Row{"\xf4\x90\x80\x80", 0xfffd, 0},  // past U+10FFFF
                                         Row{"\xf8\x88\x80\x80\x80", 0xfffd, 0}));

// At offset 1 the two-byte sequence ends exactly at the text's size of 3, which the bounds check
// must still accept.
TEST(DecodeUtf8, ReadsAtTheGivenPlace) {
  const std::string text = "a\xc3\xa9";
  EXPECT_EQ(DecodeUtf8(text, 1).length, 2u);
  EXPECT_EQ(DecodeUtf8(text, 2).length, 0u);  // the middle of a sequence
}

}  // namespace
}  // namespace Util

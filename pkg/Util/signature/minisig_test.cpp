/*
 * Checks the signature and public key parsers against text made by the signing tool and against
 * the same text damaged in one place at a time. The accepting tests compare decoded values with
 * known ids and bytes; the refusing ones run a table of bad texts through one parameterized test
 * that looks for the reason in the message. The malformed texts are built from four constant
 * lines, so the table depends on their exact lengths and characters. No signature is verified
 * here, only parsed.
 */
#include "pkg/Util/signature/minisig.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "pkg/Util/signature/fixtures_test.h"

namespace Util::signature {
namespace {

using namespace signature_fixtures;

// The lines of the test key's signature, to build malformed files from.
const std::string kLine1 = "untrusted comment: signature from minisign secret key";
// 2 + 8 + 64 = 74 bytes take 100 characters, so index 99 is the only '=' and index 98 the last
// data character. The 99 data characters carry 594 bits, two more than the data needs. The table
// changes characters by these positions: 's' at 98 is 44 (binary 101100, spare bits zero), while
// 't' is 45 and sets one of them.
const std::string kLine2 =
    "RUTxRfpny3FEhzFewt8mTHBsVOpCxOChMXZ1H+BF5+W14oKfJuXvpqrG9sSMSLHOjHCr9uDtxN8ogHm/"
    "jctSQl8ThHLWkoAXDAs=";
const std::string kLine3 = "trusted comment: fixture signed with the test key";
// 64 bytes take 88 characters, the last two of them '='. Cutting it to 84 leaves 21 whole groups
// of four, so only the length check can refuse it.
const std::string kLine4 =
    "/OqdgPb+heEFQ0oxbKyAT4H+Gd4IlcCuaIoTWZE56zsFX9gdchT8qw4QPIFxvHEbDDX4pwONy4CwU9/DJmWQCQ==";

// The end also follows the fourth line, so one more "\n" after the result makes a blank fifth
// line. A text that lacks its last end has to be joined by hand.
std::string lines(const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d, const std::string& end = "\n") {
  return a + end + b + end + c + end + d + end;
}

TEST(ParseSignature, ReadsWhatTheSigningToolWrites) {
  Signature sig;
  ASSERT_TRUE(ParseSignature(kByTestKey, &sig).ok());
  EXPECT_EQ(KeyIdText(sig.keyId), kTestKeyId);
  EXPECT_EQ(sig.untrustedComment, "signature from minisign secret key");
  EXPECT_EQ(sig.trustedComment, "fixture signed with the test key");
  // Characters 12 to 15 of the line, "hzFe", decode to 87 31 5e: 87 is the last id byte, which
  // KeyIdText shows first, and 31 begins the signature.
  EXPECT_EQ(sig.signature[0], 0x31);  // the first byte after "ED" and the key id
  // The closing "CQ==" holds the values 2 and 16, which give the single byte 0x09. Checking the
  // last index shows that the copy reaches the end of the array.
  EXPECT_EQ(sig.globalSignature[63], 0x09);
}

TEST(ParseSignature, AcceptsLineEndsOfWindowsAndAMissingLastEnd) {
  for (const std::string& text :
       {lines(kLine1, kLine2, kLine3, kLine4, "\r\n"),
        kLine1 + "\n" + kLine2 + "\n" + kLine3 + "\n" + kLine4,
        lines("untrusted comment: ", kLine2, "trusted comment: ", kLine4)}) {
    Signature sig;
    EXPECT_TRUE(ParseSignature(text, &sig).ok()) << text;
    EXPECT_EQ(KeyIdText(sig.keyId), kTestKeyId);
  }
}

// The text is a std::string because one case holds a NUL byte, which a plain character pointer
// would end at. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct Refused {
  const char* name;
  std::string text;
  const char* reason;  // what the message says
};
// A failing case shows its name, not its bytes.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class ParseSignatureRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ParseSignatureRefuses, WithTheLineAndWhy) {
  Signature sig;
  sig.trustedComment = "left alone";
  const Error err = ParseSignature(GetParam().text, &sig);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find(GetParam().reason), std::string::npos) << err.message();
  EXPECT_EQ(sig.trustedComment, "left alone");  // nothing filled in from a refused file
}

// Works on a copy, so the shared line stays intact, and keeps the length, so the base64 length
// check passes and the character itself is what gets refused. The index must lie inside the
// string.
std::string replaced(std::string s, size_t at, char c) {
  s[at] = c;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseSignatureRefuses,
    ::testing::Values(
        Refused{"Empty", "", "0 lines where a signature has 4"},
        Refused{"ThreeLines", kLine1 + "\n" + kLine2 + "\n" + kLine3 + "\n",
                "3 lines where a signature has 4"},
        Refused{"TrailingBlankLine", lines(kLine1, kLine2, kLine3, kLine4) + "\n",
                "5 lines where a signature has 4"},
        Refused{"FifthLine", lines(kLine1, kLine2, kLine3, kLine4) + "more\n", "5 lines"},
        Refused{"BlankLineBetween", kLine1 + "\n\n" + kLine2 + "\n" + kLine3 + "\n" + kLine4,
                "5 lines"},
        Refused{"NoUntrustedPrefix", lines("signature from minisign", kLine2, kLine3, kLine4),
                "line 1 does not start with \"untrusted comment: \""},
        Refused{"PrefixInOtherCase", lines("Untrusted comment: x", kLine2, kLine3, kLine4),
                "line 1 does not start"},
        Refused{"NoTrustedPrefix", lines(kLine1, kLine2, "comment: x", kLine4),
                "line 3 does not start with \"trusted comment: \""},
        Refused{"LinesSwapped", lines(kLine3, kLine2, kLine1, kLine4), "line 1 does not start"},
        Refused{"SignatureShort", lines(kLine1, kLine2.substr(4), kLine3, kLine4),
                "line 2: 96 base64 characters where 74 bytes take 100"},
        Refused{"SignatureLong", lines(kLine1, "AAAA" + kLine2, kLine3, kLine4),
                "line 2: 104 base64 characters"},
        Refused{"GlobalShort", lines(kLine1, kLine2, kLine3, kLine4.substr(0, 84)),
                "line 4: 84 base64 characters where 64 bytes take 88"},
        Refused{"NotBase64", lines(kLine1, replaced(kLine2, 10, '*'), kLine3, kLine4),
                "line 2: a character that is not base64 (byte 0x2a)"},
        Refused{"UrlSafeAlphabet", lines(kLine1, replaced(kLine2, 80, '_'), kLine3, kLine4),
                "not base64 (byte 0x5f)"},
        Refused{"PaddingMissing", lines(kLine1, replaced(kLine2, 99, 'A'), kLine3, kLine4),
                "line 2: 'A' where the padding '=' belongs"},
        Refused{"PaddingEarly", lines(kLine1, replaced(kLine2, 50, '='), kLine3, kLine4),
                "line 2: '=' before the end"},
        Refused{"UnusedBitsSet", lines(kLine1, replaced(kLine2, 98, 't'), kLine3, kLine4),
                "line 2: the last base64 character has bits set beyond the data"},
        Refused{"BlankInBase64", lines(kLine1, " " + kLine2.substr(1), kLine3, kLine4),
                "not base64 (byte 0x20)"},
        Refused{"LegacyForm", kLegacyByTestKey,
                "line 2: a legacy signature (algorithm \"Ed\", the file signed unhashed), which "
                "is not accepted"},
        // "RUQ" decodes to "ED" in other cases: "Ed" is the legacy form above, "ed" unknown.
        Refused{"UnknownAlgorithm", lines(kLine1, "ZW" + kLine2.substr(2), kLine3, kLine4),
                "line 2: unknown algorithm \"6564\""},
        Refused{"ControlCharacterInTrustedComment",
                lines(kLine1, kLine2, "trusted comment: a\x1b[2Jb", kLine4),
                "line 3: the comment holds a control character (byte 0x1b)"},
        Refused{"ControlCharacterInUntrustedComment",
                lines("untrusted comment: \x7f", kLine2, kLine3, kLine4),
                "line 1: the comment holds a control character (byte 0x7f)"},
        Refused{"CarriageReturnInsideLine", lines(kLine1, kLine2, "trusted comment: a\rb", kLine4),
                "line 3: a carriage return inside the line"},
        Refused{"NulByte", lines(kLine1, kLine2, std::string("trusted comment: a\0b", 20), kLine4),
                "it holds a NUL byte"},
        Refused{"TooLarge",
                lines(kLine1, kLine2, "trusted comment: " + std::string(9000, 'x'), kLine4),
                "bytes, more than a signature file's 8192"},
        Refused{"PublicKeyFile",
                "untrusted comment: minisign public key 874471CB67FA45F1\n" +
                    std::string(kTestKey) + "\n",
                "2 lines where a signature has 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParsePublicKey, ReadsAKeyLineAndItsId) {
  PublicKey key;
  ASSERT_TRUE(ParsePublicKey(kTestKey, &key).ok());
  EXPECT_EQ(KeyIdText(key.id), kTestKeyId);
  ASSERT_TRUE(ParsePublicKey(kOtherKey, &key).ok());
  EXPECT_EQ(KeyIdText(key.id), kOtherKeyId);
  // This id has a zero as its top hex digit, so its text has 15 digits; padding in KeyIdText would
  // break this comparison.
  ASSERT_TRUE(ParsePublicKey(kLeadingZeroKey, &key).ok());
  EXPECT_EQ(KeyIdText(key.id), kLeadingZeroKeyId);
}

// A key line is 2 + 8 + 32 = 42 bytes, which take exactly 56 characters and no padding. The texts
// of 0, 55, 57, 57 and 100 characters fail on length; only the "RUT" one has the right length and
// reaches the algorithm check.
TEST(ParsePublicKey, RefusesWhatIsNotAKeyLine) {
  const std::string key = kTestKey;
  for (const std::string& text : {std::string(), key.substr(1), key + "=", key + "\n",
                                  "RUT" + key.substr(3),  // "ED": a signature's word, not a key's
                                  kLine2}) {
    PublicKey parsed;
    const Error err = ParsePublicKey(text, &parsed);
    EXPECT_FALSE(err.ok()) << text;
    // Searching backwards from position 0 can match only at the start, so the message must begin
    // with these words.
    EXPECT_EQ(err.message().rfind("not a public key: ", 0), 0u) << err.message();
  }
}

}  // namespace
}  // namespace Util::signature

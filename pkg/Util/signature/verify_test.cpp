/*
 * Runs CheckArchive against real files in a scratch directory. A test writes the content as
 * product.zip, puts a signature beside it where the case has one, and opens the archive before the
 * check. Accepted archives are judged by the key and trusted comment that come back in Verified;
 * refused ones by the text of the error. The refusals that differ only in bytes and expected
 * reason share one table and one test body.
 */
#include "pkg/Util/signature/verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "pkg/Util/signature/fixtures_test.h"
#include "tests/support/files.h"

namespace Util::signature {
namespace {

using namespace signature_fixtures;
using Util::testing_support::ScopedTempDir;
using Util::testing_support::WriteFile;

TrustedKey trusted(const char* base64, const char* label) {
  TrustedKey key{.label = label};
  // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, so they do not
  // compile in a function that returns one. A key that fails to parse is reported with its text
  // and still returned.
  EXPECT_TRUE(ParsePublicKey(base64, &key.key).ok()) << base64;
  return key;
}

// The signed file and its signature file, written into a scratch directory, the signed
// file opened as the installer opens the archive.
struct Signed {
  // Declared before `file`, so it is destroyed after it: the archive is closed before the
  // directory's destructor runs.
  ScopedTempDir dir;
  zip::ArchiveFile file;
  Signed(const std::string& content, const char* signature) {
    WriteFile(dir / "product.zip", content);
    // With nullptr nothing is written under the signature's name, which leaves that name free for
    // a test to use itself.
    if (signature != nullptr) WriteFile(dir / "product.zip.minisig", signature);
    EXPECT_TRUE(file.Open(dir / "product.zip").ok());
  }
};

// The label is part of what the tests expect: a refusal for an unknown key lists the trusted ones
// as "874471CB67FA45F1 (the test key)".
const std::vector<TrustedKey> kTestKeyOnly = {trusted(kTestKey, "the test key")};

TEST(CheckArchive, AcceptsTheSigningToolsSignatureAndTellsKeyAndComment) {
  Signed s(kSignedText, kByTestKey);
  Verified v;
  const Error err = CheckArchive(s.file, kTestKeyOnly, &v);
  ASSERT_TRUE(err.ok()) << err.message();
  // Has to stop the test, since the next lines dereference the key.
  ASSERT_NE(v.key, nullptr);
  EXPECT_EQ(KeyIdText(v.key->key.id), kTestKeyId);
  EXPECT_EQ(v.key->label, "the test key");
  EXPECT_EQ(v.trustedComment, "fixture signed with the test key");
}

TEST(CheckArchive, ChoosesTheKeyTheSignatureNames) {
  // The matching key stands second, so a check that only ever tried the first one would fail here.
  const std::vector<TrustedKey> both = {trusted(kTestKey, "first"), trusted(kOtherKey, "second")};
  Signed s(kSignedText, kByOtherKey);
  Verified v;
  ASSERT_TRUE(CheckArchive(s.file, both, &v).ok());
  EXPECT_EQ(v.key->label, "second");
}

// A file larger than one read of the hash: the whole file counts, its last byte too.
TEST(CheckArchive, HashesTheWholeFile) {
  Verified v;
  {
    Signed s(std::string(kBigSize, 'x'), kBigByTestKey);
    ASSERT_TRUE(CheckArchive(s.file, kTestKeyOnly, &v).ok());
    EXPECT_EQ(v.trustedComment, "three MiB of x");
  }
  // Same length as the signed content and different in the last byte alone, so a hash that left
  // out the tail would still accept it.
  std::string changed(kBigSize, 'x');
  changed.back() = 'y';
  Signed s(changed, kBigByTestKey);
  const Error err = CheckArchive(s.file, kTestKeyOnly, &v);
  EXPECT_NE(err.message().find("the signature does not match the archive"), std::string::npos)
      << err.message();
}

struct Refusal {
  const char* name;
  std::string content;    // of the archive
  // "-" becomes nullptr in the test body. An empty string would be a different case: a signature
  // file that exists and holds nothing.
  std::string signature;  // of its signature file; "-" for none
  const char* reason;
};
// A failing case shows its name, not its bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class CheckArchiveRefuses : public ::testing::TestWithParam<Refusal> {};

// Swaps the comment's text and leaves all other bytes of the signature file alone, so that the
// comment is the one thing wrong. If the fixture's wording changes, find gives npos and replace
// throws std::out_of_range, rather than passing an unaltered signature on.
std::string withTrustedComment(const std::string& sig, const std::string& comment) {
  const std::string from = "trusted comment: fixture signed with the test key";
  std::string out = sig;
  out.replace(out.find(from), from.size(), "trusted comment: " + comment);
  return out;
}

TEST_P(CheckArchiveRefuses, NamingArchiveSignatureFileAndReason) {
  const Refusal& r = GetParam();
  Signed s(r.content, r.signature == "-" ? nullptr : r.signature.c_str());
  Verified v;
  const Error err = CheckArchive(s.file, kTestKeyOnly, &v);
  ASSERT_FALSE(err.ok());
  // The error must begin with both paths, whatever the reason. rfind with position 0 can match
  // only at the start, so a result of 0 means "begins with".
  const std::string expectStart = "archive " + (s.dir / "product.zip") + ", signature file " +
                                  (s.dir / "product.zip.minisig") + ": ";
  EXPECT_EQ(err.message().rfind(expectStart, 0), 0u) << err.message();
  EXPECT_NE(err.message().find(r.reason), std::string::npos) << err.message();
  EXPECT_EQ(v.key, nullptr);
}

// Flips the lowest bit of one byte: the result always differs and keeps its length, for instance
// 'a' (0x61) becomes '`' (0x60). `at` must be below the size. The string is taken by value, so the
// caller's copy stays as it was.
std::string flipped(std::string s, size_t at) {
  s[at] ^= 0x01;
  return s;
}

// The names become part of the test names, so they must be unique and made of letters and digits.
// The key ids written out under SignedByAnotherKey belong to the fixture keys and change with
// them. In "PK\x03\x04 an", the space ends the hex escape; an 'a' straight after it would be read
// as another digit.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckArchiveRefuses,
    ::testing::Values(
        Refusal{"NoSignatureFile", kSignedText, "-",
                "the archive is not signed: there is no signature file"},
        Refusal{"OneByteOfTheArchiveChanged", flipped(kSignedText, 7), kByTestKey,
                "the signature does not match the archive"},
        Refusal{"ArchiveLonger", std::string(kSignedText) + "x", kByTestKey,
                "the signature does not match the archive"},
        Refusal{"SignedByAnotherKey", kSignedText, kByOtherKey,
                "signed with key 8A981FDB0A87BED5, which this installer does not trust (it "
                "trusts 874471CB67FA45F1 (the test key))"},
        Refusal{"TrustedCommentAltered", kSignedText,
                withTrustedComment(kByTestKey, "fixture signed with the test kez"),
                "the trusted comment does not match its signature"},
        Refusal{"TrustedCommentEmptied", kSignedText, withTrustedComment(kByTestKey, ""),
                "the trusted comment does not match its signature"},
        Refusal{"NotASignatureFile", kSignedText, "PK\x03\x04 an archive, not a signature\n",
                "not a signature file: 1 lines where a signature has 4"},
        Refusal{"LegacySignature", kSignedText, kLegacyByTestKey,
                "not a signature file: line 2: a legacy signature"},
        // The signature's own bytes changed but still base64: it no longer signs the file.
        Refusal{"SignatureBytesChanged", kSignedText, std::string(kByTestKey).replace(80, 1, "B"),
                "the signature does not match the archive"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckArchive, RefusesASignatureFileThatIsADirectory) {
  Signed s(kSignedText, nullptr);
  // Takes the signature's place after the archive is open. Only the file's name is expected in the
  // error, not the wording of the reason.
  std::filesystem::create_directory(s.dir / "product.zip.minisig");
  Verified v;
  const Error err = CheckArchive(s.file, kTestKeyOnly, &v);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("product.zip.minisig"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace Util::signature

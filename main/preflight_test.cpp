#include "main/preflight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/Util/base/process.h"
#include "pkg/Util/base/run_log.h"
#include "tests/support/files.h"

namespace driver {
namespace {

namespace signature = Util::signature;

constexpr const char* kOtherKey = "RWTVvocK2x+Yijj7+eT7FD7Nbi+Z9JdgfTSo8rSkma+b4H/GvHr2RKwd";

signature::TrustedKey key(const std::string& base64, const std::string& label) {
  signature::TrustedKey k{.label = label};
  EXPECT_TRUE(signature::ParsePublicKey(base64, &k.key).ok()) << base64;
  return k;
}

std::string testKey() {
  std::ifstream in(HALVERN_TEST_PUBLIC_KEY);
  std::string line;
  std::getline(in, line);  // its untrusted comment
  std::getline(in, line);
  return line;
}

const Check& named(const std::vector<Check>& checks, const std::string& name) {
  const auto it =
      std::find_if(checks.begin(), checks.end(), [&](const Check& c) { return c.name == name; });
  EXPECT_NE(it, checks.end()) << name;
  return *it;
}

// The signature's check as a run meets it: the archive's path checked first, the
// signature over the archive that check opened, the outcome in the install log.
class SignatureCheck : public testing::Test {
 protected:
  void SetUp() override {
    Util::runlog::Reset();
    Util::runlog::Open([this](std::string_view text) {
      log_.append(text);
      return Util::Error();
    });
    Util::testing_support::WriteFile(zip_, "the archive's bytes\n");
  }
  void TearDown() override { Util::runlog::Reset(); }

  void sign() {
    const auto res = Util::process::Run(
        {.program = "minisign",
         .args = {"-S", "-s", HALVERN_TEST_SECRET_KEY, "-m", zip_, "-t", "preflight"}});
    ASSERT_FALSE(res.err) << res.err.message();
  }

  Util::Error check(const std::vector<signature::TrustedKey>& keys) {
    const PreflightInput in{.installDir = dir_ / "inst", .signingKeys = &keys};
    const std::vector<Check> checks = ArchiveChecks(in, zip_, &archive_);
    EXPECT_FALSE(named(checks, "archive path").run());
    return named(checks, "archive signature").run();
  }

  Util::testing_support::ScopedTempDir dir_{"halvern-preflight"};
  std::string zip_ = dir_ / "product.zip";
  CheckedArchive archive_;
  std::string log_;
};

TEST_F(SignatureCheck, ABuildWithoutKeysChecksNothingAndLogsSo) {
  EXPECT_FALSE(check({}));
  EXPECT_NE(log_.find("archive signature: not verified: this build trusts no key (a developer "
                      "build; a release is built with HALVERN_TRUSTED_KEYS)\n"),
            std::string::npos)
      << log_;
}

TEST_F(SignatureCheck, AVerifiedArchiveIsTheOpenedOneAndItsKeyAndCommentAreLogged) {
  sign();
  const Util::Error err = check({key(kOtherKey, "another"), key(testKey(), "the test key")});
  ASSERT_FALSE(err) << err.message();
  EXPECT_NE(log_.find("archive signature: verified with key 874471CB67FA45F1 (the test key); "
                      "trusted comment: preflight\n"),
            std::string::npos)
      << log_;
  // What was verified is what the later checks and the extraction read.
  EXPECT_TRUE(archive_.opened);
  EXPECT_EQ(archive_.file->path(), zip_);
}

TEST_F(SignatureCheck, WithKeysAnUnsignedOrForeignArchiveIsRefusedAndNothingLogged) {
  const std::vector<signature::TrustedKey> other = {key(kOtherKey, "another")};
  Util::Error err = check(other);
  EXPECT_EQ(err.message(), "archive " + zip_ + ", signature file " + zip_ +
                               ".minisig: the archive is not signed: there is no signature file");
  sign();
  CheckedArchive fresh;
  archive_ = std::move(fresh);
  err = check(other);
  EXPECT_EQ(err.message(), "archive " + zip_ + ", signature file " + zip_ +
                               ".minisig: signed with key 874471CB67FA45F1, which this installer "
                               "does not trust (it trusts 8A981FDB0A87BED5 (another))");
  EXPECT_EQ(log_.find("archive signature:"), std::string::npos) << log_;
}

}  // namespace
}  // namespace driver

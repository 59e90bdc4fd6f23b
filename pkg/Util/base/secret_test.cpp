#include "pkg/Util/base/secret.h"

#include <gtest/gtest.h>

namespace Util {
namespace {

TEST(WipeSecret, ZeroesEveryByteTheTextCouldHaveHeld) {
  std::string secret = "s3cret password that is longer than the small-string buffer";
  secret.resize(10);  // the tail past the size still holds password bytes
  const char* bytes = secret.data();
  const size_t room = secret.capacity();
  WipeSecret(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.data(), bytes);  // the same memory, not a fresh buffer
  for (size_t i = 0; i < room; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(SecretText, TypingIntoItNeverMovesIt) {
  SecretText secret;
  const char* before = secret.text().data();
  for (int i = 0; i < 1000; ++i) secret.text().push_back('x');
  EXPECT_EQ(secret.text().data(), before);
}

}  // namespace
}  // namespace Util

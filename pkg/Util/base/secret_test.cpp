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

// Typed a byte at a time, as a line is read, a secret stays where it started until its
// room is full; the byte after that moves it once, every byte kept.
TEST(SecretText, StaysPutUntilItsRoomIsFull) {
  for (size_t room : {size_t{32}, size_t{4096}}) {
    SCOPED_TRACE(testing::Message() << "room " << room);
    SecretText secret(room);
    const char* start = secret.text().data();
    const size_t full = secret.text().capacity();
    ASSERT_GE(full, room);
    std::string typed;
    for (size_t i = 0; i < full; ++i) {
      typed.push_back(static_cast<char>('a' + i % 26));
      AppendSecret(secret.text(), typed.substr(i));
      ASSERT_EQ(secret.text().data(), start) << "moved at byte " << i + 1;
    }
    typed.push_back('!');
    AppendSecret(secret.text(), "!");
    EXPECT_NE(secret.text().data(), start);
    EXPECT_EQ(secret.text(), typed);
  }
}

// Lines around the reserved room and well past it, appended a byte at a time (as a line
// is read) and in pieces: the text keeps every byte in order however often it moves.
TEST(AppendSecret, KeepsEveryByteAcrossTheRoom) {
  constexpr size_t kRoom = 32;
  for (size_t length : {size_t{0}, kRoom - 1, kRoom, kRoom + 1, 2 * kRoom + 1, 40 * kRoom}) {
    std::string expected;
    for (size_t i = 0; i < length; ++i) expected.push_back(static_cast<char>('!' + i % 90));
    for (size_t piece : {size_t{1}, size_t{7}, kRoom + 5}) {
      SCOPED_TRACE(testing::Message() << length << " bytes in pieces of " << piece);
      SecretText secret(kRoom);
      for (size_t at = 0; at < length; at += piece) {
        AppendSecret(secret.text(), std::string_view(expected).substr(at, piece));
      }
      EXPECT_EQ(secret.text(), expected);
    }
  }
}

}  // namespace
}  // namespace Util

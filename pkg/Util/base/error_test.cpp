#include "pkg/Util/base/error.h"

#include <gtest/gtest.h>

namespace Util {
namespace {

TEST(Error, DefaultIsSuccess) {
  Error err;
  EXPECT_FALSE(err);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(err.message(), "");
}

TEST(Error, ErrorfKeepsOnlyTheText) {
  Error inner = Error::New("no non-loopback IPv4 address found");
  Error err = Errorf("failed to get local IP: {}", inner);
  EXPECT_EQ(err.message(), "failed to get local IP: no non-loopback IPv4 address found");
  EXPECT_FALSE(err.Unwrap());
  EXPECT_FALSE(err.Is(inner));
}

TEST(Error, WrapfKeepsTheInnerErrorReachable) {
  Error inner = Error::New("zip: checksum error");
  Error copy = Wrapf("copy failed: {}", inner);
  Error outer = Wrapf("failed to extract {}: {}", std::string("top/data.bin"), copy);
  EXPECT_EQ(outer.message(), "failed to extract top/data.bin: copy failed: zip: checksum error");
  EXPECT_EQ(outer.Unwrap().message(), "copy failed: zip: checksum error");
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(outer.Is(Error::New("zip: checksum error")));
}

TEST(Error, PercentSignsInTheInnerTextStayLiteral) {
  Error err = Errorf("[error]: {}", Error::New("100% {} %v"));
  EXPECT_EQ(err.message(), "[error]: 100% {} %v");
}

}  // namespace
}  // namespace Util

/*
 * Pins down how Error tells success from failure and what the two formatting helpers keep of an
 * inner error. One table compares the bool conversion, ok() and message() for each way of making
 * an Error. The other tests follow an inner error through Errorf, which reduces it to text, and
 * through Wrapf, which keeps it in a chain.
 */
#include "pkg/Util/base/error.h"

#include <gtest/gtest.h>

namespace Util {
namespace {

// Success is the absence of a cause, never an empty message: every step's
// `if (auto err = Step())` relies on it.
struct OutcomeCase {
  const char* name;
  Error err;
  bool failed;
  const char* message;
};

TEST(Error, FailsExactlyWhenACauseWasGiven) {
  const OutcomeCase cases[] = {
      {"default", Error{}, false, ""},
      {"copy of success", Error(Error{}), false, ""},
      // A failure whose message says nothing is still a failure.
      {"empty message", Error::New(""), true, ""},
      {"message", Error::New("exit status 1"), true, "exit status 1"},
      {"wrapping success", Error::Wrap("step failed", Error{}), true, "step failed"},
      {"unwrapped plain error", Error::New("x").Unwrap(), false, ""},
      {"formatted success", Errorf("step: {}", Error{}), true, "step: "},
  };
  for (const auto& c : cases) {
    // All rows share one test, so a failure needs the row's name to be traced.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(c.err), c.failed);
    EXPECT_EQ(c.err.ok(), !c.failed);
    EXPECT_EQ(c.err.message(), c.message);
  }
}

TEST(Error, ErrorfKeepsOnlyTheText) {
  Error inner = Error::New("no non-loopback IPv4 address found");
  Error err = Errorf("failed to get local IP: {}", inner);
  EXPECT_EQ(err.message(), "failed to get local IP: no non-loopback IPv4 address found");
  EXPECT_FALSE(err.Unwrap());
  // Errorf formats the inner error and passes the text to New, so no link to it remains for Is to
  // follow.
  EXPECT_FALSE(err.Is(inner));
}

TEST(Error, WrapfKeepsTheInnerErrorReachable) {
  Error inner = Error::New("zip: checksum error");
  Error copy = Wrapf("copy failed: {}", inner);
  // The chain is now outer, copy, inner: Unwrap goes one link down, while Is follows both.
  Error outer = Wrapf("failed to extract {}: {}", std::string("top/data.bin"), copy);
  EXPECT_EQ(outer.message(), "failed to extract top/data.bin: copy failed: zip: checksum error");
  EXPECT_EQ(outer.Unwrap().message(), "copy failed: zip: checksum error");
  EXPECT_TRUE(outer.Is(inner));
  // Is compares the shared data's identity, not its text, so a new error with the same message
  // does not match.
  EXPECT_FALSE(outer.Is(Error::New("zip: checksum error")));
}

TEST(Error, PercentSignsInTheInnerTextStayLiteral) {
  // The inner text is an argument and not the format, so its braces are not read as a placeholder.
  Error err = Errorf("[error]: {}", Error::New("100% {} %v"));
  EXPECT_EQ(err.message(), "[error]: 100% {} %v");
}

}  // namespace
}  // namespace Util

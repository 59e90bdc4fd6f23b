#include "pkg/Util/base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

// A Result holds its value or its error, never both and never neither: a step that
// returns success where a value was due still counts as failed.
TEST(Result, HoldsAValueOrTheError) {
  const Error cause = Error::New("no such file");
  const struct {
    const char* name;
    Result<std::string> got;
    bool ok;
    std::string value;
    std::string message;
  } cases[] = {
      {"value", Result<std::string>("bin/java"), true, "bin/java", ""},
      {"empty value", Result<std::string>(std::string()), true, "", ""},
      {"error", Result<std::string>(Wrapf("find java: {}", cause)), false, "fallback",
       "find java: no such file"},
      {"success given for a value", Result<std::string>(Error{}), false, "fallback",
       "no value and no error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(c.got), c.ok);
    EXPECT_EQ(c.got.ok(), c.ok);
    EXPECT_EQ(c.got.err().ok(), c.ok);
    EXPECT_EQ(c.got.err().message(), c.message);
    EXPECT_EQ(c.got.value_or("fallback"), c.value);
    if (c.ok) {
      EXPECT_EQ(*c.got, c.value);
    }
  }
}

TEST(Result, KeepsTheErrorChainAndMovesItsValueOut) {
  const Error cause = Error::New("exit status 2");
  auto fail = [&]() -> Result<std::unique_ptr<int>> { return Wrapf("probe: {}", cause); };
  auto make = []() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(7); };
  const auto failed = fail();
  EXPECT_TRUE(failed.err().Is(cause));
  auto made = make();
  ASSERT_TRUE(made);
  std::unique_ptr<int> taken = std::move(made).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace Util

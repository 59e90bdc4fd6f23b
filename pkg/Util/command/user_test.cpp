#include "pkg/Util/command/user.h"

#include <gtest/gtest.h>

#include "pkg/Util/base/process.h"

namespace Util {
namespace {

TEST(UserExists, AsksTheRealIdProgram) {
  EXPECT_TRUE(userExists("root"));
  EXPECT_FALSE(userExists("no-such-account-halvern-test"));
}

TEST(UserExists, FalseWhenIdCannotStart) {
  process::SetRunnerForTesting([](const process::Command& c) {
    EXPECT_EQ(c.program, "id");
    EXPECT_EQ(c.args, std::vector<std::string>{"root"});
    return process::Result{"", Error::New("failed to start \"id\": No such file or directory")};
  });
  EXPECT_FALSE(userExists("root"));
  process::SetRunnerForTesting(nullptr);
}

}  // namespace
}  // namespace Util

#include "pkg/Util/command/user.h"

#include <gtest/gtest.h>

#include "pkg/Util/base/process.h"
#include "pkg/Util/base/system.h"
#include "tests/support/fake_system.h"

namespace Util {
namespace {

TEST(UserExists, AsksTheRealIdProgram) {
  EXPECT_TRUE(userExists("root"));
  EXPECT_FALSE(userExists("no-such-account-halvern-test"));
}

// What id answers decides; the name reaches it as one argument, and what id writes is
// kept off the console.
struct IdCase {
  const char* name;
  Error idOutcome;
  bool exists;
};

class UserExistsFromId : public testing::TestWithParam<IdCase> {};

TEST_P(UserExistsFromId, AnswersWhatIdSays) {
  const std::string user = "o'neil two words";
  testing_support::FakeSystem system;
  system.On({"id"}, process::Result{"uid=0(root) gid=0(root)\n", GetParam().idOutcome});
  EXPECT_EQ(userExists(user), GetParam().exists);
  const std::vector<process::Command>& asked = system.Commands();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].program, "id");
  EXPECT_EQ(asked[0].args, std::vector<std::string>{user});
  EXPECT_EQ(asked[0].out, process::Stream::Capture);
  EXPECT_EQ(asked[0].err, process::Stream::Capture);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, UserExistsFromId,
    testing::Values(IdCase{"Known", Error{}, true},
                    IdCase{"Unknown", Error::New("exit status 1"), false},
                    // An id that cannot start proves nothing: the account counts as absent.
                    IdCase{"IdMissing",
                           Error::New("failed to start \"id\": No such file or directory"), false}),
    [](const testing::TestParamInfo<IdCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Util

/*
 * Pins the exact texts that trimming, joining and taking the last element give on a platform whose
 * separator is "/", where a backslash is an ordinary character.
 */
#include "pkg/Util/halvernInstaller/install_paths.h"

#include <gtest/gtest.h>

namespace Util {
namespace {

struct TrailingCase {
  std::string in, want;
};

class RemoveTrailingSlash : public testing::TestWithParam<TrailingCase> {};

TEST_P(RemoveTrailingSlash, DropsEveryTrailingSeparator) {
  EXPECT_EQ(removeTrailingSlash(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RemoveTrailingSlash,
    testing::Values(TrailingCase{"/var/tmp/", "/var/tmp"}, TrailingCase{"/var/tmp///", "/var/tmp"},
                    TrailingCase{"/var/tmp", "/var/tmp"}, TrailingCase{"/var//tmp", "/var//tmp"},
                    TrailingCase{"/", ""}, TrailingCase{"///", ""}, TrailingCase{"", ""},
                    // Not a separator here.
                    TrailingCase{"C:\\tmp\\", "C:\\tmp\\"}));

TEST(JoinPath, JoinsAndCleansLikeThePlatform) {
  EXPECT_EQ(joinPath({"/opt/h/", "java"}), "/opt/h/java");
  EXPECT_EQ(joinPath({"/", "usr", "bin", "psql"}), "/usr/bin/psql");
  // The leading separator of "/abs" does not restart the path: the text is first "opt//abs", and
  // cleaning folds the doubled separator.
  EXPECT_EQ(joinPath({"opt", "/abs"}), "opt/abs");
  // "x/.." cancels out, and the empty element adds neither text nor a separator of its own.
  EXPECT_EQ(joinPath({"/opt/./h//x/..", "", "webInstaller"}), "/opt/h/webInstaller");
  EXPECT_EQ(joinPath({"", "java"}), "java");
  EXPECT_EQ(joinPath({"", ""}), "");
}

TEST(BaseName, IsTheLastElement) {
  EXPECT_EQ(baseName("/opt/h/webInstaller/PlinovaInstaller-1.jar"), "PlinovaInstaller-1.jar");
  EXPECT_EQ(baseName("x.jar"), "x.jar");
}

}  // namespace
}  // namespace Util

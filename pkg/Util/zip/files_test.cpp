#include "pkg/Util/zip/files.h"

#include <gtest/gtest.h>

#include "pkg/Util/base/path.h"

namespace Util::zip {
namespace {

struct JoinCase {
  const char* dest;
  const char* name;
  const char* target;
  bool within;
};

class JoinTest : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinTest, CleansAndTellsWhetherTheTargetStaysBelow) {
  const JoinCase& c = GetParam();
  const std::string dest = c.dest[0] ? path::Clean(c.dest) : "";
  const std::string target = path::Join(dest, c.name);
  EXPECT_EQ(target, c.target);
  EXPECT_EQ(Within(target, dest), c.within);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, JoinTest,
    testing::Values(JoinCase{"/opt/app", "a.txt", "/opt/app/a.txt", true},
                    JoinCase{"/opt/app/", "sub//b.txt", "/opt/app/sub/b.txt", true},
                    JoinCase{"/opt/app", "sub/", "/opt/app/sub", true},
                    JoinCase{"/opt/app", "./x/../y", "/opt/app/y", true},
                    JoinCase{"/opt/app", "x/..", "/opt/app", true},
                    JoinCase{"/opt/app", "../evil", "/opt/evil", false},
                    JoinCase{"/opt/app", "a/../../evil", "/opt/evil", false},
                    JoinCase{"/opt/app", "../app2/x", "/opt/app2/x", false},
                    // An absolute name is joined below the destination, not taken as is.
                    JoinCase{"/opt/app", "/etc/passwd", "/opt/app/etc/passwd", true},
                    JoinCase{"/", "etc/x", "/etc/x", true}, JoinCase{"out", "a/b", "out/a/b", true},
                    JoinCase{"out", "../b", "b", false}, JoinCase{"", "a/b", "a/b", true},
                    JoinCase{"", "../b", "../b", false}, JoinCase{"", "/abs", "/abs", false},
                    JoinCase{".", "..", "..", false}));

}  // namespace
}  // namespace Util::zip

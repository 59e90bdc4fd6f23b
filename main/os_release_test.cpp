#include "main/os_release.h"

#include <gtest/gtest.h>

namespace driver {
namespace {

struct Case {
  const char* text;
  const char* name;
  const char* version;
};

class OsRelease : public testing::TestWithParam<Case> {};

TEST_P(OsRelease, GivesTheIdAndTheMajorVersion) {
  const Distribution d = parseOsRelease(GetParam().text);
  EXPECT_EQ(d.name, GetParam().name);
  EXPECT_EQ(d.version, GetParam().version);
}

INSTANTIATE_TEST_SUITE_P(
    Files, OsRelease,
    testing::Values(
        Case{"NAME=\"Rocky Linux\"\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n"
             "VERSION_ID=\"9.4\"\n",
             "rocky", "9"},
        Case{"ID=rhel\nVERSION_ID='8.10'\n", "rhel", "8"},
        Case{"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\r\nVERSION_ID=\"12\"\r\nID=debian\r\n",
             "debian", "12"},
        Case{"# ID=commented\nVERSION_ID=7\n", "linux", "7"},  // the format's default ID
        Case{"", "linux", ""}));

}  // namespace
}  // namespace driver

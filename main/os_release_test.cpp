#include "main/os_release.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.h"

namespace driver {
namespace {

struct Case {
  std::string text;
  const char* name;
  const char* version;
};

class OsRelease : public testing::TestWithParam<Case> {};

// os-release files as the servers ship them, and one written by hand to the format,
// shared with the end-to-end cases.
std::string osRelease(const std::string& file) {
  return Util::testing_support::ReadFile(std::string(HALVERN_OS_RELEASE_DIR) + "/" + file);
}

TEST_P(OsRelease, GivesTheIdAndTheMajorVersion) {
  const Distribution d = parseOsRelease(GetParam().text);
  EXPECT_EQ(d.name, GetParam().name);
  EXPECT_EQ(d.version, GetParam().version);
}

// The files of the RedHat-family servers the installer is made for, with the archive
// folder Postgre/<name>/<version> that each one selects.
INSTANTIATE_TEST_SUITE_P(Servers, OsRelease,
                         testing::Values(Case{osRelease("rhel-7.9"), "rhel", "7"},
                                         Case{osRelease("rhel-8.10"), "rhel", "8"},
                                         Case{osRelease("rhel-9.4"), "rhel", "9"},
                                         Case{osRelease("rhel-10.0"), "rhel", "10"},
                                         Case{osRelease("centos-7"), "centos", "7"},
                                         Case{osRelease("centos-stream-9"), "centos", "9"},
                                         Case{osRelease("rocky-8.10"), "rocky", "8"},
                                         Case{osRelease("rocky-9.4"), "rocky", "9"},
                                         Case{osRelease("almalinux-9.4"), "almalinux", "9"},
                                         Case{osRelease("ol-8.9"), "ol", "8"},
                                         Case{osRelease("amzn-2023"), "amzn", "2023"},
                                         Case{osRelease("fedora-40"), "fedora", "40"}));

// The format's rules: comments and blank lines, values bare or in either quotes, escapes
// inside double quotes only, the last assignment of a key wins, a missing ID is "linux".
INSTANTIATE_TEST_SUITE_P(
    Format, OsRelease,
    testing::Values(
        Case{osRelease("handwritten"), "rhel", "9"},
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

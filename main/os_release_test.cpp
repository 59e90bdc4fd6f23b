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

// os-release files as the servers ship them, and one written by hand to the format.
constexpr const char* kRhel79 = R"os(NAME="Red Hat Enterprise Linux Server"
VERSION="7.9 (Maipo)"
ID="rhel"
ID_LIKE="fedora"
VARIANT="Server"
VARIANT_ID="server"
VERSION_ID="7.9"
PRETTY_NAME="Red Hat Enterprise Linux Server 7.9 (Maipo)"
ANSI_COLOR="0;31"
CPE_NAME="cpe:/o:redhat:enterprise_linux:7.9:GA:server"
HOME_URL="https://www.redhat.com/"
)os";

constexpr const char* kRhel810 = R"os(NAME="Red Hat Enterprise Linux"
VERSION="8.10 (Ootpa)"
ID="rhel"
ID_LIKE="fedora"
VERSION_ID="8.10"
PLATFORM_ID="platform:el8"
PRETTY_NAME="Red Hat Enterprise Linux 8.10 (Ootpa)"
ANSI_COLOR="0;31"
CPE_NAME="cpe:/o:redhat:enterprise_linux:8::baseos"
)os";

constexpr const char* kRhel94 = R"os(NAME="Red Hat Enterprise Linux"
VERSION="9.4 (Plow)"
ID="rhel"
ID_LIKE="fedora"
VERSION_ID="9.4"
PLATFORM_ID="platform:el9"
PRETTY_NAME="Red Hat Enterprise Linux 9.4 (Plow)"
ANSI_COLOR="0;31"
LOGO="fedora-logo-icon"
CPE_NAME="cpe:/o:redhat:enterprise_linux:9::baseos"
)os";

constexpr const char* kRhel100 = R"os(NAME="Red Hat Enterprise Linux"
VERSION="10.0 (Coughlan)"
ID="rhel"
ID_LIKE="centos fedora"
VERSION_ID="10.0"
PLATFORM_ID="platform:el10"
PRETTY_NAME="Red Hat Enterprise Linux 10.0 (Coughlan)"
ANSI_COLOR="0;31"
CPE_NAME="cpe:/o:redhat:enterprise_linux:10::baseos"
)os";

constexpr const char* kCentOS7 = R"os(NAME="CentOS Linux"
VERSION="7 (Core)"
ID="centos"
ID_LIKE="rhel fedora"
VERSION_ID="7"
PRETTY_NAME="CentOS Linux 7 (Core)"
ANSI_COLOR="0;31"
CPE_NAME="cpe:/o:centos:centos:7"
)os";

constexpr const char* kCentOSStream9 = R"os(NAME="CentOS Stream"
VERSION="9"
ID="centos"
ID_LIKE="rhel fedora"
VERSION_ID="9"
PLATFORM_ID="platform:el9"
PRETTY_NAME="CentOS Stream 9"
ANSI_COLOR="0;31"
CPE_NAME="cpe:/o:centos:centos:9"
)os";

constexpr const char* kRocky810 = R"os(NAME="Rocky Linux"
VERSION="8.10 (Green Obsidian)"
ID="rocky"
ID_LIKE="rhel centos fedora"
VERSION_ID="8.10"
PLATFORM_ID="platform:el8"
PRETTY_NAME="Rocky Linux 8.10 (Green Obsidian)"
ANSI_COLOR="0;32"
CPE_NAME="cpe:/o:rocky:rocky:8:GA"
)os";

constexpr const char* kRocky94 = R"os(NAME="Rocky Linux"
VERSION="9.4 (Blue Onyx)"
ID="rocky"
ID_LIKE="rhel centos fedora"
VERSION_ID="9.4"
PLATFORM_ID="platform:el9"
PRETTY_NAME="Rocky Linux 9.4 (Blue Onyx)"
ANSI_COLOR="0;32"
CPE_NAME="cpe:/o:rocky:rocky:9::baseos"
)os";

constexpr const char* kAlma94 = R"os(NAME="AlmaLinux"
VERSION="9.4 (Seafoam Ocelot)"
ID="almalinux"
ID_LIKE="rhel centos fedora"
VERSION_ID="9.4"
PLATFORM_ID="platform:el9"
PRETTY_NAME="AlmaLinux 9.4 (Seafoam Ocelot)"
ANSI_COLOR="0;34"
CPE_NAME="cpe:/o:almalinux:almalinux:9::baseos"
)os";

constexpr const char* kOracle89 = R"os(NAME="Oracle Linux Server"
VERSION="8.9"
ID="ol"
ID_LIKE="fedora"
VARIANT="Server"
VARIANT_ID="server"
VERSION_ID="8.9"
PLATFORM_ID="platform:el8"
PRETTY_NAME="Oracle Linux Server 8.9"
ANSI_COLOR="0;31"
CPE_NAME="cpe:/o:oracle:linux:8:9:server"
)os";

constexpr const char* kAmazon2023 = R"os(NAME="Amazon Linux"
VERSION="2023"
ID="amzn"
ID_LIKE="fedora"
VERSION_ID="2023"
PLATFORM_ID="platform:al2023"
PRETTY_NAME="Amazon Linux 2023.5.20240805"
ANSI_COLOR="0;33"
CPE_NAME="cpe:2.3:o:amazon:amazon_linux:2023"
)os";

constexpr const char* kFedora40 = R"os(NAME="Fedora Linux"
VERSION="40 (Server Edition)"
ID=fedora
VERSION_ID=40
VERSION_CODENAME=""
PLATFORM_ID="platform:f40"
PRETTY_NAME="Fedora Linux 40 (Server Edition)"
ANSI_COLOR="0;38;2;60;110;180"
CPE_NAME="cpe:/o:fedoraproject:fedora:40"
VARIANT_ID=server
)os";

constexpr const char* kHandwritten = R"os(# Written by hand.
#ID=commented-out

NAME='Halvern test "server"'
PRETTY_NAME="Halvern \"test\" server \$HOME"
ID=rocky
ID="rhel"
VERSION_ID='9.4'
  # an indented line that is no assignment
)os";

TEST_P(OsRelease, GivesTheIdAndTheMajorVersion) {
  const Distribution d = parseOsRelease(GetParam().text);
  EXPECT_EQ(d.name, GetParam().name);
  EXPECT_EQ(d.version, GetParam().version);
}

// The files of the RedHat-family servers the installer is made for, with the archive
// folder Postgre/<name>/<version> that each one selects.
INSTANTIATE_TEST_SUITE_P(
    Servers, OsRelease,
    testing::Values(Case{kRhel79, "rhel", "7"}, Case{kRhel810, "rhel", "8"},
                    Case{kRhel94, "rhel", "9"}, Case{kRhel100, "rhel", "10"},
                    Case{kCentOS7, "centos", "7"}, Case{kCentOSStream9, "centos", "9"},
                    Case{kRocky810, "rocky", "8"}, Case{kRocky94, "rocky", "9"},
                    Case{kAlma94, "almalinux", "9"}, Case{kOracle89, "ol", "8"},
                    Case{kAmazon2023, "amzn", "2023"}, Case{kFedora40, "fedora", "40"}));

// The format's rules: comments and blank lines, values bare or in either quotes, escapes
// inside double quotes only, the last assignment of a key wins, a missing ID is "linux".
INSTANTIATE_TEST_SUITE_P(
    Format, OsRelease,
    testing::Values(
        Case{kHandwritten, "rhel", "9"},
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

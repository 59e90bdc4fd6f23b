/*
 * Runs the path functions over one table of calls and expected results. rowsHere picks the rows of
 * the platform the test was built for, the suite makes a test of each, and apply turns the row's
 * operation name into the call. A build therefore checks one platform's rows only, and the other
 * rows need a build for that platform. Absolute depends on the working directory, so it has its
 * own test, which works out the expected text at run time.
 */
#include "pkg/Util/base/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "pkg/Util/base/utf8_path.h"

namespace Util::path {
namespace {

enum class On { Linux, Windows };

// One call and its result: op selects the function in apply, in holds the arguments in their
// order, and want is the exact text expected.
struct Row {
  On on;
  const char* op;
  std::vector<std::string> in;
  std::string want;
};

// GoogleTest uses this operator to print a parameter, so a failure shows a readable call such as
// Join("/opt/app", "x/..").
std::ostream& operator<<(std::ostream& os, const Row& r) {
  os << r.op << "(";
  for (size_t i = 0; i < r.in.size(); ++i) os << (i ? ", " : "") << '"' << r.in[i] << '"';
  return os << ")";
}

// The arguments are mostly read with at(), so a row with too few of them throws instead of reading
// beyond the vector.
std::string apply(const Row& r) {
  // As a std::string it is compared by content; == between two char pointers would compare
  // addresses.
  const std::string op = r.op;
  if (op == "Clean") return Clean(r.in.at(0));
  if (op == "Join") return Join(r.in.at(0), r.in.at(1));
  if (op == "JoinAll") {
    // An initializer_list gets its length from the source text and cannot be made from a vector,
    // so each number of elements needs a call of its own. A longer row needs a new case here.
    switch (r.in.size()) {
      case 2:
        return Join({r.in[0], r.in[1]});
      case 3:
        return Join({r.in[0], r.in[1], r.in[2]});
      case 4:
        return Join({r.in[0], r.in[1], r.in[2], r.in[3]});
    }
  }
  if (op == "Dir") return Dir(r.in.at(0));
  if (op == "Parent") return Parent(r.in.at(0));
  if (op == "Base") return Base(r.in.at(0));
  if (op == "WithoutTrailingSeparator") return WithoutTrailingSeparator(r.in.at(0));
  // A misspelt operation ends here, and so does a JoinAll row with fewer than two or more than
  // four elements. The explicit failure matters because the empty text returned next could equal
  // the row's want.
  ADD_FAILURE() << "no such operation " << op;
  return "";
}

constexpr On L = On::Linux;
constexpr On W = On::Windows;

// A row runs on one platform only, so a rule that holds on both needs two rows. As an example of a
// trace, "C:/a/../b/" has "C:" set aside, ".." removes "a", and the empty part after the last
// slash is skipped, which leaves "C:\b". The rows with Chinese names show that splitting byte by
// byte does no harm: in UTF-8 every byte of such a letter is above 0x7F, so none can be mistaken
// for a separator.
const std::vector<Row> kRows = {
    {L, "Clean", {""}, "."},
    {L, "Clean", {"a//b/./c/"}, "a/b/c"},
    {L, "Clean", {"a/.."}, "."},
    {L, "Clean", {"../../a"}, "../../a"},
    {L, "Clean", {"/../a"}, "/a"},  // nothing stands above the root
    {L, "Clean", {"//opt///h/"}, "/opt/h"},
    {L, "Clean", {"C:\\tmp\\"}, "C:\\tmp\\"},  // a backslash is a letter here
    {W, "Clean", {""}, "."},
    {W, "Clean", {"a/b\\c"}, "a\\b\\c"},
    {W, "Clean", {"C:/a/../b/"}, "C:\\b"},
    {W, "Clean", {"C:\\..\\x"}, "C:\\x"},
    {W, "Clean", {"c:"}, "c:."},  // the drive's current directory, kept explicit
    {W, "Clean", {"C:\\"}, "C:\\"},
    {W, "Clean", {"//server/share/h/../a"}, "\\\\server\\share\\a"},

    {L, "Join", {"/opt/app/", "sub//b.txt"}, "/opt/app/sub/b.txt"},
    {L, "Join", {"/opt/app", "x/.."}, "/opt/app"},
    {L, "Join", {"/opt/app", "../evil"}, "/opt/evil"},
    // A name beginning with a separator goes below the directory, not in its place.
    {L, "Join", {"/opt/app", "/etc/passwd"}, "/opt/app/etc/passwd"},
    {L, "Join", {"", "a/b/"}, "a/b"},
    {L, "Join", {"/opt/app/", ""}, "/opt/app"},
    {L, "Join", {"", ""}, "."},
    {W, "Join", {"C:\\安裝", "Postgre"}, "C:\\安裝\\Postgre"},
    {W,
     "Join",
     {"C:\\Users\\Zoë\\下載\\", "HalvernInstaller_Windows.zip"},
     "C:\\Users\\Zoë\\下載\\HalvernInstaller_Windows.zip"},
    {W, "Join", {"D:\\工作\\.\\a\\..", "app.log"}, "D:\\工作\\app.log"},
    {W, "Join", {"", "安裝\\x"}, "安裝\\x"},
    {W, "Join", {"C:\\", ""}, "C:\\"},
    {W, "Join", {"C:/Halvern", "sub/./c/../d.txt"}, "C:\\Halvern\\sub\\d.txt"},
    // A root joined with a name is not a network share.
    {W, "Join", {"/", "usr"}, "\\usr"},

    {L, "JoinAll", {"/opt/h/", "java"}, "/opt/h/java"},
    {L, "JoinAll", {"/", "usr", "bin", "psql"}, "/usr/bin/psql"},
    {L, "JoinAll", {"opt", "/abs"}, "opt/abs"},
    {L, "JoinAll", {"/opt/./h//x/..", "", "webInstaller"}, "/opt/h/webInstaller"},
    {L, "JoinAll", {"", "java"}, "java"},
    {L, "JoinAll", {"", ""}, ""},  // unlike Join, nothing joined stays empty
    {W,
     "JoinAll",
     {"C:\\Program Files\\Halvern\\", "Postgre", "bin", "psql"},
     "C:\\Program Files\\Halvern\\Postgre\\bin\\psql"},
    {W, "JoinAll", {"C:/Halvern", "webInstaller"}, "C:\\Halvern\\webInstaller"},
    {W, "JoinAll", {"D:\\a\\.\\b\\..\\c", "", "java"}, "D:\\a\\c\\java"},
    {W,
     "JoinAll",
     {"C:\\安裝 路徑", "Postgre", "bin", "psql"},
     "C:\\安裝 路徑\\Postgre\\bin\\psql"},
    {W, "JoinAll", {"/", "usr", "bin", "psql"}, "\\usr\\bin\\psql"},

    {L, "Dir", {"/opt/app/a.txt"}, "/opt/app"},
    {L, "Dir", {"/a"}, "/"},
    {L, "Dir", {"a.txt"}, "."},
    {L, "Dir", {"out/sub/b"}, "out/sub"},
    {L, "Dir", {"out/sub/"}, "out/sub"},  // the last separator, not the last element
    {W, "Dir", {"C:\\Halvern\\sub\\b.txt"}, "C:\\Halvern\\sub"},
    {W, "Dir", {"C:/Halvern/a.txt"}, "C:\\Halvern"},
    {W, "Dir", {"C:\\a"}, "C:\\"},
    {W, "Dir", {"C:a"}, "C:."},
    {W, "Dir", {"\\\\server\\share"}, "\\\\server\\share"},

    {L, "Parent", {"/var/lib/pgsql/16/data"}, "/var/lib/pgsql/16"},
    {L, "Parent", {"/var/lib/pgsql/"}, "/var/lib"},  // unlike Dir
    {L, "Parent", {"/a"}, "/"},
    {L, "Parent", {"/"}, "/"},  // the root is its own parent
    {L, "Parent", {"//"}, "/"},
    {L, "Parent", {"data"}, "."},
    {L, "Parent", {"."}, "."},
    {L, "Parent", {".."}, "."},
    {L, "Parent", {"../.."}, ".."},
    {L, "Parent", {""}, "."},
    {W, "Parent", {"C:\\data\\"}, "C:\\"},
    {W, "Parent", {"C:\\"}, "C:\\"},

    {L, "Base", {"/opt/h/webInstaller/PlinovaInstaller-1.jar"}, "PlinovaInstaller-1.jar"},
    {L, "Base", {"x.jar"}, "x.jar"},
    {W, "Base", {"C:\\安裝\\軟體-1.0.jar"}, "軟體-1.0.jar"},
    {W, "Base", {"x.jar"}, "x.jar"},

    {L, "WithoutTrailingSeparator", {"/var/tmp/"}, "/var/tmp"},
    {L, "WithoutTrailingSeparator", {"/var/tmp///"}, "/var/tmp"},
    {L, "WithoutTrailingSeparator", {"/var//tmp"}, "/var//tmp"},
    {L, "WithoutTrailingSeparator", {"///"}, ""},
    {L, "WithoutTrailingSeparator", {""}, ""},
    {L, "WithoutTrailingSeparator", {"C:\\tmp\\"}, "C:\\tmp\\"},
    {W, "WithoutTrailingSeparator", {"C:\\tmp\\\\\\"}, "C:\\tmp"},
    {W, "WithoutTrailingSeparator", {"C:\\tmp"}, "C:\\tmp"},
    {W, "WithoutTrailingSeparator", {"C:/tmp/"}, "C:/tmp/"},  // only backslashes go
    {W, "WithoutTrailingSeparator", {"C:\\tmp/\\"}, "C:\\tmp/"},
    {W, "WithoutTrailingSeparator", {"\\\\\\"}, ""},
};

// The rows of the platform this test was built for.
std::vector<Row> rowsHere() {
  // The separator comes from the platform file linked into the test, so the choice of rows follows
  // the code under test and needs no preprocessor switch.
  const On here = kSeparator == '\\' ? On::Windows : On::Linux;
  std::vector<Row> rows;
  for (const Row& r : kRows) {
    if (r.on == here) rows.push_back(r);
  }
  return rows;
}

class PathRules : public testing::TestWithParam<Row> {};

TEST_P(PathRules, GiveTheRowsResult) {
  // The row is streamed as well because the compared expressions read the same for every row.
  EXPECT_EQ(apply(GetParam()), GetParam().want) << GetParam();
}

// Each row is a test of its own, so one failure does not hide the others. With no naming function
// GoogleTest numbers them by position, and a row put in the middle shifts the numbers after it.
INSTANTIATE_TEST_SUITE_P(Here, PathRules, testing::ValuesIn(rowsHere()));

// Commands run from "/" need absolute paths; one given absolute stays byte for byte.
TEST(Absolute, KeepsAnAbsolutePathAndAnchorsARelativeOne) {
  // The tests may be started from any directory, so the expected texts are built on the current
  // one.
  const std::string here = PathText(std::filesystem::current_path());
  // The trailing slash has to survive: Absolute returns such a path before Clean can touch it.
  EXPECT_EQ(Absolute(here + "/pgData/"), here + "/pgData/");
  // A relative path does go through Clean, so the "." disappears, while the blank stays inside its
  // element.
  EXPECT_EQ(Absolute("hal vern/./pgData"), Join({here, "hal vern", "pgData"}));
}

}  // namespace
}  // namespace Util::path

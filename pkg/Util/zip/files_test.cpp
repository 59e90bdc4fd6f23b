/*
 * Tests two things on a POSIX system: that an archive name joined to a destination comes out clean
 * and is rightly judged inside or outside it, and that CheckTrustedTree passes a sound directory
 * tree or names the offending path. Both are driven by tables. A join case is pure text, while a
 * tree case holds a function that alters a freshly built tree on disk and the exact message
 * expected afterwards. Every tree test works in its own temporary directory, so cases share no
 * files.
 */
#include "pkg/Util/zip/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/Util/base/path.h"
#include "tests/support/zip_fixtures.h"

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
  // An empty destination bypasses Clean and reaches Join and Within as it is, so the rows with ""
  // test that form separately from the row with ".".
  const std::string dest = c.dest[0] ? path::Clean(c.dest) : "";
  const std::string target = path::Join(dest, c.name);
  EXPECT_EQ(target, c.target);
  EXPECT_EQ(Within(target, dest), c.within);
}

// The row ending in /opt/app2/x rules out a bare prefix test: the text starts with /opt/app, yet
// the path is a sibling. "x/.." resolves to the destination itself, which counts as within.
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

// ---- A tree used as it stands: everything in it the installer's own. ----

using namespace Util::testing_support;

// Messages are compared whole, so a change of wording in CheckTrustedTree has to be repeated in
// these two endings.
const std::string kOwned = " is owned by another user (uid " + std::to_string(kAnotherUid) +
                           "); what another account owns is not trusted";
const std::string kWritable = "; what another account can change is not trusted";

// A tree as an extraction and the database step leave it: directories and files of the
// installer's own, a set-user-ID program, links within the tree and out of it, and the
// database's data directory.
void makeCleanTree(const std::string& root) {
  // The empty first item makes the root itself, which must come first because mkdir creates one
  // level only.
  for (const char* d : {"", "/bin", "/etc", "/lib", "/pgData"}) {
    ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0) << d;
  }
  WriteFile(root + "/bin/tool", "tool\n", fs::perms(04755));
  WriteFile(root + "/etc/conf", "conf\n", fs::perms(0644));
  WriteFile(root + "/pgData/PG_VERSION", "16\n", fs::perms(0600));
  // The target is resolved from lib, where the link lies, and so reaches the tree's own etc/conf.
  fs::create_symlink("../etc/conf", root + "/lib/conf.link");
  fs::create_symlink("/tmp", root + "/lib/tmp.link");
}

// `change` is a plain function pointer, so the lambdas in the table cannot capture; what they need
// comes in through the two arguments.
struct TreeCase {
  const char* label;
  // Changes the clean tree at `root`, below `dir`; returns the path to check.
  std::string (*change)(const TempDir& dir, const std::string& root);
  std::string message;     // "%r" stands for the tree's root; empty when the tree passes
  bool needsRoot = false;  // another account owns what is changed
};

// GoogleTest finds this by argument-dependent lookup and shows the label instead of the raw bytes
// of the struct.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.label; }

std::vector<TreeCase> treeCases() {
  return {
      {"clean", [](const TempDir&, const std::string& root) { return root; }, ""},
      {"root_given_as_a_link",
       [](const TempDir& dir, const std::string& root) {
         // The link itself is returned as the path to check: a root may be reached through a link,
         // although links found inside the tree are not followed.
         fs::create_symlink(root, dir / "link-to-tree");
         return dir / "link-to-tree";
       },
       ""},
      // Never followed, a link may lead anywhere: here to a place open to all.
      {"link_to_a_place_anyone_may_change",
       [](const TempDir& dir, const std::string& root) {
         // The mode is set by chmod afterwards because the test's umask of 022 would cut a
         // creation mode of 0777 to 0755.
         fs::create_directories(dir / "open");
         ::chmod((dir / "open").c_str(), 0777);
         ::mkfifo((dir / "open/pipe").c_str(), 0666);
         fs::create_symlink(dir / "open", root + "/lib/open.link");
         return root;
       },
       ""},
      {"data_directory_is_left_out",
       [](const TempDir&, const std::string& root) {
         // The FIFO, the mode 0777 and, when run as root, the foreign owner would each be refused
         // elsewhere. Passing shows that neither the directory itself nor its content is examined.
         const std::string data = root + "/pgData";
         ::mkfifo((data + "/pipe").c_str(), 0666);
         ::chmod(data.c_str(), 0777);
         if (RunsAsRoot()) ::chown(data.c_str(), kAnotherUid, kAnotherUid);
         return root;
       },
       ""},
      // Only directly below the root.
      {"data_directory_further_down_is_checked",
       [](const TempDir&, const std::string& root) {
         ::mkdir((root + "/lib/pgData").c_str(), 0755);
         ::chmod((root + "/lib/pgData").c_str(), 0777);
         return root;
       },
       "%r/lib/pgData is writable by other users (mode 0777)" + kWritable},
      {"file_of_another_account",
       [](const TempDir&, const std::string& root) {
         const std::string planted = root + "/etc/planted";
         // The callback reports whether the file really exists, so a failed planting is seen here
         // and not just as a missing message later.
         EXPECT_TRUE(PlantAsAnotherUser(root + "/etc", [&] {
           WriteFile(planted, "planted\n");
           return fs::is_regular_file(planted);
         }));
         return root;
       },
       "%r/etc/planted" + kOwned, true},
      {"link_of_another_account",
       [](const TempDir&, const std::string& root) {
         const std::string planted = root + "/lib/planted.link";
         // The target bin/tool is the tree's own, so the complaint can only be about the owner of
         // the link.
         EXPECT_TRUE(PlantAsAnotherUser(
             root + "/lib", [&] { return ::symlink("../bin/tool", planted.c_str()) == 0; }));
         return root;
       },
       "%r/lib/planted.link" + kOwned, true},
      {"group_writable_directory",
       [](const TempDir&, const std::string& root) {
         ::chmod((root + "/lib").c_str(), 0775);
         // Mode 0775 gives write access to the group alone, which is already enough to be refused.
         return root;
       },
       "%r/lib is writable by other users (mode 0775)" + kWritable},
      {"file_writable_by_others",
       [](const TempDir&, const std::string& root) {
         ::chmod((root + "/etc/conf").c_str(), 0646);
         return root;
       },
       "%r/etc/conf is writable by other users (mode 0646)" + kWritable},
      {"root_writable_by_others",
       [](const TempDir&, const std::string& root) {
         ::chmod(root.c_str(), 0777);
         return root;
       },
       "%r is writable by other users (mode 0777)" + kWritable},
      {"fifo",
       [](const TempDir&, const std::string& root) {
         ::mkfifo((root + "/lib/pipe").c_str(), 0600);
         // Mode 0600 and the installer's ownership leave the file type as the sole reason for
         // refusal.
         return root;
       },
       "%r/lib/pipe is not a regular file (a FIFO); only regular files and directories are "
       "trusted"},
      {"hard_link",
       [](const TempDir& dir, const std::string& root) {
         ::link((root + "/etc/conf").c_str(), (dir / "conf.again").c_str());
         // The second name lies outside the tree, where a walk of the tree would not meet it; the
         // link count of 2 on etc/conf gives it away.
         return root;
       },
       "%r/etc/conf has 2 links; a file that also has another name is not trusted"},
  };
}

class TrustedTreeTest : public testing::TestWithParam<TreeCase> {};

TEST_P(TrustedTreeTest, NamesThePathItMayNotUse) {
  if (GetParam().needsRoot && !RunsAsRoot()) GTEST_SKIP() << "no other account to plant as";
  TempDir dir;
  // Must precede the building of the tree: under a caller's umask of 077, for instance, the
  // directories would get 0700 instead of 0755.
  ScopedUmask mask(022);
  const std::string root = dir / "install";
  makeCleanTree(root);
  // A failed ASSERT in the helper returns from the helper only, so the test has to stop here
  // itself or it would go on with a partial tree.
  if (HasFatalFailure()) return;
  const std::string checked = GetParam().change(dir, root);
  std::string want = GetParam().message;
  // The root is known only at run time, so "%r/lib/pipe" becomes the full path of lib/pipe here.
  for (size_t at; (at = want.find("%r")) != std::string::npos;) want.replace(at, 2, root);
  EXPECT_EQ(CheckTrustedTree(checked, {"pgData"}).message(), want);
}

// Labels become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Trees, TrustedTreeTest, testing::ValuesIn(treeCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(TrustedTree, MissingRootIsAnError) {
  TempDir dir;
  EXPECT_EQ(CheckTrustedTree(dir / "missing", {}).message(),
            "open " + (dir / "missing") + ": No such file or directory");
}

}  // namespace
}  // namespace Util::zip

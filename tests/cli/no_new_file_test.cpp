// A library whose folder takes no new file from the user: the default playlist's failure points
// to -out, whether a playlist is there already or not, and never where the folder would take
// one. Run as nobody when the tests run as root; the read-only mount needs root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/cli/expected.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

using namespace ::qj::expected;
using ::qj::testing::ProcessOptions;
using ::qj::testing::ProcessResult;
using ::qj::testing::readFile;
using ::qj::testing::runProcess;
using ::qj::testing::runTool;
using ::qj::testing::TempTree;

const std::string kPointer =
    " (the library's folder takes no new file: give -out a path you may write)";
const std::string kOld = "{\"old\": true}";

struct FolderCase {
  const char* what;
  mode_t folderMode;
  int playlistMode;  // -1: no playlist there
  bool pointer;      // the line ends in the pointer to -out
  bool written = false;
  friend void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.what; }
};

class NoNewFile : public ::testing::TestWithParam<FolderCase> {
 protected:
  void SetUp() override {
    if (!testing::whyNotAsNobody().empty()) GTEST_SKIP() << testing::whyNotAsNobody();
  }
};

TEST_P(NoNewFile, PointsToOutWhereTheFolderTakesNone) {
  const FolderCase& c = GetParam();
  TempTree t;
  t.file("lib/A/a.mp4");
  const std::string playlist = t.path("lib/playlist.json");
  if (c.playlistMode >= 0) {
    t.file("lib/playlist.json", kOld);
    ASSERT_EQ(::chmod(playlist.c_str(), static_cast<mode_t>(c.playlistMode)), 0);
  }
  ASSERT_EQ(::chmod(t.path("lib").c_str(), c.folderMode), 0);
  const std::vector<std::string> names = testing::namesIn(t.path("lib"));

  ProcessOptions o;
  o.asNobody = true;
  const ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "P"}, o);

  if (c.written) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(readFile(playlist).find("\"url\": \"P/A/a.mp4\""), std::string::npos);
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "write failed: open " + playlist + ": permission denied" +
                         (c.pointer ? kPointer : "") + "\n");
    EXPECT_EQ(r.out, kPlainBanner + header(t.path("lib"), "P"));
    // Asking the folder leaves nothing in it, where it takes a new file as where it does not.
    EXPECT_EQ(testing::namesIn(t.path("lib")), names);
    if (c.playlistMode >= 0) {
      EXPECT_EQ(readFile(playlist), kOld);
    }
  }
  ASSERT_EQ(::chmod(t.path("lib").c_str(), 0755), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NoNewFile,
    ::testing::Values(
        FolderCase{"read-only folder without a playlist", 0555, -1, true},
        FolderCase{"read-only folder with a read-only playlist", 0555, 0444, true},
        FolderCase{"read-only folder with a playlist of someone else's", 0555, 0644, true},
        FolderCase{"writable folder with a read-only playlist", 0777, 0444, false},
        FolderCase{"read-only folder with a playlist the user may write", 0555, 0666, false, true}),
    ::qj::testing::CaseName());

// A read-only mount, in a mount namespace of the test's own: no one may write there, the
// superuser included, with a playlist there or not.
TEST(NoNewFileMount, ReadOnlyMountPointsToOut) {
  if (!testing::isRoot()) GTEST_SKIP() << "mounts need the superuser";
  ProcessOptions probe;
  if (runProcess("/usr/bin/unshare", {"-m", "/bin/true"}, probe).status != 0) {
    GTEST_SKIP() << "no mount namespace of its own here";
  }
  for (const bool withPlaylist : {false, true}) {
    TempTree t;
    t.file("lib/A/a.mp4");
    if (withPlaylist) t.file("lib/playlist.json", kOld);
    const std::string script =
        "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$2\" -dir \"$1\" "
        "-prefix P";
    const ProcessResult r =
        runProcess("/usr/bin/unshare",
                   {"-m", "/bin/sh", "-c", script, "sh", t.path("lib"), testing::toolPath()},
                   ProcessOptions{});
    EXPECT_EQ(r.status, 1) << withPlaylist;
    EXPECT_EQ(r.err, "write failed: open " + t.path("lib/playlist.json") +
                         ": read-only file system" + kPointer + "\n")
        << withPlaylist;
    if (withPlaylist) {
      EXPECT_EQ(readFile(t.path("lib/playlist.json")), kOld);
    }
  }
}

}  // namespace
}  // namespace qj

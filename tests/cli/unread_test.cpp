// Folders the scan cannot read: those below the root are named on standard error and the run
// goes on; a root that cannot be reached or read fails it. Run as nobody when the tests run as
// root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/expected.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

namespace fs = std::filesystem;
using namespace ::qj::expected;
using ::qj::testing::ProcessOptions;
using ::qj::testing::ProcessResult;
using ::qj::testing::readFile;
using ::qj::testing::runProcess;
using ::qj::testing::runTool;
using ::qj::testing::TempTree;

// One reader, and several.
class Unread : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!testing::whyNotAsNobody().empty()) GTEST_SKIP() << testing::whyNotAsNobody();
  }
  ProcessResult run(const std::vector<std::string>& args) {
    ProcessOptions o;
    o.asNobody = true;
    o.env = {std::string("QJSCAN_THREADS=") + GetParam()};
    return runTool(args, o);
  }
};

TEST_P(Unread, FoldersBelowTheRootAreNamedInPathOrder) {
  TempTree t;
  t.files({"lib/A/a.mp4", "lib/B/b.mp4", "lib/Bad\nName/c.mp4", "lib/C/Season 1/d.mp4",
           "lib/C/c.mp4", "lib/.hidden/h.mp4", "lib/Z/Deep/e.mp4"});
  // Cannot be opened; listed but not searched, so its subfolder cannot be opened; hidden.
  for (const char* dir : {"lib/B", "lib/Bad\nName", "lib/Z/Deep", "lib/.hidden"}) {
    ASSERT_EQ(::chmod(t.path(dir).c_str(), 0), 0);
  }
  ASSERT_EQ(::chmod(t.path("lib/C").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(t.path("lib").c_str(), 0777), 0);

  const ProcessResult r = run({"-dir", t.path("lib"), "-prefix", "P"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warning: skipped folder " + t.path("lib/B") + ": permission denied\n" +
                       "warning: skipped folder " + t.path("lib/Bad\\x0aName") +
                       ": permission denied\n" + "warning: skipped folder " +
                       t.path("lib/C/Season 1") + ": permission denied\n" +
                       "warning: skipped folder " + t.path("lib/Z/Deep") + ": permission denied\n");
  EXPECT_EQ(r.out, kPlainBanner + header(t.path("lib"), "P") +
                       summary(t.path("lib/playlist.json"), "P/playlist.json",
                               Counts{2, 2, 0, 0, 0, 0, 0, 0}));
  const std::string doc = readFile(t.path("lib/playlist.json"));
  EXPECT_NE(doc.find("\"url\": \"P/A/a.mp4\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"url\": \"P/C/c.mp4\""), std::string::npos) << doc;
}

TEST_P(Unread, RootThatCannotBeListedFailsAndWritesNothing) {
  TempTree t;
  t.files({"lib/a.mp4", "lib/A/a.mp4"});
  t.dir("out");
  ASSERT_EQ(::chmod(t.path("out").c_str(), 0777), 0);
  // Searchable, so that it is a directory to the driver, but not readable.
  ASSERT_EQ(::chmod(t.path("lib").c_str(), 0311), 0);

  const std::string out = t.path("out/playlist.json");
  const ProcessResult r = run({"-dir", t.path("lib"), "-prefix", "P", "-out", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "scan failed: walk root dir: open " + t.path("lib") + ": permission denied\n");
  EXPECT_EQ(r.out, kPlainBanner + header(t.path("lib"), "P"));
  EXPECT_FALSE(fs::exists(out));
}

// An -out whose folder is missing, or is a file, fails before the walk: the line its write would
// give, and none of the warnings the walk would have given of a folder it cannot read. Beside a
// folder that is there, the same tree warns.
TEST_P(Unread, OutputFolderThatIsNotThereFailsBeforeTheWalk) {
  TempTree t;
  t.files({"lib/A/a.mp4", "lib/B/b.mp4", "notes.txt"});
  t.dir("out");
  ASSERT_EQ(::chmod(t.path("out").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(t.path("lib/B").c_str(), 0), 0);
  const std::string warning =
      "warning: skipped folder " + t.path("lib/B") + ": permission denied\n";
  struct Case {
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {t.path("nodir/x.json"),
       "write failed: open " + t.path("nodir/x.json") + ": no such file or directory\n"},
      {t.path("nodir/deeper/x.json"),
       "write failed: open " + t.path("nodir/deeper/x.json") + ": no such file or directory\n"},
      {t.path("notes.txt/x.json"),
       "write failed: open " + t.path("notes.txt/x.json") + ": not a directory\n"},
      {t.path("out/x.json"), warning},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run({"-dir", t.path("lib"), "-prefix", "P", "-out", c.out});
    EXPECT_EQ(r.err, c.err) << c.out;
    if (c.err == warning) {
      EXPECT_EQ(r.status, 0) << c.out;
      EXPECT_TRUE(fs::exists(c.out));
    } else {
      EXPECT_EQ(r.status, 1) << c.out;
      EXPECT_EQ(r.out, kPlainBanner + header(t.path("lib"), "P")) << c.out;
    }
  }
  EXPECT_FALSE(fs::exists(t.path("nodir")));
  ASSERT_EQ(::chmod(t.path("lib/B").c_str(), 0755), 0);
}

INSTANTIATE_TEST_SUITE_P(Walks, Unread, ::testing::Values("1", "2", "16"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) + "_threads";
                         });

// Folders mounted again below themselves, in a mount namespace of the test's own: each is named
// once as a loop, and the run goes on with the rest.
class MountLoop : public ::testing::TestWithParam<const char*> {};

TEST_P(MountLoop, FolderMountedInsideItselfIsNamedAndLeftOut) {
  if (!testing::isRoot()) GTEST_SKIP() << "mounts need the superuser";
  ProcessOptions probe;
  if (runProcess("/usr/bin/unshare", {"-m", "/bin/true"}, probe).status != 0) {
    GTEST_SKIP() << "no mount namespace of its own here";
  }
  TempTree t;
  t.files({"lib/Kids/a.mp4", "lib/Movies/b.mp4", "lib/Movies/Extras/c.mp4"});
  t.dir("lib/Kids/Mirror");
  t.dir("lib/Movies/Extras/Again");
  const std::string script =
      "mount --bind \"$1\" \"$1/Kids/Mirror\" && mount --bind \"$1/Movies\" "
      "\"$1/Movies/Extras/Again\" && exec \"$2\" -dir \"$1\" -prefix P";
  ProcessOptions o;
  o.env = {std::string("QJSCAN_THREADS=") + GetParam()};
  const ProcessResult r =
      runProcess("/usr/bin/unshare",
                 {"-m", "/bin/sh", "-c", script, "sh", t.path("lib"), testing::toolPath()}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warning: skipped folder " + t.path("lib/Kids/Mirror") + ": file system loop\n" +
                       "warning: skipped folder " + t.path("lib/Movies/Extras/Again") +
                       ": file system loop\n");
  EXPECT_EQ(r.out, kPlainBanner + header(t.path("lib"), "P") +
                       summary(t.path("lib/playlist.json"), "P/playlist.json",
                               Counts{3, 3, 0, 0, 0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Walks, MountLoop, ::testing::Values("1", "2", "16"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) + "_threads";
                         });

// A root out of reach: one that cannot be looked at says why, one that is missing or a file is
// named alone, and one that can be entered but not listed fails the scan, before any output is
// opened. Nothing in the tree changes, with the default output as with -out.
struct RootCase {
  const char* what;
  const char* dir;           // -dir, below the tree's top
  mode_t aboveMode;          // of the folder "above" that holds the library
  mode_t libMode;            // of the library "above/lib"
  bool explicitOut = false;  // -out names a file in a folder anyone may write
  std::string err;           // "{ROOT}" stands for the root as the tool shows it
  bool scanned;              // the banner and the header were printed
};

const std::string kNotFound = "root dir not found or not a directory: {ROOT}";
const std::string kUnlisted = "scan failed: walk root dir: open {ROOT}: permission denied";

// The superuser passes every mode, so no mode gives a folder that only root may enter: "above"
// of mode 0 keeps out nobody and, when the tests run unprivileged, its owner alike.
// clang-format off
const RootCase kRootCases[] = {
    {.what = "BehindAFolderNoOneEnters", .dir = "above/lib", .aboveMode = 0, .libMode = 0755,
     .err = kNotFound + ": permission denied", .scanned = false},
    {.what = "BehindAFolderNoOneEntersWithOut", .dir = "above/lib", .aboveMode = 0, .libMode = 0755,
     .explicitOut = true, .err = kNotFound + ": permission denied", .scanned = false},
    // Searchable, so that it is a directory to the driver, but not readable.
    {.what = "CannotBeListed", .dir = "above/lib", .aboveMode = 0755, .libMode = 0311,
     .err = kUnlisted, .scanned = true},
    {.what = "CannotBeListedWithOut", .dir = "above/lib", .aboveMode = 0755, .libMode = 0311,
     .explicitOut = true, .err = kUnlisted, .scanned = true},
    {.what = "Missing", .dir = "above/missing", .aboveMode = 0755, .libMode = 0755,
     .err = kNotFound, .scanned = false},
    {.what = "AFile", .dir = "above/lib/a.mp4", .aboveMode = 0755, .libMode = 0755,
     .err = kNotFound, .scanned = false},
    {.what = "BelowAFile", .dir = "above/lib/a.mp4/lib", .aboveMode = 0755, .libMode = 0755,
     .err = kNotFound, .scanned = false},
};
// clang-format on

class UnreachableRoot : public ::testing::TestWithParam<RootCase> {
 protected:
  void SetUp() override {
    if (!testing::whyNotAsNobody().empty()) GTEST_SKIP() << testing::whyNotAsNobody();
  }
};

TEST_P(UnreachableRoot, OneLineAndNothingWritten) {
  const RootCase& c = GetParam();
  TempTree t;
  t.files({"above/lib/a.mp4", "above/lib/A/b.mp4"});
  t.file("above/lib/playlist.json", "{\"old\": true}\n");
  t.dir("out");
  ASSERT_EQ(::chmod(t.path("out").c_str(), 0777), 0);
  // Taken while the tree can be read, and again once its modes are back.
  const std::vector<std::string> before = testing::snapshot(t.root());
  ASSERT_EQ(::chmod(t.path("above/lib").c_str(), c.libMode), 0);
  ASSERT_EQ(::chmod(t.path("above").c_str(), c.aboveMode), 0);

  const std::string root = t.path(c.dir);
  std::vector<std::string> args{"-dir", root, "-prefix", "P"};
  if (c.explicitOut) args.insert(args.end(), {"-out", t.path("out/playlist.json")});
  ProcessOptions o;
  o.asNobody = true;
  const ProcessResult r = runTool(args, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, testing::expand(c.err, "{ROOT}", root) + "\n");
  EXPECT_EQ(r.out, c.scanned ? kPlainBanner + header(root, "P") : "");

  ASSERT_EQ(::chmod(t.path("above").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(t.path("above/lib").c_str(), 0755), 0);
  EXPECT_EQ(testing::snapshot(t.root()), before);
}

INSTANTIATE_TEST_SUITE_P(Root, UnreachableRoot, ::testing::ValuesIn(kRootCases),
                         testing::CaseName());

}  // namespace
}  // namespace qj

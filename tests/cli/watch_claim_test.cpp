// End-to-end tests of the start of -watch: one watch per playlist, whatever path leads to it, and
// a watch that cannot start (another keeps its playlist, no thread for the stop signals) ends at
// once with one line and status 1.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli/watching.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

using ::qj::testing::Ending;
using ::qj::testing::expand;
using ::qj::testing::ProcessOptions;
using ::qj::testing::readFile;
using ::qj::testing::RunningTool;
using ::qj::testing::snapshot;
using ::qj::testing::TempTree;
using ::qj::testing::waitUntil;
using ::qj::watching::errAndOut;
using ::qj::watching::started;
using namespace std::chrono_literals;

// A tree with a library, a folder beside it for playlists, and a link to each.
void buildTree(const TempTree& t) {
  t.file("lib/Show/a.mp4");
  t.dir("out");
  t.symlink(t.path("lib"), "liblink");
  t.symlink(t.path("out"), "outlink");
}

ProcessOptions inDir(const std::string& cwd) {
  ProcessOptions o;
  o.cwd = cwd;
  return o;
}

// ---------------------------------------------------------------------------------------------
// A second watch of a playlist ends at once, however it names the playlist.

struct ClaimCase {
  const char* what;
  std::vector<std::string> first;   // arguments of the watch that runs, "{T}" for the tree
  std::vector<std::string> second;  // and of the one started beside it
  std::string cwd;                  // of the second, below the tree; "" for the tree
  std::string shown;                // the playlist as its line names it
};

void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.what; }

const std::vector<std::string> kLibrary = {"-watch", "-dir", "{T}/lib", "-prefix", "P"};
const std::vector<std::string> kOutFolder = {"-watch", "-dir", "{T}/lib",          "-prefix",
                                             "P",      "-out", "{T}/out/list.json"};

const ClaimCase kRefused[] = {
    {"the same command", kLibrary, kLibrary, "", "{T}/lib/playlist.json"},
    {"the library through a link to its folder",
     kLibrary,
     {"-watch", "-dir", "{T}/liblink", "-prefix", "P"},
     "",
     "{T}/liblink/playlist.json"},
    {"a relative out in the playlist's folder",
     kLibrary,
     {"-watch", "-dir", "{T}/lib", "-prefix", "P", "-out", "playlist.json"},
     "lib",
     "playlist.json"},
    {"a relative out with a step back",
     kLibrary,
     {"-watch", "-dir", "../lib", "-prefix", "P", "-out", "Show/../playlist.json"},
     "lib",
     "Show/../playlist.json"},
    {"out through a link to its folder",
     kOutFolder,
     {"-watch", "-dir", "{T}/lib", "-prefix", "P", "-out", "{T}/outlink/list.json"},
     "",
     "{T}/outlink/list.json"},
    {"a quiet watch of another library with the same out",
     kOutFolder,
     {"-watch", "-q", "-dir", "{T}/lib/Show", "-prefix", "P", "-out", "{T}/out/list.json"},
     "",
     "{T}/out/list.json"},
};

class WatchClaimRefused : public ::testing::TestWithParam<ClaimCase> {};

// Nothing is written for the claim, in the library or beside the playlist; the first watch goes
// on.
TEST_P(WatchClaimRefused, EndsAtOnceWithOneLine) {
  const ClaimCase& c = GetParam();
  TempTree t;
  buildTree(t);
  RunningTool first(expand(c.first, "{T}", t.root()));
  ASSERT_TRUE(waitUntil([&] { return started(first); })) << errAndOut(first);
  const std::vector<std::string> before = snapshot(t.root());

  RunningTool second(expand(c.second, "{T}", t.root()), inDir(t.path(c.cwd)));
  const Ending end = second.wait(20s);
  EXPECT_EQ(end.status, 1) << "signal " << end.signal;
  EXPECT_EQ(second.err(), "another watch keeps " + expand(c.shown, "{T}", t.root()) + " current\n");
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(snapshot(t.root()), before);
  EXPECT_TRUE(first.running()) << errAndOut(first);
  EXPECT_EQ(first.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, WatchClaimRefused, ::testing::ValuesIn(kRefused),
                         testing::CaseName());

// The first watch still keeps its playlist current once a second was refused.
TEST(SlowWatchClaim, FirstWatchGoesOnAfterASecondIsRefused) {
  TempTree t;
  buildTree(t);
  RunningTool first(expand(kLibrary, "{T}", t.root()));
  ASSERT_TRUE(waitUntil([&] { return started(first); })) << errAndOut(first);
  RunningTool second(expand(kLibrary, "{T}", t.root()));
  EXPECT_EQ(second.wait(20s).status, 1) << errAndOut(second);

  t.file("lib/Show/b.mp4");
  ASSERT_TRUE(waitUntil([&] {
    return first.out().find("playlist replaced:") != std::string::npos;
  })) << errAndOut(first);
  EXPECT_NE(readFile(t.path("lib/playlist.json")).find("\"P/Show/b.mp4\""), std::string::npos);
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.err(), "");
}

// The system lets go of the claim with the process, however it ends: a watch started after the
// first was killed keeps the playlist.
TEST(WatchClaim, GoesWithTheProcess) {
  TempTree t;
  buildTree(t);
  {
    RunningTool first(expand(kLibrary, "{T}", t.root()));
    ASSERT_TRUE(waitUntil([&] { return started(first); })) << errAndOut(first);
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait().signal, SIGKILL);
  }
  RunningTool next(expand(kLibrary, "{T}", t.root()));
  ASSERT_TRUE(waitUntil([&] { return started(next); })) << errAndOut(next);
  EXPECT_TRUE(next.running());
  EXPECT_EQ(next.err(), "");
}

// ---------------------------------------------------------------------------------------------
// Beside a watch, what keeps another playlist, and a one-shot run, are not refused.

struct BesideCase {
  const char* what;
  std::vector<std::string> first;
  std::vector<std::string> second;
  bool watch;  // the second is a watch, which stays; else a run, which ends with status 0
};

void PrintTo(const BesideCase& c, std::ostream* os) { *os << c.what; }

const BesideCase kBeside[] = {
    {"a watch of another playlist in the same folder",
     kLibrary,
     {"-watch", "-dir", "{T}/lib", "-prefix", "P", "-out", "{T}/lib/other.json"},
     true},
    {"a watch of a playlist of the same name in another folder",
     kOutFolder,
     {"-watch", "-dir", "{T}/lib", "-prefix", "P", "-out", "{T}/lib/list.json"},
     true},
    {"a one-shot run of the same playlist", kLibrary, {"-dir", "{T}/lib", "-prefix", "P"}, false},
    {"a one-shot run through a link to the folder",
     kOutFolder,
     {"-dir", "{T}/lib", "-prefix", "P", "-out", "{T}/outlink/list.json"},
     false},
};

class WatchClaimBeside : public ::testing::TestWithParam<BesideCase> {};

TEST_P(WatchClaimBeside, IsNotRefused) {
  const BesideCase& c = GetParam();
  TempTree t;
  buildTree(t);
  RunningTool first(expand(c.first, "{T}", t.root()));
  ASSERT_TRUE(waitUntil([&] { return started(first); })) << errAndOut(first);

  RunningTool second(expand(c.second, "{T}", t.root()));
  if (c.watch) {
    ASSERT_TRUE(waitUntil([&] { return started(second); })) << errAndOut(second);
    EXPECT_TRUE(second.running()) << errAndOut(second);
  } else {
    EXPECT_EQ(second.wait(20s).status, 0) << errAndOut(second);
    EXPECT_TRUE(started(second)) << errAndOut(second);
  }
  EXPECT_EQ(second.err(), "");
  EXPECT_TRUE(first.running()) << errAndOut(first);
  EXPECT_EQ(first.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Playlists, WatchClaimBeside, ::testing::ValuesIn(kBeside),
                         testing::CaseName());

// A playlist whose folder is not there takes no claim: the watch fails as a run does, and a
// second one the same way.
TEST(WatchClaim, MissingFolderFailsAsARunDoes) {
  TempTree t;
  buildTree(t);
  const std::vector<std::string> run = {"-dir", t.path("lib"), "-prefix",
                                        "P",    "-out",        t.path("missing/list.json")};
  std::vector<std::string> watch = run;
  watch.insert(watch.begin(), "-watch");
  const std::string expected = testing::runTool(run).err;
  ASSERT_NE(expected, "");
  for (int i = 0; i < 2; ++i) {
    RunningTool tool(watch);
    EXPECT_EQ(tool.wait(20s).status, 1);
    EXPECT_EQ(tool.err(), expected);
  }
}

// ---------------------------------------------------------------------------------------------
// A user at the limit of its processes: the watch gets no thread for its stop signals, and says
// so in one line instead of aborting. The user's other processes (sleeping here, and any others it
// runs meanwhile) count towards the limit with the watch itself, so that the watch's first thread
// is one too many. Run as nobody where the tests run as the superuser, who is held to no limit.

struct ThreadLimitCase {
  const char* what;
  long limit;  // RLIMIT_NPROC of the watch
};

void PrintTo(const ThreadLimitCase& c, std::ostream* os) { *os << c.what; }

class WatchThreadLimit : public ::testing::TestWithParam<ThreadLimitCase> {};

TEST_P(WatchThreadLimit, OneLineAndStatus1) {
  if (!testing::whyNotAsNobody().empty()) GTEST_SKIP() << testing::whyNotAsNobody();
  const ThreadLimitCase& c = GetParam();
  TempTree t;
  buildTree(t);
  ProcessOptions asNobody;
  asNobody.asNobody = true;
  std::vector<std::unique_ptr<RunningTool> > others;
  for (long i = 1; i < c.limit; ++i) {
    others.push_back(
        std::make_unique<RunningTool>("/bin/sleep", std::vector<std::string>{"60"}, asNobody));
  }
  ProcessOptions o = asNobody;
  o.processLimit = c.limit;
#if defined(QJSCAN_TEST_SANITIZED)
  // The leak check at the end stops the program's threads from a thread of its own, which the
  // limit refuses too.
  o.env = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
#endif
  RunningTool tool({"-watch", "-dir", t.path("lib"), "-prefix", "P", "-out", t.path("out/l.json")},
                   o);
  const Ending end = tool.wait(20s);
  EXPECT_EQ(end.status, 1) << "signal " << end.signal;
  EXPECT_EQ(tool.err(),
            "watch failed: start the thread that takes the stop signals: resource temporarily "
            "unavailable\n");
  EXPECT_EQ(tool.out(), "");
}

INSTANTIATE_TEST_SUITE_P(Limits, WatchThreadLimit,
                         ::testing::Values(ThreadLimitCase{"ulimit u 1", 1},
                                           ThreadLimitCase{"ulimit u 2", 2},
                                           ThreadLimitCase{"ulimit u 3", 3}),
                         testing::CaseName());

}  // namespace
}  // namespace qj

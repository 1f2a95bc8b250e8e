// End-to-end tests of -watch over what the Linux change source tells: a file being written held
// out of the playlist until its close, the playlist written again wherever its folder is, mounts
// made and unmade inside the library, the warning for a library on a FUSE mount, and what a
// watch short of descriptors says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/cli/expected.h"
#include "tests/cli/watching.h"
#include "tests/support/fuse_mirror.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

namespace fs = std::filesystem;
using ::qj::testing::readFile;
using ::qj::testing::RunningTool;
using ::qj::testing::TempTree;
using ::qj::testing::waitUntil;
using namespace ::qj::watching;

const std::string kHintEnd = expected::kArrow + " " + expected::kHome + "\n";

// ---------------------------------------------------------------------------------------------
// A copy in progress: the file the test holds open and writes to is left out of every rescan
// until it is closed; the rest of the library shows as ever.

TEST(SlowWatchCopyInProgress, ShowsOnceClosedAndHoldsNothingElseBack) {
  TempTree t;
  t.files({"lib/Show/a.mp4"});
  const std::string playlist = t.path("lib/playlist.json");
  Listings listings;
  listings.watch(t.path("lib/Show"));
  RunningTool tool(watchArgs(t.path("lib")));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);

  const int fd = ::open(t.path("lib/Show/b.mp4").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  ASSERT_EQ(::write(fd, "part", 4), 4);
  // Its making is a change: the rescan it causes leaves it out.
  const std::size_t listed = listings.seen();
  ASSERT_TRUE(waitUntil([&] { return listings.seen() > listed; })) << errAndOut(tool);
  // Another file made meanwhile shows with the next rescan, as any change does.
  t.file("lib/Show/c.mp4");
  ASSERT_TRUE(waitUntil([&] { return urlsIn(readFile(playlist)).size() == 2; })) << errAndOut(tool);
  EXPECT_EQ(urlsIn(readFile(playlist)), (std::vector<std::string>{"P/Show/a.mp4", "P/Show/c.mp4"}));
  // A rescan asked for holds it back too, while the copy goes on.
  ASSERT_EQ(::write(fd, "more", 4), 4);
  const std::size_t before = listings.seen();
  tool.signal(SIGHUP);
  ASSERT_TRUE(waitUntil([&] { return listings.seen() > before; })) << errAndOut(tool);
  ASSERT_EQ(::write(fd, "more", 4), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(urlsIn(readFile(playlist)), (std::vector<std::string>{"P/Show/a.mp4", "P/Show/c.mp4"}));

  // Its times set on the open file, as cp -p and mv across file systems do, end nothing; its
  // close is a change, through the quiet delay of 2 s.
  const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(::futimens(fd, times), 0) << std::strerror(errno);
  ::close(std::exchange(closer.fd, -1));
  EXPECT_TRUE(
      waitUntil([&] { return urlsIn(readFile(playlist)).size() == 3; }, std::chrono::seconds(4)))
      << errAndOut(tool);
  EXPECT_EQ(urlsIn(readFile(playlist)),
            (std::vector<std::string>{"P/Show/a.mp4", "P/Show/b.mp4", "P/Show/c.mp4"}));
  EXPECT_EQ(tool.err(), "");
}

// ---------------------------------------------------------------------------------------------
// A playlist removed from under the watch is written again, wherever its folder is: its folder is
// watched for it, whether the walk reads it or not.

struct ApartCase {
  const char* what;
  const char* out;  // below the tree, or "{shm}" for a folder of the tests' own in /dev/shm
  friend void PrintTo(const ApartCase& c, std::ostream* os) { *os << c.what; }
};

class SlowWatchPlaylistRemoved : public ::testing::TestWithParam<ApartCase> {};

TEST_P(SlowWatchPlaylistRemoved, IsWrittenAgain) {
  const ApartCase& c = GetParam();
  TempTree t;
  t.files({"lib/Show/a.mp4"});
  std::string out = c.out;
  std::string shm;
  if (out == "{shm}") {
    char name[] = "/dev/shm/qjscan-test-XXXXXX";
    if (::mkdtemp(name) == nullptr) GTEST_SKIP() << "no /dev/shm here: " << std::strerror(errno);
    shm = name;
    out = shm + "/playlist.json";
  } else {
    out = t.path(out);
    fs::create_directories(fs::path(out).parent_path());
  }
  struct Remove {
    std::string dir;
    ~Remove() {
      if (!dir.empty()) fs::remove_all(dir);
    }
  } remove{shm};
  RunningTool tool(watchArgs(t.path("lib"), {"-out", out}));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
  ASSERT_TRUE(fs::exists(out));

  ASSERT_EQ(::unlink(out.c_str()), 0);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(out); })) << errAndOut(tool);
  EXPECT_EQ(urlsIn(readFile(out)), std::vector<std::string>{"P/Show/a.mp4"});
  EXPECT_EQ(tool.err(), "");
  EXPECT_TRUE(tool.running());
}

INSTANTIATE_TEST_SUITE_P(Table, SlowWatchPlaylistRemoved,
                         ::testing::Values(ApartCase{"outside the library", "out/playlist.json"},
                                           ApartCase{"in a hidden folder of the library",
                                                     "lib/.lists/playlist.json"},
                                           ApartCase{"in dev shm", "{shm}"}),
                         testing::CaseName());

// ---------------------------------------------------------------------------------------------
// A file system mounted over a folder of the library, and unmounted again, sends no notice of
// its own: the mount table tells of both.

TEST(SlowWatchMounts, AMountInsideTheLibraryShowsAndItsUnmountToo) {
  if (!testing::isRoot()) GTEST_SKIP() << "mounts need the superuser";
  TempTree t;
  t.files({"lib/Show/a.mp4", "elsewhere/Film/f.mp4"});
  t.dir("lib/Mounted");
  const std::string playlist = t.path("lib/playlist.json");
  RunningTool tool(watchArgs(t.path("lib")));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
  const std::string point = t.path("lib/Mounted");
  if (::mount(t.path("elsewhere").c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    bool mounted = true;
    ~Unmount() {
      if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{point};

  ASSERT_TRUE(waitUntil([&] { return urlsIn(readFile(playlist)).size() == 2; })) << errAndOut(tool);
  EXPECT_EQ(urlsIn(readFile(playlist)),
            (std::vector<std::string>{"P/Mounted/Film/f.mp4", "P/Show/a.mp4"}));
  ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  unmount.mounted = false;
  ASSERT_TRUE(waitUntil([&] { return urlsIn(readFile(playlist)).size() == 1; })) << errAndOut(tool);
  EXPECT_EQ(urlsIn(readFile(playlist)), std::vector<std::string>{"P/Show/a.mp4"});
  EXPECT_EQ(tool.err(), "");
}

// ---------------------------------------------------------------------------------------------
// A FUSE mirror (bindfs) inside the library: changes made beneath it send no notice, and the
// watch says so once, unless -every chose the rescans.

struct FuseCase {
  const char* what;
  std::vector<std::string> extra;
  std::string err;  // "{T}" for the tree
  friend void PrintTo(const FuseCase& c, std::ostream* os) { *os << c.what; }
};

class SlowWatchFuseWarning : public ::testing::TestWithParam<FuseCase> {
 protected:
  void SetUp() override {
    t_.files({"back/Show/a.mp4", "lib/Local/b.mp4"});
    mirror_.emplace(t_, "back", "lib/mirror");
    if (!mirror_->whyNot().empty()) GTEST_SKIP() << mirror_->whyNot();
  }

  TempTree t_;
  std::optional<testing::FuseMirror> mirror_;
};

// Told once, at the first scan, and not again at the rescans after it.
TEST_P(SlowWatchFuseWarning, WarnsOnceUnlessEveryIsGiven) {
  const FuseCase& c = GetParam();
  RunningTool tool(watchArgs(t_.path("lib"), c.extra));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
  t_.file("lib/Local/c.mp4");
  const std::string playlist = t_.path("lib/playlist.json");
  ASSERT_TRUE(waitUntil([&] { return urlsIn(readFile(playlist)).size() == 3; })) << errAndOut(tool);
  EXPECT_EQ(tool.err(), testing::expand(c.err, "{T}", t_.root()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlowWatchFuseWarning,
    ::testing::Values(
        FuseCase{"without every",
                 {},
                 "warning: {T}/lib/mirror is on a network or FUSE file system (fuse): changes made "
                 "elsewhere send no notice; rescanning every 10m0s (give -every to choose)\n"},
        FuseCase{"with every", {"-every", "1h"}, ""}),
    testing::CaseName());

// ---------------------------------------------------------------------------------------------
// A watch holds descriptors of its own beside a run's (its claim on the playlist, its wake for
// SIGHUP, its change notices, the mount table): short of them, the line of its first scan says
// how many it holds; with them all, it starts.

struct DescriptorCase {
  const char* what;
  long limit;        // ulimit -n
  const char* held;  // what the line says the watch holds; null where it starts
  friend void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.what; }
};

class WatchDescriptors : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(WatchDescriptors, ShortOfThemTheLineSaysWhatTheWatchHolds) {
  const DescriptorCase& c = GetParam();
#if defined(QJSCAN_TEST_SANITIZED)
  GTEST_SKIP() << "the sanitizers' checks of a call need descriptors of their own";
#endif
  TempTree t;
  t.file("lib/Show/a.mp4");
  const std::string lib = t.path("lib");
  testing::ProcessOptions o;
  o.openFileLimit = c.limit;
  if (c.held == nullptr) {
    RunningTool tool(watchArgs(lib), o);
    ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
    EXPECT_TRUE(tool.running());
    EXPECT_EQ(tool.err(), "");
    return;
  }
  const testing::ProcessResult r =
      testing::runTool({"-q", "-watch", "-dir", lib, "-prefix", "P"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "scan failed: walk root dir: open " + lib +
                       ": too many open files (the watch holds " + c.held +
                       " of its own beside the standard streams: raise the open-file limit, "
                       "ulimit -n)\n");
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Limits, WatchDescriptors,
                         ::testing::Values(DescriptorCase{"one free", 4, "1 descriptor"},
                                           DescriptorCase{"two free", 5, "2 descriptors"},
                                           DescriptorCase{"three free", 6, "3 descriptors"},
                                           DescriptorCase{"four free", 7, "4 descriptors"},
                                           DescriptorCase{"five free", 8, nullptr}),
                         testing::CaseName());

}  // namespace
}  // namespace qj

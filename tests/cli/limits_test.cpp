// End-to-end tests at the system's limits: a full disk, a signal that stops the run at any moment,
// a file size limit, a reader during rescans, too few descriptors, too little memory, and a file
// system that reports no entry types. In each, the run either lists every directory it can read or
// fails with one line, and the old playlist survives every failure whole.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "playlist/output.h"
#include "tests/support/json_check.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

namespace fs = std::filesystem;
using ::qj::testing::namesIn;
using ::qj::testing::ProcessOptions;
using ::qj::testing::ProcessResult;
using ::qj::testing::readFile;
using ::qj::testing::runTool;
using ::qj::testing::statOf;
using ::qj::testing::TempTree;
using ::qj::testing::withoutIds;

// Media files with long names, so that the document is large.
void addEpisodes(const TempTree& t, const std::string& dir, int n) {
  t.dir(dir);
  for (int i = 0; i < n; ++i) {
    const std::string name = dir + "/Episode " + std::to_string(i) + " of a long running show.mp4";
    ::close(::open(t.path(name).c_str(), O_WRONLY | O_CREAT, 0644));
  }
}

// A small file system of its own, mounted for one test and gone after it.
class ScratchMount {
 public:
  enum class Type { tmpfs, ext2NoFileType };

  // Mounts a file system of about the given size at dir; ok() tells whether that worked (it
  // needs root, and for ext2 the image tools and loop devices).
  ScratchMount(Type type, const std::string& dir, long bytes) : dir_(dir) {
    fs::create_directories(dir);
    if (!testing::isRoot()) return;
    if (type == Type::tmpfs) {
      const std::string opts = "size=" + std::to_string(bytes);
      mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
      return;
    }
#if defined(QJSCAN_MKFS_EXT2)
    image_ = dir + ".img";
    const std::string make = "truncate -s " + std::to_string(bytes) + " '" + image_ +
                             "' && " QJSCAN_MKFS_EXT2 " -q -F -m 0 -O ^filetype '" + image_ +
                             "' >/dev/null 2>&1 && mount -o loop '" + image_ + "' '" + dir +
                             "' >/dev/null 2>&1";
    mounted_ = std::system(make.c_str()) == 0;
#endif
  }
  ~ScratchMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!image_.empty()) ::unlink(image_.c_str());
  }
  bool ok() const { return mounted_; }

 private:
  std::string dir_;
  std::string image_;
  bool mounted_ = false;
};

// Fills the file system that holds dir, then gives back `spare` bytes: far less than a document
// needs, so that its write runs out part of the way.
void fillUp(const std::string& dir, long spare) {
  const std::string filler = dir + "/filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(64 * 1024, 'f');
  off_t size = 0;
  for (;;) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    size += n;
  }
  ASSERT_GT(size, spare);
  ASSERT_EQ(::ftruncate(fd, size - spare), 0);
  ::fsync(fd);
  ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// A full disk: the write fails, the old playlist is the same file with the same bytes, and no
// new file is left beside it.

struct DiskCase {
  const char* what;
  ScratchMount::Type type;
  friend void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.what; }
};

class FullDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(FullDisk, NewFileThatDoesNotFitLeavesTheOldPlaylist) {
  TempTree t;
  ScratchMount disk(GetParam().type, t.path("disk"), 8 << 20);
  if (!disk.ok()) GTEST_SKIP() << "needs root and a mountable " << GetParam().what;
  addEpisodes(t, "disk/lib/Show", 2000);  // a document of about a megabyte
  const std::string playlist = t.path("disk/lib/playlist.json");
  const std::string old = "{\n  \"old\": \"playlist\"\n}";
  t.file("disk/lib/playlist.json", old);
  ASSERT_EQ(::chmod(playlist.c_str(), 0600), 0);
  ASSERT_EQ(::link(playlist.c_str(), t.path("disk/other-name").c_str()), 0);
  const struct stat before = statOf(playlist);
  fillUp(t.path("disk"), 64 * 1024);

  ProcessResult r = runTool({"-dir", t.path("disk/lib"), "-prefix", "P"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "write failed: write " + playlist + ": no space left on device\n");
  EXPECT_EQ(readFile(playlist), old);
  struct stat after = statOf(playlist);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(namesIn(t.path("disk/lib")), (std::vector<std::string>{"Show", "playlist.json"}));

  // With room again, the new document takes the name with the old mode; the file's other name
  // keeps the old document.
  ASSERT_EQ(::unlink(t.path("disk/filler").c_str()), 0);
  r = runTool({"-dir", t.path("disk/lib"), "-prefix", "P"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string doc = readFile(playlist);
  EXPECT_TRUE(testing::isWellFormedJson(doc));
  EXPECT_NE(doc.find("\"name\": \"Episode 1999 of a long running show\""), std::string::npos);
  EXPECT_EQ(readFile(t.path("disk/other-name")), old);
  EXPECT_EQ(statOf(playlist).st_mode & 07777, 0600u);
}

// A new file needs room for a second document beside the old one, even a shorter one.
TEST_P(FullDisk, NoRoomForASecondDocument) {
  TempTree t;
  ScratchMount disk(GetParam().type, t.path("disk"), 8 << 20);
  if (!disk.ok()) GTEST_SKIP() << "needs root and a mountable " << GetParam().what;
  addEpisodes(t, "disk/lib/Show", 400);  // a document of some 200 kB, more than any crumbs left
  const std::string playlist = t.path("disk/lib/playlist.json");
  const std::string old(400000, 'x');
  t.file("disk/lib/playlist.json", old);
  fillUp(t.path("disk"), 0);

  ProcessResult r = runTool({"-dir", t.path("disk/lib"), "-prefix", "P"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("write failed: ", 0), 0u) << r.err;
  EXPECT_TRUE(r.err.ends_with(playlist + ": no space left on device\n")) << r.err;
  EXPECT_TRUE(readFile(playlist) == old);
  EXPECT_EQ(namesIn(t.path("disk/lib")), (std::vector<std::string>{"Show", "playlist.json"}));
}

// Written in place, where the folder takes no new file: a document that does not fit fails
// before any old byte changes, also over an old file with holes on a file system that cannot
// reserve space; a shorter one needs no new space and is written.
struct InPlaceCase {
  const char* what;
  std::size_t oldSize;
  bool sparse = false;  // the old file is all holes
  std::size_t newSize;
  bool fits;
};

// clang-format off
const InPlaceCase kInPlaceCases[] = {
    {.what = "short old file, long document", .oldSize = 30, .newSize = 1 << 20, .fits = false},
    {.what = "sparse old file, shorter document", .oldSize = 4 << 20, .sparse = true,
     .newSize = 1 << 20, .fits = false},
    {.what = "long old file, shorter document", .oldSize = 200000, .newSize = 1000, .fits = true},
};
// clang-format on

TEST_P(FullDisk, InPlace) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to mount and to make a folder of another's";
  for (const InPlaceCase& c : kInPlaceCases) {
    SCOPED_TRACE(c.what);
    TempTree t;
    ScratchMount disk(GetParam().type, t.path("disk"), 8 << 20);
    if (!disk.ok()) GTEST_SKIP() << "needs a mountable " << GetParam().what;
    // nobody's playlist in root's folder.
    const std::string playlist = t.path("disk/lib/playlist.json");
    t.file("disk/lib/playlist.json", c.sparse ? "" : std::string(c.oldSize, 'o'));
    if (c.sparse) {
      ASSERT_EQ(::truncate(playlist.c_str(), static_cast<off_t>(c.oldSize)), 0);
    }
    ASSERT_EQ(::chown(playlist.c_str(), testing::kNobody, testing::kNogroup), 0);
    const std::string old = readFile(playlist);
    const struct stat before = statOf(playlist);
    fillUp(t.path("disk"), 64 * 1024);

    auto write = [&]() -> int {
      PlaylistOutput out(playlist);
      Error e = out.open();
      if (!e) e = out.add(std::string(c.newSize, 'n'));
      if (!e) e = out.finish();
      if (!e) return 0;
      if (e.message() == "write " + playlist + ": no space left on device") return 1;
      std::fprintf(stderr, "%s\n", e.message().c_str());
      return 2;
    };
    EXPECT_EQ(testing::runAsNobody(write), c.fits ? 0 : 1);
    const struct stat after = statOf(playlist);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(readFile(playlist) == (c.fits ? std::string(c.newSize, 'n') : old));
    EXPECT_EQ(namesIn(t.path("disk/lib")), std::vector<std::string>{"playlist.json"});
  }
}

const DiskCase kDiskCases[] = {
    {"tmpfs", ScratchMount::Type::tmpfs},  // reserves the space of a new file
#if defined(QJSCAN_MKFS_EXT2)
    {"ext2", ScratchMount::Type::ext2NoFileType},  // cannot reserve space
#endif
};

INSTANTIATE_TEST_SUITE_P(FileSystems, FullDisk, ::testing::ValuesIn(kDiskCases),
                         ::qj::testing::CaseName());

// ---------------------------------------------------------------------------------------------
// A signal that stops the run at a random moment: whatever signal it is, the playlist is the old
// document or the new one, whole, and the new file is gone.

TEST(SlowStopRequests, FileIsAlwaysTheOldDocumentOrTheNewOneWhole) {
  TempTree t;
  for (int d = 0; d < 24; ++d) addEpisodes(t, "lib/Show " + std::to_string(d), 400);
  const std::string playlist = t.path("lib/playlist.json");
  const std::vector<std::string> args = {"-dir", t.path("lib"), "-prefix", "P"};

  ASSERT_EQ(runTool(args).status, 0);
  const std::string oldDoc = readFile(playlist);
  addEpisodes(t, "lib/Show new", 400);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(runTool(args).status, 0);
  const auto runTime = std::chrono::steady_clock::now() - start;
  const std::string newDoc = withoutIds(readFile(playlist));
  ASSERT_FALSE(withoutIds(oldDoc) == newDoc);
  const std::vector<std::string> names = namesIn(t.path("lib"));

  std::mt19937 rng(std::random_device{}());
  const int signals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                         SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};
  const long spanUs = std::chrono::duration_cast<std::chrono::microseconds>(runTime).count();
  int stopped = 0, completed = 0;
  for (int run = 0; run < 40; ++run) {
    t.file("lib/playlist.json", oldDoc);
    const int sig = signals[run % std::size(signals)];
    const int pid = testing::startTool(args);
    long at = -1;
    if (run % 2 == 0) {
      // At a random moment of the run.
      at = static_cast<long>(rng() % static_cast<unsigned long>(spanUs * 12 / 10 + 1));
      std::this_thread::sleep_for(std::chrono::microseconds(at));
    } else {
      // The moment the new file is there: while the document goes into it.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < give_up && namesIn(t.path("lib")) == names) {
      }
    }
    ::kill(pid, sig);
    const testing::Ending e = testing::waitFor(pid);
    const std::string doc = readFile(playlist);
    if (doc == oldDoc) {
      ++stopped;
    } else {
      // Not ASSERT_EQ: a diff of two documents of megabytes takes gtest minutes.
      ASSERT_TRUE(withoutIds(doc) == newDoc)
          << "neither document (" << doc.size() << " bytes) after signal " << sig << " at "
          << (at < 0 ? "the new file's creation" : std::to_string(at) + " us");
      ++completed;
    }
    EXPECT_TRUE(e.signal == sig || e.status == 0) << e.status << " " << e.signal;
    EXPECT_EQ(namesIn(t.path("lib")), names) << "after signal " << sig;
  }
  EXPECT_EQ(stopped + completed, 40);
  EXPECT_GT(stopped, 0);
}

// A pipe that no one reads keeps the open waiting; a signal such as Ctrl-C still ends the run.
TEST(StopRequests, EndTheWaitForAPipeWithoutReader) {
  TempTree t;
  t.file("lib/Show/a.mp4");
  const std::string fifo = t.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int pid = testing::startTool({"-dir", t.path("lib"), "-prefix", "P", "-out", fifo});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(pid, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int st = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    testing::waitFor(pid);
  }
  ASSERT_EQ(done, pid) << "still waiting 10 s after SIGTERM";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
}

// ---------------------------------------------------------------------------------------------
// A file size limit below the new document: one line, and the old playlist whole.

TEST(FileSizeLimit, OldPlaylistStaysWhole) {
  TempTree t;
  addEpisodes(t, "lib/Show", 4000);  // a document of about 2 MB
  const std::string playlist = t.path("lib/playlist.json");
  const std::string old(3 << 20, 'o');
  t.file("lib/playlist.json", old);
  ProcessOptions o;
  o.fileSizeLimit = 1000 * 1024;
  ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "P"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "write failed: write " + playlist + ": file too large\n");
  EXPECT_TRUE(readFile(playlist) == old);
  EXPECT_EQ(namesIn(t.path("lib")), (std::vector<std::string>{"Show", "playlist.json"}));
}

// ---------------------------------------------------------------------------------------------
// A reader during repeated rescans, as a server sends the playlist while a job rescans: every
// read is one whole document.

TEST(ServedWhileRescanned, EveryReadIsOneWholeDocument) {
  TempTree t;
  for (int d = 0; d < 8; ++d) addEpisodes(t, "lib/Show " + std::to_string(d), 500);
  const std::string playlist = t.path("lib/playlist.json");
  const std::vector<std::string> args = {"-dir", t.path("lib"), "-prefix", "P"};
  // Two libraries, told apart from the first group on: the file that sorts first comes and goes.
  ASSERT_EQ(runTool(args).status, 0);
  const std::string without = withoutIds(readFile(playlist));
  t.file("lib/A first/clip.mp4");
  ASSERT_EQ(runTool(args).status, 0);
  const std::string with = withoutIds(readFile(playlist));
  ASSERT_FALSE(with == without);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string doc = withoutIds(readFile(playlist));
      ++reads;
      if (doc != with && doc != without) ++torn;
    }
  });
  for (int run = 0; run < 12; ++run) {
    if (run % 2 == 0) {
      ASSERT_EQ(::unlink(t.path("lib/A first/clip.mp4").c_str()), 0);
    } else {
      t.file("lib/A first/clip.mp4");
    }
    EXPECT_EQ(runTool(args).status, 0);
  }
  done.store(true);
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

// ---------------------------------------------------------------------------------------------
// Descriptors: every directory is listed at any limit where one directory, the output and the
// standard streams fit; below that, one line and status 1.

// 200 levels, each with a media file and three side directories holding one: 800 groups.
void buildDeepTree(const TempTree& t) {
  std::string rel = "lib";
  for (int level = 0; level < 200; ++level) {
    rel += "/d";
    t.file(rel + "/clip.mp4");
    for (int side = 0; side < 3; ++side) t.file(rel + "/s" + std::to_string(side) + "/a.mp4");
  }
}

struct DescriptorCase {
  const char* what;
  long limit;
  int free;  // when not negative, descriptors left free by the inherited ones
  friend void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.what; }
};

class Descriptors : public ::testing::TestWithParam<DescriptorCase> {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempTree;
    buildDeepTree(*tree_);
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  static TempTree* tree_;
};
TempTree* Descriptors::tree_ = nullptr;

TEST_P(Descriptors, EveryDirectoryIsRead) {
  const DescriptorCase& c = GetParam();
#if defined(QJSCAN_TEST_SANITIZED)
  // The sanitizers' own checks open pipes as they go (the check of a virtual call's object
  // among them), which a limit this tight refuses.
  if (c.limit <= 7 || (c.free >= 0 && c.free < 4)) GTEST_SKIP() << "too tight for the sanitizers";
#endif
  const TempTree& t = *tree_;
  const std::string out = t.path("out.json");
  // One reader, two, and many, which run out sooner and share the descriptors left.
  for (const char* threads : {"1", "2", "16"}) {
    SCOPED_TRACE(std::string("QJSCAN_THREADS=") + threads);
#if defined(QJSCAN_TEST_SANITIZED)
    // The sanitizers check a new thread's start with a pipe of their own, which fails once the
    // walk's threads have taken the last free descriptors.
    if (std::string_view(threads) != "1") continue;
#endif
    t.file("out.json", "old");
    ProcessOptions o;
    o.openFileLimit = c.limit;
    o.freeDescriptors = c.free;
    o.env = {std::string("QJSCAN_THREADS=") + threads};
    ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "P", "-out", out}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("  groups         : 800\n  items          : 800\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(testing::isWellFormedJson(readFile(out)));
  }
}

// The standard streams take three descriptors; the new playlist file takes one once the walk is
// done, so that the walk has every other, down to one. (With none free, the loader itself
// cannot start the tool; the walk's failure when not even one directory can be opened is a case
// of the fake system's, in the walk's tests.)
INSTANTIATE_TEST_SUITE_P(
    Limits, Descriptors,
    ::testing::Values(DescriptorCase{"inherited descriptors leave a few free", 1024, 30},
                      DescriptorCase{"inherited descriptors leave room for one directory", 1024, 1},
                      DescriptorCase{"limit of seven", 7, -1},
                      DescriptorCase{"limit of five", 5, -1},
                      DescriptorCase{"limit of four: one directory at a time", 4, -1}),
    ::qj::testing::CaseName());

// Past the system's path limit a directory or the playlist is opened a few names at a time, each
// step through the folder the step before opened: two descriptors for a moment. With two beside
// the standard streams the library is read whole and the playlist written there; with one, the
// run stops with one line and the old playlist stays.
struct LongPathCase {
  const char* what;
  bool deepLibrary;  // the library's files lie past the path limit
  bool deepOut;      // and the playlist
  long limit;
  bool reads;  // the run succeeds
};

void PrintTo(const LongPathCase& c, std::ostream* os) { *os << c.what; }

// The bytes of a file in the open directory dir.
std::string readAt(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(missing)";
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

void writeAt(int dir, const char* name, const std::string& text) {
  const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

class DescriptorsPastPathLimit : public ::testing::TestWithParam<LongPathCase> {};

TEST_P(DescriptorsPastPathLimit, TwoBesideTheStandardStreams) {
  const LongPathCase& c = GetParam();
#if defined(QJSCAN_TEST_SANITIZED)
  GTEST_SKIP() << "too tight for the sanitizers";
#endif
  TempTree t;
  t.file("lib/clip.mp4");
  t.dir("out");
  testing::LongPath chain(t.path(c.deepLibrary ? "lib" : "out"), 80);  // about 4,900 bytes
  ASSERT_TRUE(chain.made());
  if (c.deepLibrary) writeAt(chain.fd(), "deep.mp4", "");
  const int outDir = c.deepOut ? chain.fd() : ::open(t.path("out").c_str(), O_RDONLY | O_CLOEXEC);
  const std::string out = (c.deepOut ? chain.path() : t.path("out")) + "/list.json";
  for (const char* threads : {"1", "16"}) {
    SCOPED_TRACE(std::string("QJSCAN_THREADS=") + threads);
    writeAt(outDir, "list.json", "old");
    ProcessOptions o;
    o.openFileLimit = c.limit;
    o.env = {std::string("QJSCAN_THREADS=") + threads};
    ProcessResult r = runTool({"-q", "-dir", t.path("lib"), "-prefix", "P", "-out", out}, o);
    const std::string doc = readAt(outDir, "list.json");
    if (c.reads) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(testing::isWellFormedJson(doc)) << doc;
      EXPECT_NE(doc.find("/clip.mp4\""), std::string::npos);
      EXPECT_EQ(doc.find("/deep.mp4\"") != std::string::npos, c.deepLibrary);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.ends_with(": too many open files\n")) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(doc, "old");
    }
  }
  if (!c.deepOut) ::close(outDir);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, DescriptorsPastPathLimit,
    ::testing::Values(LongPathCase{.what = "library past the limit with two free",
                                   .deepLibrary = true,
                                   .deepOut = false,
                                   .limit = 5,
                                   .reads = true},
                      LongPathCase{.what = "playlist past the limit with two free",
                                   .deepLibrary = false,
                                   .deepOut = true,
                                   .limit = 5,
                                   .reads = true},
                      LongPathCase{.what = "library past the limit with one free",
                                   .deepLibrary = true,
                                   .deepOut = false,
                                   .limit = 4,
                                   .reads = false},
                      LongPathCase{.what = "playlist past the limit with one free",
                                   .deepLibrary = false,
                                   .deepOut = true,
                                   .limit = 4,
                                   .reads = false}),
    ::qj::testing::CaseName());

// ---------------------------------------------------------------------------------------------
// Memory: running out is one line and status 1, and the old playlist stays.

TEST(SlowOutOfMemory, OneLineAndTheOldPlaylistStays) {
#if defined(QJSCAN_TEST_SANITIZED) || defined(QJSCAN_TEST_THREAD_SANITIZED)
  GTEST_SKIP() << "a sanitized build needs more address space than any useful limit";
#else
  TempTree t;
  // The smallest address space a run over a tiny library needs, within a few megabytes.
  t.file("tiny/a.mp4");
  long enough = -1;
  for (long mb = 8; mb <= 256 && enough < 0; mb += 4) {
    ProcessOptions o;
    o.addressSpaceLimit = mb << 20;
    if (runTool({"-dir", t.path("tiny"), "-prefix", "P"}, o).status == 0) enough = mb << 20;
  }
  ASSERT_GT(enough, 0);

  // Ten thousand media directories below a path of some 3,600 bytes: over 35 MB of paths.
  const std::string level(240, 'x');
  std::string deep = "lib";
  for (int i = 0; i < 14; ++i) deep += "/" + level;
  t.dir(deep);
  for (int i = 0; i < 10000; ++i) {
    const std::string dir = t.path(deep + "/d" + std::to_string(i));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ::close(::open((dir + "/a.mp4").c_str(), O_WRONLY | O_CREAT, 0644));
  }
  const std::string old = "{\n  \"old\": \"playlist\"\n}";
  t.file("lib/playlist.json", old);

  ProcessOptions o;
  o.addressSpaceLimit = enough + (16 << 20);
  ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "P"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "scan failed: out of memory\n");
  EXPECT_EQ(readFile(t.path("lib/playlist.json")), old);
#endif
}

// Under an address-space limit, a thread that would leave too little room is not started: a run
// that one thread can do in the space given is done at any thread count, with the same document.
TEST(OutOfMemory, MoreThreadsNeverFailWhereOneSucceeds) {
#if defined(QJSCAN_TEST_SANITIZED) || defined(QJSCAN_TEST_THREAD_SANITIZED)
  GTEST_SKIP() << "a sanitized build needs more address space than any useful limit";
#else
  TempTree t;
  for (int d = 0; d < 400; ++d) {
    const std::string dir = "lib/Show " + std::to_string(d) + "/Ep ";
    for (int ep = 0; ep < 10; ++ep) {
      t.files({dir + std::to_string(ep) + ".mp4", dir + std::to_string(ep) + ".srt"});
    }
  }
  auto runWith = [&](long limit, const std::string& threads) {
    ProcessOptions o;
    o.addressSpaceLimit = limit;
    o.env = {"QJSCAN_THREADS=" + threads};
    return runTool({"-dir", t.path("lib"), "-prefix", "P", "-out", t.path("out.json")}, o);
  };
  long enough = -1;
  for (long mb = 8; mb <= 512 && enough < 0; mb += 4) {
    if (runWith(mb << 20, "1").status == 0) enough = mb << 20;
  }
  ASSERT_GT(enough, 0);
  const std::string one = withoutIds(readFile(t.path("out.json")));
  for (const char* threads : {"2", "4", "8", "16", "64"}) {
    SCOPED_TRACE(std::string("QJSCAN_THREADS=") + threads);
    const ProcessResult r = runWith(enough + (8 << 20), threads);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutIds(readFile(t.path("out.json"))), one);
  }
#endif
}

// Under an address-space limit, memory follows the threads that start, never the number asked
// for: at each limit where one thread writes the document, every thread count writes the same.
struct SpaceCase {
  const char* what;
  long kib;  // as ulimit -v takes it
  friend void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.what; }
};

// 1,000 media folders of 150 media files each.
class AddressSpace : public ::testing::TestWithParam<SpaceCase> {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempTree;
    for (int d = 0; d < 1000; ++d) {
      const std::string dir = "lib/Shelf " + std::to_string(d / 100) + "/Show " + std::to_string(d);
      tree_->dir(dir);
      for (int ep = 0; ep < 150; ++ep) {
        const std::string name = tree_->path(dir + "/Episode " + std::to_string(ep) + ".mp4");
        ::close(::open(name.c_str(), O_WRONLY | O_CREAT, 0644));
      }
    }
    const ProcessResult r = run(-1, "1");
    if (r.status == 0) one_ = new std::string(withoutIds(readFile(tree_->path("out.json"))));
  }
  static void TearDownTestSuite() {
    delete one_;
    one_ = nullptr;
    delete tree_;
    tree_ = nullptr;
  }

  static ProcessResult run(long kib, const std::string& threads) {
    ProcessOptions o;
    if (kib > 0) o.addressSpaceLimit = kib << 10;
    o.env = {"QJSCAN_THREADS=" + threads};
    return runTool({"-dir", tree_->path("lib"), "-prefix", "P", "-out", tree_->path("out.json")},
                   o);
  }

  static TempTree* tree_;
  static std::string* one_;  // the document of one thread and no limit, identifiers masked
};
TempTree* AddressSpace::tree_ = nullptr;
std::string* AddressSpace::one_ = nullptr;

TEST_P(AddressSpace, EveryThreadCountWritesTheDocumentOfOne) {
#if defined(QJSCAN_TEST_SANITIZED) || defined(QJSCAN_TEST_THREAD_SANITIZED)
  GTEST_SKIP() << "a sanitized build needs more address space than any useful limit";
#else
  ASSERT_NE(one_, nullptr);
  for (const char* threads : {"1", "4", "16", "256"}) {
    SCOPED_TRACE(std::string("QJSCAN_THREADS=") + threads);
    tree_->file("out.json", "old");
    const ProcessResult r = run(GetParam().kib, threads);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Not EXPECT_EQ: a diff of two documents of megabytes takes gtest minutes.
    EXPECT_TRUE(withoutIds(readFile(tree_->path("out.json"))) == *one_);
  }
#endif
}

// The smallest sits a few hundred KiB above what a debug build needs, whose code alone takes
// about 1 MiB of it.
INSTANTIATE_TEST_SUITE_P(SlowLimits, AddressSpace,
                         ::testing::Values(SpaceCase{"10500 KiB", 10500},
                                           SpaceCase{"16000 KiB", 16000},
                                           SpaceCase{"60000 KiB", 60000}),
                         ::qj::testing::CaseName());

// An address space barely larger than the program: the runtime may not even have set aside its
// pool for exceptions. The run either writes the playlist or ends with the one line of a run out
// of memory and status 1, never with a signal. Limits are taken above the least under which the
// dynamic loader maps the program (found to 16 KiB), which depends on the build, and at a few
// fixed values.
struct TinySpaceCase {
  const char* what;
  long kib;
  bool aboveLoading;  // kib is added to the least the program loads in
  friend void PrintTo(const TinySpaceCase& c, std::ostream* os) { *os << c.what; }
};

class TinyAddressSpace : public ::testing::TestWithParam<TinySpaceCase> {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempTree;
    tree_->files({"lib/Show/Ep 1.mp4", "lib/Show/Ep 1.srt", "lib/Show/Ep 2.mkv"});
    // The loader's own failures end the process with status 127 before the program runs.
    long lo = 1024, hi = 64 << 10;
    if (run(hi).status == 127) return;
    while (hi - lo > 16) {
      const long mid = (lo + hi) / 2;
      (run(mid).status == 127 ? lo : hi) = mid;
    }
    loads_ = hi;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  static ProcessResult run(long kib) {
    ProcessOptions o;
    o.addressSpaceLimit = kib << 10;
    return runTool({"-dir", tree_->path("lib"), "-prefix", "P", "-out", tree_->path("out.json")},
                   o);
  }

  static TempTree* tree_;
  static long loads_;  // KiB; 0 when not known
};
TempTree* TinyAddressSpace::tree_ = nullptr;
long TinyAddressSpace::loads_ = 0;

TEST_P(TinyAddressSpace, PlaylistOrOneLine) {
#if defined(QJSCAN_TEST_SANITIZED) || defined(QJSCAN_TEST_THREAD_SANITIZED)
  GTEST_SKIP() << "a sanitized build needs more address space than any useful limit";
#else
  const TinySpaceCase& c = GetParam();
  ASSERT_GT(loads_, 0) << "the program does not load within 64 MiB";
  const long kib = c.aboveLoading ? loads_ + c.kib : c.kib;
  if (kib < loads_) GTEST_SKIP() << "the program does not load in " << kib << " KiB";
  const ProcessResult r = run(kib);
  SCOPED_TRACE(std::to_string(kib) + " KiB");
  if (r.status != 0) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "scan failed: out of memory\n");
  } else {
    EXPECT_EQ(r.err, "");
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Limits, TinyAddressSpace,
                         ::testing::Values(TinySpaceCase{"4000 KiB", 4000, false},
                                           TinySpaceCase{"6000 KiB", 6000, false},
                                           TinySpaceCase{"8000 KiB", 8000, false},
                                           TinySpaceCase{"just what loading takes", 0, true},
                                           TinySpaceCase{"16 KiB above loading", 16, true},
                                           TinySpaceCase{"32 KiB above loading", 32, true},
                                           TinySpaceCase{"64 KiB above loading", 64, true},
                                           TinySpaceCase{"96 KiB above loading", 96, true},
                                           TinySpaceCase{"128 KiB above loading", 128, true},
                                           TinySpaceCase{"256 KiB above loading", 256, true},
                                           TinySpaceCase{"1 MiB above loading", 1024, true},
                                           TinySpaceCase{"4 MiB above loading", 4096, true}),
                         ::qj::testing::CaseName());

// ---------------------------------------------------------------------------------------------
// A file system that reports no entry types, and a directory that may be read but not searched:
// its entries cannot be told apart, so none of them is taken for a file or entered.

#if defined(QJSCAN_MKFS_EXT2)
TEST(EntryTypes, UnknownTypeIsLeftOut) {
  TempTree t;
  ScratchMount disk(ScratchMount::Type::ext2NoFileType, t.path("disk"), 4 << 20);
  if (!disk.ok()) GTEST_SKIP() << "needs root, mkfs.ext2 and a loop device";
  if (!testing::whyNotAsNobody().empty()) GTEST_SKIP() << testing::whyNotAsNobody();
  // Open: types learned by status, so a directory named like a media file or a poster is a
  // directory. Shut: readable but not searchable by the scanning user.
  t.files({"disk/lib/Open/a.mp4", "disk/lib/Open/Clip.mp4", "disk/lib/Open/Sub.mkv/c.mp4",
           "disk/lib/Shut/x.mp4", "disk/lib/Shut/Clip.mp4", "disk/lib/Shut/Extras.mkv/e.mp4"});
  t.dir("disk/lib/Open/Clip-poster.jpg");
  t.dir("disk/lib/Shut/Clip-poster.jpg");
  t.dir("disk/out");
  ASSERT_EQ(::chmod(t.path("disk/lib/Shut").c_str(), 0744), 0);
  ASSERT_EQ(::chmod(t.path("disk/out").c_str(), 0777), 0);
  {
    // The listing really reports no types here; otherwise the test shows nothing.
    bool anyKnown = false;
    DIR* d = ::opendir(t.path("disk/lib/Open").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) anyKnown = anyKnown || e->d_type != DT_UNKNOWN;
    ::closedir(d);
    ASSERT_FALSE(anyKnown);
  }

  ProcessOptions o;
  o.asNobody = true;
  const std::string out = t.path("disk/out/playlist.json");
  ProcessResult r = runTool({"-dir", t.path("disk/lib"), "-prefix", "P", "-out", out}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  groups         : 2\n  items          : 3\n"), std::string::npos) << r.out;
  const std::string doc = readFile(out);
  EXPECT_NE(doc.find("\"url\": \"P/Open/Clip.mp4\""), std::string::npos);
  EXPECT_NE(doc.find("\"url\": \"P/Open/Sub.mkv/c.mp4\""), std::string::npos);
  EXPECT_EQ(doc.find("Shut"), std::string::npos);
  EXPECT_EQ(doc.find("poster.jpg"), std::string::npos);
}
#endif

}  // namespace
}  // namespace qj

// The scan on many threads against the scan on one, over the same fixture trees: the same
// document, byte for byte, and the same counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "playlist/document.h"
#include "playlist/output.h"
#include "scanner/ids.h"
#include "scanner/scanner.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

using testing::LongPath;
using testing::TempTree;

struct Outcome {
  Error err;
  std::string doc;
  std::vector<std::int64_t> counts;
  std::string skipped;  // one line per directory the walk could not read
};

// The whole document of a scan with the given thread counts; identifiers draw a fixed number.
Outcome scanWith(const std::string& root, unsigned walkThreads, unsigned buildThreads) {
  setDrawForTesting([] { return 0; });
  scanner s;
  s.root = root;
  s.prefix = "http://host/media";
  s.walkThreads = WalkReaders{walkThreads, walkThreads};
  s.buildThreads = buildThreads;
  // The document as a run writes it, into a file of its own.
  TempTree out;
  PlaylistOutput output(out.path("playlist.json"));
  Outcome o;
  o.err = output.open();
  Playlist header = playlistTemplate;
  header.Title = "T";
  PlaylistDocument document(output, header, buildThreads);
  MediaDirsFound walked;
  GroupsBuilt built;
  if (!o.err) o.err = (walked = s.findMediaDirs()).error;
  if (!o.err) o.err = (built = s.buildGroups(walked.dirs, document)).error;
  if (!o.err) o.err = document.finish();
  setDrawForTesting(nullptr);
  if (!o.err) o.doc = testing::readFile(out.path("playlist.json"));
  const Counts& n = built.counts;
  o.counts = {built.groupCount,  n.itemCount,      n.subtitleCount, n.chapterCount,
              n.annotationCount, n.thumbnailCount, n.watermarkCount};
  for (const SkippedDir& d : walked.skipped) o.skipped += d.path + ": " + d.reason + "\n";
  return o;
}

void touchAt(int dirFd, const char* name) {
  int fd = ::openat(dirFd, name, O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) ::close(fd);
}

// Wide (120 shows of two seasons), hidden directories and files, links, a directory whose
// listing is large enough to be sorted on several threads and whose items fill many parts of the
// document, and a chain past the path limit with media at its bottom.
class ConcurrentScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempTree;
    const TempTree& t = *tree_;
    for (int show = 0; show < 120; ++show) {
      const std::string s = "lib/Show " + std::to_string(1000 + show).substr(1);
      for (int season = 1; season <= 2; ++season) {
        const std::string d = s + "/Season " + std::to_string(season) + "/";
        for (int ep = 1; ep <= 3; ++ep) t.file(d + "Ep " + std::to_string(ep) + ".mp4");
        t.files({d + "Ep 1.srt", d + "Ep 1-poster.jpg", d + "Ep 2_thumb.png", d + "notes.txt"});
      }
    }
    t.files({"lib/intro.mp4", "lib/.hidden.mp4", "lib/.cache/Movies/a.mp4",
             "lib/Show 000/.thumbs/b.mp4", "lib/Extras/readme.txt"});
    t.symlink("Show 001", "lib/link to a show");
    t.symlink("nowhere", "lib/Show 002/Season 1/dangling.mp4");
    for (int ep = 0; ep < 3000; ++ep) {
      const std::string b = "lib/Big/Ep " + std::to_string(10000 + ep).substr(1);
      t.files({b + ".mkv", b + ".en.srt", b + "-poster.jpg", b + ".chapter.txt"});
      for (int n = 0; n < 7; ++n) t.file(b + " note " + std::to_string(n) + ".txt");
    }
    t.dir("lib/deep");
    chain_ = new LongPath(t.path("lib/deep"), 80);
    if (chain_->made()) touchAt(chain_->fd(), "bottom.mp4");
  }
  static void TearDownTestSuite() {
    delete chain_;
    delete tree_;
  }
  static TempTree* tree_;
  static LongPath* chain_;
};
TempTree* ConcurrentScan::tree_ = nullptr;
LongPath* ConcurrentScan::chain_ = nullptr;

struct Threads {
  unsigned walk, build;
};

TEST_F(ConcurrentScan, EveryThreadCountGivesTheDocumentOfOne) {
  ASSERT_TRUE(chain_->made());
  const Outcome one = scanWith(tree_->path("lib"), 1, 1);
  ASSERT_FALSE(one.err);
  // Every show's seasons, the root, the large directory and the bottom of the chain; the
  // dangling link named like media is an item like any file.
  EXPECT_EQ(one.counts[0], 120 * 2 + 3);
  EXPECT_EQ(one.counts[1], 120 * 2 * 3 + 1 + 1 + 3000 + 1);
  EXPECT_EQ(one.doc.find(".cache"), std::string::npos);
  EXPECT_EQ(one.doc.find(".thumbs"), std::string::npos);
  EXPECT_NE(one.doc.find("bottom.mp4"), std::string::npos);
  for (Threads t : {Threads{2, 2}, Threads{8, 8}, Threads{16, 1}, Threads{1, 16}, Threads{3, 7}}) {
    SCOPED_TRACE(std::to_string(t.walk) + " walking, " + std::to_string(t.build) + " building");
    const Outcome many = scanWith(tree_->path("lib"), t.walk, t.build);
    ASSERT_FALSE(many.err);
    EXPECT_EQ(many.counts, one.counts);
    // Not EXPECT_EQ: a diff of two documents of megabytes takes gtest minutes.
    EXPECT_TRUE(many.doc == one.doc) << many.doc.size() << " bytes against " << one.doc.size();
  }
}

// Directories that cannot be read: one that cannot be opened at all, and one that can be listed
// but not entered, whose own files count and whose subdirectories contribute nothing. Every
// reader count names the same ones, in path order.
int scanUnreadable(const std::string& root) {
  const Outcome one = scanWith(root, 1, 1);
  if (one.err || one.doc.find("Show%20005") != std::string::npos) return 2;
  if (one.doc.find("Show%20006/Season%201") != std::string::npos) return 3;
  if (one.skipped !=
      root + "/Show 005: permission denied\n" + root + "/Show 006/Season 1: permission denied\n") {
    return 5;
  }
  for (unsigned n : {2U, 8U, 16U}) {
    const Outcome many = scanWith(root, n, n);
    if (many.err || many.doc != one.doc || many.counts != one.counts) return 4;
    if (many.skipped != one.skipped) return 6;
  }
  return 0;
}

TEST_F(ConcurrentScan, UnreadableDirectoriesDropOutAtEveryThreadCount) {
  TempTree t;
  for (int show = 4; show < 8; ++show) {
    const std::string s = "lib/Show 00" + std::to_string(show);
    t.files({s + "/a.mp4", s + "/Season 1/a.mp4", s + "/Season 1/a.srt"});
  }
  ASSERT_EQ(::chmod(t.path("lib/Show 005").c_str(), 0), 0);
  ASSERT_EQ(::chmod(t.path("lib/Show 006").c_str(), 0444), 0);
  const std::string root = t.path("lib");
  const int status = testing::isRoot() ? testing::runAsNobody([&] { return scanUnreadable(root); })
                                       : scanUnreadable(root);
  EXPECT_EQ(status, 0);
  ::chmod(t.path("lib/Show 005").c_str(), 0755);
  ::chmod(t.path("lib/Show 006").c_str(), 0755);
}

// A directory that comes and goes while many threads read the tree: each scan ends without an
// error, and every other group is there each time.
TEST_F(ConcurrentScan, DirectoryVanishingDuringTheWalkTakesNothingElseWithIt) {
  TempTree t;
  for (int show = 0; show < 40; ++show) {
    t.files({"lib/Show " + std::to_string(show) + "/a.mp4",
             "lib/Show " + std::to_string(show) + "/Season 1/a.mp4"});
  }
  const std::string flicker = t.path("lib/Show 20/Season 1/Flicker");
  std::atomic<bool> done{false};
  std::thread mischief([&] {
    namespace fs = std::filesystem;
    while (!done) {
      std::error_code ec;
      fs::create_directories(flicker + "/deeper", ec);
      int fd = ::open((flicker + "/deeper/x.mp4").c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd >= 0) ::close(fd);
      fs::remove_all(flicker, ec);
    }
  });
  const std::string all = scanWith(t.path("lib"), 1, 1).doc;
  for (int run = 0; run < 20; ++run) {
    const Outcome o = scanWith(t.path("lib"), 8, 4);
    ASSERT_FALSE(o.err);
    EXPECT_GE(o.counts[0], 80);
    EXPECT_LE(o.counts[0], 81);
  }
  done = true;
  mischief.join();
  EXPECT_NE(all.find("Show%2039/Season%201/a.mp4"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Memory running out while several builders build: they give way to one, which goes on with the
// parts not yet closed; the document and the counts are those of one builder from the start.

// Where in a part of the document memory runs out.
enum class Moment { open, groupHead, item, close };

struct OutOfMemoryCase {
  const char* what;
  unsigned builders;
  std::size_t part;
  Moment moment;
  std::size_t items = 0;  // with Moment::item: the items of the part built before
  int times = 1;          // 2: it runs out again on the one builder that goes on
  friend void PrintTo(const OutOfMemoryCase& c, std::ostream* os) { *os << c.what; }
};

// Between the builders and the document: throws std::bad_alloc at the case's moment, as often
// as the case says. No part opens before a second builder has joined, however late its thread
// starts: one builder alone has no one to give way to.
class RunsOutOfMemory final : public PartSinks {
 public:
  RunsOutOfMemory(PartSinks& document, const OutOfMemoryCase& c)
      : document_(document), c_(c), left_(c.times) {}

  int resumes() const { return resumes_; }

  GroupSink* open(std::size_t part, PartStart start) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      joinedOrResumed_.wait(lock, [&] { return joined_ >= 2 || resumes_ > 0; });
    }
    if (runsOut(part, Moment::open)) throw std::bad_alloc();
    GroupSink* sink = document_.open(part, start);
    if (sink == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    if (relays_.size() <= part) relays_.resize(part + 1);
    if (!relays_[part]) relays_[part] = std::make_unique<Relay>(*this, part);
    relays_[part]->sink = sink;
    relays_[part]->items = 0;
    return relays_[part].get();
  }
  Error close(std::size_t part) override {
    if (runsOut(part, Moment::close)) throw std::bad_alloc();
    return document_.close(part);
  }
  void cancel() override { document_.cancel(); }
  void joined() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++joined_;
    }
    joinedOrResumed_.notify_all();
    document_.joined();
  }
  bool resume() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++resumes_;
    }
    joinedOrResumed_.notify_all();
    return document_.resume();
  }

 private:
  struct Relay final : GroupSink {
    Relay(RunsOutOfMemory& owner, std::size_t part) : owner(owner), part(part) {}
    Error beginGroup(const Group& head) override {
      if (owner.runsOut(part, Moment::groupHead)) throw std::bad_alloc();
      return sink->beginGroup(head);
    }
    Error item(Item& item) override {
      if (owner.runsOut(part, Moment::item, items)) throw std::bad_alloc();
      ++items;
      return sink->item(item);
    }
    Error endGroup() override { return sink->endGroup(); }
    RunsOutOfMemory& owner;
    const std::size_t part;
    GroupSink* sink = nullptr;
    std::size_t items = 0;
  };

  bool runsOut(std::size_t part, Moment m, std::size_t items = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    if (left_ == 0 || part != c_.part || m != c_.moment || items != c_.items) return false;
    --left_;
    return true;
  }

  PartSinks& document_;
  const OutOfMemoryCase c_;
  std::mutex mu_;
  std::condition_variable joinedOrResumed_;
  int left_;
  unsigned joined_ = 0;
  int resumes_ = 0;
  std::vector<std::unique_ptr<Relay>> relays_;
};

// Shows of a few items each, and a directory large enough that its items fill several parts of the
// document.
class OutOfMemoryWhileBuilding : public ::testing::TestWithParam<OutOfMemoryCase> {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempTree;
    for (int show = 0; show < 60; ++show) {
      const std::string d = "lib/Show " + std::to_string(100 + show) + "/Season 1/";
      tree_->files(
          {d + "Ep 1.mp4", d + "Ep 2.mkv", d + "Ep 3.mp4", d + "Ep 1.srt", d + "Ep 2-poster.jpg"});
    }
    for (int ep = 0; ep < 1500; ++ep) {
      const std::string b = "lib/Big/Ep " + std::to_string(10000 + ep).substr(1);
      tree_->files({b + ".mp4", b + ".en.srt"});
    }
    one_ = new Outcome(scanWith(tree_->path("lib"), 1, 1));
  }
  static void TearDownTestSuite() {
    delete one_;
    delete tree_;
  }
  static TempTree* tree_;
  static Outcome* one_;
};
TempTree* OutOfMemoryWhileBuilding::tree_ = nullptr;
Outcome* OutOfMemoryWhileBuilding::one_ = nullptr;

TEST_P(OutOfMemoryWhileBuilding, OneBuilderGoesOnWithTheDocumentOfOne) {
  const OutOfMemoryCase& c = GetParam();
  ASSERT_FALSE(one_->err);
  setDrawForTesting([] { return 0; });
  scanner s;
  s.root = tree_->path("lib");
  s.prefix = "http://host/media";
  s.walkThreads = WalkReaders{1, 1};
  s.buildThreads = c.builders;
  ScanProgress progress;
  s.progress = &progress;
  TempTree out;
  PlaylistOutput output(out.path("playlist.json"));
  ASSERT_FALSE(output.open());
  Playlist header = playlistTemplate;
  header.Title = "T";
  PlaylistDocument document(output, header, c.builders);
  RunsOutOfMemory sinks(document, c);
  MediaDirsFound walked = s.findMediaDirs();
  ASSERT_FALSE(walked.error);
  if (c.times > 1) {
    EXPECT_THROW((void)s.buildGroups(walked.dirs, sinks), std::bad_alloc);
    setDrawForTesting(nullptr);
    EXPECT_EQ(sinks.resumes(), 1);
    return;
  }
  const GroupsBuilt built = s.buildGroups(walked.dirs, sinks);
  ASSERT_FALSE(built.error);
  ASSERT_FALSE(document.finish());
  setDrawForTesting(nullptr);
  EXPECT_EQ(sinks.resumes(), 1);
  const Counts& n = built.counts;
  const std::vector<std::int64_t> counts = {built.groupCount, n.itemCount,       n.subtitleCount,
                                            n.chapterCount,   n.annotationCount, n.thumbnailCount,
                                            n.watermarkCount};
  EXPECT_EQ(counts, one_->counts);
  EXPECT_EQ(progress.itemsBuilt.load(), progress.items.load());
  EXPECT_EQ(progress.groupsBuilt.load(), progress.groups.load());
  const std::string doc = testing::readFile(out.path("playlist.json"));
  // Not EXPECT_EQ: a diff of two documents of megabytes takes gtest minutes.
  EXPECT_TRUE(doc == one_->doc) << doc.size() << " bytes against " << one_->doc.size();
}

// The root holds no media: part 0 begins with the large group, whose 1,500 items reach into
// part 5, where the shows' groups of three begin; there are 7 parts.
INSTANTIATE_TEST_SUITE_P(
    Moments, OutOfMemoryWhileBuilding,
    ::testing::Values(OutOfMemoryCase{"an item of the first part", 2, 0, Moment::item, 7},
                      OutOfMemoryCase{"an item inside the large group", 4, 3, Moment::item, 100},
                      OutOfMemoryCase{"the first item of a part", 4, 2, Moment::item, 0},
                      OutOfMemoryCase{"a group head", 4, 5, Moment::groupHead},
                      OutOfMemoryCase{"the opening of a part", 16, 1, Moment::open},
                      OutOfMemoryCase{"the closing of a part", 4, 4, Moment::close},
                      OutOfMemoryCase{"an item of the last part", 3, 6, Moment::item, 20},
                      OutOfMemoryCase{"again on the one builder", 4, 3, Moment::item, 50, 2}),
    ::qj::testing::CaseName());

}  // namespace
}  // namespace qj

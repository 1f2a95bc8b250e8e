// The inotify change source on the real system: files being written held until they close, the
// playlist's folder kept watched across scans, mounts near the root waking a wait, and shares
// and FUSE mounts told apart from local folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/change_watch.h"
#include "platform/platform.h"
#include "tests/support/fuse_mirror.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

using namespace std::chrono_literals;
using platform::Woken;

// A change as the wait handed it over, kept past the wait.
struct Seen {
  std::uint64_t folder = 0;
  std::string name;
  bool removed = false;
  bool operator==(const Seen&) const = default;
  friend void PrintTo(const Seen& s, std::ostream* os) {
    *os << s.folder << ":" << s.name << (s.removed ? " (removed)" : "");
  }
};

// A watch of a tree, with the directories a scan would open, and what its waits saw.
class Watched {
 public:
  explicit Watched(const std::string& root) : watch_(platform::watchChanges(root)) {}

  platform::ChangeWatch& operator*() { return *watch_; }
  platform::ChangeWatch* operator->() { return watch_.get(); }

  // Opens and watches a directory, as the walk does before listing it; it stays open.
  const platform::Dir& open(const std::string& path) {
    dirs_.emplace_back();
    EXPECT_FALSE(platform::host().folders.open(path, true, dirs_.back())) << path;
    watch_->watch(dirs_.back(), path);
    return dirs_.back();
  }

  std::vector<std::string> beingWritten(const platform::Dir& dir) {
    std::vector<std::string> names;
    watch_->beingWritten(dir, names);
    return names;
  }

  // Waits as the watch does, every change mattering.
  Woken wait(std::chrono::milliseconds limit) {
    return watch_->wait(watch_->now() + limit, [&](const platform::NameChange& c) {
      if (c.scope != platform::ChangeScope::name) {
        wider.push_back(c.scope);
      } else {
        seen.push_back({c.folder, std::string(c.name), c.removed});
      }
      return true;
    });
  }

  std::vector<Seen> seen;
  std::vector<platform::ChangeScope> wider;  // changes of a folder itself, or of everything

 private:
  std::unique_ptr<platform::ChangeWatch> watch_;
  std::deque<platform::Dir> dirs_;  // a deque, so that the references open gave stay good
};

// Long enough for a notice to come in, short enough for the quick tests.
constexpr auto kQuiet = 200ms;
// A notice that is to come comes well within this.
constexpr auto kNotice = 5s;

// A file opened for writing by the test, as a copying program holds it.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) {
    EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
  }
  ~OpenFile() { close(); }
  void write(const std::string& bytes) const {
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Its times set through the open file, as cp -p and mv across file systems do before the
  // close.
  void touch() const {
    const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    EXPECT_EQ(::futimens(fd_, times), 0) << std::strerror(errno);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// ---------------------------------------------------------------------------------------------
// Files being written.

enum class Then { nothing, touch, touchAndClose, close, unlink, renameAway };

struct WritingCase {
  const char* what;
  Then then;
  Woken woken;             // what the wait after it ends with
  std::vector<Seen> seen;  // the changes it hands over ({} for the folder's own key)
  bool stillHeld = false;  // the name is still given by beingWritten
  friend void PrintTo(const WritingCase& c, std::ostream* os) { *os << c.what; }
};

class InotifyWriting : public ::testing::TestWithParam<WritingCase> {};

// The file is there before the watch, so that its making is no change of the test's.
TEST_P(InotifyWriting, HoldsTheNameUntilItsClose) {
  const WritingCase& c = GetParam();
  testing::TempTree t;
  t.file("Show/a.mp4");
  Watched w(t.root());
  w->beginScan();
  const platform::Dir& show = w.open(t.path("Show"));
  w->endScan(true);
  OpenFile f(t.path("Show/a.mp4"));
  f.write("part");
  // A write is no change: it neither wakes the wait nor hands a change over.
  EXPECT_EQ(w.wait(kQuiet), Woken::deadline);
  EXPECT_EQ(w.seen, std::vector<Seen>{});
  EXPECT_EQ(w.beingWritten(show), std::vector<std::string>{"a.mp4"});

  switch (c.then) {
    case Then::nothing:
      f.write("more");
      break;
    case Then::touch:
      f.touch();
      break;
    case Then::touchAndClose:
      f.touch();
      f.close();
      break;
    case Then::close:
      f.close();
      break;
    case Then::unlink:
      ASSERT_EQ(::unlink(t.path("Show/a.mp4").c_str()), 0);
      break;
    case Then::renameAway:
      ASSERT_EQ(::rename(t.path("Show/a.mp4").c_str(), t.path("a.mp4").c_str()), 0);
      break;
  }
  EXPECT_EQ(w.wait(c.woken == Woken::changed ? kNotice : kQuiet), c.woken);
  std::vector<Seen> seen = c.seen;
  // The watch of the folder is the key its changes come with; it is the same for the folder
  // watched again.
  std::optional<std::uint64_t> key = w->watchPlaylistFolder(show);
  ASSERT_TRUE(key);
  for (Seen& s : seen) s.folder = *key;
  EXPECT_EQ(w.seen, seen);
  EXPECT_EQ(w.beingWritten(show),
            c.stillHeld ? std::vector<std::string>{"a.mp4"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, InotifyWriting,
    ::testing::Values(
        WritingCase{"written again", Then::nothing, Woken::deadline, {}, true},
        // Its times are handed over as a change of attributes, which the watch passes by; the
        // name stays held, and its close is still the change that ends the hold.
        WritingCase{"its times set", Then::touch, Woken::changed, {{0, "a.mp4", false}}, true},
        WritingCase{"closed", Then::close, Woken::changed, {{0, "a.mp4", false}}, false},
        WritingCase{"its times set, then closed",
                    Then::touchAndClose,
                    Woken::changed,
                    {{0, "a.mp4", false}, {0, "a.mp4", false}},
                    false},
        WritingCase{
            "removed while open", Then::unlink, Woken::changed, {{0, "a.mp4", true}}, false},
        WritingCase{"renamed away while open",
                    Then::renameAway,
                    Woken::changed,
                    {{0, "a.mp4", true}},
                    false}),
    testing::CaseName());

// A close changes the playlist only where a scan left the file out: opened for writing and closed
// with nothing written (a program that checks it may write there, say), or written in place
// between two scans (its tags edited), it is no change, and nothing is held after it.
struct QuietCloseCase {
  const char* what;
  bool write;
  friend void PrintTo(const QuietCloseCase& c, std::ostream* os) { *os << c.what; }
};

class InotifyQuietClose : public ::testing::TestWithParam<QuietCloseCase> {};

TEST_P(InotifyQuietClose, IsNoChange) {
  testing::TempTree t;
  t.file("a.mp4");
  Watched w(t.root());
  const platform::Dir& root = w.open(t.root());
  OpenFile f(t.path("a.mp4"));
  if (GetParam().write) f.write("tags");
  f.close();
  EXPECT_EQ(w.wait(kQuiet), Woken::deadline);
  EXPECT_EQ(w.seen, std::vector<Seen>{});
  EXPECT_EQ(w.beingWritten(root), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, InotifyQuietClose,
                         ::testing::Values(QuietCloseCase{"nothing written", false},
                                           QuietCloseCase{"written between scans", true}),
                         testing::CaseName());

// A write that no wait has read yet when a scan begins is held by that scan all the same.
TEST(InotifyWritten, AWriteJustBeforeAScanIsHeldByIt) {
  testing::TempTree t;
  t.file("a.mp4");
  Watched w(t.root());
  const platform::Dir& root = w.open(t.root());
  OpenFile f(t.path("a.mp4"));
  f.write("part");
  w->beginScan();
  EXPECT_EQ(w.beingWritten(root), std::vector<std::string>{"a.mp4"});
}

// A folder the scan no longer reaches is no longer watched: what was held there is forgotten,
// and its close, which no watch hears, holds nothing for ever.
TEST(InotifyWritten, AFolderNoLongerWatchedHoldsNothing) {
  testing::TempTree t;
  t.file("Show/a.mp4");
  Watched w(t.root());
  w->beginScan();
  const platform::Dir& show = w.open(t.path("Show"));
  w->endScan(true);
  OpenFile f(t.path("Show/a.mp4"));
  f.write("part");
  EXPECT_EQ(w.wait(kQuiet), Woken::deadline);
  ASSERT_EQ(w.beingWritten(show), std::vector<std::string>{"a.mp4"});
  w->beginScan();
  w.open(t.root());
  w->endScan(true);
  EXPECT_EQ(w.beingWritten(show), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// The playlist's folder.

// Outside the library, it stays watched across scans that never walk it, until another folder
// takes its place.
TEST(InotifyPlaylistFolder, StaysWatchedUntilReplaced) {
  testing::TempTree t;
  t.files({"lib/Show/a.mp4", "out/playlist.json", "other/playlist.json"});
  Watched w(t.path("lib"));
  w->beginScan();
  w.open(t.path("lib"));
  w->endScan(true);
  platform::Dir out;
  ASSERT_FALSE(platform::host().folders.open(t.path("out"), true, out));
  const std::optional<std::uint64_t> key = w->watchPlaylistFolder(out);
  ASSERT_TRUE(key);
  out.reset();
  for (int scan = 0; scan < 2; ++scan) {
    w->beginScan();
    w.open(t.path("lib"));
    EXPECT_EQ(w->endScan(true).watched, 1u);
  }

  ASSERT_EQ(::unlink(t.path("out/playlist.json").c_str()), 0);
  EXPECT_EQ(w.wait(kNotice), Woken::changed);
  EXPECT_EQ(w.seen, (std::vector<Seen>{{*key, "playlist.json", true}}));

  w.seen.clear();
  platform::Dir other;
  ASSERT_FALSE(platform::host().folders.open(t.path("other"), true, other));
  const std::optional<std::uint64_t> otherKey = w->watchPlaylistFolder(other);
  ASSERT_TRUE(otherKey);
  EXPECT_NE(otherKey, key);
  t.file("out/playlist.json");
  EXPECT_EQ(w.wait(kQuiet), Woken::deadline) << "the folder pinned before is still watched";
  ASSERT_EQ(::unlink(t.path("other/playlist.json").c_str()), 0);
  EXPECT_EQ(w.wait(kNotice), Woken::changed);
  EXPECT_EQ(w.seen, (std::vector<Seen>{{*otherKey, "playlist.json", true}}));
}

// Inside the library, the folder's watch is the scan's own: another folder pinned leaves it
// watched.
TEST(InotifyPlaylistFolder, AFolderOfTheLibraryStaysWatchedWhenAnotherIsPinned) {
  testing::TempTree t;
  t.files({"lib/playlist.json", "out/x"});
  Watched w(t.path("lib"));
  w->beginScan();
  const platform::Dir& lib = w.open(t.path("lib"));
  w->endScan(true);
  const std::optional<std::uint64_t> key = w->watchPlaylistFolder(lib);
  platform::Dir out;
  ASSERT_FALSE(platform::host().folders.open(t.path("out"), true, out));
  ASSERT_TRUE(w->watchPlaylistFolder(out));
  t.file("lib/b.mp4");
  EXPECT_EQ(w.wait(kNotice), Woken::changed);
  ASSERT_TRUE(key);
  EXPECT_EQ(w.seen, (std::vector<Seen>{{*key, "b.mp4", false}}));
}

// ---------------------------------------------------------------------------------------------
// Mounts: one near the root wakes the wait, one elsewhere does not. The root's name holds a
// space, which the mount table writes as "\040".

struct MountCase {
  const char* what;
  const char* root;   // below the tree; made as a directory
  const char* point;  // below the tree, mounted on (a bind mount of the tree's "elsewhere")
  bool wakes;
  friend void PrintTo(const MountCase& c, std::ostream* os) { *os << c.what; }
};

class InotifyMounts : public ::testing::TestWithParam<MountCase> {};

TEST_P(InotifyMounts, WakeTheWaitOnlyNearTheRoot) {
  const MountCase& c = GetParam();
  if (!testing::isRoot()) GTEST_SKIP() << "mounts need the superuser";
  testing::TempTree t;
  t.files(
      {"elsewhere/Film/f.mp4", "top/my lib/Show/a.mp4", "top/my lib/Mounted/x", "top/beside/x"});
  t.symlink("top/my lib", "link");
  Watched w(t.path(c.root));
  w.open(t.path(c.root));
  const std::string point = t.path(c.point);
  if (::mount(t.path("elsewhere").c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{point};
  EXPECT_EQ(w.wait(c.wakes ? kNotice : kQuiet), c.wakes ? Woken::changed : Woken::deadline);
  EXPECT_EQ(w.seen, std::vector<Seen>{});
  // Which folders a change of the mounts reaches, only a whole rescan tells.
  EXPECT_EQ(w.wider, c.wakes ? std::vector{platform::ChangeScope::everything}
                             : std::vector<platform::ChangeScope>{});
  if (!c.wakes) return;
  // And its unmount too, though the folder beneath is still watched and hears nothing.
  ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  EXPECT_EQ(w.wait(kNotice), Woken::changed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InotifyMounts,
    ::testing::Values(MountCase{"below the root", "top/my lib", "top/my lib/Mounted", true},
                      MountCase{"over the root", "top/my lib", "top/my lib", true},
                      MountCase{"above the root", "top/my lib", "top", true},
                      MountCase{"below the root given by a link", "link", "top/my lib/Mounted",
                                true},
                      MountCase{"beside the root", "top/my lib", "top/beside", false}),
    testing::CaseName());

// ---------------------------------------------------------------------------------------------
// Where the library lies on a FUSE mount (a bindfs mirror).

TEST(InotifyRemote, ALocalTreeHasNoRemotePart) {
  testing::TempTree t;
  t.files({"Show/a.mp4"});
  Watched w(t.root());
  w->beginScan();
  w.open(t.root());
  w.open(t.path("Show"));
  w.open(t.path("Show"));  // opened again, as a walk short of descriptors does
  const platform::WatchReport report = w->endScan(true);
  EXPECT_EQ(report.watched, 2u);
  EXPECT_EQ(report.remote, std::nullopt);
}

class InotifyFuse : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.files({"back/Show/a.mp4", "lib/Local/b.mp4"});
    mirror_.emplace(t_, "back", "lib/mirror");
    if (!mirror_->whyNot().empty()) GTEST_SKIP() << mirror_->whyNot();
  }

  testing::TempTree t_;
  std::optional<testing::FuseMirror> mirror_;
};

// Found at any depth, in any scan, and told by where its mount begins.
TEST_F(InotifyFuse, AMountBelowTheRootIsTheRemotePart) {
  Watched w(t_.path("lib") + "/");
  for (int scan = 0; scan < 2; ++scan) {
    w->beginScan();
    w.open(t_.path("lib"));
    w.open(t_.path("lib/Local"));
    w.open(t_.path("lib/mirror/Show"));
    const platform::WatchReport report = w->endScan(true);
    EXPECT_EQ(report.watched, 3u);
    ASSERT_TRUE(report.remote) << "scan " << scan;
    EXPECT_EQ(report.remote->path, t_.path("lib/mirror"));
    EXPECT_EQ(report.remote->type, "fuse");
  }
  // A scan that does not reach it has none.
  w->beginScan();
  w.open(t_.path("lib/Local"));
  EXPECT_EQ(w->endScan(false).remote, std::nullopt);
}

// The root inside the mount is the part, as the watch was asked for it.
TEST_F(InotifyFuse, ARootInsideTheMountIsTheRemotePart) {
  const std::string root = t_.path("lib/mirror/Show");
  Watched w(root);
  w->beginScan();
  w.open(root);
  const platform::WatchReport report = w->endScan(true);
  ASSERT_TRUE(report.remote);
  EXPECT_EQ(report.remote->path, root);
  EXPECT_EQ(report.remote->type, "fuse");
}

}  // namespace
}  // namespace qj

// The watch of qjscan.exe under Wine, which passes the host's changes of names below the root to
// the program's watch of the root's subtree: additions, renames and removals at any depth show in
// the playlist, a quiet library and changes of content leave the file alone, and Ctrl-C (SIGINT,
// which Wine turns into the console's Ctrl-C event) ends the watch with status 0. A file being
// written stays out of the playlist until it is done; a playlist outside the library removed is
// written again; a library on a share (a UNC path, or a drive Wine is told is a network one) is
// warned of and rescanned on a timer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"
#include "tests/windows/wine_paths.h"

namespace qj {
namespace {

namespace fs = std::filesystem;
using ::qj::testing::readFile;
using ::qj::testing::RunningTool;
using ::qj::testing::TempTree;
using ::qj::testing::waitUntil;
using namespace std::chrono_literals;

using ::qj::testing::winPath;

constexpr auto kStart = 60s;  // Wine's first start in a prefix takes a while
constexpr auto kRescan = 30s;

// The arguments of qjscan.exe -watch over the tree's lib (or the root given as Windows names
// it), then the further ones.
std::vector<std::string> watchArgs(const std::string& root, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {QJSCAN_WINDOWS_EXE, "-watch", "-dir", root, "-prefix", "P"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// qjscan.exe -watch, once its first playlist is written.
class WineWatch {
 public:
  explicit WineWatch(const TempTree& t) : WineWatch(watchArgs(winPath(t.path("lib")))) {}
  explicit WineWatch(const std::vector<std::string>& args) : tool_(QJSCAN_WINE, quiet(args)) {
    started_ = waitUntil(
        [&] { return tool_.out().find("https://qjplayer.net\n") != std::string::npos; }, kStart);
  }
  bool started() const { return started_; }
  RunningTool& tool() { return tool_; }
  std::size_t replaced() const {
    std::size_t n = 0;
    const std::string out = tool_.out();
    for (std::size_t at = 0; (at = out.find("playlist replaced:", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  }
  // Waits for the n-th replacement.
  bool replacedTimes(std::size_t n) {
    return waitUntil([&] { return replaced() >= n; }, kRescan);
  }

 private:
  // Wine's own messages kept off standard error, set before the tool starts.
  static const std::vector<std::string>& quiet(const std::vector<std::string>& args) {
    ::setenv("WINEDEBUG", "-all", 0);
    return args;
  }

  RunningTool tool_;
  bool started_ = false;
};

// The group of a folder, from its opening brace to its closing one; empty where there is none.
std::string groupOf(const std::string& doc, const std::string& name) {
  const std::size_t at = doc.find("\"name\": \"" + name + "\",\n      \"expanded\"");
  if (at == std::string::npos) return "";
  const std::size_t from = doc.rfind("\n    {\n", at);
  return doc.substr(from, doc.find("\n    }", at) - from);
}

TEST(WindowsWatch, NamesBelowTheRootShowAndQuietLeavesTheFile) {
  TempTree t;
  t.file("lib/Kids/Ep 1.mp4");
  t.file("lib/Other/x.mp4");
  const std::string playlist = t.path("lib/playlist.json");
  WineWatch w(t);
  ASSERT_TRUE(w.started()) << w.tool().out() << w.tool().err();
  const std::string other = groupOf(readFile(playlist), "Other");
  ASSERT_NE(other, "");

  // An addition in a folder below the root: that folder alone is read again, and the group of
  // another keeps its bytes, the digits of its identifiers included.
  t.file("lib/Kids/Ep 2.mp4");
  ASSERT_TRUE(w.replacedTimes(1)) << w.tool().err();
  EXPECT_NE(w.tool().out().find("playlist replaced: 2 groups, 3 items (+1), 1 folder changed\n"),
            std::string::npos);
  EXPECT_EQ(groupOf(readFile(playlist), "Other"), other);
  // A folder made during the watch, and a file in it two levels down.
  t.file("lib/Films/Season 1/Big.mkv");
  ASSERT_TRUE(w.replacedTimes(2)) << w.tool().err();
  // A rename.
  fs::rename(t.path("lib/Kids/Ep 1.mp4"), t.path("lib/Kids/Ep 0.mp4"));
  ASSERT_TRUE(w.replacedTimes(3)) << w.tool().err();
  // A removal.
  fs::remove(t.path("lib/Kids/Ep 2.mp4"));
  ASSERT_TRUE(w.replacedTimes(4)) << w.tool().err();
  const std::string doc = readFile(playlist);
  EXPECT_NE(doc.find("Kids/Ep%200.mp4"), std::string::npos) << doc;
  EXPECT_NE(doc.find("Films/Season%201/Big.mkv"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("Ep%201.mp4"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("Ep%202.mp4"), std::string::npos) << doc;

  // Quiet, a change of content and a hidden name: the same file, untouched.
  struct stat before {};
  ASSERT_EQ(::stat(playlist.c_str(), &before), 0);
  t.file("lib/Kids/Ep 0.mp4", "new content");
  t.file("lib/Kids/.Ep 3.mp4.part");
  std::this_thread::sleep_for(4s);
  struct stat after {};
  ASSERT_EQ(::stat(playlist.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(w.replaced(), 4U) << w.tool().out();
  // Wine may say things of its own there; the program says nothing.
  const std::string err = w.tool().err();
  EXPECT_EQ(err.find("failed:"), std::string::npos) << err;
  EXPECT_EQ(err.find("warning:"), std::string::npos) << err;
}

TEST(WindowsWatch, CtrlCEndsItWithStatusZeroAndNothingLeft) {
  TempTree t;
  t.file("lib/Kids/Ep 1.mp4");
  WineWatch w(t);
  ASSERT_TRUE(w.started()) << w.tool().out() << w.tool().err();
  w.tool().signal(SIGINT);
  const testing::Ending e = w.tool().wait(30s);
  EXPECT_EQ(e.status, 0) << e.signal;
  for (const auto& entry : fs::directory_iterator(t.path("lib"))) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "Kids" || name == "playlist.json") << name;
  }
  EXPECT_NE(readFile(t.path("lib/playlist.json")).find("Ep%201.mp4"), std::string::npos);
}

// One watch per playlist: a second qjscan.exe of the same playlist, named in another case as the
// file system finds it, ends at once with its line; the first goes on.
TEST(WindowsWatch, SecondWatchOfOnePlaylistEndsWithOneLine) {
  TempTree t;
  t.file("lib/Kids/Ep 1.mp4");
  WineWatch w(t);
  ASSERT_TRUE(w.started()) << w.tool().out() << w.tool().err();
  const std::string out = winPath(t.path("lib")) + "\\PLAYLIST.JSON";
  RunningTool second(QJSCAN_WINE, {QJSCAN_WINDOWS_EXE, "-watch", "-dir", winPath(t.path("lib")),
                                   "-prefix", "P", "-out", out});
  const testing::Ending e = second.wait(kStart);
  EXPECT_EQ(e.status, 1) << e.signal;
  // Wine may say things of its own there.
  EXPECT_NE(second.err().find("another watch keeps " + out + " current\n"), std::string::npos)
      << second.err();
  EXPECT_EQ(second.out(), "");
  EXPECT_TRUE(w.tool().running());
  t.file("lib/Kids/Ep 2.mp4");
  EXPECT_TRUE(w.replacedTimes(1)) << w.tool().err();
}

// A file being copied in: what writes it, and where.
struct CopyCase {
  const char* what;
  // Writes the file for some seconds; sets started once it is there.
  void (*write)(const TempTree& t, const std::string& rel, std::atomic<bool>& started);
  const char* rel;  // below the tree; its folder is made first where it is not there
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.what; }

// A program of the system that makes the file and holds it open for writing until it is done,
// as a copying program does: the watch's open that would keep writers out is refused.
void heldOpenByAProgram(const TempTree& t, const std::string& rel, std::atomic<bool>& started) {
  std::thread marker(
      [&] { started = waitUntil([&] { return fs::exists(t.path("held")); }, kStart); });
  ::qj::testing::runProcess(QJSCAN_WINE, {QJSCAN_HOLD_OPEN_EXE, winPath(t.path(rel)), "wr",
                                          winPath(t.path("held")), "8000"});
  marker.join();
}

// The host, whose writes Wine passes on as changes of size and write time: nothing holds the
// file open between them.
void grownByTheHost(const TempTree& t, const std::string& rel, std::atomic<bool>& started) {
  const std::string piece(64 * 1024, 'x');
  for (int i = 0; i < 32; ++i) {
    std::ofstream(t.path(rel), std::ios::app | std::ios::binary) << piece;
    started = true;
    std::this_thread::sleep_for(250ms);
  }
}

class SlowWindowsCopy : public ::testing::TestWithParam<CopyCase> {};

// A rescan while the file is written leaves it out, though another change is in it; a rescan
// after its end, with no further change of names, brings it in.
TEST_P(SlowWindowsCopy, ShowsOnceWritten) {
  TempTree t;
  t.file("lib/Kids/Ep 1.mp4");
  const std::string playlist = t.path("lib/playlist.json");
  WineWatch w(t);
  ASSERT_TRUE(w.started()) << w.tool().out() << w.tool().err();
  EXPECT_TRUE(waitUntil([&] {
    return w.tool().out().find("watching 2 folders for changes\n") != std::string::npos;
  })) << w.tool().out();

  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  fs::create_directories(fs::path(t.path(GetParam().rel)).parent_path());
  std::thread writer([&] {
    GetParam().write(t, GetParam().rel, started);
    done = true;
  });
  if (!waitUntil([&] { return started.load(); }, kStart)) {
    writer.join();
    FAIL() << "the writer did not start";
  }
  t.file("lib/Kids/Ep 3.mp4");
  const bool first = w.replacedTimes(1);
  const bool writing = !done;
  const std::string during = readFile(playlist);
  writer.join();
  ASSERT_TRUE(first) << w.tool().out() << w.tool().err();
  ASSERT_TRUE(writing) << "written before the rescan: the case shows nothing";
  EXPECT_NE(during.find("Ep%203.mp4"), std::string::npos) << during;
  EXPECT_EQ(during.find("Ep%202.mp4"), std::string::npos) << during;

  ASSERT_TRUE(w.replacedTimes(2)) << w.tool().out() << w.tool().err();
  const std::string after = readFile(playlist);
  EXPECT_NE(after.find("Ep%202.mp4"), std::string::npos) << after;
  EXPECT_NE(after.find("Ep%203.mp4"), std::string::npos) << after;
  const std::string err = w.tool().err();
  EXPECT_EQ(err.find("failed:"), std::string::npos) << err;
  EXPECT_EQ(err.find("warning:"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Writers, SlowWindowsCopy,
    ::testing::Values(CopyCase{"held open by a program", heldOpenByAProgram, "lib/Kids/Ep 2.mp4"},
                      CopyCase{"grown by the host", grownByTheHost, "lib/Kids/Ep 2.mp4"},
                      CopyCase{"held open in a folder made for it", heldOpenByAProgram,
                               "lib/New/Ep 2.mp4"}),
    ::qj::testing::CaseName());

// Where the playlist lies that is removed from under the watch.
struct PlaylistCase {
  const char* what;
  const char* out;  // below the tree
};
void PrintTo(const PlaylistCase& c, std::ostream* os) { *os << c.what; }

class SlowWindowsPlaylist : public ::testing::TestWithParam<PlaylistCase> {};

// Removed, it is written again at once, with no change in the library; another file of its
// folder coming and going leaves it alone.
TEST_P(SlowWindowsPlaylist, RemovedIsWrittenAgain) {
  TempTree t;
  t.file("lib/Kids/Ep 1.mp4");
  const std::string playlist = t.path(GetParam().out);
  fs::create_directories(fs::path(playlist).parent_path());
  WineWatch w(watchArgs(winPath(t.path("lib")), {"-out", winPath(playlist)}));
  ASSERT_TRUE(w.started()) << w.tool().out() << w.tool().err();
  ASSERT_TRUE(fs::exists(playlist));

  fs::remove(playlist);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(playlist); }, kRescan))
      << w.tool().out() << w.tool().err();
  EXPECT_NE(readFile(playlist).find("Ep%201.mp4"), std::string::npos);
  ASSERT_TRUE(w.replacedTimes(1)) << w.tool().out();
  struct stat before {};
  ASSERT_EQ(::stat(playlist.c_str(), &before), 0);
  t.file(std::string(GetParam().out) + ".other");
  std::this_thread::sleep_for(4s);
  struct stat after {};
  ASSERT_EQ(::stat(playlist.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(w.replaced(), 1U) << w.tool().out();
}

INSTANTIATE_TEST_SUITE_P(Folders, SlowWindowsPlaylist,
                         ::testing::Values(PlaylistCase{"outside the library",
                                                        "lists/playlist.json"},
                                           PlaylistCase{"in a hidden folder of the library",
                                                        "lib/.lists/playlist.json"}),
                         ::qj::testing::CaseName());

// A name for the library that Wine gives from the network: a UNC path, whose server and share
// are a folder of dosdevices/unc in the tests' prefix, or a drive letter that a prefix's registry
// calls a network drive. Wine's mount manager reads the types of the drives once, as it starts,
// so the drive is one of a prefix of the test's own, made beside the shared one (whose C: drive
// it shares) and used by the tools the test starts. Made for the test and taken away again.
class WineShare {
 public:
  WineShare(bool unc, const TempTree& t) : unc_(unc) {
    const char* shared = std::getenv("WINEPREFIX");
    const fs::path prefix =
        shared != nullptr ? fs::path(shared) : fs::path(std::getenv("HOME")) / ".wine";
    if (unc_) {
      const std::string server = "qjtest" + std::to_string(::getpid());
      link_ = prefix / "dosdevices" / "unc" / server / "media";
      fs::create_directories(link_.parent_path());
      fs::create_directory_symlink(t.root(), link_);
      root_ = "\\\\" + server + "\\media\\lib";
      return;
    }
    const fs::path own = t.path("prefix");
    fs::create_directories(own / "dosdevices");
    for (const char* name : {".update-timestamp", "user.reg", "userdef.reg"}) {
      fs::copy_file(prefix / name, own / name);
    }
    std::string reg = readFile((prefix / "system.reg").string());
    const std::string key = "[Software\\\\Wine\\\\Drives]";
    const std::size_t at = reg.find(key);
    if (at == std::string::npos) {
      reg += "\n" + key + "\n\"n:\"=\"network\"\n";
    } else {
      reg.insert(reg.find('\n', at) + 1, "\"n:\"=\"network\"\n");
    }
    std::ofstream(own / "system.reg", std::ios::binary) << reg;
    fs::create_directory_symlink(prefix / "drive_c", own / "drive_c");
    fs::create_directory_symlink("../drive_c", own / "dosdevices" / "c:");
    fs::create_directory_symlink("/", own / "dosdevices" / "z:");
    fs::create_directory_symlink(t.root(), own / "dosdevices" / "n:");
    if (shared != nullptr) sharedPrefix_ = shared;
    ::setenv("WINEPREFIX", own.c_str(), 1);
    root_ = "N:\\lib";
  }
  ~WineShare() {
    std::error_code ec;
    if (unc_) {
      fs::remove(link_, ec);
      fs::remove(link_.parent_path(), ec);
    } else if (sharedPrefix_.empty()) {
      ::unsetenv("WINEPREFIX");
    } else {
      ::setenv("WINEPREFIX", sharedPrefix_.c_str(), 1);
    }
  }
  WineShare(const WineShare&) = delete;
  WineShare& operator=(const WineShare&) = delete;

  const std::string& root() const { return root_; }

 private:
  bool unc_;
  fs::path link_;
  std::string sharedPrefix_;
  std::string root_;
};

struct ShareCase {
  const char* what;
  bool unc;
};
void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.what; }

class SlowWindowsShare : public ::testing::TestWithParam<ShareCase> {};

// Warned of once, by the name given; changes made through this system still come through.
TEST_P(SlowWindowsShare, IsWarnedOfAndStillWatched) {
  TempTree t;
  t.file("lib/Kids/Ep 1.mp4");
  const WineShare share(GetParam().unc, t);
  WineWatch w(watchArgs(share.root()));
  ASSERT_TRUE(w.started()) << w.tool().out() << w.tool().err();
  t.file("lib/Kids/Ep 2.mp4");
  ASSERT_TRUE(w.replacedTimes(1)) << w.tool().out() << w.tool().err();
  EXPECT_NE(readFile(t.path("lib/playlist.json")).find("Ep%202.mp4"), std::string::npos);
  const std::string warning = "warning: " + share.root() +
                              " is on a network or FUSE file system (smb): changes made "
                              "elsewhere send no notice; rescanning every 10m0s (give -every to "
                              "choose)\n";
  const std::string err = w.tool().err();
  const std::size_t at = err.find(warning);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << err;
}

// With -every, no warning.
TEST(SlowWindowsShareEvery, IsNotWarnedOf) {
  TempTree t;
  t.file("lib/Kids/Ep 1.mp4");
  const WineShare share(true, t);
  WineWatch w(watchArgs(share.root(), {"-every", "1h"}));
  ASSERT_TRUE(w.started()) << w.tool().out() << w.tool().err();
  t.file("lib/Kids/Ep 2.mp4");
  ASSERT_TRUE(w.replacedTimes(1)) << w.tool().out() << w.tool().err();
  EXPECT_EQ(w.tool().err().find("warning:"), std::string::npos) << w.tool().err();
}

INSTANTIATE_TEST_SUITE_P(Names, SlowWindowsShare,
                         ::testing::Values(ShareCase{"a UNC path", true},
                                           ShareCase{"a network drive", false}),
                         ::qj::testing::CaseName());

}  // namespace
}  // namespace qj

// The watch of qjscan.exe under Wine, which passes the host's changes of names below the root to
// the program's watch of the root's subtree: additions, renames and removals at any depth show in
// the playlist, a quiet library and changes of content leave the file alone, and Ctrl-C (SIGINT,
// which Wine turns into the console's Ctrl-C event) ends the watch with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

// qjscan.exe -watch over the tree's lib, once its first playlist is written.
class WineWatch {
 public:
  explicit WineWatch(const TempTree& t)
      : tool_(QJSCAN_WINE,
              {QJSCAN_WINDOWS_EXE, "-watch", "-dir", winPath(t.path("lib")), "-prefix", "P"}) {
    ::setenv("WINEDEBUG", "-all", 0);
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
  RunningTool tool_;
  bool started_ = false;
};

TEST(WindowsWatch, NamesBelowTheRootShowAndQuietLeavesTheFile) {
  TempTree t;
  t.file("lib/Kids/Ep 1.mp4");
  const std::string playlist = t.path("lib/playlist.json");
  WineWatch w(t);
  ASSERT_TRUE(w.started()) << w.tool().out() << w.tool().err();

  // An addition in a folder below the root.
  t.file("lib/Kids/Ep 2.mp4");
  ASSERT_TRUE(w.replacedTimes(1)) << w.tool().err();
  EXPECT_NE(w.tool().out().find("playlist replaced: 1 groups, 2 items (+1), 1 folder changed\n"),
            std::string::npos);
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

}  // namespace
}  // namespace qj

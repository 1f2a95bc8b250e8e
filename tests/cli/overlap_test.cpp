// Runs that write one playlist in place at the same time: a nightly run stopped while it holds
// the file, a second started meanwhile, then the first continued. Run as nobody, who may read the
// library but not add a file to it, and may write the playlist.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/json_check.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

using ::qj::testing::readFile;
using ::qj::testing::TempTree;

// The lines of /proc/locks about the file of that inode: "N: OFDLCK ADVISORY WRITE ..." for a
// lock held, "N: -> OFDLCK ..." for one waited for.
struct LockLines {
  bool held = false;
  bool waited = false;
};

LockLines locksOf(ino_t inode) {
  LockLines l;
  std::ifstream in("/proc/locks");
  const std::string tail = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(in, line);) {
    if (line.find(tail) == std::string::npos) continue;
    (line.find("->") != std::string::npos ? l.waited : l.held) = true;
  }
  return l;
}

// Polls until what holds, or the process has ended, for ten seconds at most.
template <class What>
bool until(What what) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (what()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state follows the parenthesised command name; a zombie has ended.
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(InPlaceRuns, TheSecondWaitsForTheFirstAndItsDocumentIsWhole) {
  if (!testing::whyNotAsNobody().empty()) GTEST_SKIP() << testing::whyNotAsNobody();
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see the lock by";
  TempTree t;
  // Enough items that the first run holds the file a while once its walk is done.
  for (int d = 0; d < 400; ++d) {
    for (int f = 0; f < 20; ++f) {
      t.file("lib/d" + std::to_string(d) + "/e" + std::to_string(f) + ".mp4");
    }
  }
  const std::string lib = t.path("lib"), playlist = t.path("lib/playlist.json");
  t.file("lib/playlist.json", "{\"old\": true}\n");
  ASSERT_EQ(::chmod(playlist.c_str(), 0666), 0);
  if (!testing::isRoot()) {
    ASSERT_EQ(::chmod(lib.c_str(), 0555), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(playlist.c_str(), &st), 0);
  const bool asNobody = true;

  const int first = testing::startTool({"-dir", lib, "-prefix", "P", "-title", "first"}, asNobody);
  const bool caught = until([&] { return locksOf(st.st_ino).held || !running(first); });
  const bool stopped = caught && locksOf(st.st_ino).held && ::kill(first, SIGSTOP) == 0;
  const int second =
      testing::startTool({"-dir", lib, "-prefix", "P", "-title", "second"}, asNobody);
  bool waited = false;
  if (stopped) {
    waited = until([&] { return locksOf(st.st_ino).waited || !running(second); }) &&
             locksOf(st.st_ino).waited;
    ::kill(first, SIGCONT);
  }
  const testing::Ending a = testing::waitFor(first);
  const testing::Ending b = testing::waitFor(second);
  if (!testing::isRoot()) ::chmod(lib.c_str(), 0755);

  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(b.status, 0);
  const std::string doc = readFile(playlist);
  EXPECT_TRUE(testing::isWellFormedJson(doc)) << doc.substr(0, 200);
  // The first run held the file from the end of its walk: the second waited, and wrote last.
  ASSERT_TRUE(stopped) << "the first run ended before its lock was seen";
  EXPECT_TRUE(waited);
  EXPECT_NE(doc.find("\"title\": \"second\""), std::string::npos) << doc.substr(0, 200);
  EXPECT_EQ(testing::namesIn(lib).size(), 401u);  // no new file left beside the playlist
}

}  // namespace
}  // namespace qj

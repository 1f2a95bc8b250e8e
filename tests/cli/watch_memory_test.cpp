// End-to-end test of a long watch's memory, where glibc's malloc is the allocator: rescan after
// rescan that replaces the playlist, its resident memory stays near what it was after the first
// scan, and once idle it holds no more than then.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/cli/watching.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/tree.h"

// The sanitizers bring allocators of their own, whose pools are none of the watch's doing; other
// allocators than glibc's keep few pools and give back free pages by themselves.
#if defined(__linux__) && defined(__GLIBC__) && !defined(QJSCAN_TEST_SANITIZED) && \
    !defined(QJSCAN_TEST_THREAD_SANITIZED)

namespace qj {
namespace {

namespace fs = std::filesystem;
using ::qj::testing::RunningTool;
using ::qj::testing::TempTree;
using ::qj::testing::waitUntil;
using namespace ::qj::watching;

// VmRSS of /proc/PID/status, in KiB; -1 where there is none.
long residentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// What the watch's main thread does: the number of the system call it sleeps in, or "running";
// nothing where the test may not look (a policy on tracing stricter than for its own children).
std::string mainThreadCall(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
  std::string call;
  in >> call;
  return call;
}

// Whether the watch waits for changes: it sleeps in poll only there, once a scan and all that
// follows it are done.
bool waiting(int pid) {
  const std::string call = mainThreadCall(pid);
#if defined(SYS_poll)
  if (call == std::to_string(SYS_poll)) return true;
#endif
  return call == std::to_string(SYS_ppoll);
}

std::size_t replacedLines(const RunningTool& tool) {
  const std::string out = tool.out();
  std::size_t n = 0;
  for (std::size_t at = 0; (at = out.find("playlist replaced:", at)) != std::string::npos; ++at) {
    ++n;
  }
  return n;
}

// Polls more often than waitUntil, since the test waits a hundred times for a rescan that takes
// a fraction of a second.
template <typename Ready>
bool soon(Ready ready) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Every rescan reads the whole library on reader threads of its own, which leave behind what the
// allocator kept for them; the library is large enough that what they keep shows beside the
// program's own few megabytes.
constexpr int kShows = 200;
constexpr int kSeasons = 20;
constexpr int kRescans = 100;

TEST(SlowWatchMemory, StaysFlatOverRescansAndIdle) {
  TempTree t;
  for (int show = 0; show < kShows; ++show) {
    for (int season = 0; season < kSeasons; ++season) {
      t.file("lib/Show " + std::to_string(show) + "/Season " + std::to_string(season) +
             "/Episode 1.mp4");
    }
  }
  const std::string probe = "lib/Show 0/Season 0/Episode 2.mp4";
  RunningTool tool(watchArgs(t.path("lib"), {"-out", t.path("playlist.json")}));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
  if (mainThreadCall(tool.pid()).empty()) GTEST_SKIP() << "the watch's system calls are hidden";
  ASSERT_TRUE(soon([&] { return waiting(tool.pid()); })) << errAndOut(tool);
  const long first = residentKiB(tool.pid());
  ASSERT_GT(first, 0);

  // A change, then a rescan at once rather than after the quiet delay; none of them may leave the
  // watch holding much more than the first scan did.
  long most = 0;
  for (int i = 1; i <= kRescans; ++i) {
    if (i % 2 == 1) {
      t.file(probe);
    } else {
      fs::remove(t.path(probe));
    }
    tool.signal(SIGHUP);
    ASSERT_TRUE(soon([&] { return replacedLines(tool) >= static_cast<std::size_t>(i); }))
        << "rescan " << i << "\n"
        << errAndOut(tool);
    ASSERT_TRUE(soon([&] { return waiting(tool.pid()); })) << errAndOut(tool);
    most = std::max(most, residentKiB(tool.pid()));
  }
  EXPECT_LE(most, first * 11 / 10)
      << "KiB resident after the first scan: " << first << ", at most after each of " << kRescans
      << " rescans: " << most;

  // Idle, it holds no more than its first scan left it holding: what the rescans freed went back
  // to the system, and the waiting adds nothing.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(waiting(tool.pid())) << errAndOut(tool);
  const long idle = residentKiB(tool.pid());
  EXPECT_LE(idle, first) << "KiB resident after the first scan: " << first << ", idle after "
                         << kRescans << " rescans: " << idle;
  EXPECT_EQ(tool.err(), "");
}

}  // namespace
}  // namespace qj

#endif

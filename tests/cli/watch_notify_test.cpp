// End-to-end test of the watch under a service manager: the built tool runs with
// $NOTIFY_SOCKET naming a datagram socket of the test's own, and tells it that the first
// playlist is written, what it printed last, that it lives, and that it stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/json_check.h"
#include "tests/support/notify_listener.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

using namespace std::chrono_literals;
using ::qj::testing::NotifyListener;
using ::qj::testing::ProcessOptions;
using ::qj::testing::RunningTool;
using ::qj::testing::TempTree;
using ::qj::testing::waitUntil;
using Strings = std::vector<std::string>;

// Every "NAME=value" line of the messages, in the order sent: one message may hold several.
Strings assignmentsIn(const Strings& messages) {
  Strings all;
  for (const std::string& m : messages) {
    std::size_t at = 0;
    for (std::size_t nl; (nl = m.find('\n', at)) != std::string::npos; at = nl + 1) {
      all.push_back(m.substr(at, nl - at));
    }
    if (at < m.size()) all.push_back(m.substr(at));
  }
  return all;
}

long countOf(const Strings& assignments, const std::string& one) {
  return std::count(assignments.begin(), assignments.end(), one);
}

// The values of the STATUS= lines.
Strings statusesIn(const Strings& assignments) {
  Strings found;
  for (const std::string& a : assignments) {
    if (a.starts_with("STATUS=")) found.push_back(a.substr(7));
  }
  return found;
}

Strings linesOf(const std::string& text) {
  Strings lines;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  return lines;
}

std::string heardAndPrinted(NotifyListener& listener, const RunningTool& tool) {
  std::string s = "heard:";
  for (const std::string& a : assignmentsIn(listener.heard())) s += "\n  " + a;
  return s + "\nstderr: " + tool.err() + "\nstdout: " + tool.out();
}

TEST(SlowWatchNotify, ReadyStatusWatchdogAndStopping) {
  TempTree t;
  t.files({"lib/Show/a.mp4"});
  NotifyListener listener(t.path("notify"));
  ASSERT_EQ(listener.error(), "");
  const std::string playlist = t.path("lib/playlist.json");
  ProcessOptions o;
  o.env = {"NOTIFY_SOCKET=" + listener.address(), "WATCHDOG_USEC=2000000", "WATCHDOG_PID"};
  RunningTool tool({"-watch", "-dir", t.path("lib"), "-prefix", "P"}, o);

  // READY=1 once the first playlist is whole in its place, and not before: looked for often, so
  // that one sent before the playlist is written would be seen while the playlist is missing.
  bool ready = false;
  std::string atReady;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !ready && tool.running() && std::chrono::steady_clock::now() < until;) {
    ready = countOf(assignmentsIn(listener.heard()), "READY=1") > 0;
    if (ready) atReady = testing::readFile(playlist);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(ready) << heardAndPrinted(listener, tool);
  EXPECT_TRUE(atReady.ends_with('}') && testing::isWellFormedJson(atReady)) << atReady;

  // What the watch says for systemctl status is a line it printed.
  ASSERT_TRUE(waitUntil([&] { return !statusesIn(assignmentsIn(listener.heard())).empty(); }))
      << heardAndPrinted(listener, tool);

  // At half the interval, so twice within 3 s of a wait with nothing to do.
  listener.take();
  long pings = 0;
  EXPECT_TRUE(waitUntil(
      [&] { return (pings += countOf(assignmentsIn(listener.take()), "WATCHDOG=1")) >= 2; }, 3s))
      << heardAndPrinted(listener, tool);

  // A rescan's line becomes the status in turn.
  t.file("lib/Show/b.mp4");
  EXPECT_TRUE(waitUntil([&] {
    const Strings statuses = statusesIn(assignmentsIn(listener.heard()));
    const Strings lines = linesOf(tool.out());
    return !statuses.empty() && !lines.empty() && statuses.back() == lines.back() &&
           lines.back().find("playlist replaced: ") != std::string::npos;
  })) << heardAndPrinted(listener, tool);
  const Strings lines = linesOf(tool.out());
  for (const std::string& status : statusesIn(assignmentsIn(listener.heard()))) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), status), lines.end())
        << "STATUS=" << status << " is no line printed\n"
        << heardAndPrinted(listener, tool);
  }

  tool.signal(SIGTERM);
  const testing::Ending e = tool.wait();
  EXPECT_EQ(e.status, 0) << "signal " << e.signal;
  const Strings heard = assignmentsIn(listener.heard());
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), "STOPPING=1") << heardAndPrinted(listener, tool);
  EXPECT_EQ(countOf(heard, "READY=1"), 1) << heardAndPrinted(listener, tool);
}

}  // namespace
}  // namespace qj

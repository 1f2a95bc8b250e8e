// The stop signals on the real system: a change watch leaves them alone, and once a watch takes
// them a stop removes the new file, waits for a write in place and ends with status 0, and a
// SIGHUP wakes the watch for a rescan. Each case that takes the signals runs in a child process
// of its own (a death test), since that changes the whole process.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/change_watch.h"
#include "platform/platform.h"
#include "platform/stop_signals.h"
#include "tests/support/names.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

using namespace std::chrono_literals;
using platform::Woken;

// Every change matters to these waits.
const auto anyChange = [](const platform::NameChange&) { return true; };

TEST(StopSignals, AChangeWatchLeavesThemAlone) {
  testing::TempTree t;
  const std::unique_ptr<platform::ChangeWatch> w = platform::watchChanges(t.root());
  sigset_t mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_FALSE(sigismember(&mask, sig));
    struct sigaction sa {};
    ASSERT_EQ(::sigaction(sig, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
  }
  // With no stop source taken, nothing but the deadline ends a quiet wait.
  EXPECT_EQ(w->wait(w->now() + 20ms, anyChange), Woken::deadline);
}

struct StopCase {
  const char* what;
  int signal;
  bool whileHeld;  // sent while a write in place holds stops back
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.what; }
};

class WatchStop : public ::testing::TestWithParam<StopCase> {};

// The new file is made and armed as the output makes it; when the stops are held, a file
// "finished" is written before they are let go, which only a stop that waited leaves behind.
TEST_P(WatchStop, RemovesTheNewFileAndEndsWithStatus0) {
  const StopCase& c = GetParam();
  testing::TempTree t;
  t.file("list.json", "old");
  auto child = [&] {
    const platform::StopSignals requests = platform::takeStopSignals();
    if (requests.error) ::_exit(5);
    const platform::System& sys = platform::host();
    const std::unique_ptr<platform::OutputPlace> place = sys.files.newPlace();
    platform::FileStatus found;
    if (place->locate(t.path("list.json"), platform::OutputKind::regularOnly, found)) ::_exit(2);
    place->nameNew("tail");
    place->armRemoval();
    platform::File f;
    if (place->createNew(0644, f)) ::_exit(3);
    if (c.whileHeld) sys.stops.hold();
    ::kill(::getpid(), c.signal);
    if (c.whileHeld) {
      std::this_thread::sleep_for(200ms);
      std::ofstream(t.path("finished")) << "whole";
      sys.stops.release();
    }
    for (;;) ::pause();
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  std::vector<std::string> left{"list.json"};
  if (c.whileHeld) left.insert(left.begin(), "finished");
  EXPECT_EQ(testing::namesIn(t.root()), left);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, WatchStop,
    ::testing::Values(StopCase{"SIGTERM", SIGTERM, false}, StopCase{"SIGINT", SIGINT, false},
                      StopCase{"SIGTERM during a write in place", SIGTERM, true}),
    testing::CaseName());

// A SIGHUP before the wait is not lost: the wait ends at once, and the source tells one rescan.
TEST(StopSignals, SighupWakesTheWatchForOneRescan) {
  testing::TempTree t;
  auto child = [&] {
    const platform::StopSignals stops = platform::takeStopSignals();
    if (stops.error) ::_exit(5);
    platform::StopSource& requests = *stops.source;
    const std::unique_ptr<platform::ChangeWatch> w = platform::watchChanges(t.root());
    ::kill(::getpid(), SIGHUP);
    const Woken woken = w->wait(w->now() + 20s, anyChange);
    if (woken != Woken::requested) ::_exit(1);
    if (requests.take() != platform::Request::rescan) ::_exit(2);
    if (requests.take() != platform::Request::none) ::_exit(3);
    if (w->wait(w->now() + 20ms, anyChange) != Woken::deadline) ::_exit(4);
    ::_exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qj

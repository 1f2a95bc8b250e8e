// The walk's read queue: which listings are timed, how a listing's time is told, when more readers
// run, and the reader threads that then start and read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "scanner/read_queue.h"
#include "tests/support/names.h"

namespace qj {
namespace {

constexpr std::uint64_t kMs = 1'000'000;  // nanoseconds

// Listings timed alike: how many, and the time of each.
struct Listings {
  unsigned count;
  ListingTime each;
};

// Listings timed, then the readers wanted with `running` readers running.
struct GrowthStep {
  std::vector<Listings> timed;
  unsigned running;
  unsigned wanted;
};

struct GrowthCase {
  const char* what;
  unsigned most;
  std::vector<GrowthStep> steps;
};

std::ostream& operator<<(std::ostream& os, const GrowthCase& c) { return os << c.what; }

class ReaderGrowthRule : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(ReaderGrowthRule, GrowsToTheMostOnlyWhenListingsWaited) {
  const GrowthCase& c = GetParam();
  ReaderGrowth growth(c.most);
  for (std::size_t s = 0; s < c.steps.size(); ++s) {
    const GrowthStep& step = c.steps[s];
    for (const Listings& l : step.timed) {
      for (unsigned i = 0; i < l.count; ++i) growth.add(l.each);
    }
    EXPECT_EQ(growth.readersWanted(step.running), step.wanted) << "step " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ReadQueue, ReaderGrowthRule,
    ::testing::Values(
        GrowthCase{"sixteen that waited four milliseconds in all grow to the most",
                   8,
                   {{{{16, {kMs / 4, 0}}}, 1, 8}}},
        GrowthCase{
            "fifteen decide nothing however long they waited", 8, {{{{15, {100 * kMs, 0}}}, 1, 1}}},
        // Not yet enough to tell: the count goes on, and the next listing tips it.
        GrowthCase{"under four milliseconds in all decide nothing yet",
                   8,
                   {{{{16, {kMs / 4 - 1, 0}}}, 1, 1}, {{{1, {16, 0}}}, 1, 8}}},
        GrowthCase{"listings that computed half their time keep the readers",
                   8,
                   {{{{16, {kMs, kMs / 2}}}, 1, 1}}},
        GrowthCase{"listings that computed under half their time grow",
                   8,
                   {{{{16, {kMs, kMs / 2 - 1}}}, 1, 8}}},
        GrowthCase{"as many that computed as waited keep the readers",
                   8,
                   {{{{8, {kMs, kMs}}, {8, {kMs, 0}}}, 1, 1}}},
        GrowthCase{
            "more that waited than computed grow", 8, {{{{8, {kMs, kMs}}, {9, {kMs, 0}}}, 1, 8}}},
        GrowthCase{"listings that took no time are not counted",
                   8,
                   {{{{15, {kMs, 0}}, {10, {0, 0}}}, 1, 1}, {{{1, {kMs, 0}}}, 1, 8}}},
        GrowthCase{"in clock ticks a quarter second is needed",
                   8,
                   {{{{16, {kMs, 0, true}}}, 1, 1}, {{{234, {kMs, 0, true}}}, 1, 8}}},
        GrowthCase{"one listing in clock ticks makes all need a quarter second",
                   8,
                   {{{{1, {kMs, 0, true}}, {99, {kMs, 0}}}, 1, 1}}},
        // Had the computing listings still counted, the waiting ones would not outweigh them.
        GrowthCase{"once it can tell the count begins again",
                   8,
                   {{{{16, {kMs, kMs}}}, 1, 1}, {{{16, {kMs, 0}}}, 1, 8}}},
        GrowthCase{"after it can tell sixteen more are needed",
                   8,
                   {{{{16, {kMs, kMs}}}, 1, 1}, {{{15, {kMs, 0}}}, 1, 1}, {{{1, {kMs, 0}}}, 1, 8}}},
        GrowthCase{"readers between the first and the most grow to the most",
                   16,
                   {{{{16, {kMs, 0}}}, 3, 16}}},
        GrowthCase{"at the most they stay", 8, {{{{16, {kMs, 0}}}, 8, 8}}},
        GrowthCase{"one allowed stays one", 1, {{{{16, {kMs, 0}}}, 1, 1}}}),
    ::qj::testing::CaseName());

// Listings handed out with `running` readers running, and how many of them are timed.
struct TimingStep {
  unsigned handedOut;
  unsigned running;
  unsigned timed;
};

struct TimingCase {
  const char* what;
  unsigned most;
  std::vector<TimingStep> steps;
};

std::ostream& operator<<(std::ostream& os, const TimingCase& c) { return os << c.what; }

class ListingsTimed : public ::testing::TestWithParam<TimingCase> {};

TEST_P(ListingsTimed, AllOfTheFirstThenOneInEightWhileReadersMayGrow) {
  const TimingCase& c = GetParam();
  ReaderGrowth growth(c.most);
  for (std::size_t s = 0; s < c.steps.size(); ++s) {
    const TimingStep& step = c.steps[s];
    unsigned timed = 0;
    for (unsigned i = 0; i < step.handedOut; ++i) timed += growth.timeNext(step.running) ? 1 : 0;
    EXPECT_EQ(timed, step.timed) << "step " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ReadQueue, ListingsTimed,
    ::testing::Values(TimingCase{"the first 64 are all timed", 8, {{64, 1, 64}}},
                      TimingCase{"after the first 64 one in eight", 8, {{64, 1, 64}, {64, 3, 8}}},
                      TimingCase{"at the most none", 4, {{100, 4, 0}}},
                      TimingCase{"those at the most are not counted among the first",
                                 4,
                                 {{100, 4, 0}, {64, 1, 64}, {16, 1, 2}}},
                      TimingCase{"with one allowed none", 1, {{100, 1, 0}}}),
    ::qj::testing::CaseName());

struct TimeCase {
  const char* what;
  std::uint64_t took;
  platform::ThreadUsage before, after;  // cpu, waits, waitsCounted, cpuExact
  std::uint64_t worked;
  bool roughly;
};

std::ostream& operator<<(std::ostream& os, const TimeCase& c) { return os << c.what; }

class ListingTimes : public ::testing::TestWithParam<TimeCase> {};

TEST_P(ListingTimes, WorkedIsTheThreadsOwnProcessorTime) {
  const TimeCase& c = GetParam();
  const ListingTime t = listingTime(c.took, c.before, c.after);
  EXPECT_EQ(t.took, c.took);
  EXPECT_EQ(t.worked, c.worked);
  EXPECT_EQ(t.roughly, c.roughly);
}

INSTANTIATE_TEST_SUITE_P(
    ReadQueue, ListingTimes,
    ::testing::Values(TimeCase{"processor time to the nanosecond with a wait",
                               1000,
                               {100, 2, true, true},
                               {400, 3, true, true},
                               300,
                               false},
                      TimeCase{"more processor time than it took counts as all of it",
                               1000,
                               {0, 2, true, true},
                               {1500, 3, true, true},
                               1000,
                               false},
                      // Off the processor without waiting itself: another thread had the processor.
                      TimeCase{"no wait of its own counts as working throughout",
                               1000,
                               {100, 2, true, true},
                               {400, 2, true, true},
                               1000,
                               false},
                      TimeCase{"where waits are not counted the processor time alone tells",
                               1000,
                               {100, 0, false, true},
                               {400, 0, false, true},
                               300,
                               false},
                      TimeCase{"processor time in clock ticks is rough",
                               1000,
                               {0, 0, false, false},
                               {0, 0, false, false},
                               0,
                               true}),
    ::qj::testing::CaseName());

// The real clock on this system, once each way: a thread that sleeps waits; one that spins works.
TEST(ListingClock, ASleepIsTimedAsWaitingAndASpinAsWorking) {
  const ListingClock sleeping;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const ListingTime slept = sleeping.stop();
  EXPECT_GE(slept.took, 5 * kMs);
  if (!slept.roughly) {
    EXPECT_LT(slept.worked * 2, slept.took);
  }

  const ListingClock spinning;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  while (std::chrono::steady_clock::now() < end) {
  }
  const ListingTime spun = spinning.stop();
  EXPECT_GE(spun.took, 5 * kMs);
  if (!spun.roughly) {
    EXPECT_GE(spun.worked * 2, spun.took);
  }
}

// Stand-ins for the listing clock: every listing timed takes a millisecond, spent waiting on the
// device or computing.
struct WaitingClock {
  ListingTime stop() const { return {kMs, 0, false}; }
};
struct ComputingClock {
  ListingTime stop() const { return {kMs, kMs, false}; }
};

struct Answered {
  unsigned job;
  unsigned reader;
};

// What a run of the queue shows.
struct QueueRun {
  std::vector<unsigned> answers;     // how many times each job was answered
  unsigned mostReader = 0;           // the highest reader number that answered
  unsigned readers = 0;              // running at the end
  unsigned afterGrowth = 0;          // jobs pushed once the readers had grown
  unsigned readHereAfterGrowth = 0;  // of those, read by the calling thread (reader 0)
};

// Runs jobs through a queue as the walk does: as many pushed as may be out, the answers
// collected, and the readers adapted, until every job is answered.
template <class Clock>
QueueRun runQueue(WalkReaders readers, unsigned jobs) {
  auto read = [](unsigned job, unsigned reader, std::vector<char>&) {
    return Answered{job, reader};
  };
  QueueRun r;
  r.answers.assign(jobs, 0);
  std::vector<bool> pushedGrown(jobs, false);
  ReadQueue<unsigned, Answered, decltype(read), Clock> queue(readers, read);
  std::vector<Answered> batch;
  for (unsigned next = 0; next < jobs || queue.out() > 0;) {
    while (next < jobs && queue.out() < queue.most()) {
      pushedGrown[next] = queue.readers() > readers.first;
      queue.push(next++);
    }
    EXPECT_TRUE(queue.collect(batch));
    for (const Answered& a : batch) {
      ++r.answers.at(a.job);
      r.mostReader = std::max(r.mostReader, a.reader);
      if (pushedGrown[a.job]) {
        ++r.afterGrowth;
        if (a.reader == 0) ++r.readHereAfterGrowth;
      }
    }
    batch.clear();
    queue.adapt();
  }
  r.readers = queue.readers();
  EXPECT_EQ(queue.stop(), nullptr);
  return r;
}

struct QueueCase {
  const char* what;
  WalkReaders readers;
  QueueRun (*run)(WalkReaders, unsigned);
  unsigned readersAtEnd;
};

std::ostream& operator<<(std::ostream& os, const QueueCase& c) { return os << c.what; }

class ReadQueueThreads : public ::testing::TestWithParam<QueueCase> {};

// Real threads start when listings wait, and from then on they alone read: the calling thread,
// which would wait with them, hands out what they found instead.
TEST_P(ReadQueueThreads, StartWhenListingsWaitAndEveryJobIsAnsweredOnce) {
  const QueueCase& c = GetParam();
  constexpr unsigned kJobs = 300;
  const QueueRun r = c.run(c.readers, kJobs);
  EXPECT_EQ(r.answers, std::vector<unsigned>(kJobs, 1));
  EXPECT_LT(r.mostReader, c.readers.most);
  EXPECT_EQ(r.readers, c.readersAtEnd);
  if (c.readersAtEnd > c.readers.first) {
    EXPECT_GT(r.afterGrowth, kJobs / 2);
    EXPECT_EQ(r.readHereAfterGrowth, 0u);
    EXPECT_GE(r.mostReader, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ReadQueue, ReadQueueThreads,
    ::testing::Values(QueueCase{"waiting grows one to eight", {1, 8}, runQueue<WaitingClock>, 8},
                      QueueCase{
                          "waiting grows two to sixteen", {2, 16}, runQueue<WaitingClock>, 16},
                      QueueCase{"computing keeps one", {1, 8}, runQueue<ComputingClock>, 1},
                      QueueCase{"computing keeps two", {2, 16}, runQueue<ComputingClock>, 2},
                      QueueCase{"one allowed stays one", {1, 1}, runQueue<WaitingClock>, 1},
                      QueueCase{"three allowed stay three", {3, 3}, runQueue<WaitingClock>, 3}),
    ::qj::testing::CaseName());

}  // namespace
}  // namespace qj

// The walk's read queue: reader threads that open and list the directories handed to them, and
// the timing that decides how many of them run. It knows nothing of the tree they belong to.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "platform/platform.h"
#include "scanner/walk.h"

namespace qj {

// How long one listing took, and how much of that on a processor.
struct ListingTime {
  std::uint64_t took = 0;    // nanoseconds from start to end
  std::uint64_t worked = 0;  // of those, not waiting for the device
  bool roughly = false;      // worked is counted in clock ticks
};

// The time of a listing that took `took` nanoseconds, from the usage of its thread before and
// after it.
ListingTime listingTime(std::uint64_t took, const platform::ThreadUsage& before,
                        const platform::ThreadUsage& after);

// Times the calling thread from its construction to stop().
class ListingClock {
 public:
  ListingClock();
  ListingTime stop() const;

 private:
  std::chrono::steady_clock::time_point start_;
  platform::ThreadUsage before_;
};

// Which listings are timed, and how many readers run once those timed have shown whether they
// wait on the device longer than they compute: the most allowed if they do.
class ReaderGrowth {
 public:
  explicit ReaderGrowth(unsigned most) : most_(most) {}
  // Whether the listing handed out next is timed, with readers running now.
  bool timeNext(unsigned readers) {
    // Timing a listing costs a few system calls: after the first 64, one in eight is timed,
    // which tells as well whether listings wait.
    return readers < most_ && (handedOut_++ < 64 || handedOut_ % 8 == 0);
  }
  // Counts one listing timed (none when it took no time, or was not timed).
  void add(const ListingTime& t) {
    if (t.took == 0) return;
    ++seen_;
    took_ += t.took;
    worked_ += t.worked;
    roughly_ = roughly_ || t.roughly;
  }
  // How many readers are to run, with `readers` running now: the most allowed when enough
  // listings have been timed since it last could tell, and they waited; else as many as run now.
  // Once it can tell, the count begins again.
  unsigned readersWanted(unsigned readers);

 private:
  const unsigned most_;
  std::uint64_t handedOut_ = 0;  // listings handed out while the readers may still grow
  // Listings timed since it last could tell: how many, how long they took, and how
  // much of that on a processor.
  std::uint64_t seen_ = 0;
  std::uint64_t took_ = 0;
  std::uint64_t worked_ = 0;
  bool roughly_ = false;  // processor time is counted in clock ticks
};

// Jobs handed to readers, and the answers the readers hand back. read(job, reader, buffer) opens
// and lists one directory as reader number `reader` with that reader's own listing buffer, and
// returns an Answer. Clock times the listings chosen to be timed: ListingClock, or in a test a
// stand-in that gives fixed times. Reader 0 is the thread that pushes and collects: it reads the
// jobs itself when no other reader runs, and while it has nothing else to do, unless listings wait
// on the device, where it would wait with them instead of handing out what the others found
// meanwhile. The readers number readers.first at the start and grow to readers.most once listings
// are seen to wait on the device.
template <class Job, class Answer, class Read, class Clock = ListingClock>
class ReadQueue {
 public:
  ReadQueue(WalkReaders readers, Read read)
      : most_(readers.most), growth_(readers.most), read_(std::move(read)) {
    addReaders(readers.first);
  }
  ~ReadQueue() { stop(); }
  ReadQueue(const ReadQueue&) = delete;
  ReadQueue& operator=(const ReadQueue&) = delete;

  // Readers: the calling thread and the threads started.
  unsigned readers() const { return static_cast<unsigned>(pool_.size()) + 1; }
  // Jobs pushed and not yet collected.
  std::size_t out() const { return out_; }
  // How many jobs may be out at once: enough that a reader rarely waits and the caller takes
  // several answers at a time, few enough that the descriptors they may need leave room for the
  // caller's own.
  std::size_t most() const { return pool_.empty() ? 1 : 4 * std::size_t{readers()}; }

  // Hands job j to the readers, or, with no thread of theirs running, reads it at once.
  void push(const Job& j) {
    ++out_;
    const Entry e{j, growth_.timeNext(readers())};
    if (pool_.empty()) {
      ListingTime t;
      answers_.push_back(run(e, 0, buffer_, t));
      growth_.add(t);
    } else {
      outbox_.push_back(e);
    }
  }

  // Hands the readers the jobs pushed since the last call, waits for answers and takes them all
  // into batch, which was empty; false when a reader failed (stop() tells how).
  bool collect(std::vector<Answer>& batch) {
    assert(batch.empty());
    if (pool_.empty()) {
      batch.swap(answers_);
    } else if (!collectFromThreads(batch)) {
      return false;
    }
    assert(batch.size() <= out_);
    out_ -= batch.size();
    return true;
  }

  // Listings that wait on the device (a cold cache, a slow disk, a network share) longer than
  // they compute leave the processors idle: then the most readers allowed, since a disk's queue
  // and a file server answer many requests at once.
  void adapt() {
    const unsigned wanted = growth_.readersWanted(readers());
    if (wanted <= readers()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      waiting_ = true;
    }
    addReaders(wanted);
  }

  // Stops the readers and waits for them to end; the first exception one of them threw, if any.
  std::exception_ptr stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    jobsReady_.notify_all();
    for (std::thread& t : pool_) t.join();
    pool_.clear();
    return readerFailure_;
  }

 private:
  struct Entry {
    Job job;
    bool timed;  // the reader tells how long it took, and how much of it computing
  };

  bool collectFromThreads(std::vector<Answer>& batch) {
    send();
    std::unique_lock<std::mutex> lock(mu_);
    // Nothing to do but wait: read one here.
    while (!stop_ && answers_.empty() && !jobs_.empty() && !waiting_) {
      const Entry e = jobs_.back();
      jobs_.pop_back();
      lock.unlock();
      ListingTime t;
      batch.push_back(run(e, 0, buffer_, t));
      growth_.add(t);
      lock.lock();
    }
    answerReady_.wait(lock, [&] { return stop_ || !answers_.empty() || !batch.empty(); });
    if (stop_) return false;
    batch.insert(batch.end(), std::make_move_iterator(answers_.begin()),
                 std::make_move_iterator(answers_.end()));
    answers_.clear();
    for (const ListingTime& t : times_) growth_.add(t);
    times_.clear();
    return true;
  }

  Answer run(const Entry& e, unsigned reader, std::vector<char>& buffer, ListingTime& time) {
    if (!e.timed) return read_(e.job, reader, buffer);
    const Clock clock;
    Answer a = read_(e.job, reader, buffer);
    time = clock.stop();
    return a;
  }

  // Starts threads until there are n readers, as far as the system gives threads and memory.
  // They are started one by one rather than by runOnThreads, which may run work one after the
  // other, since the calling thread waits for the readers.
  void addReaders(unsigned n) {
    while (readers() < n && startThread(pool_, [this, r = readers()] { readLoop(r); })) {
    }
  }

  void send() {
    if (outbox_.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.insert(jobs_.end(), outbox_.begin(), outbox_.end());
    }
    if (outbox_.size() == 1) {
      jobsReady_.notify_one();
    } else {
      jobsReady_.notify_all();
    }
    outbox_.clear();
  }

  void readLoop(unsigned reader) {
    std::unique_lock<std::mutex> lock(mu_);
    try {
      std::vector<char> buffer;
      for (;;) {
        jobsReady_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        const Entry e = jobs_.back();
        jobs_.pop_back();
        lock.unlock();
        ListingTime t;
        Answer a = run(e, reader, buffer, t);
        lock.lock();
        answers_.push_back(std::move(a));
        if (e.timed) times_.push_back(t);
        // The calling thread waits only once it has no job left to read itself.
        if (answers_.size() == 1 && (jobs_.empty() || waiting_)) answerReady_.notify_one();
      }
    } catch (...) {
      // The walk stops; the exception goes on from the calling thread.
      if (!lock.owns_lock()) lock.lock();
      if (!readerFailure_) readerFailure_ = std::current_exception();
      stop_ = true;
      lock.unlock();
      answerReady_.notify_all();
    }
  }

  const unsigned most_;
  // The calling thread's own.
  ReaderGrowth growth_;
  Read read_;
  std::vector<std::thread> pool_;
  std::size_t out_ = 0;
  std::vector<Entry> outbox_;  // pushed, not yet handed to the readers
  std::vector<char> buffer_;   // for the jobs read here
  // Shared with the readers, under mu_ once a thread of theirs runs.
  std::mutex mu_;
  std::condition_variable jobsReady_;
  std::condition_variable answerReady_;
  std::vector<Entry> jobs_;
  std::vector<Answer> answers_;
  std::vector<ListingTime> times_;  // of the timed listings among answers_
  bool stop_ = false;
  bool waiting_ = false;  // listings were seen to wait on the device: the calling thread reads none
  std::exception_ptr readerFailure_;
};

}  // namespace qj

// Running work on several threads at once.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace qj {

// Whether the process has room for one more thread: the address space a thread's stack and its
// own allocation arena take, and some to spare, can still be had. Under an address-space limit
// (ulimit -v) a run then goes on with the threads it has instead of running out of memory
// later, where fewer threads would have done. The probe is given back untouched, which costs
// the system no memory.
inline bool roomForThread() {
  constexpr std::size_t kThreadRoom = std::size_t{96} << 20;
  const std::unique_ptr<char[]> probe(new (std::nothrow) char[kThreadRoom]);
  return probe != nullptr;
}

// Starts a thread running work and adds it to pool, when the process has room for one (see
// roomForThread) and the system gives one; otherwise returns false and leaves pool as it was.
template <typename Work>
bool startThread(std::vector<std::thread>& pool, Work&& work) {
  try {
    if (!roomForThread()) return false;
    pool.emplace_back(std::forward<Work>(work));
    return true;
  } catch (...) {
    return false;  // no thread, or no memory for one, to spare
  }
}

// Runs work(0), ..., work(n - 1), each exactly once: work(0) on the calling thread, the others
// on threads of their own as far as the system gives them (and roomForThread allows), and the rest
// on the calling thread after work(0). Returns once every one is done; the first exception any of
// them threw is then thrown again here, never left to end the process.
template <typename Work>
void runOnThreads(unsigned n, Work&& work) {
  std::mutex mu;
  std::exception_ptr failure;
  auto guarded = [&](unsigned i) {
    try {
      work(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  unsigned next = 1;
  // Where the system gives no more threads, this thread does the rest.
  while (next < n && startThread(pool, [&guarded, i = next] { guarded(i); })) ++next;
  guarded(0);
  for (; next < n; ++next) guarded(next);
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qj

// Running work on several threads at once.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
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
  try {
    pool.reserve(n > 0 ? n - 1 : 0);
    for (; next < n && roomForThread(); ++next) pool.emplace_back(guarded, next);
  } catch (...) {
    // No thread, or no memory for one, to spare: this thread does the rest.
  }
  guarded(0);
  for (; next < n; ++next) guarded(next);
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qj

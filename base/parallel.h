// Running a piece of work on several threads at once.
#pragma once

#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qj {

// Runs work(0), ..., work(n - 1), each exactly once: work(0) on the calling thread, the others
// on threads of their own as far as the system gives them, and the rest on the calling thread
// after work(0). Returns once every one is done; the first exception any of them threw is then
// thrown again here, never left to end the process.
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
    for (; next < n; ++next) pool.emplace_back(guarded, next);
  } catch (...) {
    // No thread, or no memory for one, to spare: this thread does the rest.
  }
  guarded(0);
  for (; next < n; ++next) guarded(next);
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qj

// The process's one source of random numbers, for any thread.
#pragma once

#include <random>

namespace qj {

// A whole number from lo to hi, both included. Each thread draws from an engine of its own, so
// that threads never wait on one another for a number; it is seeded unpredictably at the
// thread's first draw, so that the numbers change from run to run.
inline unsigned randomBetween(unsigned lo, unsigned hi) {
  thread_local std::mt19937 engine = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937(seq);
  }();
  return std::uniform_int_distribution<unsigned>(lo, hi)(engine);
}

}  // namespace qj

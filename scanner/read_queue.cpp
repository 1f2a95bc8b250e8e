// When the walk's readers are timed, and when more of them run.
#include "scanner/read_queue.h"

#include <algorithm>

namespace qj {

ListingTime listingTime(std::uint64_t took, const platform::ThreadUsage& before,
                        const platform::ThreadUsage& after) {
  ListingTime t;
  t.took = took;
  t.worked = std::min(t.took, after.cpu - before.cpu);
  // Time off the processor without a wait of its own was time another thread had it.
  if (after.waitsCounted && after.waits == before.waits) t.worked = t.took;
  t.roughly = !after.cpuExact;
  return t;
}

ListingClock::ListingClock()
    : start_(std::chrono::steady_clock::now()), before_(platform::threadUsage()) {}

ListingTime ListingClock::stop() const {
  const platform::ThreadUsage after = platform::threadUsage();
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start_);
  return listingTime(static_cast<std::uint64_t>(took.count()), before_, after);
}

unsigned ReaderGrowth::readersWanted(unsigned readers) {
  // At least 16 listings and a few milliseconds, so that one slow directory decides nothing;
  // where processor time comes in clock ticks, enough of them for their sum to be right.
  const std::uint64_t enough = roughly_ ? 250'000'000 : 4'000'000;
  if (readers >= most_ || seen_ < 16 || took_ < enough) return readers;
  const bool waited = worked_ * 2 < took_;
  seen_ = 0;
  took_ = worked_ = 0;
  return waited ? most_ : readers;
}

}  // namespace qj

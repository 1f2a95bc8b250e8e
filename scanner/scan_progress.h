// How far a scan has come: counters the scan raises and a progress line reads.
#pragma once

#include <atomic>
#include <cstdint>

namespace qj {

// How far a scan has come, read by another thread while it runs.
struct ScanProgress {
  std::atomic<std::uint64_t> directories{0};  // read
  std::atomic<std::uint64_t> files{0};        // every non-directory entry read, as it is read
  std::atomic<std::uint64_t> groups{0};       // groups with items, known once the walk is done
  std::atomic<std::uint64_t> groupsBuilt{0};
  std::atomic<std::uint64_t> items{0};       // known once the walk is done
  std::atomic<std::uint64_t> itemsBuilt{0};  // raised per document part, inside a group too
  // Set once groups and items hold their totals: a reader that sees it sees both of them.
  std::atomic<bool> counted{false};
};

}  // namespace qj

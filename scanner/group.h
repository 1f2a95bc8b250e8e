// The steps of group assembly that the scan shares out between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scanner/scanner.h"

namespace qj {

// A media directory's listing made ready for its items: sorted by name bytes and split into
// media files and companions, which view the directory's names.
struct PreparedGroup {
  std::vector<ListedName> entries;
  std::vector<companion> media;
  std::vector<companion> companions;
  std::vector<std::size_t> companionsBefore;  // for each media file, companions sorting before it
  std::string relDir;  // below the root; empty when it cannot be worked out (root-level URLs)
};

// A large listing is sorted and split on up to threads threads.
void prepareGroup(const scanner& s, const MediaDir& dir, PreparedGroup& out, unsigned threads = 1);

// Items first to end of a prepared group, handed to the sink; the group's beginGroup when first
// is 0, its endGroup when end is the last. False when the sink stopped the scan.
bool buildItems(ItemBuilder& b, const Group& head, const PreparedGroup& g, std::size_t first,
                std::size_t end, GroupSink& sink);

}  // namespace qj

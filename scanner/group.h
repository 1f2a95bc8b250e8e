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
  std::vector<ListedFile> media;
  std::vector<ListedFile> companions;
  std::vector<std::size_t> companionsBefore;  // for each media file, companions sorting before it
  std::string relDir;  // below the root; empty when it cannot be worked out (root-level URLs)
};

// A listing this large is sorted and split in parts, which several threads take.
constexpr std::size_t kLargeListing = 1 << 15;

// Where the parts of a listing lie: part k holds entries start[k] to start[k + 1], of which the
// media files go from mediaStart[k] on.
struct GroupParts {
  std::vector<std::size_t> start;
  std::vector<std::size_t> mediaStart;
  unsigned count() const { return static_cast<unsigned>(start.size() - 1); }
};

// Reads the listing and cuts it into at most `most` parts (one, unless it is large), each of
// names that all sort before the next part's. Each part is then sorted and split by
// preparePart, in any order and on any thread, straight into its place in out.
void splitGroup(const scanner& s, const MediaDir& dir, PreparedGroup& out, GroupParts& parts,
                unsigned most);
void preparePart(const MediaDir& dir, PreparedGroup& out, const GroupParts& parts, unsigned k);

// Both steps on the calling thread.
void prepareGroup(const scanner& s, const MediaDir& dir, PreparedGroup& out);

// Items first to end of a prepared group, handed to the sink; the group's beginGroup when first
// is 0, its endGroup when end is the last. False when the sink stopped the scan.
bool buildItems(ItemBuilder& b, const Group& head, const PreparedGroup& g, std::size_t first,
                std::size_t end, GroupSink& sink);

}  // namespace qj

// The steps of group assembly that the scan shares out between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "scanner/scanner.h"

namespace qj {

// An array whose elements are each written before they are read: sized without being filled,
// so that a huge directory's arrays are not cleared by one thread first, and their memory is
// first touched by the threads that write its ranges.
template <typename T>
class WrittenLater {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  // Room for n elements, none of them written yet; what was there before is gone.
  void resize(std::size_t n) {
    p_.reset(n > 0 ? static_cast<T*>(::operator new(n * sizeof(T))) : nullptr);
    n_ = n;
  }
  std::size_t size() const { return n_; }
  T* data() { return p_.get(); }
  const T* data() const { return p_.get(); }
  const T& operator[](std::size_t i) const { return p_.get()[i]; }

 private:
  struct Free {
    void operator()(T* p) const { ::operator delete(p); }
  };
  std::unique_ptr<T, Free> p_;
  std::size_t n_ = 0;
};

// A media directory's listing made ready for its items: sorted by name bytes and split into
// media files and companions, which view the directory's names.
struct PreparedGroup {
  std::vector<ListedName> entries;
  WrittenLater<ListedFile> media;
  WrittenLater<ListedFile> companions;
  WrittenLater<std::size_t> companionsBefore;  // for each media file, companions sorting before it
  std::string relDir;  // the directory below the root, as the walk formed it; empty for the root
};

// Sorts the names of a listing by their bytes, a separator or a dot being a byte like any other.
void sortNames(const Bytes& names, ListedName* entries, std::size_t count);

// Two sizes of a large listing, side by side and each in the unit of the step that uses it.
// The walk's reader measures a listing in bytes (two for each name's length, then the name),
// the memory of the sorted copy it would make: past kLargeListingBytes it hands the listing over
// unsorted instead, to be sorted on every core once the walk is done. The group assembly counts
// names, the work of sorting: from kLargeListingEntries on it cuts the listing into ranges, which
// several threads sort. Each name takes three bytes or more, so a listing that is cut into ranges
// was always handed over unsorted.
constexpr std::size_t kLargeListingBytes = 1 << 16;
constexpr std::size_t kLargeListingEntries = 1 << 15;
static_assert(kLargeListingEntries * 3 > kLargeListingBytes);

// The most ranges a large listing is cut into, however many threads there are. One thread cuts
// the listing while the others wait for its ranges, one pass over all of its names for each
// doubling of the ranges: sixteen ranges take four passes.
constexpr unsigned kMostListingRanges = 16;

// Where the ranges of a listing lie: range k holds entries start[k] to start[k + 1], of which the
// media files go from mediaStart[k] on.
struct ListingRanges {
  std::vector<std::size_t> start;
  std::vector<std::size_t> mediaStart;
  unsigned count() const { return static_cast<unsigned>(start.size() - 1); }
};

// Reads the listing and cuts it into at most `most` ranges (one, unless it is large), each of
// names that all sort before the next range's. Each range is then sorted and split by
// prepareRange, in any order and on any thread, straight into its place in out.
void splitGroup(const MediaDir& dir, PreparedGroup& out, ListingRanges& ranges, unsigned most);
void prepareRange(const MediaDir& dir, PreparedGroup& out, const ListingRanges& ranges, unsigned k);

// Both steps on the calling thread.
void prepareGroup(const MediaDir& dir, PreparedGroup& out);

// Items first to end of a prepared group, handed to the sink; the group's beginGroup when first
// is 0, its endGroup when end is the last. The first error of the sink ends it and is returned.
Error buildItems(ItemBuilder& b, const Group& head, const PreparedGroup& g, std::size_t first,
                 std::size_t end, GroupSink& sink);

}  // namespace qj

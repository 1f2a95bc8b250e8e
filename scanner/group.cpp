// Group assembly: one media directory's listing as a group, one media file as an item.
#include <algorithm>
#include <cstdio>
#include <span>

#include "base/paths.h"
#include "platform/platform.h"
#include "scanner/group.h"
#include "scanner/ids.h"
#include "scanner/md5.h"
#include "scanner/rules.h"
#include "scanner/scanner.h"

namespace qj {
namespace {

using Entry = ListedName;

inline std::size_t offsetOf(const Entry& e) { return static_cast<std::size_t>(e.offset); }
inline std::size_t lengthOf(const Entry& e) { return static_cast<std::size_t>(e.length); }

// The byte of the entry's name at depth d, or -1 past its end (a name sorts before any longer
// name that begins with it).
inline int byteAt(const Bytes& names, const Entry& e, std::size_t d) {
  return d < lengthOf(e) ? static_cast<unsigned char>(names[offsetOf(e) + d]) : -1;
}

bool lessFrom(const Bytes& names, const Entry& a, const Entry& b, std::size_t d) {
  const std::size_t la = lengthOf(a), lb = lengthOf(b);
  std::string_view x(names.data() + offsetOf(a) + std::min(d, la), la - std::min(d, la));
  std::string_view y(names.data() + offsetOf(b) + std::min(d, lb), lb - std::min(d, lb));
  return x < y;
}

// Sorts entries whose names agree in their first d bytes by plain byte order: a three-way radix
// quicksort, which reads each byte of a long shared prefix (the "Episode 0" of a large
// directory) once per level instead of once per comparison. Names are chosen by whoever fills
// the library, in a listing order they may choose too, so no pivot can be trusted: the two
// smaller parts of each partition are sorted by recursion and the largest by the loop, which
// keeps the stack within log2(n) frames, and once partitions have gone badly more often than a
// fair sort's depth, the rest is left to std::sort, whose time is bounded whatever the input.
void sortFrom(const Bytes& names, Entry* a, std::size_t n, std::size_t d, int budget) {
  while (n > 1) {
    if (n < 12) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = i; j > 0 && lessFrom(names, a[j], a[j - 1], d); --j)
          std::swap(a[j], a[j - 1]);
      }
      return;
    }
    if (budget <= 0) {
      std::sort(a, a + n, [&](const Entry& x, const Entry& y) { return lessFrom(names, x, y, d); });
      return;
    }
    // Median of three as the pivot byte.
    int x = byteAt(names, a[0], d), y = byteAt(names, a[n / 2], d), z = byteAt(names, a[n - 1], d);
    int pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
    // Partition into [0, lt) < pivot, [lt, gt) == pivot, [gt, n) > pivot.
    std::size_t lt = 0, i = 0, gt = n;
    while (i < gt) {
      int c = byteAt(names, a[i], d);
      if (c < pivot) {
        std::swap(a[lt++], a[i++]);
      } else if (c > pivot) {
        std::swap(a[i], a[--gt]);
      } else {
        ++i;
      }
    }
    // The outer parts go on at this byte, the middle one a byte deeper; the middle part of names
    // that all end here is already in order.
    struct Part {
      Entry* at;
      std::size_t n;
      std::size_t d;
    };
    const Part parts[3] = {
        {a, lt, d}, {a + lt, pivot == -1 ? 0 : gt - lt, d + 1}, {a + gt, n - gt, d}};
    std::size_t largest = 0;
    for (std::size_t k = 1; k < 3; ++k) {
      if (parts[k].n > parts[largest].n) largest = k;
    }
    for (std::size_t k = 0; k < 3; ++k) {
      if (k != largest) sortFrom(names, parts[k].at, parts[k].n, parts[k].d, budget - 1);
    }
    // Going a byte deeper costs a pass over the names, and names are short: only a loop that
    // stays at the same byte spends the budget.
    if (largest != 1) --budget;
    a = parts[largest].at;
    n = parts[largest].n;
    d = parts[largest].d;
  }
}

}  // namespace

// The bytes every name of the entries begins with, counted.
std::size_t sharedPrefix(const Bytes& names, const Entry* a, std::size_t n) {
  if (n == 0) return 0;
  const char* first = names.data() + offsetOf(a[0]);
  std::size_t shared = lengthOf(a[0]);
  for (std::size_t i = 1; i < n && shared > 0; ++i) {
    const char* name = names.data() + offsetOf(a[i]);
    std::size_t k = 0;
    const std::size_t most = std::min(shared, lengthOf(a[i]));
    while (k < most && name[k] == first[k]) ++k;
    shared = k;
  }
  return shared;
}

// A fair sort partitions about log2(n) times on the way to any entry. The bytes all names share
// ("Episode 0" in a large directory) are read once here, not once per level of the sort.
void sortNames(const Bytes& names, Entry* a, std::size_t n) {
  int depth = 0;
  for (std::size_t m = n; m > 1; m >>= 1) ++depth;
  sortFrom(names, a, n, sharedPrefix(names, a, n), 2 * depth + 8);
}

Group groupHead(const std::string& name) {
  Group head;
  head.ID = "g_" + safeID(name);
  head.Name = name;
  head.Expanded = true;
  return head;
}

namespace {

// Splits the names of a sorted run of a listing into media files and companions, written from
// the given places on; before gets, for each media file, the index of the first companion that
// sorts after it.
void classify(const Bytes& names, std::span<const Entry> entries, ListedFile* media,
              ListedFile* companions, std::size_t* before, std::size_t companionsAhead) {
  std::size_t c = companionsAhead;
  for (const Entry& e : entries) {
    std::string_view n(names.data() + offsetOf(e), lengthOf(e));
    if (e.media) {
      std::construct_at(media++, ListedFile{n, baseOf(n)});
      std::construct_at(before++, c);
    } else {
      std::construct_at(companions++, ListedFile{n, baseOf(n)});
      ++c;
    }
  }
}

// Cuts a large listing into ranges: splitters drawn from a sample cut the names into ranges of
// about equal size, and the entries are moved into their ranges in place, halving the splitters
// at each step.
void cutInRanges(const Bytes& names, std::vector<Entry>& entries, unsigned ranges,
                 std::vector<std::size_t>& start) {
  const std::size_t n = entries.size();
  auto less = [&](const Entry& a, const Entry& b) { return lessFrom(names, a, b, 0); };
  constexpr std::size_t kPerRange = 64;
  std::vector<Entry> sample;
  for (std::size_t i = 0; i < ranges * kPerRange; ++i) {
    sample.push_back(entries[i * n / (ranges * kPerRange)]);
  }
  std::sort(sample.begin(), sample.end(), less);
  std::vector<Entry> splitters;
  for (unsigned k = 1; k < ranges; ++k) splitters.push_back(sample[k * kPerRange]);

  start.assign(ranges + 1, 0);
  start[ranges] = n;
  struct Step {
    std::size_t first, last;  // entries
    unsigned lo, hi;          // the ranges they fall into
  };
  std::vector<Step> todo{Step{0, n, 0, ranges}};
  while (!todo.empty()) {
    Step r = todo.back();
    todo.pop_back();
    if (r.hi - r.lo < 2) continue;
    const unsigned mid = (r.lo + r.hi) / 2;  // ranges [lo, mid) hold the names below splitter mid-1
    const Entry& pivot = splitters[mid - 1];
    Entry* cut = std::partition(entries.data() + r.first, entries.data() + r.last,
                                [&](const Entry& e) { return less(e, pivot); });
    const auto at = static_cast<std::size_t>(cut - entries.data());
    start[mid] = at;
    todo.push_back(Step{r.first, at, r.lo, mid});
    todo.push_back(Step{at, r.last, mid, r.hi});
  }
}

}  // namespace

void splitGroup(const MediaDir& dir, PreparedGroup& out, ListingRanges& ranges, unsigned most) {
  out.entries.clear();
  out.entries.reserve(dir.fileCount);
  const Bytes& names = dir.names;
  readListing(names, out.entries);
  const std::size_t n = out.entries.size();
  const unsigned count = n >= kLargeListingEntries ? std::clamp(most, 1U, kMostListingRanges) : 1U;
  if (count > 1) {
    cutInRanges(names, out.entries, count, ranges.start);
  } else {
    ranges.start = {0, n};
  }
  // The media files of each range counted, so that each range's files go straight to their place.
  ranges.mediaStart.assign(count + 1, 0);
  for (unsigned k = 0; k < count; ++k) {
    std::size_t media = 0;
    for (std::size_t i = ranges.start[k]; i < ranges.start[k + 1]; ++i)
      media += out.entries[i].media;
    ranges.mediaStart[k + 1] = ranges.mediaStart[k] + media;
  }
  out.media.resize(ranges.mediaStart[count]);
  out.companionsBefore.resize(ranges.mediaStart[count]);
  out.companions.resize(n - ranges.mediaStart[count]);
  out.relDir.assign(dir.relDir());
}

void prepareRange(const MediaDir& dir, PreparedGroup& out, const ListingRanges& ranges,
                  unsigned k) {
  Entry* first = out.entries.data() + ranges.start[k];
  const std::size_t count = ranges.start[k + 1] - ranges.start[k];
  const std::size_t companionsAhead = ranges.start[k] - ranges.mediaStart[k];
  if (!dir.sorted) sortNames(dir.names, first, count);
  classify(dir.names, std::span<const Entry>(first, count), out.media.data() + ranges.mediaStart[k],
           out.companions.data() + companionsAhead,
           out.companionsBefore.data() + ranges.mediaStart[k], companionsAhead);
}

void prepareGroup(const MediaDir& dir, PreparedGroup& out) {
  ListingRanges ranges;
  splitGroup(dir, out, ranges, 1);
  prepareRange(dir, out, ranges, 0);
}

Error buildItems(ItemBuilder& b, const Group& head, const PreparedGroup& g, std::size_t first,
                 std::size_t end, GroupSink& sink) {
  if (first == 0) {
    if (Error e = sink.beginGroup(head)) return e;
  }
  const std::span<const ListedFile> companions(g.companions.data(), g.companions.size());
  for (std::size_t i = first; i < end; ++i) {
    Item& it = b.buildItem(head.Name, g.relDir, g.media[i], i, companions, g.companionsBefore[i]);
    ++b.counts.itemCount;
    if (Error e = sink.item(it)) return e;
  }
  return end < g.media.size() ? Error() : sink.endGroup();
}

Item& ItemBuilder::buildItem(const std::string& groupName, std::string_view relDir,
                             const ListedFile& mediaFile, std::size_t index,
                             std::span<const ListedFile> companions, std::size_t companionsBefore) {
  Item& it = item_;
  char number[24];
  int digits = std::snprintf(number, sizeof number, "%03zu", index + 1);
  // Every item draws its own number; the digest part is the group name's, worked out once.
  if (digest_.empty() || digestName_ != groupName) {
    digestName_ = groupName;
    digest_ = md5Hex(groupName).substr(0, 8);
  }
  it.ID = safeIDFromDigest(digest_);
  it.ID += '_';
  it.ID.append(number, static_cast<std::size_t>(digits));
  it.Name.assign(mediaFile.base);
  setUrl(it.URL, relDir, mediaFile.name);
  it.Type.assign(mediaTypeFor(lowerExtensionOf(mediaFile.name)));
  it.IsLive = false;
  it.Poster.clear();
  it.Chapter.clear();
  it.Annotation.clear();
  it.Thumbnail.clear();
  it.Watermark.clear();
  it.AudioTracks.clear();
  it.Subtitle.clear();
  attachCompanions(*this, it, relDir, companions, companionsBefore);
  return it;
}

void ItemBuilder::setUrl(std::string& out, std::string_view relDir, std::string_view name) {
  if (!urlDirKnown_ || urlDir_ != relDir) {
    urlDir_.assign(relDir);
    s_.urlOfDir(urlDirBase_, relDir);
    urlDirKnown_ = true;
  }
  out.assign(urlDirBase_);
  scanner::appendUrlName(out, name);
}

void ItemBuilder::addSubtitle(Item& item, std::string_view relDir, std::string_view name) {
  item.Subtitle.emplace_back();
  setUrl(item.Subtitle.back(), relDir, name);
  ++counts.subtitleCount;
}

}  // namespace qj

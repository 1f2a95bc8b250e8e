// buildGroup and buildItem: one media directory as a group, one media file as an item.
#include <algorithm>

#include "base/paths.h"
#include "platform/platform.h"
#include "scanner/ids.h"
#include "scanner/md5.h"
#include "scanner/rules.h"
#include "scanner/scanner.h"

namespace qj {
namespace {

using Entry = platform::DirListing::Entry;

// The byte of the entry's name at depth d, or -1 past its end (a name sorts before any longer
// name that begins with it).
inline int byteAt(const std::string& names, const Entry& e, std::size_t d) {
  return d < e.length ? static_cast<unsigned char>(names[e.offset + d]) : -1;
}

bool lessFrom(const std::string& names, const Entry& a, const Entry& b, std::size_t d) {
  std::string_view x(names.data() + a.offset + std::min(d, a.length),
                     a.length - std::min(d, a.length));
  std::string_view y(names.data() + b.offset + std::min(d, b.length),
                     b.length - std::min(d, b.length));
  return x < y;
}

// Sorts entries whose names agree in their first d bytes by plain byte order: a three-way radix
// quicksort, which reads each byte of a long shared prefix (the "Episode 0" of a large
// directory) once per level instead of once per comparison.
void sortFrom(const std::string& names, Entry* a, std::size_t n, std::size_t d) {
  while (n > 1) {
    if (n < 12) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = i; j > 0 && lessFrom(names, a[j], a[j - 1], d); --j)
          std::swap(a[j], a[j - 1]);
      }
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
    // Recurse into the two outer parts, go on with the middle one a byte deeper; the middle
    // part of names that all end here is already in order.
    sortFrom(names, a, lt, d);
    sortFrom(names, a + gt, n - gt, d);
    if (pivot == -1) return;
    a += lt;
    n = gt - lt;
    ++d;
  }
}

}  // namespace

Group groupHead(const std::string& name) {
  Group head;
  head.ID = "g_" + safeID(name);
  head.Name = name;
  head.Expanded = true;
  return head;
}

Group scanner::buildGroup(const std::string& dir, const std::string& name) {
  Group head = groupHead(name);
  std::vector<Group> one;
  GroupCollector sink(one);
  buildGroupInto(dir, head, sink);
  return one.empty() ? head : std::move(one.front());  // dropped: the head alone
}

bool scanner::buildGroupInto(const std::string& dir, const Group& head, GroupSink& sink) {
  const std::string& name = head.Name;
  // A directory that cannot be listed in full gives no items: half a listing is not used.
  // The root is the one directory that may be a link: the walk resolved it too.
  if (Error e = reader.list(dir, listing, /*followLink=*/dir == root)) {
    if (e.kind() == Error::Kind::noDescriptors) {
      limitError = e;
      return false;
    }
    return true;
  }
  std::vector<platform::DirListing::Entry>& entries = listing.entries;
  sortFrom(listing.names, entries.data(), entries.size(), 0);

  media.clear();
  companions.clear();
  for (const platform::DirListing::Entry& e : entries) {
    std::string_view n = listing.name(e);
    if (e.isDir || isHidden(n)) continue;
    (isMediaName(n) ? media : companions).push_back(companion{n, baseOf(n)});
  }
  if (media.empty()) return true;  // dropped

  std::string relDir;
  if (paths::relative(root, dir, relDir)) relDir.clear();  // root-level URLs

  if (!sink.beginGroup(head)) return false;
  for (std::size_t i = 0; i < media.size(); ++i) {
    Item it = buildItem(name, relDir, media[i], i, companions);
    ++itemCount;
    if (!sink.item(it)) return false;
  }
  return sink.endGroup();
}

Item scanner::buildItem(const std::string& groupName, std::string_view relDir,
                        const companion& mediaFile, std::size_t index,
                        std::span<const companion> companions) {
  Item it;
  std::string number = std::to_string(index + 1);
  if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
  // Every item draws its own number; the digest part is the group name's, worked out once.
  if (digest.empty() || digestName != groupName) {
    digestName = groupName;
    digest = md5Hex(groupName).substr(0, 8);
  }
  it.ID = safeIDFromDigest(digest) + "_" + number;
  it.Name = std::string(mediaFile.base);
  it.URL = urlFor(relDir, mediaFile.name);
  it.Type = std::string(mediaTypeFor(lowerExtensionOf(mediaFile.name)));
  it.IsLive = false;
  attachCompanions(*this, it, relDir, companions);
  return it;
}

}  // namespace qj

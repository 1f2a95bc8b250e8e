// One digest of every name a scan found.
#include "scanner/names_digest.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "scanner/md5.h"

namespace qj {

NamesDigest namesDigest(const std::vector<MediaDir>& dirs) {
  std::vector<const MediaDir*> order;
  order.reserve(dirs.size());
  for (const MediaDir& d : dirs) order.push_back(&d);
  std::ranges::sort(order, [](const MediaDir* a, const MediaDir* b) { return a->path < b->path; });

  // Each directory is digested on its own, with its names in byte order, and the library is the
  // digest of those digests: no more than one directory's names are copied at a time.
  std::string digests;
  digests.reserve(order.size() * 16);
  std::vector<ListedName> names;
  std::vector<std::string_view> sorted;
  std::string one;
  for (const MediaDir* d : order) {
    names.clear();
    readListing(d->names, names);
    sorted.clear();
    for (const ListedName& n : names) {
      sorted.push_back(std::string_view(d->names.data() + n.offset, n.length));
    }
    if (!d->sorted) std::ranges::sort(sorted);
    one.clear();
    one += d->path;
    one += '\0';
    one += d->complete ? '1' : '0';
    for (std::string_view n : sorted) {
      // Each name after its length, so that no two lists of names run together the same way.
      one += std::to_string(n.size());
      one += ':';
      one += n;
    }
    const NamesDigest digest = md5(one);
    digests.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return md5(digests);
}

}  // namespace qj

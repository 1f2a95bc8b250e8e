// One digest of every name a scan found.
#include "scanner/names_digest.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "scanner/md5.h"

namespace qj {

namespace {

constexpr std::size_t kKeptRoom = std::size_t{1} << 16;

}  // namespace

NamesDigest folderDigest(const MediaDir& d) {
  // Kept from one directory to the next on each thread, the readers digesting them by the
  // thousand: a thread's allocations are few, and contend with no other thread's.
  thread_local std::vector<ListedName> names;
  thread_local std::vector<std::string_view> sorted;
  thread_local std::string one;
  names.clear();
  sorted.clear();
  one.clear();
  readListing(d.names, names);
  for (const ListedName& n : names) {
    sorted.push_back(std::string_view(d.names.data() + n.offset, n.length));
  }
  if (!d.sorted) std::ranges::sort(sorted);
  one += d.path;
  one += '\0';
  one += d.complete ? '1' : '0';
  for (std::string_view n : sorted) {
    // Each name after its length, so that no two lists of names run together the same way.
    one += std::to_string(n.size());
    one += ':';
    one += n;
  }
  const NamesDigest digest = md5(one);
  // A huge directory's room is not kept for the life of the thread.
  if (one.capacity() > kKeptRoom) {
    one = std::string();
    names = std::vector<ListedName>();
    sorted = std::vector<std::string_view>();
  }
  return digest;
}

void digestFolder(MediaDir& dir) {
  if (dir.digested) return;
  dir.digest = folderDigest(dir);
  dir.digested = true;
}

NamesDigest namesDigest(const std::vector<MediaDir>& dirs) {
  std::vector<const MediaDir*> order;
  order.reserve(dirs.size());
  for (const MediaDir& d : dirs) order.push_back(&d);
  std::ranges::sort(order, [](const MediaDir* a, const MediaDir* b) { return a->path < b->path; });

  // Each directory is digested on its own, most of them by the reader that found it, and the
  // library is the digest of those digests.
  std::string digests;
  digests.reserve(order.size() * 16);
  for (const MediaDir* d : order) {
    const NamesDigest digest = d->digested ? d->digest : folderDigest(*d);
    digests.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return md5(digests);
}

}  // namespace qj

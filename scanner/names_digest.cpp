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

std::uint64_t first8(const NamesDigest& d) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<std::size_t>(i)];
  return v;
}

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

namespace {

NamesDigest digestOf(const std::vector<MediaDir>& dirs, std::vector<FolderNames>* folders) {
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
    if (folders != nullptr) folders->push_back({first8(md5(d->path)), first8(digest)});
  }
  return md5(digests);
}

}  // namespace

NamesDigest namesDigest(const std::vector<MediaDir>& dirs) { return digestOf(dirs, nullptr); }

NamesDigest namesDigest(const std::vector<MediaDir>& dirs, std::vector<FolderNames>& folders) {
  folders.clear();
  folders.reserve(dirs.size());
  const NamesDigest digest = digestOf(dirs, &folders);
  // Sorted by the path's digest, so that two scans' parts are compared in one pass.
  std::ranges::sort(folders,
                    [](const FolderNames& a, const FolderNames& b) { return a.path < b.path; });
  return digest;
}

std::size_t foldersChanged(const std::vector<FolderNames>& before,
                           const std::vector<FolderNames>& after) {
  std::size_t changed = 0;
  auto a = before.begin();
  auto b = after.begin();
  while (a != before.end() || b != after.end()) {
    if (b == after.end() || (a != before.end() && a->path < b->path)) {
      ++changed;
      ++a;
    } else if (a == before.end() || b->path < a->path) {
      ++changed;
      ++b;
    } else {
      if (a->names != b->names) ++changed;
      ++a;
      ++b;
    }
  }
  return changed;
}

}  // namespace qj

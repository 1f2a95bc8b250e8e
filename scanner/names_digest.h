// One digest of every name a scan found, to tell whether a library changed since a scan before.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scanner/listing.h"

namespace qj {

using NamesDigest = std::array<std::uint8_t, 16>;

// The digest of the media directories' paths, whether each was read whole, and the names of
// their files, whatever order the walk found them in: the playlist is made from these alone, so
// two scans with the same digest make the same playlist but for its random digits. It is the
// digest of each directory's own digest, in byte order of their paths.
NamesDigest namesDigest(const std::vector<MediaDir>& dirs);

// One directory's own digest: its path, whether it was read whole, and its names in byte order.
NamesDigest folderDigest(const MediaDir& dir);
// The same, kept in the directory, unless the reader worked it out already.
void digestFolder(MediaDir& dir);

// The first 8 bytes of a digest, as a number.
std::uint64_t first8(const NamesDigest& d);

// One media directory's part of that digest: which directory (its path's digest) and what it
// holds (the digest of its names), 8 bytes of each.
struct FolderNames {
  std::uint64_t path = 0;
  std::uint64_t names = 0;
  bool operator==(const FolderNames&) const = default;
};

// The same digest, and each directory's part of it, in the order of the path's digest.
NamesDigest namesDigest(const std::vector<MediaDir>& dirs, std::vector<FolderNames>& folders);

// How many directories differ between two scans' parts, each in that order: those in
// one scan only, and those whose names changed.
std::size_t foldersChanged(const std::vector<FolderNames>& before,
                           const std::vector<FolderNames>& after);

}  // namespace qj

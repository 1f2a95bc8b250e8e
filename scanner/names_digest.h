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

}  // namespace qj

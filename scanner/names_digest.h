// One digest of every name a scan found, to tell whether a library changed since a scan before.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "scanner/listing.h"

namespace qj {

using NamesDigest = std::array<std::uint8_t, 16>;

// The digest of the media directories' paths, whether each was read whole, and the names of
// their files, whatever order the walk found them in: the playlist is made from these alone, so
// two scans with the same digest make the same playlist but for its random digits.
NamesDigest namesDigest(const std::vector<MediaDir>& dirs);

}  // namespace qj

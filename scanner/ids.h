// Short identifiers for groups and items, the random source behind them, and the address the
// player loads the playlist itself from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qj {

// The first 8 hex digits of the name's MD5 digest, "_", and a number from 100 to 999.
std::string safeID(std::string_view name);

// The same with the digest part already worked out, for the items of one group.
std::string safeIDFromDigest(std::string_view digest8);

// A playback URL prefix with every trailing "/" removed (all of them; a backslash stays), so that
// a file's path follows it with exactly one "/".
std::string_view trimmedPrefix(std::string_view prefix);

// The URL the player loads the playlist from, escaped as every item's URL is: the prefix without
// trailing slashes, "/", then the output path (a relative one taken against the working
// directory) relative to root. None when the playlist lies outside root, or no relative path can
// be formed: no server of the library reaches it.
std::optional<std::string> playlistURL(const std::string& root, const std::string& prefix,
                                       const std::string& out);

// Replaces the random draw (a number from 0 to 899) so that tests get predictable identifiers;
// nullptr restores the unpredictably seeded source.
using DrawFn = int (*)();
void setDrawForTesting(DrawFn draw);

}  // namespace qj

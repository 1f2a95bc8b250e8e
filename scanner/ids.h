// Short identifiers for groups and items, and the random source behind them.
#pragma once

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

// Replaces the random draw (a number from 0 to 899) so that tests get predictable identifiers;
// nullptr restores the unpredictably seeded source.
using DrawFn = int (*)();
void setDrawForTesting(DrawFn draw);

}  // namespace qj

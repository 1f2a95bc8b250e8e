// The playlist document as the exact bytes of its JSON file.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "playlist/model.h"

namespace qj {

// Two spaces of indentation per level, every member always, no line feed after the final brace.
Error serializePlaylist(const Playlist& p, std::string& out);

// Appends s as a JSON string, quotation marks included: "<", ">", "&", U+2028 and U+2029 are
// escaped, every byte that does not begin a valid UTF-8 sequence becomes \ufffd, and all other
// UTF-8 is written raw.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace qj

// Writing the playlist file: created or emptied in place, then written whole.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace qj {

// Mode 0644 (less the umask) for a new file; an existing one keeps owner, mode and links.
Error writePlaylistFile(const std::string& path, std::string_view bytes);

}  // namespace qj

// Writing the playlist file.
#include "playlist/output.h"

#include "platform/platform.h"

namespace qj {

Error writePlaylistFile(const std::string& path, std::string_view bytes) {
  return platform::writeFile(path, bytes, 0644);
}

}  // namespace qj

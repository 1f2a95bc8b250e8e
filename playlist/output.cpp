// Writing the playlist file.
#include "playlist/output.h"

namespace qj {

constexpr unsigned kMode = 0644;

Error writePlaylistFile(const std::string& path, std::string_view bytes) {
  return platform::writeFile(path, bytes, kMode);
}

Error PlaylistOutput::flush() {
  if (!file_.isOpen()) {
    if (Error e = file_.open(path_, kMode)) return e;
  }
  Error e = file_.write(buf_);
  buf_.clear();
  return e;
}

Error PlaylistOutput::finish() {
  if (Error e = flush()) {
    (void)file_.close();  // the write's error is the one that counts
    return e;
  }
  return file_.close();
}

}  // namespace qj

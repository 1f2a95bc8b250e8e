// Writing the playlist file.
#include "playlist/output.h"

namespace qj {

constexpr unsigned kMode = 0644;

Error writePlaylistFile(const std::string& path, std::string_view bytes,
                        platform::OutputKind kind) {
  return platform::writeFile(path, bytes, kMode, kind);
}

Error PlaylistOutput::flush() {
  Error e = store_.append(buf_);
  buf_.clear();
  if (e) return Error("write " + path_ + ": " + e.message());
  return {};
}

Error PlaylistOutput::add(std::string_view bytes) {
  if (!buf_.empty()) {
    if (Error e = flush()) return e;
  }
  if (Error e = store_.append(bytes)) return Error("write " + path_ + ": " + e.message());
  return {};
}

Error PlaylistOutput::finish() {
  if (Error e = flush()) return e;
  platform::FileWriter file;
  if (Error e = file.open(path_, kMode, kind_)) return e;
  if (Error e = file.write(store_)) {
    (void)file.close();  // the write's error is the one that counts
    return e;
  }
  return file.close();
}

}  // namespace qj

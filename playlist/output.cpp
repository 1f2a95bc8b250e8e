// Writing the playlist file.
#include "playlist/output.h"

namespace qj {

constexpr unsigned kMode = 0644;

Error PlaylistOutput::open(std::function<void()> waiting) {
  file_.onWait(std::move(waiting));
  return file_.open(path_, kMode, kind_);
}

Error PlaylistOutput::flush() {
  if (buf_.empty()) return {};
  written_ += buf_.size();
  Error e = file_.write(buf_);
  buf_.clear();
  return e;
}

// Bytes that fit under kBuffer wait in the buffer; otherwise the buffer is written first and these
// bytes follow directly, so their order holds and a large part is never copied.
Error PlaylistOutput::add(std::string_view bytes) {
  if (buf_.size() + bytes.size() < kBuffer) {
    buf_ += bytes;
    return {};
  }
  if (Error e = flush()) return e;
  written_ += bytes.size();
  return file_.write(bytes);
}

Error PlaylistOutput::finish() {
  // The buffered remainder must reach the file before commit puts it in place.
  if (Error e = flush()) return e;
  return file_.commit();
}

}  // namespace qj

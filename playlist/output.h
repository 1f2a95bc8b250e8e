// Writing the playlist file: created, or replaced in place once the space for it is secured.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/platform.h"

namespace qj {

// Mode 0644 (less the umask) for a new file; an existing one keeps owner, mode and links, and
// keeps its old content when the write fails.
Error writePlaylistFile(const std::string& path, std::string_view bytes,
                        platform::OutputKind kind = platform::OutputKind::anyFile);

// The document's bytes on their way to the file. They collect in a small buffer that moves
// into a memory store whenever it holds a whole piece, so that neither the whole model nor one
// huge string is ever needed; the file itself is opened only once the document is complete,
// and then written in one go.
class PlaylistOutput {
 public:
  static constexpr std::size_t kPiece = 1 << 20;

  explicit PlaylistOutput(std::string path,
                          platform::OutputKind kind = platform::OutputKind::anyFile)
      : path_(std::move(path)), kind_(kind) {
    buf_.reserve(kPiece * 2);
  }

  std::string& buffer() { return buf_; }
  // Moves the buffer into the store once it holds a whole piece.
  Error flushIfFull() { return buf_.size() >= kPiece ? flush() : Error(); }
  // Appends a finished stretch of the document, after what the buffer holds.
  Error add(std::string_view bytes);
  // Creates the file, or replaces an existing one's content, with the whole document.
  Error finish();

 private:
  Error flush();

  std::string path_;
  platform::OutputKind kind_;
  std::string buf_;
  platform::MemoryStore store_;
};

}  // namespace qj

// Writing the playlist file: created or emptied in place, then written whole.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/platform.h"

namespace qj {

// Mode 0644 (less the umask) for a new file; an existing one keeps owner, mode and links.
Error writePlaylistFile(const std::string& path, std::string_view bytes);

// The document's bytes on their way to the file. They collect in a buffer that is written out
// in large pieces, so that a playlist of millions of items never sits in memory whole; the
// file is opened when the first piece is due, so a playlist smaller than a piece is written
// in one go at the end, and a failure to open leaves an existing file as it was.
class PlaylistOutput {
 public:
  static constexpr std::size_t kPiece = 1 << 20;

  explicit PlaylistOutput(std::string path) : path_(std::move(path)) { buf_.reserve(kPiece * 2); }

  std::string& buffer() { return buf_; }
  // Writes the buffer out once it holds a whole piece.
  Error flushIfFull() { return buf_.size() >= kPiece ? flush() : Error(); }
  // Writes the rest and closes the file.
  Error finish();

 private:
  Error flush();

  std::string path_;
  std::string buf_;
  platform::FileWriter file_;
};

}  // namespace qj

// Writing the playlist file: a new file renamed over the old one once the document is whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "playlist/output_file.h"

namespace qj {

// The document's bytes on their way to the file. The file is opened before the first byte and
// the bytes go into it as they come, through a small buffer for the short runs of bytes between
// the parts that builder threads write, so that neither the whole model nor the whole document is
// ever in memory; a reader of the playlist sees the old document until finish() puts the new one in
// its place whole. A new file gets mode 0644, less the umask; an existing one's mode, owner and
// group are kept.
class PlaylistOutput {
 public:
  static constexpr std::size_t kBuffer = 1 << 16;

  explicit PlaylistOutput(std::string path,
                          platform::OutputKind kind = platform::OutputKind::anyFile,
                          platform::FileSteps& files = platform::host().files,
                          platform::StopHold& stops = platform::host().stops)
      : path_(std::move(path)), kind_(kind), file_(files, stops) {
    buf_.reserve(kBuffer * 2);
  }

  // Creates the new file (or opens a device or pipe the user named, or the old file to be
  // written in place, waiting meanwhile, after a call of waiting, while another run writes it).
  Error open(std::function<void()> waiting = {});
  // Where short runs of the document's bytes collect; written out by the next add() or finish().
  std::string& buffer() { return buf_; }
  // Appends finished bytes of the document, after what the buffer holds.
  Error add(std::string_view bytes);
  // Bytes of the document so far, the buffer's included: where the next ones go in the file.
  std::uint64_t size() const { return written_ + buf_.size(); }
  // Puts the whole document in the playlist's place. Without it, the old playlist stays.
  Error finish();

 private:
  Error flush();

  std::string path_;
  platform::OutputKind kind_;
  std::string buf_;
  std::uint64_t written_ = 0;  // bytes handed to the file
  OutputFile file_;
};

}  // namespace qj

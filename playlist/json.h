// The playlist document as the exact bytes of its JSON file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "playlist/model.h"

namespace qj {

// Two spaces of indentation per level, every member always, no line feed after the final brace.
Error serializePlaylist(const Playlist& p, std::string& out);

// Writes the same bytes one group at a time, so that a large library never needs its whole
// model in memory: begin() with the document's header fields, group() for each group in order,
// then end(). The caller may take the bytes out of the buffer between calls.
class PlaylistWriter {
 public:
  // Where in the document the writer goes on: after a group, and inside one after an item. A
  // document can so be written in pieces by several writers and joined in order.
  struct Position {
    bool afterGroup = false;
    bool afterItem = false;
  };

  explicit PlaylistWriter(std::string& out) : PlaylistWriter(out, Position{false, false}) {}
  PlaylistWriter(std::string& out, Position at)
      : out_(out), anyGroup_(at.afterGroup), anyItem_(at.afterItem) {}
  void begin(const Playlist& header);
  void group(const Group& g);
  // The same group written piece by piece: its head (ID, Name, Expanded), each item, its end.
  void beginGroup(const Group& head);
  void item(const Item& it);
  void endGroup();
  // With no group written, "groups" is null, or "[]" when present is true.
  void end(bool present = false);

 private:
  std::string& out_;
  bool anyGroup_;
  bool anyItem_;
};

// Appends s as a JSON string, quotation marks included: "<", ">", "&", U+2028 and U+2029 are
// escaped, every byte that does not begin a valid UTF-8 sequence becomes \ufffd, and all other
// UTF-8 is written raw.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace qj

// The playlist document as the exact bytes of its JSON file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "playlist/model.h"

namespace qj {

// Where in the document a writer goes on: after a group, and inside one after an item. A
// document can so be written in parts by several writers and joined in order.
struct DocumentPosition {
  bool afterGroup = false;
  bool afterItem = false;
};

// Writes the document's bytes a little at a time, so that a large library never needs its whole
// model in memory: two spaces of indentation per level, every member always, no line feed after
// the final brace. begin() with the document's head, then each group's head, its items and its
// end, then end(). The caller may take the bytes out of the buffer between calls.
class PlaylistWriter {
 public:
  explicit PlaylistWriter(std::string& out) : PlaylistWriter(out, DocumentPosition{}) {}
  PlaylistWriter(std::string& out, DocumentPosition at)
      : out_(out), anyGroup_(at.afterGroup), anyItem_(at.afterItem) {}
  void begin(const Playlist& head);
  // A group's head (ID, Name, Expanded), each item, its end.
  void beginGroup(const Group& head);
  // A whole group's bytes as written before, from its opening brace to its closing one.
  void group(std::string_view bytes);
  // What comes before a group's opening brace: after another group, or as the first.
  static std::string_view groupSeparator(bool afterGroup) {
    return afterGroup ? ",\n    " : "[\n    ";
  }
  void item(const Item& it);
  void endGroup();
  // With no group written, "groups" is null.
  void end();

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

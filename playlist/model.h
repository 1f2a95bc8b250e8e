// The records of the playlist document: plain data, written out field by field in this order.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qj {

struct Item {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string Type;
  bool IsLive = false;
  std::string Poster;
  std::vector<std::string> Subtitle;     // always written, "[]" when empty
  std::vector<std::string> AudioTracks;  // always written, "[]" when empty
  std::string Chapter;
  std::string Annotation;
  std::string Thumbnail;
  std::string Watermark;
};

struct Group {
  std::string ID;
  std::string Name;
  bool Expanded = true;
  std::vector<Item> Items;
};

struct Playlist {
  std::string QjpProtocol;
  std::string QjpType;
  std::string QjpVersion;
  std::string ID;
  std::string Title;
  bool AutoPlayNext = true;
  std::string PlayerMinVer;
  // Absent (written null) when no group has items; otherwise at least one group.
  std::optional<std::vector<Group>> Groups;
};

// The fixed header values every document starts from.
extern const Playlist playlistTemplate;

}  // namespace qj

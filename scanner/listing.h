// A media directory's listing as the walk keeps it and the group assembly reads it: its plain
// files that are not hidden, names back to back in one buffer, each with its length and whether
// it is a media file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace qj {

// What the walk keeps of a directory that directly holds a media file: the one reading of it
// that counts, so that its group is built without listing it again.
struct MediaDir {
  std::string path;  // as the walk formed it
  // Where its path below the root begins in path: the names after the root and its separator,
  // none for the root itself.
  std::size_t belowRoot = 0;
  Bytes names;  // its plain files that are not hidden, as appendListed writes them
  std::size_t fileCount = 0;
  std::size_t mediaCount = 0;
  bool complete = true;  // false when the listing broke off: then the group gets no items
  bool sorted = false;   // the names are in byte order already
  // The digest of its path, whether it was read whole, and its names (see names_digest.h),
  // where the reader that found it worked it out already.
  bool digested = false;
  std::array<std::uint8_t, 16> digest{};

  std::string_view relDir() const { return std::string_view(path).substr(belowRoot); }
};

// Appends a name to a listing: two bytes (little-endian) holding the name's length and, in the
// lowest bit, whether it is a media file, then the name. A name too long for any file system to
// hold is left out, and false returned.
inline bool appendListed(Bytes& names, std::string_view name, bool media) {
  if (name.size() > 0x7FFF) return false;
  const unsigned head = static_cast<unsigned>(name.size() << 1) | (media ? 1U : 0U);
  const char bytes[2] = {static_cast<char>(head & 0xFF), static_cast<char>(head >> 8)};
  names.append(std::string_view(bytes, 2));
  names.append(name);
  return true;
}

// One name of a listing: where it lies in the listing's bytes, its length, and whether it is a
// media file. Eight bytes, so that a large listing sorts in little memory.
struct ListedName {
  std::uint64_t offset : 48;
  std::uint64_t length : 15;
  std::uint64_t media : 1;
};

// The names of a listing, in the order they were appended.
inline void readListing(const Bytes& names, std::vector<ListedName>& out) {
  for (std::size_t at = 0; at + 2 <= names.size();) {
    const unsigned head = static_cast<unsigned char>(names[at]) |
                          static_cast<unsigned>(static_cast<unsigned char>(names[at + 1])) << 8;
    const std::size_t length = head >> 1;
    at += 2;
    out.push_back(ListedName{at, length, head & 1U});
    at += length;
  }
}

}  // namespace qj

// The library scanner: walks the tree, names and builds the groups, and counts what it attached.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/paths.h"
#include "base/error.h"
#include "platform/platform.h"
#include "playlist/document.h"
#include "playlist/model.h"

namespace qj {

// A plain file of a group directory, viewing the names of its listing.
struct companion {
  std::string_view name;  // as listed, extension included
  std::string_view base;  // the name without its extension
};

// What the walk keeps of a directory that directly holds a media file: the one reading of it
// that counts, so that its group is built without listing it again.
struct MediaDir {
  std::string path;  // as the walk formed it
  Bytes names;       // its plain files that are not hidden, as appendListed writes them
  std::size_t fileCount = 0;
  std::size_t mediaCount = 0;
  bool complete = true;  // false when the listing broke off: then the group gets no items
};

// Appends a name to a MediaDir's names: two bytes (little-endian) holding the name's length and,
// in the lowest bit, whether it is a media file, then the name. A name too long for any file
// system to hold is left out, and false returned.
inline bool appendListed(Bytes& names, std::string_view name, bool media) {
  if (name.size() > 0x7FFF) return false;
  const unsigned head = static_cast<unsigned>(name.size() << 1) | (media ? 1U : 0U);
  const char bytes[2] = {static_cast<char>(head & 0xFF), static_cast<char>(head >> 8)};
  names.append(std::string_view(bytes, 2));
  names.append(name);
  return true;
}

// A directory below the root that the walk could not read: it could not be opened, or its
// listing broke off. Nothing below it was found, or only what was read before the break.
struct SkippedDir {
  std::string path;    // as the walk formed it
  std::string reason;  // the system's words ("permission denied")
};

// How far a scan has come, read by another thread while it runs.
struct ScanProgress {
  std::atomic<std::uint64_t> directories{0};  // read
  std::atomic<std::uint64_t> files{0};        // every non-directory entry read
  std::atomic<std::uint64_t> groups{0};       // groups with items, known once the walk is done
  std::atomic<std::uint64_t> groupsBuilt{0};
};

// The run's context: where the library is, how URLs begin, and what was found.
struct scanner {
  std::string root;    // absolute and cleaned
  std::string prefix;  // exactly as typed

  std::int64_t groupCount = 0;
  std::int64_t itemCount = 0;
  std::int64_t subtitleCount = 0;
  std::int64_t chapterCount = 0;
  std::int64_t annotationCount = 0;
  std::int64_t thumbnailCount = 0;
  std::int64_t watermarkCount = 0;
  std::int64_t audioTrackCount = 0;

  // Threads that read directories, and threads that build and serialize the groups; one and one
  // is a walk and assembly on the calling thread alone. The document is the same either way.
  unsigned walkThreads = 1;
  unsigned buildThreads = 1;
  ScanProgress* progress = nullptr;  // optional

  // Set by the walk: the directories below the root it could not read, in byte order of their
  // paths. Hidden directories, which are never read, are not among them.
  std::vector<SkippedDir> skipped;

  // Every media directory below the root, in no particular order, each with its listing. The
  // scan's two steps, for a caller that shows which one is running.
  Error findMediaDirs(std::vector<MediaDir>& out);

  // The groups of media directories already found, sorted by path and named, as pieces.
  Error buildGroups(std::vector<MediaDir>& dirs, PieceSinks& sinks);

  // One media file as an item, with the companions of its directory attached.
  Item buildItem(const std::string& groupName, std::string_view relDir, const companion& media,
                 std::size_t index, std::span<const companion> companions,
                 std::size_t companionsBefore = SIZE_MAX);

  // Attaches a companion whose base is the media base, a separator and suffix.
  void attachSuffixed(Item& item, std::string_view relDir, std::string_view name,
                      std::string_view lowerExt, std::string_view suffix);

  // The playback URL of a file in the directory relDir below the root ("." or "" for the root):
  // the prefix as typed, then the directory and name with the space, "%", "#", "?", the control
  // bytes, the other ASCII bytes a URL path cannot hold and every byte that is not valid UTF-8
  // percent-escaped, so that a server finds the very file.
  std::string urlFor(std::string_view relDir, std::string_view name) const;

  // The digest part of the last group's identifiers: every item of a group shares it.
  std::string digestName;
  std::string digest;
};

// A group's head: "g_" and the identifier of its display name, the name, expanded; no items.
Group groupHead(const std::string& name);

// Puts the media directories below root in byte order of their paths (a separator is a byte like
// any other) and gives each its display name, unique among them, in that order.
std::vector<std::string> groupNames(std::vector<std::string>& dirs, const std::string& root,
                                    const paths::Style& st = paths::hostStyle());

// Offers the item every companion of its directory that can belong to it (base, then "-", "."
// or "_" and a suffix), in name order. With after, the index of the first companion that sorts
// after the media file's name, the matches are found without a search.
void attachCompanions(scanner& s, Item& item, std::string_view relDir,
                      std::span<const companion> companions, std::size_t after = SIZE_MAX);

}  // namespace qj

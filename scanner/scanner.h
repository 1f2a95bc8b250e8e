// The library scanner: walks the tree, names and builds the groups, and counts what it attached.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "platform/error.h"
#include "platform/platform.h"
#include "playlist/model.h"

namespace qj {

// A plain file of a group directory, viewing the names of its listing.
struct companion {
  std::string_view name;  // as listed, extension included
  std::string_view base;  // the name without its extension
};

// Receives the groups of a scan as they are built, one item at a time, so that the caller can
// write each item out and let it go. Each call returns false to stop the scan.
class GroupSink {
 public:
  virtual ~GroupSink() = default;
  // A group with at least one item begins; head holds its ID, Name and Expanded, no items.
  virtual bool beginGroup(const Group& head) = 0;
  virtual bool item(Item& item) = 0;
  virtual bool endGroup() = 0;
};

// Keeps the groups it is handed whole.
class GroupCollector final : public GroupSink {
 public:
  explicit GroupCollector(std::vector<Group>& out) : out_(out) {}
  bool beginGroup(const Group& head) override {
    out_.push_back(head);
    return true;
  }
  bool item(Item& item) override {
    out_.back().Items.push_back(std::move(item));
    return true;
  }
  bool endGroup() override { return true; }

 private:
  std::vector<Group>& out_;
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

  // Set when a group directory could not be listed for want of a descriptor: the scan stops
  // with it rather than leave the group out.
  Error limitError;

  // The groups with items, in byte order of their directories; absent when there is none.
  Error scan(std::optional<std::vector<Group>>& groups);

  // The same groups handed to a sink as they are built.
  Error scanInto(GroupSink& sink);

  // One media directory as a group; a directory that cannot be listed gives no items.
  Group buildGroup(const std::string& dir, const std::string& name);
  // The same, handed to the sink item by item after the given head (see groupHead); a group
  // without items reaches it not at all. Returns false when the sink stopped the scan.
  bool buildGroupInto(const std::string& dir, const Group& head, GroupSink& sink);

  // One media file as an item, with the companions of its directory attached.
  Item buildItem(const std::string& groupName, std::string_view relDir, const companion& media,
                 std::size_t index, std::span<const companion> companions);

  // Attaches a companion whose base is the media base, a separator and suffix.
  void attachSuffixed(Item& item, std::string_view relDir, std::string_view name,
                      std::string_view lowerExt, std::string_view suffix);

  // The playback URL of a file in the directory relDir below the root ("." or "" for the root):
  // the prefix as typed, then the directory and name with the space, "%", "#", "?" and the
  // control bytes percent-escaped, so that a server finds the very file.
  std::string urlFor(std::string_view relDir, std::string_view name) const;

  // Reused from one directory to the next, so that listing one costs no allocation.
  platform::DirReader reader;
  platform::DirListing listing;
  std::vector<companion> media;
  std::vector<companion> companions;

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
// or "_" and a suffix), in name order.
void attachCompanions(scanner& s, Item& item, std::string_view relDir,
                      std::span<const companion> companions);

}  // namespace qj

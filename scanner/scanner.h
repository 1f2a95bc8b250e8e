// The library scanner: walks the tree, names and builds the groups, and counts what it attached.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "base/paths.h"
#include "platform/platform.h"
#include "playlist/model.h"
#include "playlist/sinks.h"
#include "scanner/listing.h"
#include "scanner/scan_progress.h"
#include "scanner/walk.h"

namespace qj {

// A plain file of a group directory, viewing the names of its listing.
struct ListedFile {
  std::string_view name;  // as listed, extension included
  std::string_view base;  // the name without its extension
};

// A directory below the root that the walk could not read: it could not be opened, or its
// listing broke off. Nothing below it was found, or only what was read before the break.
struct SkippedDir {
  std::string path;    // as the walk formed it
  std::string reason;  // the system's words ("permission denied")
  bool operator==(const SkippedDir&) const = default;
};

// What the items of a scan hold, counted: items, and each kind of companion attached (posters
// are counted nowhere; audio tracks are never attached).
struct Counts {
  std::int64_t itemCount = 0;
  std::int64_t subtitleCount = 0;
  std::int64_t chapterCount = 0;
  std::int64_t annotationCount = 0;
  std::int64_t thumbnailCount = 0;
  std::int64_t watermarkCount = 0;
  std::int64_t audioTrackCount = 0;

  Counts& operator+=(const Counts& o) {
    itemCount += o.itemCount;
    subtitleCount += o.subtitleCount;
    chapterCount += o.chapterCount;
    annotationCount += o.annotationCount;
    thumbnailCount += o.thumbnailCount;
    watermarkCount += o.watermarkCount;
    audioTrackCount += o.audioTrackCount;
    return *this;
  }
};

// A directory the walk read, for a caller that keeps the tree: whether it holds the mark that
// leaves it out with everything below it.
struct FolderRead {
  std::string path;  // as the walk formed it
  bool marked = false;
};

// What the walk found: the media directories, and the directories below the root it could not
// read, in byte order of their paths (hidden directories, which are never read, are not among
// them). Both empty when the walk failed.
struct MediaDirsFound {
  Error error;
  std::vector<MediaDir> dirs;
  std::vector<SkippedDir> skipped;
  // With scanner::recordFolders: every other directory read, in no particular order; the media
  // directories are those of dirs.
  std::vector<FolderRead> folders;
  // After a walk of a part: the subdirectories of its top that count (neither hidden nor made by
  // a system), entered or not, in the order listed.
  std::vector<std::string> topSubdirs;
};

// What the build of the groups wrote: the counts of their items, and of the groups once every
// one is built.
struct GroupsBuilt {
  Error error;  // the first error of a sink, which stopped the build
  Counts counts;
  std::int64_t groupCount = 0;
};

// What a build gave each media directory, for a caller that keeps it: in the order of the
// directories once the build sorted them.
struct BuiltGroups {
  std::vector<std::string> names;  // its display name
  std::vector<Counts> counts;      // what its group's items hold; none for a group left out
};

// What a scan found: the counts of its items and groups, and the directories it could not read.
struct ScanResult : Counts {
  std::int64_t groupCount = 0;
  std::vector<SkippedDir> skipped;  // as MediaDirsFound::skipped
};

// The scan's settings: where the library is, how URLs begin, the threads, and what the tree is
// read through. A scan changes none of them; its steps return what they found.
struct scanner {
  std::string root;    // absolute and cleaned
  std::string prefix;  // exactly as typed

  // Threads that read directories (more of them while listings wait on the device), and threads
  // that build and serialize the groups; one and one is a walk and assembly on the calling
  // thread alone. The document is the same either way.
  WalkReaders walkThreads;
  unsigned buildThreads = 1;
  ScanProgress* progress = nullptr;  // optional
  // For a watch that keeps what it found: each media directory's digest is worked out by the
  // reader that found it, and every directory read is told (MediaDirsFound::folders).
  bool digestFolders = false;
  bool recordFolders = false;
  // What the tree is read through: the system's, or a stand-in for it.
  platform::FolderSource* folders = &platform::host().folders;

  // Every media directory below the root, in no particular order, each with its listing, and
  // the directories that could not be read. The scan's two steps, for a caller that shows which
  // one is running.
  [[nodiscard]] MediaDirsFound findMediaDirs() const;
  // The same for a part of the library: the directory top (the root, or one below it, its path
  // as the walk forms paths) and all below it, but of top's own subdirectories only those for
  // which enterTop says yes. A link at top other than the root is not followed. The error is
  // the walk's own ("open <top>: <reason>", "read <top>: <reason>").
  [[nodiscard]] MediaDirsFound findMediaDirsIn(const std::string& top,
                                               FunctionRef<bool(std::string_view)> enterTop) const;

  // The groups of media directories already found, sorted by path and named, in parts of the
  // document that several threads build at once, and their counts. The first error of a sink
  // stops the build and is returned.
  [[nodiscard]] GroupsBuilt buildGroups(std::vector<MediaDir>& dirs, PartSinks& sinks,
                                        BuiltGroups* record = nullptr) const;

  // The playback URL of a file in the directory relDir below the root ("." or "" for the root):
  // the prefix as typed, then the directory and name with the space, "%", "#", "?", the control
  // bytes, the other ASCII bytes a URL path cannot hold and every byte that is not valid UTF-8
  // percent-escaped, so that a server finds the very file.
  std::string urlFor(std::string_view relDir, std::string_view name) const;
  // The same in two steps: out becomes the URL of the directory, ending in "/", and a name is
  // appended to it.
  void urlOfDir(std::string& out, std::string_view relDir) const;
  static void appendUrlName(std::string& out, std::string_view name);
};

// Builds items on one thread: counts what it attaches, and keeps what every item of a group
// shares (the digest of its name, the URL of its directory) and one item whose strings keep
// their room from one item to the next.
class ItemBuilder {
 public:
  explicit ItemBuilder(const scanner& s) : s_(s) {}

  // One media file as an item, with the companions of its directory attached: the builder's
  // own, which the next call fills anew (a sink may take its strings).
  Item& buildItem(const std::string& groupName, std::string_view relDir, const ListedFile& media,
                  std::size_t index, std::span<const ListedFile> companions,
                  std::size_t companionsBefore = SIZE_MAX);

  // Attaches a companion whose base is the media base, a separator and suffix.
  void attachSuffixed(Item& item, std::string_view relDir, std::string_view name,
                      std::string_view lowerExt, std::string_view suffix);
  // Adds the URL of a subtitle to the item.
  void addSubtitle(Item& item, std::string_view relDir, std::string_view name);

  // out becomes the URL of the file name in the directory relDir.
  void setUrl(std::string& out, std::string_view relDir, std::string_view name);

  Counts counts;

 private:
  const scanner& s_;
  std::string digestName_;
  std::string digest_;
  std::string urlDir_;      // the directory whose URL urlDirBase_ is
  std::string urlDirBase_;  // its URL, ending in "/"
  bool urlDirKnown_ = false;
  Item item_;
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
void attachCompanions(ItemBuilder& b, Item& item, std::string_view relDir,
                      std::span<const ListedFile> companions, std::size_t after = SIZE_MAX);

}  // namespace qj

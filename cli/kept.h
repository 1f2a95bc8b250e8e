// What a watch keeps of the library between its scans, so that a rescan reads only the folders
// whose names changed and copies every other group from the playlist it wrote last.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "playlist/document.h"
#include "scanner/names_digest.h"
#include "scanner/scanner.h"

namespace qj {

// A folder the last scan met: read, marked, or unreadable, and for a media folder what its group
// was made of and where its bytes lie in the playlist written.
struct KeptFolder {
  std::string unread;   // why it could not be read, or empty
  bool read = false;    // it was listed (in part, where unread says why not in full)
  bool marked = false;  // it holds the mark that leaves it out with everything below it
  // A media folder: one that directly holds a media file.
  bool media = false;
  bool complete = true;
  std::size_t mediaCount = 0;
  NamesDigest digest{};
  // Its group as written: the display name, the counts of its items, and where its bytes lie.
  // A length of 0: none written that may be taken again.
  std::string name;
  Counts counts;
  GroupSpan span;
};

// The changes a watch heard of since its last scan: for each folder (by its path as the walk
// formed it) the names in it that changed; or that only a whole rescan can tell.
struct HeardChanges {
  bool everything = false;
  std::map<std::string, std::set<std::string>> folders;

  // Past this many names, reading the whole tree again costs less than the folders one by one,
  // and the memory of the names heard stays bounded however large a burst.
  static constexpr std::size_t kMostNames = std::size_t{1} << 16;

  bool empty() const { return !everything && folders.empty(); }
  void add(const std::string& folder, std::string_view name) {
    if (everything) return;
    if (folders[folder].emplace(name).second && ++names_ > kMostNames) {
      everything = true;
      folders.clear();
    }
  }

 private:
  std::size_t names_ = 0;
};

struct KeptLibrary {
  // False until a whole scan wrote the playlist, and after anything that leaves what is kept in
  // doubt: the next rescan is then a whole one.
  bool trusted = false;
  // Every folder met, by path; the order is the order of the groups.
  std::map<std::string, KeptFolder> folders;
  // The playlist as the watch last wrote it: a file that differs is none to copy from.
  platform::FileStatus written;
  NamesDigest digest{};  // of the names it was written from

  void clear() {
    trusted = false;
    folders.clear();
  }
};


// Makes keep the tree a whole walk read: its folders, those it could not read, and its media
// folders with their digests (worked out here where the walk did not). A media folder whose
// digest is the one kept keeps its group as written. Returns how many media folders changed:
// new, gone, or holding other names.
std::size_t keepTree(KeptLibrary& keep, const std::vector<FolderRead>& folders,
                     const std::vector<SkippedDir>& skipped, std::vector<MediaDir>& dirs);

// After the build of every group of dirs (sorted as the build left them) into the playlist: the
// names it gave, its groups' counts and where their bytes lie.
void keepGroups(KeptLibrary& keep, const std::vector<MediaDir>& dirs, const BuiltGroups& built,
                const std::vector<GroupSpan>& spans);

// Takes what the playlist at path is now, as written last; false where it cannot be told.
bool keepWrittenFile(KeptLibrary& keep, platform::FileSteps& files, const std::string& path,
                     platform::OutputKind kind);

}  // namespace qj

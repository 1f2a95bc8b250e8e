// The watch: rescans when names change or on a timer, and replaces the playlist when it differs.
#include "cli/watch.h"

#include <algorithm>
#include <string>

#include "base/paths.h"
#include "cli/flags.h"
#include "scanner/rules.h"

namespace qj {

using platform::Dir;
using platform::DirId;

void RescanSchedule::changed(Time now) {
  if (!burstStart_) burstStart_ = now;
  lastChange_ = now;
}

void RescanSchedule::scanned(Time start, Time end) {
  burstStart_.reset();
  requested_ = false;
  lastEnd_ = end;
  lastTook_ = end - start;
}

RescanSchedule::Time RescanSchedule::due() const {
  if (requested_) return Time::min();
  Time due = Time::max();
  if (burstStart_) due = std::min(lastChange_ + kQuiet, *burstStart_ + kLongest);
  if (every_ && lastEnd_) due = std::min(due, *lastEnd_ + *every_);
  if (due != Time::max() && lastEnd_) due = std::max(due, *lastEnd_ + lastTook_);
  return due;
}

namespace {

// The folder source the walk reads through during a watch: every directory is watched once it is
// opened, before it is listed.
class WatchedFolders final : public platform::FolderSource {
 public:
  WatchedFolders(platform::FolderSource& folders, platform::ChangeWatch& changes)
      : folders_(folders), changes_(changes) {}

  platform::Fault closeHandle(std::intptr_t value) override { return folders_.closeHandle(value); }
  Error open(const std::string& path, bool followLink, Dir& out) override {
    if (Error e = folders_.open(path, followLink, out)) return e;
    changes_.watch(out);
    return {};
  }
  Error openBelow(const Dir& parent, const std::string& name, Dir& out) override {
    if (Error e = folders_.openBelow(parent, name, out)) return e;
    changes_.watch(out);
    return {};
  }
  Error identify(const Dir& dir, DirId& out) override { return folders_.identify(dir, out); }
  Error identifyPath(const std::string& path, DirId& out, bool& isDir) override {
    return folders_.identifyPath(path, out, isDir);
  }
  Error identifyEntry(const Dir& dir, const std::string& name, DirId& out) override {
    return folders_.identifyEntry(dir, name, out);
  }
  // A file being written (a copy in progress) is left out until it is done; the walk sees the
  // rest of the folder as it is.
  Error read(const Dir& dir, std::vector<char>& buffer,
             FunctionRef<void(std::string_view name, bool isDir)> onEntry) override {
    std::vector<std::string> writing;
    changes_.beingWritten(dir, writing);
    if (writing.empty()) return folders_.read(dir, buffer, onEntry);
    return folders_.read(dir, buffer, [&](std::string_view name, bool isDir) {
      if (isDir || std::find(writing.begin(), writing.end(), name) == writing.end()) {
        onEntry(name, isDir);
      }
    });
  }
  bool mayLoop() const override { return folders_.mayLoop(); }

 private:
  platform::FolderSource& folders_;
  platform::ChangeWatch& changes_;
};

// The playlist's own name in its folder, and its path below the root when it lies there: its
// changes are the watch's own.
struct PlaylistSpot {
  bool known = false;
  std::optional<std::uint64_t> folder;  // the key of its folder's changes, where it is watched
  std::string name;
  std::string belowRoot;
};

// Whether a path below the root lies in a hidden folder, or is a hidden name itself other than
// the mark that leaves a folder out.
bool hiddenPath(std::string_view path) {
  for (;;) {
    std::size_t end = 0;
    while (end < path.size() && !paths::isHostSeparator(path[end])) ++end;
    const std::string_view name = path.substr(0, end);
    if (end == path.size()) return isHidden(name) && name != kNoMediaMark;
    if (isHidden(name)) return true;
    path.remove_prefix(end + 1);
  }
}

// Whether a change of a name may change the playlist. Hidden names never do (a new file being
// written, an editor's or a copying tool's file before its rename), but the mark that leaves a
// directory out does; a file's attributes never do, a directory's may (one made readable); the
// playlist's own replacement is not a change of the library, but its removal is one to mend.
bool changeMatters(const platform::NameChange& c, const PlaylistSpot& playlist) {
  if (c.pathBelowRoot) {
    if (hiddenPath(c.name)) return false;
    return c.removed || !(playlist.known && c.name == playlist.belowRoot);
  }
  if (isHidden(c.name) && c.name != kNoMediaMark) return false;
  if (c.attributesOnly && !c.isDir) return false;
  if (!c.removed && playlist.known && playlist.folder == c.folder && c.name == playlist.name) {
    return false;
  }
  return true;
}

class Watch {
 public:
  Watch(const RunSettings& settings, const WatchSettings& watch, const platform::System& sys,
        platform::ChangeWatch& changes, platform::StopSource& requests,
        platform::ServiceManager& service)
      : settings_(settings),
        unwatched_(sys.folders),
        folders_(sys.folders, changes),
        sys_{folders_, sys.files, sys.console, sys.stops},
        console_(sys.console),
        changes_(changes),
        requests_(requests),
        service_(service),
        every_(watch.every),
        ownDescriptors_(watch.ownDescriptors) {
    schedule_.setEvery(interval(0));
  }

  int run() {
    // The first scan: as a run's, with its header and summary.
    const auto start = changes_.now();
    changes_.beginScan();
    const PassResult first = reportedPass(settings_, sys_, {.digest = true});
    const platform::WatchReport gap = changes_.endScan(first.walked);
    if (first.outcome != PassOutcome::written) return exitStatus(first);
    warnedSkipped_ = first.found.skipped;
    schedule_.scanned(start, changes_.now());
    written_ = first.names;
    // The root's device, to tell the library from the empty mount point of an unmounted disk.
    DirId root;
    if (!checkRoot(unwatched_, settings_.root, root)) rootDevice_ = root.device;
    findPlaylist();
    noteGap(gap);

    for (;;) {
      const auto due = schedule_.due();
      if (due > changes_.now()) {
        const platform::Woken woken = changes_.wait(
            due, [&](const platform::NameChange& c) { return changeMatters(c, playlist_); });
        // Asked after every wait, whatever ended it, so that no request waits for the next one.
        switch (requests_.take()) {
          case platform::Request::stop:
            return 0;
          case platform::Request::rescan:
            schedule_.requested();
            break;
          case platform::Request::none:
            break;
        }
        if (woken == platform::Woken::changed) {
          schedule_.changed(changes_.now());
          continue;
        }
        if (schedule_.due() > changes_.now()) continue;
      }
      rescan();
    }
  }

 private:
  // The interval of timed rescans: -every, or where some directories are not watched (or none
  // can be), the fallback.
  std::optional<RescanSchedule::Duration> interval(std::size_t unwatched) const {
    if (every_) return std::chrono::duration_cast<RescanSchedule::Duration>(*every_);
    if (unwatched > 0 || rootLost_ || !changes_.hearsChanges()) return kFallbackInterval;
    return std::nullopt;
  }

  // Whether the playlist is still where the watch wrote it: one removed meanwhile is written
  // again, though the names are the same.
  bool playlistThere() {
    platform::FileStatus found;
    const std::unique_ptr<platform::OutputPlace> place = sys_.files.newPlace();
    return !place->locate(settings_.output.path, settings_.output.kind, found) &&
           found.kind != platform::FileStatus::Kind::none;
  }

  void noteGap(const platform::WatchReport& gap) {
    schedule_.setEvery(interval(gap.unwatched));
    if (gap.unwatched == warnedGap_) return;
    warnedGap_ = gap.unwatched;
    if (gap.unwatched == 0) return;
    const auto every = *interval(gap.unwatched);
    console_.err("warning: " + std::to_string(gap.unwatched) +
                 (gap.unwatched == 1 ? " folder is" : " folders are") +
                 " not watched: " + consoleText(gap.why) +
                 "; changes there show at the rescans every " + durationText(every) + "\n");
  }

  void findPlaylist() {
    std::string absolute;
    if (platform::absolutePath(settings_.output.path, absolute)) return;
    Dir folder;
    if (unwatched_.open(paths::parentDir(absolute), true, folder)) return;
    std::string below;
    const bool outside =
        paths::relative(settings_.root, absolute, below) || below == ".." ||
        (below.size() > 2 && below.compare(0, 2, "..") == 0 && paths::isHostSeparator(below[2]));
    if (outside) below.clear();
    playlist_ =
        PlaylistSpot{true, changes_.watchPlaylistFolder(folder), paths::baseName(absolute), below};
  }

  // Whether the root is still the library: there, a directory, and on the device it was on.
  bool rootInPlace() {
    DirId now;
    if (Error e = checkRoot(unwatched_, settings_.root, now)) {
      fail(console_, kRootNotFound, e.message());
      return false;
    }
    if (rootDevice_ && now.device != *rootDevice_) {
      fail(console_,
           "root dir is on another device than when the watch began (unmounted?):", settings_.root);
      return false;
    }
    return true;
  }

  // The folders not read are warned of only when they differ from those warned of last.
  void warnSkippedOnce(const std::vector<SkippedDir>& skipped) {
    if (skipped == warnedSkipped_) return;
    warnedSkipped_ = skipped;
    warnSkipped(console_, skipped);
  }

  void rescan() {
    const auto start = changes_.now();
    changes_.beginScan();
    PassResult pass;
    if (rootInPlace()) {
      pass = scanPass(settings_, sys_,
                      {.progress = false,
                       .digest = true,
                       .unchangedIf = playlistThere() ? &written_ : nullptr});
      warnSkippedOnce(pass.found.skipped);
      reportFailure(console_, pass);
      if (pass.outcome == PassOutcome::written) {
        written_ = pass.names;
        console_.out(changes_.localTime() +
                     "  playlist replaced: " + std::to_string(pass.found.groupCount) + " groups, " +
                     std::to_string(pass.found.itemCount) + " items\n");
        findPlaylist();
      }
    }
    // The watches are kept as they are after a scan that did not read the tree; while the root
    // is lost (removed, or its disk unmounted), nothing may tell of its return, so the timed
    // rescans look for it.
    const platform::WatchReport gap = changes_.endScan(pass.walked);
    schedule_.scanned(start, changes_.now());
    rootLost_ = !pass.walked;
    if (pass.walked) {
      noteGap(gap);
    } else {
      schedule_.setEvery(interval(warnedGap_));
    }
  }

  const RunSettings& settings_;
  platform::FolderSource& unwatched_;  // for what the watch looks up itself
  WatchedFolders folders_;
  platform::System sys_;
  platform::Console& console_;
  platform::ChangeWatch& changes_;
  platform::StopSource& requests_;
  platform::ServiceManager& service_;
  std::optional<std::chrono::nanoseconds> every_;
  std::size_t ownDescriptors_;
  RescanSchedule schedule_;
  NamesDigest written_{};
  std::optional<std::uint64_t> rootDevice_;
  PlaylistSpot playlist_;
  std::vector<SkippedDir> warnedSkipped_;
  std::size_t warnedGap_ = 0;
  bool rootLost_ = false;
};

}  // namespace

int runWatch(const RunSettings& settings, const WatchSettings& watch, const platform::System& sys,
             platform::ChangeWatch& changes, platform::StopSource& requests,
             platform::ServiceManager& service) {
  return Watch(settings, watch, sys, changes, requests, service).run();
}

}  // namespace qj

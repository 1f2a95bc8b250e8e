// The watch: rescans when names change or on a timer, and replaces the playlist when it differs.
#include "cli/watch.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/paths.h"
#include "cli/flags.h"
#include "cli/kept.h"
#include "cli/run.h"
#include "platform/allocator.h"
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
    watch(out, path);
    return {};
  }
  Error openBelow(const Dir& parent, const std::string& name, Dir& out) override {
    if (Error e = folders_.openBelow(parent, name, out)) return e;
    std::string path;
    {
      const std::lock_guard lock(mu_);
      const auto at = paths_.find(parent.value());
      if (at != paths_.end()) path = at->second;
    }
    paths::appendName(path, name);
    watch(out, path);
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
  // Each directory open is watched under its path, which its changes are then told by: the
  // walk opens one below another by name.
  void watch(const Dir& dir, const std::string& path) {
    {
      const std::lock_guard lock(mu_);
      // A handle's number is given out again only after its close: the entry of one closed
      // is taken over by the next.
      paths_.insert_or_assign(dir.value(), path);
    }
    changes_.watch(dir, path);
  }

  platform::FolderSource& folders_;
  platform::ChangeWatch& changes_;
  std::mutex mu_;
  std::unordered_map<std::intptr_t, std::string> paths_;  // of the directories open, by handle
};

// The playlist's own name in its folder, and its path below the root when it lies there: its
// changes are the watch's own.
struct PlaylistSpot {
  bool known = false;
  std::optional<std::uint64_t> folder;  // the key of its folder's changes, where it is watched
  std::string name;
  std::string belowRoot;
  // Its folder is none the walk reads (outside the library, or hidden): there only the
  // playlist's own removal matters.
  bool apart = false;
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
    // The playlist's own path first: in a hidden folder it is still the one to mend.
    if (playlist.known && c.name == playlist.belowRoot) return c.removed;
    return !hiddenPath(c.name);
  }
  if (playlist.known && playlist.apart && playlist.folder == c.folder) {
    return c.removed && c.name == playlist.name;
  }
  if (isHidden(c.name) && c.name != kNoMediaMark) return false;
  if (c.attributesOnly && !c.isDir) return false;
  if (!c.removed && playlist.known && playlist.folder == c.folder && c.name == playlist.name) {
    return false;
  }
  return true;
}

// A count as people read it: "12,565".
std::string grouped(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// "(+3)" or "(-1)" after a count that changed by delta; nothing where it did not.
std::string netChange(std::int64_t delta) {
  std::string s;
  if (delta == 0) return s;
  s += delta > 0 ? " (+" : " (";
  s += std::to_string(delta);
  s += ')';
  return s;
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
    // The threads each rescan starts take the allocator's few pools, and leave nothing of
    // their own behind.
    platform::fewAllocatorPools();
    // The first scan: as a run's, with its header and summary.
    const auto start = changes_.now();
    changes_.beginScan();
    const std::string descriptorsNote = ownDescriptorsNote();
    const PassResult first = reportedPass(
        settings_, sys_, {.digest = true, .outOfDescriptors = descriptorsNote, .keep = &kept_});
    const platform::WatchReport report = changes_.endScan(first.walked);
    if (report.unwatched > 0) kept_.trusted = false;
    if (first.outcome != PassOutcome::written) return exitStatus(first);
    warnedSkipped_ = first.found.skipped;
    schedule_.scanned(start, changes_.now());
    lastFull_ = start;
    noteWritten(first);
    // The root's device, to tell the library from the empty mount point of an unmounted disk.
    DirId root;
    if (!checkRoot(unwatched_, settings_.root, root)) rootDevice_ = root.device;
    findPlaylist();
    noteReport(report);
    const std::string watching =
        report.watched > 0 ? "watching " + grouped(report.watched) +
                                 (report.watched == 1 ? " folder" : " folders") + " for changes"
                           : "rescanning every " + durationText(*interval(report.unwatched));
    console_.out(watching + "\n");
    service_.notify("READY=1\nSTATUS=" + watching);
    if (const auto every = service_.watchdog()) {
      pingEvery_ = std::max<RescanSchedule::Duration>(*every / 2, std::chrono::milliseconds(1));
      nextPing_ = changes_.now() + *pingEvery_;
    }

    for (;;) {
      pingIfDue();
      const auto due = schedule_.due();
      if (due > changes_.now()) {
        const auto wake = pingEvery_ ? std::min(due, nextPing_) : due;
        const platform::Woken woken =
            changes_.wait(wake, [&](const platform::NameChange& c) { return hear(c); });
        // Asked after every wait, whatever ended it, so that no request waits for the next one.
        switch (requests_.take()) {
          case platform::Request::stop:
            service_.notify("STOPPING=1");
            return 0;
          case platform::Request::rescan:
            schedule_.requested();
            asked_ = true;
            break;
          case platform::Request::none:
            break;
        }
        if (woken == platform::Woken::changed) {
          schedule_.changed(changes_.now());
          changed_ = true;
          // A change that named no folder: only the whole tree tells what it was.
          if (heard_.empty()) heard_.everything = true;
          continue;
        }
        if (schedule_.due() > changes_.now()) continue;
      }
      // A rescan has the watchdog's whole interval, however long since the last word.
      ping();
      rescan();
    }
  }

 private:
  // The interval of timed rescans: -every, or where some directories are not watched (or none
  // can be), the fallback; where a part of the library is on a share, kRemoteInterval; never
  // longer than the safety net.
  std::optional<RescanSchedule::Duration> interval(std::size_t unwatched) const {
    using Duration = RescanSchedule::Duration;
    const Duration net = kSafetyNet;
    if (every_) return std::min(std::chrono::duration_cast<Duration>(*every_), net);
    if (unwatched > 0 || rootLost_ || !changes_.hearsChanges()) return kFallbackInterval;
    if (remote_) return kRemoteInterval;
    return net;
  }

  // The line of a scan that ran out of descriptors names those the watch holds itself.
  std::string ownDescriptorsNote() const {
    if (ownDescriptors_ == 0) return "";
    return " (the watch holds " + std::to_string(ownDescriptors_) +
           (ownDescriptors_ == 1 ? " descriptor" : " descriptors") +
           " of its own beside the standard streams: raise the open-file limit, ulimit -n)";
  }

  void pingIfDue() {
    if (pingEvery_ && changes_.now() >= nextPing_) ping();
  }
  void ping() {
    if (!pingEvery_) return;
    service_.notify("WATCHDOG=1");
    nextPing_ = changes_.now() + *pingEvery_;
  }

  // The line the service manager shows as the watch's status: the last one it printed.
  void status(const std::string& line) { service_.notify("STATUS=" + line); }

  // Whether the playlist is still where the watch wrote it: one removed meanwhile is written
  // again, though the names are the same.
  bool playlistThere() {
    platform::FileStatus found;
    const std::unique_ptr<platform::OutputPlace> place = sys_.files.newPlace();
    return !place->locate(settings_.output.path, settings_.output.kind, found) &&
           found.kind != platform::FileStatus::Kind::none;
  }

  void noteWritten(const PassResult& pass) {
    written_ = pass.names;
    writtenGroups_ = pass.found.groupCount;
    writtenItems_ = pass.found.itemCount;
  }

  void noteReport(const platform::WatchReport& report) {
    remote_ = report.remote.has_value();
    schedule_.setEvery(interval(report.unwatched));
    if (report.remote && !every_ && !warnedRemote_) {
      warnedRemote_ = true;
      console_.err("warning: " + consoleText(report.remote->path) +
                   " is on a network or FUSE file system (" + consoleText(report.remote->type) +
                   "): changes made elsewhere send no notice; rescanning every " +
                   durationText(*interval(report.unwatched)) + " (give -every to choose)\n");
    }
    if (report.unwatched == warnedGap_) return;
    warnedGap_ = report.unwatched;
    if (report.unwatched == 0) return;
    const auto every = *interval(report.unwatched);
    console_.err("warning: " + std::to_string(report.unwatched) +
                 (report.unwatched == 1 ? " folder is" : " folders are") +
                 " not watched: " + consoleText(report.why) +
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
    std::size_t slash = below.size();
    while (slash > 0 && !paths::isHostSeparator(below[slash - 1])) --slash;
    const bool apart = outside || (slash > 0 && hiddenPath(below.substr(0, slash - 1)));
    playlist_ = PlaylistSpot{true, changes_.watchPlaylistFolder(folder), paths::baseName(absolute),
                             below, apart};
  }

  // Whether the root is still the library: there, a directory, and on the device it was on.
  bool rootInPlace() {
    DirId now;
    if (Error e = checkRoot(unwatched_, settings_.root, now)) {
      fail(console_, kRootNotFound, e.message());
      status(std::string(kRootNotFound) + " " + consoleText(e.message()));
      return false;
    }
    if (rootDevice_ && now.device != *rootDevice_) {
      static constexpr char kMoved[] =
          "root dir is on another device than when the watch began (unmounted?):";
      fail(console_, kMoved, settings_.root);
      status(std::string(kMoved) + " " + consoleText(settings_.root));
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

  // Takes note of a change: where it is, for the next rescan to read again; whether it matters.
  bool hear(const platform::NameChange& c) {
    using platform::ChangeScope;
    if (c.scope == ChangeScope::everything) {
      heard_.everything = true;
      return true;
    }
    if (c.pathBelowRoot) {
      // Told by its path below the root: the folder is the path's parent.
      if (!changeMatters(c, playlist_)) return false;
      std::size_t slash = c.name.size();
      while (slash > 0 && !paths::isHostSeparator(c.name[slash - 1])) --slash;
      std::string folder = settings_.root;
      if (slash > 1) folder = paths::childPath(folder, c.name.substr(0, slash - 1));
      heard_.add(folder, c.name.substr(slash));
      return true;
    }
    if (c.scope == ChangeScope::folder) {
      // The folder itself went, or its watch: its parent tells what is there now.
      if (c.folderPath.empty()) return true;
      if (c.folderPath == settings_.root) {
        heard_.everything = true;
        return true;
      }
      heard_.add(paths::parentDir(c.folderPath), paths::baseName(c.folderPath));
      return true;
    }
    if (!changeMatters(c, playlist_)) return false;
    // A change in a folder whose path the watch does not know (the playlist's own, apart from
    // the library): only the whole tree tells what it was.
    if (c.folderPath.empty()) {
      heard_.everything = true;
    } else {
      heard_.add(std::string(c.folderPath), c.name);
    }
    return true;
  }

  void rescan() {
    const bool asked = std::exchange(asked_, false);
    // A rescan no change asked for comes from the timer: the net under whatever notices missed,
    // which reads the whole tree, as one does at least at every interval however many changes
    // come meanwhile.
    const auto start = changes_.now();
    const auto every = interval(warnedGap_);
    const bool timed = !std::exchange(changed_, false) || (every && start - lastFull_ >= *every);
    changes_.beginScan([&](const platform::NameChange& c) { (void)hear(c); });
    HeardChanges heard = std::exchange(heard_, HeardChanges());
    PassResult pass;
    bool partial = false;
    if (rootInPlace()) {
      const std::string descriptorsNote = ownDescriptorsNote();
      const PassOptions options{.progress = false,
                                .digest = true,
                                .unchangedIf = playlistThere() ? &written_ : nullptr,
                                .outOfDescriptors = descriptorsNote,
                                .keep = &kept_};
      if (asked || timed) heard.everything = true;
      std::optional<PassResult> some = partialPass(settings_, sys_, kept_, heard, options);
      partial = some.has_value();
      if (!partial) {
        pass = scanPass(settings_, sys_, options);
        lastFull_ = start;
      } else {
        pass = std::move(*some);
      }
      warnSkippedOnce(pass.found.skipped);
      reportFailure(console_, pass);
      if (pass.error) {
        status((pass.outcome == PassOutcome::scanFailed ? "scan failed: " : "write failed: ") +
               consoleText(pass.error.message()));
      }
      if (pass.outcome == PassOutcome::written) replaced(pass);
      if (pass.outcome == PassOutcome::unchanged && asked) {
        const std::string line = changes_.localTime() + "  rescanned: no change";
        console_.out(line + "\n");
        status(line);
      }
      if (pass.walked) findPlaylist();
    }
    // The watches are kept as they are after a scan that did not read the tree; while the root
    // is lost (removed, or its disk unmounted), nothing may tell of its return, so the timed
    // rescans look for it.
    const platform::WatchReport report =
        partial ? changes_.endPartialScan(pass.gone) : changes_.endScan(pass.walked);
    schedule_.scanned(start, changes_.now());
    rootLost_ = !pass.walked;
    if (!pass.walked || report.unwatched > 0) kept_.trusted = false;
    if (pass.walked) {
      noteReport(report);
      // Files still being written that no notice will tell the end of are looked at again once
      // names have been still, every folder read again: none of their notices is to come.
      if (report.recheck) {
        schedule_.changed(changes_.now());
        changed_ = true;
        heard_.everything = true;
      }
    } else {
      schedule_.setEvery(interval(warnedGap_));
    }
    platform::releaseFreeMemory();
  }

  // The line of a replacement: the counts, how they moved, and how many folders changed.
  void replaced(const PassResult& pass) {
    const std::size_t folders = pass.changedFolders.value_or(0);
    std::string line = changes_.localTime() +
                       "  playlist replaced: " + std::to_string(pass.found.groupCount) + " groups" +
                       netChange(pass.found.groupCount - writtenGroups_) + ", " +
                       std::to_string(pass.found.itemCount) + " items" +
                       netChange(pass.found.itemCount - writtenItems_);
    if (folders > 0) {
      line += ", " + std::to_string(folders) + (folders == 1 ? " folder" : " folders") + " changed";
    }
    console_.out(line + "\n");
    status(line);
    noteWritten(pass);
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
  // What the playlist in place was written from, and what is kept of the tree to rescan a part.
  KeptLibrary kept_;
  HeardChanges heard_;               // since the last rescan began
  bool changed_ = false;             // a change asked for the next rescan
  RescanSchedule::Time lastFull_{};  // when the last whole scan began
  NamesDigest written_{};
  std::int64_t writtenGroups_ = 0;
  std::int64_t writtenItems_ = 0;
  std::optional<std::uint64_t> rootDevice_;
  PlaylistSpot playlist_;
  std::vector<SkippedDir> warnedSkipped_;
  std::size_t warnedGap_ = 0;
  bool warnedRemote_ = false;
  bool remote_ = false;
  bool rootLost_ = false;
  bool asked_ = false;  // the next rescan was asked for (SIGHUP)
  std::optional<RescanSchedule::Duration> pingEvery_;
  RescanSchedule::Time nextPing_{};
};

}  // namespace

int runWatch(const RunSettings& settings, const WatchSettings& watch, const platform::System& sys,
             platform::ChangeWatch& changes, platform::StopSource& requests,
             platform::ServiceManager& service) {
  return Watch(settings, watch, sys, changes, requests, service).run();
}

}  // namespace qj

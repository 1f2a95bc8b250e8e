// Watching a library for names that change: the change source of each system.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/function_ref.h"
#include "platform/platform.h"

namespace qj::platform {

using WatchClock = std::chrono::steady_clock;

// How far a change reaches.
enum class ChangeScope {
  name,        // one name in the folder
  folder,      // the watched folder itself: removed, renamed, or its watch lost
  everything,  // the system lost count of the changes, or the mounts changed
};

// A name made, removed or renamed in a watched directory, or a directory in it whose
// attributes changed (made readable, say).
struct NameChange {
  std::uint64_t folder = 0;  // the watched directory the name is in, as its watch tells it
  // That directory's path as the walk formed it, where the watch knows it; empty else.
  std::string_view folderPath;
  std::string_view name;  // one name; with pathBelowRoot, its path below the root
  ChangeScope scope = ChangeScope::name;
  bool isDir = false;
  bool attributesOnly = false;
  bool removed = false;  // the name is gone (removed, or renamed to another)
  // Where the system watches the root's whole subtree and tells each change by its path below
  // the root (Windows), not by its folder.
  bool pathBelowRoot = false;
};

// What a wait for changes ended with.
enum class Woken {
  deadline,   // nothing that matters changed before it
  changed,    // a name that matters changed, or the system lost count of the changes
  requested,  // the stop source may have a request: the system's watch wakes for SIGHUP
};

// A part of the library on a file system where changes made elsewhere send no notice: a network
// share, or a FUSE mount (a remote one, or a mirror of a folder that changes beneath it).
struct RemotePart {
  std::string path;  // where it begins: the root, or a mount point below it
  // Its kind in a word, as the system tells it: "nfs", "smb", "cifs", "fuse", "9p", "ceph",
  // "afs", "coda", "lustre", "gfs2" and their kin.
  std::string type;
};

// What the watch made of the directories of the last scan.
struct WatchReport {
  std::size_t watched = 0;    // directories watched
  std::size_t unwatched = 0;  // directories that could not be watched
  // Why they could not, in words that name what to raise ("the system's limit of watches").
  std::string why;
  std::optional<RemotePart> remote;  // the first part on a share or a FUSE mount met
  // Names were held back that no notice will tell the end of: they are to be looked at again
  // once names have been still (Windows; on Linux their close is a change).
  bool recheck = false;
};

class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;

  // Whether the watch hears of changes at all; where it does not, timed rescans alone keep the
  // playlist current.
  virtual bool hearsChanges() const = 0;
  // A scan begins: the directories it watches are the ones to keep. The changes still queued are
  // read first, and handed to seen; matters() in wait() then hears only those that come after.
  virtual void beginScan(FunctionRef<void(const NameChange&)> seen) = 0;
  void beginScan() {
    beginScan([](const NameChange&) {});
  }
  // Starts watching the open directory at path (as the walk formed it) for changes of the names
  // in it, before it is listed, or renews the watch it has. May be called from several threads
  // at once.
  virtual void watch(const Dir& dir, std::string_view path) = 0;
  // The names in the open directory that a scan leaves out because they are being written: on
  // Linux, written to since the watch saw them and not closed since; on Windows, held open for
  // writing by another program, or grown or written within the last 2 s. Usually none. Called
  // while a scan lists the directory, from several threads at once.
  virtual void beingWritten(const Dir& dir, std::vector<std::string>& names) = 0;
  // The scan is over. When it read the whole tree, the watches of directories it did not reach
  // (removed, renamed away, hidden, left out) are dropped, all but the playlist's folder's.
  virtual WatchReport endScan(bool complete) = 0;
  // A scan that read only some folders is over: the watches of the folders at or below each of
  // gone, as paths the walk formed, that it did not watch again are dropped. The report counts
  // every folder watched, and those of this scan that could not be.
  virtual WatchReport endPartialScan(const std::vector<std::string>& gone) = 0;
  // Watches the playlist's folder, wherever it is (in the library or not, hidden or not), until
  // the next call: the key its changes carry as their folder, or none where it cannot be watched
  // or where changes are told by their path below the root.
  virtual std::optional<std::uint64_t> watchPlaylistFolder(const Dir& folder) = 0;
  // The descriptors (handles) the watch holds for itself.
  virtual std::size_t descriptors() const = 0;

  virtual WatchClock::time_point now() = 0;
  // The local time, as "2026-12-17 04:30:12".
  virtual std::string localTime() = 0;
  // Waits until a change for which matters() says yes (changes of a watched directory itself,
  // and a lost count, are handed to it but need no asking), a request of the system's stop source
  // (takeStopSignals), or the deadline. A change of the mounts at, above or below the root counts
  // as a change.
  virtual Woken wait(WatchClock::time_point deadline,
                     FunctionRef<bool(const NameChange&)> matters) = 0;
};

// The system's watch of the library at root: inotify on each folder on Linux; on Windows the
// root's subtree, whose watch is taken up again at the next scan when it breaks off (the root
// gone); none elsewhere (hearsChanges() is false). It leaves the signals alone: a watch that is
// to stop on them takes them with takeStopSignals (platform/stop_signals.h).
std::unique_ptr<ChangeWatch> watchChanges(const std::string& root);

}  // namespace qj::platform

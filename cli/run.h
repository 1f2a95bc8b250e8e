// The run: one scan pass over the library and its playlist, and what a run prints of it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/kept.h"
#include "platform/platform.h"
#include "playlist/output.h"
#include "scanner/names_digest.h"
#include "scanner/scanner.h"
#include "scanner/walk.h"

namespace qj {

// Where the playlist goes, and how it may be opened there.
struct OutputTarget {
  std::string path;
  // regularOnly for the default, playlist.json in the library's top folder: a place others fill,
  // where only a regular file is written. anyFile for -out, the user's own choice.
  platform::OutputKind kind = platform::OutputKind::anyFile;
};

// The target of -out, or with none playlist.json in the root.
OutputTarget outputTarget(const std::string& root, const std::string& out);

struct RunSettings {
  std::string root;  // absolute and cleaned
  std::string prefix;
  OutputTarget output;
  std::string title;
  WalkReaders walkThreads;    // that read directories
  unsigned buildThreads = 1;  // that build and serialize the groups
};

// When no number of threads is asked for, the run takes one for each processor it may run on, to
// read folders at first and to build the playlist, but no more than kMostCoreThreads: a run on a
// large machine leaves the other processors to other work, and holds no more memory for its
// threads than on a machine of that many. The readers may then grow to kMostWalkThreads while
// their listings wait on the device: enough to keep a small file server's request threads, or a
// disk's queue, busy. The first limit is about processors, the second about the device.
inline constexpr unsigned kMostCoreThreads = 16;
inline constexpr unsigned kMostWalkThreads = 16;

// The start of the line of a root that is missing, no directory, or out of reach.
inline constexpr char kRootNotFound[] = "root dir not found or not a directory:";

// Whether root names a directory, links followed, and which one. The error's message is what
// follows kRootNotFound on its line: the root, and why where it is there but cannot be looked at
// (a missing one needs no reason). A directory that may be entered but not listed passes: the
// walk says why it cannot be read.
Error checkRoot(platform::FolderSource& folders, const std::string& root, platform::DirId& id);

// Why a playlist at out cannot be written whatever the walk finds, as its open would say it
// ("open <out>: <reason>"): the folder it goes in is missing, is no folder, or cannot be reached.
// None where that folder is there, or the path names a folder itself; the open tells the rest.
Error outputFolderError(platform::FolderSource& folders, const std::string& out);

// What one scan pass did.
enum class PassOutcome {
  written,      // a new playlist is in place
  unchanged,    // the names were those of PassOptions::unchangedIf: nothing written
  scanFailed,   // reading the library failed, or memory ran out
  writeFailed,  // the playlist could not be written; the old one stays
};

struct PassOptions {
  bool progress = true;  // the progress line, where standard error is a terminal
  bool digest = false;   // work out the names' digest, as a watch does to compare the next pass
  // With digest: names that leave the playlist as it is, so that none is written.
  const NamesDigest* unchangedIf = nullptr;
  // Added to the line of a pass that ran out of descriptors: what else holds them.
  std::string_view outOfDescriptors{};
  // With digest: what a watch keeps of the tree and the playlist, made anew by this pass.
  KeptLibrary* keep = nullptr;
};

struct PassResult {
  PassOutcome outcome = PassOutcome::written;
  Error error;          // with scanFailed and writeFailed: what the line after "... failed:" says
  bool walked = false;  // the walk read the tree, the root included
  NamesDigest names{};  // with digest, once walked
  // After a rescan of some folders: how many media directories changed (else told by folders).
  std::optional<std::size_t> changedFolders;
  // After a rescan of some folders: those gone or read again whole, whose old watches may go.
  std::vector<std::string> gone;
  ScanResult found;  // the counts of what was written, and the folders the walk could not read
};

// One scan of the library and, unless its names are those of unchangedIf, one write of its
// playlist: what a run does, and what a watch does at every rescan. Prints nothing but the
// progress line; the library, the playlist and the console are reached through sys.
PassResult scanPass(const RunSettings& settings, const platform::System& sys,
                    const PassOptions& options = {});

// Opens the playlist's new file, or the old one to write in place, as a pass does; its error says
// where to turn when the library's folder takes no new file. waiting is called while another run
// writes it in place.
Error openPlaylist(PlaylistOutput& output, const OutputTarget& target, const platform::System& sys,
                   std::function<void()> waiting = {});

// A watch's rescan of the folders whose names it heard change, the rest taken from what keep
// holds of the last pass: the same playlist as a whole pass would write, but for the random
// digits of the groups and items it builds anew; every other group keeps its bytes. None where
// only a whole pass can tell (what is kept is in doubt, or the playlist is not the one written
// last); keep is then no longer trusted.
std::optional<PassResult> partialPass(const RunSettings& settings, const platform::System& sys,
                                      KeptLibrary& keep, const HeardChanges& heard,
                                      const PassOptions& options);

// A pass with a run's lines around it: the header before, then the warnings of the folders not
// read, and the failure's line or the summary. An output whose folder is missing fails before
// the walk, with the line its write would give.
PassResult reportedPass(const RunSettings& settings, const platform::System& sys,
                        const PassOptions& options = {});

// The process's exit status after a pass: 1 for a failure, else 0.
int exitStatus(const PassResult& result);

// A run: one pass that writes the playlist and reports; returns the exit status.
int runScan(const RunSettings& settings, const platform::System& sys = platform::host());

// The line of a failed pass ("scan failed: ..." or "write failed: ...") on standard error.
void reportFailure(platform::Console& console, const PassResult& result);

// One warning line for each folder the walk could not read: the playlist lacks what they hold.
void warnSkipped(platform::Console& console, const std::vector<SkippedDir>& skipped);

// A path or message as console text: control bytes and bytes that are not UTF-8 as \xNN.
std::string consoleText(std::string_view s);

// Writes context, a space and detail (as console text) on standard error; returns 1.
int fail(platform::Console& console, std::string_view context, std::string_view detail);

}  // namespace qj

// The run: header, scan, playlist file, summary.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "scanner/names_digest.h"
#include "scanner/scanner.h"
#include "scanner/walk.h"

namespace qj {

struct RunSettings {
  std::string root;  // absolute and cleaned
  std::string prefix;
  std::string out;  // empty selects root/playlist.json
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

// Where the playlist goes: out, or playlist.json in the root.
std::string outputPath(const RunSettings& settings);

// One scan of the library and, unless its names are those of unchangedIf, one write of its
// playlist: what a run does, and what a watch does at every rescan.
struct ScanPass {
  // The header, the summary and, where standard error is a terminal, the progress line.
  bool report = true;
  bool digest = false;  // work out the names' digest, as a watch does to compare the next scan
  const NamesDigest* unchangedIf = nullptr;  // with digest
  // When set, the folders not read are warned of only when they differ from these, which the
  // pass then updates.
  std::vector<SkippedDir>* warnedSkipped = nullptr;

  // What the pass did: whether the walk read the tree (the root included), the digest of the
  // names it found (with digest), whether a new playlist was written, and what it
  // holds.
  bool walked = false;
  NamesDigest names{};
  bool replaced = false;
  ScanResult found;
};

// Returns the process's exit status: 0 when the playlist was written (or left as it was, the
// names unchanged), 1 on a failure (after its one line on standard error). The library, the
// playlist and the console are reached through sys.
int scanOnce(const RunSettings& settings, const platform::System& sys, ScanPass& pass);

// A run: one pass that writes the playlist and reports.
int runScan(const RunSettings& settings, const platform::System& sys = platform::host());

// A path or message as console text: control bytes and bytes that are not UTF-8 as \xNN.
std::string consoleText(std::string_view s);

// Writes context, a space and detail (as console text) on standard error; returns 1.
int fail(platform::Console& console, std::string_view context, std::string_view detail);

// The driver: parses the arguments that follow the program name, checks the root, prints the
// banner and runs. Returns the exit status.
int runMain(int argc, char** argv);

}  // namespace qj

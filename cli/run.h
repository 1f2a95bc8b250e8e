// The run: header, scan, playlist file, summary.
#pragma once

#include <string>

#include "platform/platform.h"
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

// Threads the walk may grow to when no number is asked for and its listings wait on the device:
// enough to keep a small file server's request threads, or a disk's queue, busy.
inline constexpr unsigned kMostWalkThreads = 16;

// Returns the process's exit status: 0 when the playlist was written, 1 on a failure (after its
// one line on standard error). The library, the playlist and the console are reached through sys.
int runScan(const RunSettings& settings, const platform::System& sys = platform::host());

// The driver: parses the arguments that follow the program name, checks the root, prints the
// banner and runs. Returns the exit status.
int runMain(int argc, char** argv);

}  // namespace qj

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

// When no number of threads is asked for, the run takes one for each processor it may run on, to
// read folders at first and to build the playlist, but no more than kMostCoreThreads: a run on a
// large machine leaves the other processors to other work, and holds no more memory for its
// threads than on a machine of that many. The readers may then grow to kMostWalkThreads while
// their listings wait on the device: enough to keep a small file server's request threads, or a
// disk's queue, busy. The first limit is about processors, the second about the device.
inline constexpr unsigned kMostCoreThreads = 16;
inline constexpr unsigned kMostWalkThreads = 16;

// Returns the process's exit status: 0 when the playlist was written, 1 on a failure (after its
// one line on standard error). The library, the playlist and the console are reached through sys.
int runScan(const RunSettings& settings, const platform::System& sys = platform::host());

// The driver: parses the arguments that follow the program name, checks the root, prints the
// banner and runs. Returns the exit status.
int runMain(int argc, char** argv);

}  // namespace qj

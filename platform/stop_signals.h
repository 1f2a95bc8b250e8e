// The requests that stop a run or a watch, or ask a watch for a rescan: signals on POSIX
// systems, console events on Windows. A run leaves them their default action (its new file
// removed first); a watch takes them over.
#pragma once

#include <cstddef>
#include <memory>

#include "base/error.h"

namespace qj::platform {

// What a write in place reaches: a request that would end the process (Ctrl-C, a kill, a closed
// terminal; on Windows a console's Ctrl-C or close event) waits from hold() until release(), and
// then takes effect, so that the file holds its old content or the whole new one.
class StopHold {
 public:
  virtual void hold() = 0;
  virtual void release() = 0;

 protected:
  ~StopHold() = default;
};

// The system's.
StopHold& stopHold();

// What a watch is asked beside the changes it hears of.
enum class Request { none, rescan, stop };

class StopSource {
 public:
  virtual ~StopSource() = default;
  // The request made since the last call: a rescan is told once, a stop every time.
  virtual Request take() = 0;
  // The descriptors (handles) it holds for itself.
  virtual std::size_t descriptors() const = 0;
};

// The stop source of a watch, or why the stop requests could not be taken over: the process is
// then left as it was.
struct StopSignals {
  std::unique_ptr<StopSource> source;
  Error error;
};

// Takes the stop requests over for a watch. From this call on, SIGTERM and SIGINT (on Windows
// Ctrl-C, Ctrl-Break, a console closed, a logoff or a shutdown) end the process with status 0 at
// once: a new file being written is removed first, and a playlist being written over in place is
// finished first. SIGHUP asks for a rescan, and wakes the system's change watch from its wait.
// The source tells the rescans; it never tells a stop, since the process ends itself. To be
// called once, before any other thread is started.
StopSignals takeStopSignals();

}  // namespace qj::platform

// The watch: after the first scan and write, the run stays and rescans the library when names in
// it change, or on a timer, and replaces the playlist when it would differ.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "cli/run.h"
#include "platform/change_watch.h"
#include "platform/platform.h"
#include "platform/service_manager.h"
#include "platform/stop_signals.h"

namespace qj {

// When the next rescan is due. A burst of changes is rescanned once names have been still for
// kQuiet, but never later than kLongest after its first change; a rescan comes no sooner after
// the one before than that one took, so that a library under constant change is rescanned at
// most half the time; with an interval, a rescan comes that long after the last one at the
// latest. A rescan asked for comes at once.
class RescanSchedule {
 public:
  using Clock = platform::WatchClock;
  using Time = Clock::time_point;
  using Duration = Clock::duration;

  static constexpr Duration kQuiet = std::chrono::seconds(2);
  static constexpr Duration kLongest = std::chrono::seconds(60);

  explicit RescanSchedule(std::optional<Duration> every = std::nullopt) : every_(every) {}

  void setEvery(std::optional<Duration> every) { every_ = every; }

  // A name that matters changed.
  void changed(Time now);
  // A rescan is asked for (SIGHUP).
  void requested() { requested_ = true; }
  // A scan ran from start to end; the changes before it are in it.
  void scanned(Time start, Time end);

  // When the next rescan is due: Time::min() for at once, Time::max() for never.
  Time due() const;

 private:
  std::optional<Duration> every_;
  std::optional<Time> burstStart_;
  Time lastChange_{};
  std::optional<Time> lastEnd_;
  Duration lastTook_{};
  bool requested_ = false;
};

// The interval of timed rescans where the watch hears of no change: on systems without a change
// source, and for directories that could not be watched.
inline constexpr std::chrono::minutes kFallbackInterval{1};
// Where a part of the library is on a network share or a FUSE mount, whose changes made
// elsewhere send no notice, and no -every is given.
inline constexpr std::chrono::minutes kRemoteInterval{10};
// The longest a watch goes without a full rescan, whatever it hears: a net below the notices
// that were missed (a bind mount, an overflow the system did not tell, a kernel's quirk).
inline constexpr std::chrono::hours kSafetyNet{1};

struct WatchSettings {
  std::optional<std::chrono::nanoseconds> every;  // -every
  // The descriptors the watch holds beside a run's (its change source, its stop requests, its
  // claim on the playlist): named where a scan runs out of them.
  std::size_t ownDescriptors = 0;
};

// Runs the first scan as a run does (header and summary), then keeps the playlist current until
// the process is stopped, or requests tells a stop (a stand-in; the system's stop ends the
// process itself), when the status is 0. Returns 1 when the first scan fails; a failed rescan
// prints its line, keeps the playlist and the watch goes on. The library is read through sys,
// watched through changes, a rescan asked for through requests, and the watch's health told to
// service.
int runWatch(const RunSettings& settings, const WatchSettings& watch, const platform::System& sys,
             platform::ChangeWatch& changes, platform::StopSource& requests,
             platform::ServiceManager& service);

}  // namespace qj

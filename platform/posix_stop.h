// The stop signals on a POSIX system, as the rest of the system layer meets them: the new file
// that a signal removes before it ends the process, the gate a watch's stop waits at, and the
// descriptor its rescan requests wake a waiting watch through.
#pragma once

#include <mutex>
#include <string>

namespace qj::platform {

// From now until disarmCleanup(), a signal that ends the process removes the file name in the
// folder dir (a descriptor, or AT_FDCWD) first.
void armCleanup(int dir, const std::string& name);
void disarmCleanup();

// Held while the new file's name is set or cleared, while it is created, and while a playlist is
// written over in place, so that a watch's stop removes a whole name, and ends the process only
// between writes in place. Recursive: a write in place may name a new file.
std::recursive_mutex& stopGate();

// Readable once a rescan has been asked for since the stop source last told one; -1 until
// takeStopSignals().
int rescanWakeFd();

}  // namespace qj::platform

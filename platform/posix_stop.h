// How a watch stops on a POSIX system: shared by the file steps, which hold a stop back while a
// playlist is written over in place, and the watch itself.
#pragma once

namespace qj::platform {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every thread started after
// it, and takes them on a thread of its own: SIGHUP writes a byte to wakeFd; SIGTERM and SIGINT
// remove the new file being written, if any, wait for a write in place to finish, and end the
// process with status 0. A signal the process was started to ignore stays ignored.
void takeStopSignals(int wakeFd);

}  // namespace qj::platform

// The system calls of the POSIX layer that a test may stand in for, to see the layer meet what
// the system does too seldom to be caught at will: a close broken off by a signal.
#pragma once

namespace qj::platform {

using CloseCall = int (*)(int fd);

// From now on every handle of the system layer is closed through call (nullptr: the system's
// own close again); returns the call used before.
CloseCall replaceCloseForTesting(CloseCall call);

}  // namespace qj::platform

// The stop requests on Windows, as the rest of the system layer meets them: the console handler
// that removes the new file before the process ends, and the lock that keeps it from running
// while the new file is named or made.
#pragma once

#include <string>

#include "base/function_ref.h"

namespace qj::platform {

// Installs the handler of a console's Ctrl-C and close events, once: it removes the new file
// set by setCleanup, and waits while a playlist is written over in place.
void handleStopRequests();

// The new file the handler removes; "" for none.
void setCleanup(const std::wstring& path);

// Runs fn with no stop request handled meanwhile.
void withoutStops(FunctionRef<void()> fn);

}  // namespace qj::platform

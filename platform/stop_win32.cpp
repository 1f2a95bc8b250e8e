// The stop requests on Windows: a console's Ctrl-C, Ctrl-Break and close events, a logoff and a
// shutdown. The new file is removed first, and a write in place is finished first.
#include "platform/win32_system.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>

#include "platform/stop_signals.h"
#include "platform/win32_stop.h"

namespace qj::platform {
namespace {

// The new file that a console's Ctrl-C or close event must remove before the process ends, and
// whether the old file is being written in place, when the event waits until it is whole.
std::mutex cleanupMutex;
std::wstring cleanupPath;
std::atomic<bool> inPlaceWrite{false};

// Set for a watch: a stop request then ends the process with status 0.
std::atomic<bool> watchEndsCleanly{false};

BOOL WINAPI onStopRequest(DWORD) {
  if (watchEndsCleanly.load()) {
    // Held for good: no new file is named or made, and no write in place begins, from now on.
    cleanupMutex.lock();
    if (!cleanupPath.empty()) ::DeleteFileW(cleanupPath.c_str());
    while (inPlaceWrite.load()) ::Sleep(10);
    std::_Exit(0);
  }
  {
    std::lock_guard<std::mutex> lock(cleanupMutex);
    // Opened with delete sharing, the file goes when the process's handle closes.
    if (!cleanupPath.empty()) ::DeleteFileW(cleanupPath.c_str());
  }
  while (inPlaceWrite.load()) ::Sleep(10);
  return FALSE;  // the default action ends the process
}

class Win32StopHold final : public StopHold {
 public:
  void hold() override {
    withoutStops([] { inPlaceWrite.store(true); });
  }
  void release() override { inPlaceWrite.store(false); }
};

// No signal asks for a rescan here; the stop ends the process in the handler.
class NoRequests final : public StopSource {
 public:
  Request take() override { return Request::none; }
  std::size_t descriptors() const override { return 0; }
};

// Whether the handler is in place, and the system's error where it is not.
struct Installed {
  bool ok = false;
  DWORD error = 0;
};

}  // namespace

namespace {

const Installed& installHandler() {
  static const Installed installed = [] {
    Installed i;
    i.ok = ::SetConsoleCtrlHandler(onStopRequest, TRUE) != 0;
    if (!i.ok) i.error = ::GetLastError();
    return i;
  }();
  return installed;
}

}  // namespace

void handleStopRequests() { (void)installHandler(); }

void setCleanup(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(cleanupMutex);
  cleanupPath = path;
}

void withoutStops(FunctionRef<void()> fn) {
  std::lock_guard<std::mutex> lock(cleanupMutex);
  fn();
}

StopHold& stopHold() {
  static Win32StopHold hold;
  return hold;
}

StopSignals takeStopSignals() {
  // The system starts the thread that runs the handler when an event comes, not here: what can
  // fail now is only the handler's installation.
  const Installed& installed = installHandler();
  if (!installed.ok) {
    return {nullptr, Error("take the console's stop events: " + reason(installed.error))};
  }
  // Ctrl-C, Ctrl-Break, a console closed, a logoff or a shutdown end the watch with status 0.
  watchEndsCleanly.store(true);
  return {std::make_unique<NoRequests>(), {}};
}

}  // namespace qj::platform

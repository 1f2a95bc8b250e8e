// The watch on Windows: no change source yet, so timed rescans alone keep the playlist current;
// Ctrl-C and a console close end the process as in any run.
#include <windows.h>

#include <cstdio>
#include <thread>

#include "platform/watch.h"

namespace qj::platform {
namespace {

class TimerOnly final : public ChangeWatch {
 public:
  bool hearsChanges() const override { return false; }
  void beginScan() override {}
  void watch(const Dir&) override {}
  WatchGap endScan(bool) override { return {}; }
  WatchClock::time_point now() override { return WatchClock::now(); }
  std::string localTime() override {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u",
                                unsigned{t.wYear}, unsigned{t.wMonth}, unsigned{t.wDay},
                                unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond});
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  Woken wait(WatchClock::time_point deadline, FunctionRef<bool(const NameChange&)>) override {
    std::this_thread::sleep_until(deadline);
    return Woken::deadline;
  }
};

}  // namespace

std::unique_ptr<ChangeWatch> watchChanges() { return std::make_unique<TimerOnly>(); }

}  // namespace qj::platform

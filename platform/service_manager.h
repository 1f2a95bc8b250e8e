// What a watch tells the service manager that started it: systemd's notification protocol, a
// datagram per message to the socket named by $NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace qj::platform {

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Sends one message of "NAME=value" lines ("READY=1", "STATUS=watching 12 folders",
  // "WATCHDOG=1", "STOPPING=1"); failures are ignored. Nothing where no manager listens.
  virtual void notify(std::string_view message) = 0;
  // How often the manager wants to hear WATCHDOG=1 at the latest ($WATCHDOG_USEC, where
  // $WATCHDOG_PID is unset or this process); none where it watches nothing.
  virtual std::optional<std::chrono::microseconds> watchdog() const = 0;
};

// The manager of this process, from the environment; where $NOTIFY_SOCKET is unset (and on
// Windows), one that sends nothing and watches nothing.
std::unique_ptr<ServiceManager> serviceManager();

// Sends STOPPING=1 to the manager of this process, where there is one. For the thread that takes
// a watch's stop signals, which ends the process itself: it allocates nothing and cannot fail.
void notifyStopping() noexcept;

}  // namespace qj::platform

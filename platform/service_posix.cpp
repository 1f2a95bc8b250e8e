// The service manager on POSIX systems: systemd's notification protocol, one datagram per
// message to the socket $NOTIFY_SOCKET names, and the watchdog's interval from $WATCHDOG_USEC.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/retry.h"
#include "platform/service_manager.h"

namespace qj::platform {
namespace {

// Where the manager listens: a socket file by its absolute path, or (Linux) a name in the
// abstract namespace, which the variable writes with '@' in place of the leading NUL.
struct Address {
  sockaddr_un un{};
  socklen_t length = 0;
};

// None for a value that names no socket the protocol knows, or one too long for sun_path: the
// manager then goes unheard, as where the variable is unset, rather than the watch failing.
std::optional<Address> addressOf(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view name = value;
  Address a;
  a.un.sun_family = AF_UNIX;
  constexpr std::size_t room = sizeof a.un.sun_path;
  if (name.starts_with('/')) {
    // With room for the NUL after it, as the system reads a path.
    if (name.size() >= room) return std::nullopt;
    std::memcpy(a.un.sun_path, name.data(), name.size());
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    return a;
  }
  if (name.starts_with('@') && name.size() > 1) {
    // Every byte of an abstract name counts, up to the length given: no NUL ends it.
    if (name.size() > room) return std::nullopt;
    a.un.sun_path[0] = '\0';
    std::memcpy(a.un.sun_path + 1, name.data() + 1, name.size() - 1);
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    return a;
  }
  return std::nullopt;
}

// A whole decimal number without sign or blanks, or none.
std::optional<std::uint64_t> decimal(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view text = value;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The interval the manager wants WATCHDOG=1 within, when it is meant for this process: a
// WATCHDOG_PID of another process (a parent that left the variables to its child) means none.
// No more than the clock's nanoseconds hold, so that a deadline the watch works out from it
// cannot overflow.
std::optional<std::chrono::microseconds> watchdogOf(const char* usec, const char* pid) {
  if (pid != nullptr) {
    const std::optional<std::uint64_t> p = decimal(pid);
    if (!p || *p != static_cast<std::uint64_t>(::getpid())) return std::nullopt;
  }
  const std::optional<std::uint64_t> u = decimal(usec);
  constexpr auto most = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1000);
  if (!u || *u == 0 || *u > most) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::int64_t>(*u));
}

// A socket opened for each message rather than one kept open: a watch sends one every few
// seconds at most, the watch's count of its own descriptors stays what it is without a
// manager, and the thread that takes the stop signals shares nothing with the watch's loop.
// The kernel queues few datagrams for a socket (net.unix.max_dgram_qlen, often 10), and systemd
// hears every service on one, so a message may wait a moment for room; no longer than a second,
// so that a manager that stopped reading neither stalls the watch nor holds up its stop.
void send(const Address& to, std::string_view message) noexcept {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  retry([&] {
    return ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&to.un), to.length);
  });
  ::close(fd);
}

// Held while a message is sent, and for good once STOPPING=1 is: the watch's loop may run on
// for a moment while the stop thread ends the process, and the manager is to hear nothing after
// the stop.
std::mutex& sending() {
  static std::mutex m;
  return m;
}

class NoManager final : public ServiceManager {
 public:
  void notify(std::string_view) override {}
  std::optional<std::chrono::microseconds> watchdog() const override { return std::nullopt; }
};

class NotifySocket final : public ServiceManager {
 public:
  NotifySocket(const Address& to, std::optional<std::chrono::microseconds> watchdog)
      : to_(to), watchdog_(watchdog) {}

  void notify(std::string_view message) override {
    const std::lock_guard lock(sending());
    send(to_, message);
  }
  std::optional<std::chrono::microseconds> watchdog() const override { return watchdog_; }

 private:
  Address to_;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace

std::unique_ptr<ServiceManager> serviceManager() {
  const std::optional<Address> to = addressOf(std::getenv("NOTIFY_SOCKET"));
  if (!to) return std::make_unique<NoManager>();
  return std::make_unique<NotifySocket>(
      *to, watchdogOf(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID")));
}

void notifyStopping() noexcept {
  // Never let go: the process ends from this thread.
  sending().lock();
  if (const std::optional<Address> to = addressOf(std::getenv("NOTIFY_SOCKET"))) {
    send(*to, "STOPPING=1");
  }
}

}  // namespace qj::platform

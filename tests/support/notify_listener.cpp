// Test support: a service manager's notification socket.
#include "tests/support/notify_listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

namespace qj::testing {

NotifyListener::NotifyListener(std::string address) : address_(std::move(address)) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  socklen_t length = 0;
  // A path needs room for its NUL; every byte of an abstract name counts.
  const bool abstract = address_.starts_with('@');
  // Example: "@q" (2 bytes) needs 2 bytes of sun_path, while "/run/n" (6 bytes) needs 7.
  if (address_.size() > sizeof un.sun_path - (abstract ? 0 : 1)) {
    error_ = "address too long for a socket: " + address_;
    return;
  }
  std::memcpy(un.sun_path, address_.data(), address_.size());
  if (abstract) {
    // The leading '@' becomes the NUL that marks an abstract name, and the length passed to bind
    // leaves out any trailing bytes.
    un.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  } else {
    // The extra byte counts the NUL terminator, which un{} already zeroed past the copied path.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + 1);
  }
  // Non-blocking, so heard() stops reading when no datagram is queued instead of waiting.
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&un), length) != 0) {
    error_ = "bind " + address_ + ": " + std::strerror(errno);
  }
}

NotifyListener::~NotifyListener() {
  if (fd_ >= 0) ::close(fd_);
  // Only a path that was bound left a file behind; an abstract name vanishes when its socket
  // closes.
  if (error_.empty() && !address_.starts_with('@')) ::unlink(address_.c_str());
}

const std::vector<std::string>& NotifyListener::heard() {
  // Larger than any notice; a longer one would show cut short.
  char buf[4096];
  // Reading stops at the first failed recv, normally the empty queue; a zero-length datagram is
  // kept as an empty string.
  for (ssize_t n; fd_ >= 0 && (n = ::recv(fd_, buf, sizeof buf, 0)) >= 0;) {
    heard_.emplace_back(buf, static_cast<std::size_t>(n));
  }
  return heard_;
}

std::vector<std::string> NotifyListener::take() {
  heard();
  // taken_ marks how many messages earlier calls returned, so each message comes back from take()
  // once.
  std::vector<std::string> fresh(heard_.begin() + static_cast<std::ptrdiff_t>(taken_),
                                 heard_.end());
  taken_ = heard_.size();
  return fresh;
}

std::string uniqueAbstractName() {
  static std::atomic<int> made{0};
  // The process id keeps names apart between processes and the atomic counter within one, even
  // across threads.
  return "@qjscan-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
}

}  // namespace qj::testing

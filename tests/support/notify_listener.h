// Test support: a datagram socket bound where a service manager listens for a service's
// notices, and the messages that reached it.
#pragma once

#include <string>
#include <vector>

namespace qj::testing {

class NotifyListener {
 public:
  // Bound at address as $NOTIFY_SOCKET writes one: a file's path, or an abstract name after '@'.
  explicit NotifyListener(std::string address);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // Empty once bound; else why not.
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  // The messages that arrived since the last call, one datagram each, in the order sent.
  std::vector<std::string> take();
  // Every message that arrived, the ones already taken first.
  const std::vector<std::string>& heard();

 private:
  std::string address_;
  std::string error_;
  std::vector<std::string> heard_;
  std::size_t taken_ = 0;
  int fd_ = -1;
};

// An abstract name no other listener of this or another test process has, with its '@'.
std::string uniqueAbstractName();

}  // namespace qj::testing

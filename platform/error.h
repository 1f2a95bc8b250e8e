// The error value every layer returns: set or not, with the message to show.
#pragma once

#include <string>
#include <utility>

namespace qj {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  bool set_ = false;
};

}  // namespace qj

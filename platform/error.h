// The error value every layer returns: a message, with the cause it wraps.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace qj {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  // Puts context in front of the cause's message and keeps the cause attached.
  static Error wrap(std::string context, Error cause) {
    Error e(std::move(context) + cause.message());
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  explicit operator bool() const { return set_; }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<Error> cause_;
  bool set_ = false;
};

}  // namespace qj

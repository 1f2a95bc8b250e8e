// The error value every layer returns: set or not, with the message to show.
#pragma once

#include <string>
#include <utility>

namespace qj {

class [[nodiscard]] Error {
 public:
  // The conditions a caller must tell apart from the message.
  enum class Kind {
    other,
    // The process (or the system) has no descriptor left: the tool's own limit, not a fault of
    // the library.
    noDescriptors,
    // Nothing is at the path: it, or a folder on the way, does not exist, or a file stands where
    // a folder should.
    notFound,
    // A file output whose folder takes no new file (access is refused, or the file system is
    // read-only), where no file of that name may be written in place either.
    noNewFile,
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::other)
      : message_(std::move(message)), kind_(kind), set_(true) {}
  // An error of one system call, whose message names the step and the path: reason is the
  // system's own words alone ("permission denied"), for a line that names the path itself.
  Error(std::string message, std::string reason, Kind kind)
      : message_(std::move(message)), reason_(std::move(reason)), kind_(kind), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& message() const { return message_; }
  // The system's reason when the error came from one system call, else the whole message.
  const std::string& reason() const { return reason_.empty() ? message_ : reason_; }
  Kind kind() const { return kind_; }

 private:
  std::string message_;
  std::string reason_;
  Kind kind_ = Kind::other;
  bool set_ = false;
};

}  // namespace qj

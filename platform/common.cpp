// The parts of the system interface that are the same everywhere, built on the per-system ones.
#include "platform/platform.h"

#include "base/paths.h"
#include "platform/system_error.h"

namespace qj::platform {

std::string asReason(std::string words) {
  if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z') {
    words[0] = static_cast<char>(words[0] - 'A' + 'a');
  }
  return words;
}

Error stepError(std::string_view op, std::string_view path, std::string reason,
                bool noDescriptors) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += reason;
  return Error(std::move(msg), std::move(reason),
               noDescriptors ? Error::Kind::noDescriptors : Error::Kind::other);
}

Error absolutePath(std::string_view path, std::string& out) {
  if (paths::isAbsolute(path)) {
    out = paths::clean(path);
    return {};
  }
  // The system resolves it: a path such as "C:lib" or "\\lib" needs the current directory of
  // its drive, which only Windows knows.
  std::string full;
  if (Error e = fullPath(path.empty() ? "." : std::string(path), full)) return e;
  out = paths::clean(full);
  return {};
}

}  // namespace qj::platform

// The parts of the system interface that are the same everywhere, built on the per-system ones.
#include "platform/platform.h"

#include "base/paths.h"

namespace qj::platform {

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

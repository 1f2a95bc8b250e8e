// The parts of the system interface that are the same everywhere, built on the per-system ones.
#include "platform/platform.h"

#include "base/paths.h"

namespace qj::platform {

Error DirReader::list(const std::string& path, DirListing& out, bool followLink) {
  out.clear();
  DirHandle h;
  if (Error e = openDir(path, h, followLink)) return e;
  Error err = read(h, [&](std::string_view name, bool isDir) {
    out.entries.push_back(DirListing::Entry{out.names.size(), name.size(), isDir});
    out.names += name;
  });
  closeDir(h);
  return err;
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

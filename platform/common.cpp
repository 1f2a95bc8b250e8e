// The parts of the system interface that are the same everywhere, built on the per-system ones.
#include "platform/platform.h"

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

}  // namespace qj::platform

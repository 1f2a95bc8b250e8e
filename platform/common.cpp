// The parts of the system interface that are the same everywhere, built on the per-system ones.
#include "platform/platform.h"

#include <cstdint>

#include "base/paths.h"
#include "platform/system_error.h"
#include "platform/watch_claim.h"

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

namespace {

void appendHex(std::string& out, std::uint64_t v) {
  constexpr char kHex[] = "0123456789abcdef";
  char digits[16];
  int n = 0;
  do {
    digits[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += digits[--n];
}

}  // namespace

std::string claimKey(const DirId& folder, std::string_view name, std::size_t room) {
  std::string key = "qjscan-watch-";
  appendHex(key, folder.device);
  key += '-';
  appendHex(key, folder.inode);
  // "/" before a name as it is, "#" before a hash: no name holds a "/", so the two never meet.
  if (key.size() + 1 + name.size() <= room) {
    key += '/';
    key += name;
    return key;
  }
  // FNV-1a: a name too long to fit only has to stay apart from the other names of its folder.
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  key += '#';
  appendHex(key, hash);
  return key;
}

}  // namespace qj::platform

// The claim a watch holds on its playlist on POSIX systems: an abstract local socket on Linux,
// a lock on a file in the temporary folder elsewhere.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/unicode.h"
#include "platform/system_error.h"
#include "platform/watch_claim.h"

namespace qj::platform {

WatchClaim::~WatchClaim() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

WatchClaim& WatchClaim::operator=(WatchClaim&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

namespace {

ClaimResult failed(const char* step, std::string_view path, int err) {
  ClaimResult r;
  r.error = stepError(step, path, asReason(std::strerror(err)), err == EMFILE || err == ENFILE);
  return r;
}

}  // namespace

#if defined(__linux__)

// A name in the abstract namespace of local sockets is the kernel's alone: it stands for no file,
// and goes with the last descriptor of its socket, when the process ends if not before. It is
// shared by the processes of one network namespace: a watch in a container of its own meets
// only the watches in it.
ClaimResult claimPlaylist(const DirId& folder, std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The first byte 0 makes the name abstract; the rest of sun_path holds it, unterminated.
  const std::string key = claimKey(folder, name, sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, key.data(), key.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("socket", "", errno);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + key.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) {
      ClaimResult r;
      r.taken = true;
      return r;
    }
    return failed("bind", "", err);
  }
  ClaimResult r;
  r.claim = WatchClaim(fd);
  return r;
}

#else

// A lock on a file of the temporary folder, which the system lets go of with the descriptor.
// The file stays (removing it would let a second watch lock a new file of the same name while
// the first holds the old one), and is the same for every user, so that it is made readable to
// all; the file's name is folded as the system's default file systems fold it.
ClaimResult claimPlaylist(const DirId& folder, std::string_view name) {
#if defined(__APPLE__)
  const std::string folded = toLower(name);
#else
  const std::string folded(name);
#endif
  const char* tmp = std::getenv("TMPDIR");
  std::string path = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  if (path.back() != '/') path += '/';
  // With no room for the name, the key is a hash of it: a file name of its own.
  path += claimKey(folder, folded, 0) + ".lock";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return failed("open", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      ClaimResult r;
      r.taken = true;
      return r;
    }
    return failed("lock", path, err);
  }
  ClaimResult r;
  r.claim = WatchClaim(fd);
  return r;
}

#endif

}  // namespace qj::platform

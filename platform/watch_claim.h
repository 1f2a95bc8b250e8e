// One watch per playlist: the claim a watch holds on its playlist file for as long as it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace qj::platform {

// Held by a watch while it lives; the system lets go of it when the process ends, however it
// ends, so that nothing is left behind for a later watch to stumble on. Move-only.
class WatchClaim {
 public:
  WatchClaim() = default;  // no claim
  explicit WatchClaim(std::intptr_t handle) : handle_(handle) {}
  ~WatchClaim();
  WatchClaim(WatchClaim&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  WatchClaim& operator=(WatchClaim&& other) noexcept;
  WatchClaim(const WatchClaim&) = delete;
  WatchClaim& operator=(const WatchClaim&) = delete;

  // The descriptors (handles) it holds: one, or none.
  std::size_t descriptors() const { return handle_ == kNone ? 0 : 1; }

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

struct ClaimResult {
  WatchClaim claim;
  bool taken = false;  // another process of this machine holds the claim
  Error error;         // it could not be made for another reason
};

// Claims the playlist named `name` in the folder `folder` (as FolderSource::identifyPath tells
// it) for this process. Every path to the same file meets the same claim, whatever links or
// relative steps it takes to the folder. Linux: an abstract local socket bound to a name made
// of the folder's identity and the file's name, which no file stands for; other POSIX systems:
// a lock on a file in the system's temporary folder; Windows: a mutex of the machine's global
// namespace, which a service and a user's own session both see.
ClaimResult claimPlaylist(const DirId& folder, std::string_view name);

// The name of the claim of a playlist: the folder's device and inode, and the file's name where
// the whole fits in room bytes, else the name's hash (at most 64 bytes in all). Printable but for
// the bytes of the file's name; with no room for the name, a name of a file of its own.
std::string claimKey(const DirId& folder, std::string_view name, std::size_t room);

}  // namespace qj::platform

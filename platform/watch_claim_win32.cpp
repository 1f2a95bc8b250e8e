// The claim a watch holds on its playlist on Windows: a named mutex, which goes with the last
// handle to it, when the process ends if not before.
#include "platform/win32_system.h"

#include <string>

#include "platform/system_error.h"
#include "platform/watch_claim.h"

namespace qj::platform {

WatchClaim::~WatchClaim() {
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

WatchClaim& WatchClaim::operator=(WatchClaim&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

// In the global namespace rather than a session's own (Local\), so that a watch run as a service
// (session 0) and one started in a user's session meet the same claim; any user may make a mutex
// there. A mutex another user made may be refused to this one: it is there all the same.
ClaimResult claimPlaylist(const DirId& folder, std::string_view name) {
  // NTFS and FAT find a name whatever its case: the name's claim is its upper-case form.
  std::wstring wide = toWide(name);
  if (!wide.empty()) ::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  // A mutex's name is at most MAX_PATH characters, and may hold no backslash past the
  // namespace's; a file's name holds none.
  const std::wstring object = L"Global\\" + toWide(claimKey(folder, toUtf8(wide), 200));
  ClaimResult r;
  HANDLE h = ::CreateMutexW(nullptr, FALSE, object.c_str());
  const DWORD err = ::GetLastError();
  if (h == nullptr && err == ERROR_ACCESS_DENIED) {
    r.taken = true;
    return r;
  }
  if (h == nullptr) {
    r.error = stepError("create mutex", "", reason(err),
                        err == ERROR_TOO_MANY_OPEN_FILES || err == ERROR_NO_SYSTEM_RESOURCES);
    return r;
  }
  if (err == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    r.taken = true;
    return r;
  }
  r.claim = WatchClaim(reinterpret_cast<std::intptr_t>(h));
  return r;
}

}  // namespace qj::platform

// The watch on Windows: the changes of names below the root, as the system reports them for its
// subtree.
#include "platform/win32_system.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/change_watch.h"

namespace qj::platform {

namespace {

class DirectoryChanges final : public ChangeWatch {
 public:
  explicit DirectoryChanges(std::string root) : root_(std::move(root)) {
    event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    open();
  }
  ~DirectoryChanges() override {
    close();
    if (event_ != nullptr) ::CloseHandle(event_);
  }
  DirectoryChanges(const DirectoryChanges&) = delete;
  DirectoryChanges& operator=(const DirectoryChanges&) = delete;

  bool hearsChanges() const override { return true; }
  void beginScan() override {
    if (dir_ == INVALID_HANDLE_VALUE) open();
  }
  void watch(const Dir&) override {}  // the root's watch covers the whole tree
  void beingWritten(const Dir&, std::vector<std::string>&) override {}
  std::optional<std::uint64_t> watchPlaylistFolder(const Dir&) override { return std::nullopt; }
  std::size_t descriptors() const override { return 2; }
  WatchReport endScan(bool) override {
    WatchReport report;
    if (dir_ != INVALID_HANDLE_VALUE) return report;
    report.unwatched = 1;
    report.why = "the library's top folder cannot be watched: " + reason(failure_);
    return report;
  }
  WatchClock::time_point now() override { return WatchClock::now(); }
  std::string localTime() override {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u",
                                unsigned{t.wYear}, unsigned{t.wMonth}, unsigned{t.wDay},
                                unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond});
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  }

  Woken wait(WatchClock::time_point deadline,
             FunctionRef<bool(const NameChange&)> matters) override {
    for (;;) {
      const auto left = deadline - WatchClock::now();
      if (left <= WatchClock::duration::zero()) return Woken::deadline;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      const DWORD timeout = ms >= 24LL * 3600 * 1000 ? 24 * 3600 * 1000 : static_cast<DWORD>(ms);
      if (!pending_) {
        ::Sleep(timeout);  // nothing to wait on: the timed rescans keep up
        continue;
      }
      if (::WaitForSingleObject(event_, timeout) != WAIT_OBJECT_0) continue;
      DWORD bytes = 0;
      const bool read = ::GetOverlappedResult(dir_, &overlapped_, &bytes, FALSE) != 0;
      const DWORD err = read ? 0 : ::GetLastError();
      pending_ = false;
      // No bytes, or ERROR_NOTIFY_ENUM_DIR: more changed than the buffer held.
      const bool any = !read || bytes == 0 || anyMatters(bytes, matters);
      // Asked again before the rescan, so that the changes made meanwhile are kept for the next
      // wait; a folder that can no longer be watched (gone) is opened again at the next scan.
      if (!read && err != ERROR_NOTIFY_ENUM_DIR) {
        failure_ = err;
        close();
      } else {
        ask();
      }
      if (any) return Woken::changed;
    }
  }

 private:
  void open() {
    // Every kind of sharing, so that nothing in the library is kept from being renamed or
    // removed while it is watched.
    dir_ = ::CreateFileW(systemPath(root_).c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (dir_ == INVALID_HANDLE_VALUE) {
      failure_ = ::GetLastError();
      return;
    }
    ask();
  }

  void ask() {
    if (event_ == nullptr) return;
    ::ResetEvent(event_);
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_;
    constexpr DWORD kWhat = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
    pending_ = ::ReadDirectoryChangesW(dir_, buffer_, sizeof buffer_, TRUE, kWhat, nullptr,
                                       &overlapped_, nullptr) != 0;
    if (!pending_) {
      failure_ = ::GetLastError();
      close();
    }
  }

  // A cancelled call is waited for before its buffer and handle go.
  void close() {
    if (dir_ == INVALID_HANDLE_VALUE) return;
    if (pending_) {
      ::CancelIoEx(dir_, &overlapped_);
      DWORD bytes = 0;
      ::GetOverlappedResult(dir_, &overlapped_, &bytes, TRUE);
      pending_ = false;
    }
    ::CloseHandle(dir_);
    dir_ = INVALID_HANDLE_VALUE;
  }

  bool anyMatters(DWORD bytes, FunctionRef<bool(const NameChange&)> matters) {
    bool any = false;
    for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + at);
      const std::string path = toUtf8(info->FileName, info->FileNameLength / sizeof(wchar_t));
      NameChange change;
      change.name = path;
      change.pathBelowRoot = true;
      change.removed =
          info->Action == FILE_ACTION_REMOVED || info->Action == FILE_ACTION_RENAMED_OLD_NAME;
      if (matters(change)) any = true;
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
    return any;
  }

  std::string root_;
  HANDLE dir_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  DWORD failure_ = 0;
  // At most 64 KB: a larger buffer fails on a network share.
  alignas(DWORD) unsigned char buffer_[64 * 1024];
};

}  // namespace

std::unique_ptr<ChangeWatch> watchChanges(const std::string& root) {
  return std::make_unique<DirectoryChanges>(root);
}

}  // namespace qj::platform

// The watch on Windows: the changes of names below the root, as the system reports them for its
// subtree, and of the playlist's folder where that lies elsewhere; the files below the root being
// written, as the changes of their size and write time tell.
#include "platform/win32_system.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "platform/change_watch.h"

namespace qj::platform {

namespace {

// A file whose size or write time changed within this long is still being written.
constexpr auto kStillWriting = std::chrono::seconds(2);
constexpr std::int64_t kStillWritingTicks = 2 * 10'000'000;  // the same in FILETIME's 100 ns

HANDLE handleOf(const Dir& d) { return reinterpret_cast<HANDLE>(d.value()); }

// The path the system knows an open file or directory by ("\\?\C:\...", "\\?\UNC\..."), links
// and mapped drives resolved; empty where it cannot tell.
std::wstring finalPath(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);  // too small: n counts the closing null
  }
}

bool startsWith(std::wstring_view s, std::wstring_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Whether a path names a share by its server: \\server\share\... or \\?\UNC\server\share\...
// (not \\?\C:\..., nor a device's \\.\...).
bool isUnc(std::wstring_view p) {
  if (startsWith(p, L"\\\\?\\UNC\\") || startsWith(p, L"\\\\?\\unc\\")) return true;
  return p.size() > 2 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/') &&
         p[2] != L'?' && p[2] != L'.';
}

// Whether a path lies on a drive letter the system has from the network (a mapped share).
bool onRemoteDrive(std::wstring_view p) {
  if (startsWith(p, L"\\\\?\\")) p.remove_prefix(4);
  if (p.size() < 2 || p[1] != L':') return false;
  const wchar_t drive[] = {p[0], L':', L'\\', L'\0'};
  return ::GetDriveTypeW(drive) == DRIVE_REMOTE;
}

bool isRemote(std::wstring_view p) { return !p.empty() && (isUnc(p) || onRemoteDrive(p)); }

// The same path in one case, to compare as the file system does.
std::string folded(std::wstring_view p) { return toLower(toUtf8(p.data(), p.size())); }

// The changes of one directory, asked for again after each answer: the root's subtree, or the
// playlist's folder.
class Notices {
 public:
  Notices(DWORD what, bool subtree, std::size_t bytes)
      : what_(what), subtree_(subtree), buffer_(bytes / sizeof(DWORD)) {
    event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Notices() {
    close();
    if (event_ != nullptr) ::CloseHandle(event_);
  }
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  // Every kind of sharing, so that nothing in the library is kept from being renamed or removed
  // while it is watched.
  bool open(const std::wstring& path) {
    close();
    dir_ = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (dir_ == INVALID_HANDLE_VALUE) {
      failure_ = ::GetLastError();
      return false;
    }
    ask();
    return isOpen();
  }

  bool isOpen() const { return dir_ != INVALID_HANDLE_VALUE; }
  bool pending() const { return pending_; }
  HANDLE dir() const { return dir_; }
  HANDLE event() const { return event_; }
  DWORD failure() const { return failure_; }
  std::size_t handles() const { return (event_ != nullptr ? 1 : 0) + (isOpen() ? 1 : 0); }

  // Once its event is set: the bytes of the answer, 0 where more changed than the buffer held,
  // or none where the watch broke off (the directory gone), when it is closed.
  std::optional<DWORD> take() {
    DWORD bytes = 0;
    const bool read = ::GetOverlappedResult(dir_, &overlapped_, &bytes, FALSE) != 0;
    pending_ = false;
    if (read) return bytes;
    const DWORD err = ::GetLastError();
    if (err == ERROR_NOTIFY_ENUM_DIR) return 0;
    failure_ = err;
    close();
    return std::nullopt;
  }
  const FILE_NOTIFY_INFORMATION* at(DWORD offset) const {
    return reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(
        reinterpret_cast<const unsigned char*>(buffer_.data()) + offset);
  }

  // Asked again only once the answer is read, as the buffer is reused; the system keeps the
  // changes made meanwhile for the next answer.
  void ask() {
    if (event_ == nullptr || !isOpen()) return;
    ::ResetEvent(event_);
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_;
    pending_ = ::ReadDirectoryChangesW(dir_, buffer_.data(),
                                       static_cast<DWORD>(buffer_.size() * sizeof(DWORD)), subtree_,
                                       what_, nullptr, &overlapped_, nullptr) != 0;
    if (!pending_) {
      failure_ = ::GetLastError();
      close();
    }
  }

  // A cancelled call is waited for before its buffer and handle go.
  void close() {
    if (!isOpen()) return;
    if (pending_) {
      ::CancelIoEx(dir_, &overlapped_);
      DWORD bytes = 0;
      ::GetOverlappedResult(dir_, &overlapped_, &bytes, TRUE);
      pending_ = false;
    }
    ::CloseHandle(dir_);
    dir_ = INVALID_HANDLE_VALUE;
  }

 private:
  DWORD what_;
  BOOL subtree_;
  std::vector<DWORD> buffer_;  // DWORD-aligned, as the records in it must be
  HANDLE dir_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  DWORD failure_ = 0;
};

// The records of one answer, in order.
template <class F>
void eachRecord(const Notices& notices, DWORD bytes, F&& onRecord) {
  for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
    const FILE_NOTIFY_INFORMATION* info = notices.at(at);
    onRecord(*info, toUtf8(info->FileName, info->FileNameLength / sizeof(wchar_t)));
    if (info->NextEntryOffset == 0) break;
    at += info->NextEntryOffset;
  }
}

bool isRemoval(DWORD action) {
  return action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME;
}

// A file below the root the system reported written (made, grown, written to) since it was last
// found complete.
struct Written {
  WatchClock::time_point changed;  // when it was last seen to change
  bool looked = false;             // its size and write time below are as last seen
  std::uint64_t size = 0;
  std::uint64_t writeTime = 0;
};

// The written files of one directory, by name, and the scan that last listed the directory.
struct WrittenFolder {
  std::unordered_map<std::string, Written> names;
  unsigned scan = 0;
};

std::uint64_t ticks(const FILETIME& t) {
  return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

// Which directory a handle stands for, however it is reached: it stays the same when the
// directory is renamed, and it is cheaper to ask for than its path.
struct DirKey {
  std::uint64_t volume = 0;
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool operator==(const DirKey&) const = default;
};
struct DirKeyHash {
  std::size_t operator()(const DirKey& k) const {
    return std::hash<std::uint64_t>{}(k.low ^ (k.high * 31) ^ (k.volume << 1));
  }
};

// The file ID of 128 bits where the system has it (as ReFS needs), else the older 64.
std::optional<DirKey> keyOf(HANDLE h) {
  FILE_ID_INFO id;
  if (::GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) {
    DirKey key{id.VolumeSerialNumber, 0, 0};
    static_assert(sizeof id.FileId.Identifier == 2 * sizeof(std::uint64_t));
    std::memcpy(&key.low, id.FileId.Identifier, sizeof key.low);
    std::memcpy(&key.high, id.FileId.Identifier + sizeof key.low, sizeof key.high);
    return key;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
  return DirKey{info.dwVolumeSerialNumber,
                (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, 0};
}

// The directory and the name of a path below the root.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const std::size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

class DirectoryChanges final : public ChangeWatch {
 public:
  explicit DirectoryChanges(std::string root) : root_(std::move(root)) {
    open();
    const std::wstring given = systemPath(root_);
    // The root as given, or what it leads to (a link onto a share, a mapped drive). The walk
    // enters no junction or mount point below the root, so nothing it reads lies elsewhere.
    if (isRemote(given) || isRemote(rootPath_)) {
      // A share a path names by its server or a drive letter maps is Windows' own file
      // sharing in nearly every case; the system does not tell which network gave it.
      remote_ = RemotePart{root_, "smb"};
    }
  }
  DirectoryChanges(const DirectoryChanges&) = delete;
  DirectoryChanges& operator=(const DirectoryChanges&) = delete;

  bool hearsChanges() const override { return true; }

  // Notices are read as they come, in wait(): none is queued at a scan's start.
  void beginScan(FunctionRef<void(const NameChange&)>) override {
    if (!tree_.isOpen()) open();
    keys_.clear();  // names may have changed unseen (more than a buffer held)
    watched_.store(0, std::memory_order_relaxed);
    held_.store(false, std::memory_order_relaxed);
    const std::lock_guard lock(mu_);
    ++scan_;
  }

  // The root's watch covers the whole tree: the calls are only counted.
  void watch(const Dir&, std::string_view) override {
    watched_.fetch_add(1, std::memory_order_relaxed);
  }

  void beingWritten(const Dir& dir, std::vector<std::string>& names) override {
    if (!anyWritten_.load(std::memory_order_acquire)) return;
    const std::optional<DirKey> key = keyOf(handleOf(dir));
    if (!key) return;
    std::vector<std::pair<std::string, Written>> looking;
    {
      const std::lock_guard lock(mu_);
      const auto found = written_.find(*key);
      if (found == written_.end()) return;
      found->second.scan = scan_;
      looking.assign(found->second.names.begin(), found->second.names.end());
    }
    // Looked at outside the lock: on a share, an open takes a while. The directory is listed
    // once in a scan, and nothing else changes its names meanwhile.
    const std::wstring path = finalPath(handleOf(dir));
    if (path.empty()) return;
    std::vector<std::string> complete;
    for (auto& [name, written] : looking) {
      if (stillWritten(path, name, written)) {
        names.push_back(name);
      } else {
        complete.push_back(name);
      }
    }
    const std::lock_guard lock(mu_);
    const auto found = written_.find(*key);
    if (found == written_.end()) return;
    for (const auto& [name, written] : looking) {
      const auto it = found->second.names.find(name);
      if (it != found->second.names.end()) it->second = written;
    }
    for (const std::string& name : complete) found->second.names.erase(name);
    if (complete.size() < looking.size()) held_.store(true, std::memory_order_relaxed);
    if (found->second.names.empty()) written_.erase(found);
    anyWritten_.store(!written_.empty(), std::memory_order_release);
  }

  std::optional<std::uint64_t> watchPlaylistFolder(const Dir& folder) override {
    const std::wstring path = finalPath(handleOf(folder));
    std::string below;
    if (path.empty() || (tree_.isOpen() && belowRoot(path, below))) {
      folder_.close();
      folderPath_.clear();
      return std::nullopt;
    }
    if (folder_.isOpen() && folded(path) == folderPath_) return folderKey_;
    if (!folder_.open(path)) {
      folderPath_.clear();
      return std::nullopt;
    }
    folderPath_ = folded(path);
    return ++folderKey_;
  }

  std::size_t descriptors() const override { return tree_.handles() + folder_.handles(); }

  WatchReport endScan(bool complete) override {
    WatchReport report;
    report.remote = remote_;
    report.recheck = held_.exchange(false, std::memory_order_relaxed);
    if (complete) forgetUnlisted();
    if (!tree_.isOpen()) {
      report.unwatched = 1;
      report.why = "the library's top folder cannot be watched: " + reason(tree_.failure());
      return report;
    }
    report.watched = watched_.load(std::memory_order_relaxed);
    return report;
  }

  // The root's watch covers the whole tree, whichever folders a scan read.
  WatchReport endPartialScan(const std::vector<std::string>&) override {
    WatchReport report;
    report.remote = remote_;
    report.recheck = held_.exchange(false, std::memory_order_relaxed);
    if (!tree_.isOpen()) {
      report.unwatched = 1;
      report.why = "the library's top folder cannot be watched: " + reason(tree_.failure());
    }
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
      HANDLE events[2];
      DWORD n = 0;
      if (tree_.pending()) events[n++] = tree_.event();
      if (folder_.pending()) events[n++] = folder_.event();
      if (n == 0) {
        ::Sleep(timeout);  // nothing to wait on: the timed rescans keep up
        continue;
      }
      if (::WaitForMultipleObjects(n, events, FALSE, timeout) >= WAIT_OBJECT_0 + n) continue;
      // Both are read when both have answered, so that a busy library keeps no change of the
      // playlist's folder waiting.
      bool any = false;
      if (tree_.pending() && ::WaitForSingleObject(tree_.event(), 0) == WAIT_OBJECT_0) {
        any = readTree(matters) || any;
      }
      if (folder_.pending() && ::WaitForSingleObject(folder_.event(), 0) == WAIT_OBJECT_0) {
        any = readFolder(matters) || any;
      }
      if (any) return Woken::changed;
    }
  }

 private:
  // Names made, removed or renamed, and files grown or written to, at any depth.
  static constexpr DWORD kTreeChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                        FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

  void open() {
    if (!tree_.open(systemPath(root_))) return;
    rootPath_ = finalPath(tree_.dir());
    rootFolded_ = folded(rootPath_);
    if (!rootFolded_.empty() && rootFolded_.back() == '\\') rootFolded_.pop_back();
  }

  // The path of a directory below the root as the tree's changes name it ("" for the root,
  // "a\b" below it), folded; false where it is not below the root.
  bool belowRoot(std::wstring_view path, std::string& below) const {
    if (rootFolded_.empty()) return false;
    std::string p = folded(path);
    if (p.compare(0, rootFolded_.size(), rootFolded_) != 0) return false;
    if (p.size() == rootFolded_.size()) {
      below.clear();
      return true;
    }
    if (p[rootFolded_.size()] != '\\') return false;
    below = p.substr(rootFolded_.size() + 1);
    if (!below.empty() && below.back() == '\\') below.pop_back();
    return true;
  }

  // Whether a file written since it was last found complete still is: another program holds it
  // open for writing (an open that refuses writers fails), or its size or write time changed
  // within the last 2 s.
  static bool stillWritten(const std::wstring& dir, const std::string& name, Written& w) {
    const std::wstring path = dir + L'\\' + toWide(name);
    // Gone, or a directory (the listing tells what it is): not held.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return false;
    }
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
    } else if (::GetLastError() == ERROR_SHARING_VIOLATION) {
      return true;
    }
    const std::uint64_t size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    const std::uint64_t writeTime = ticks(data.ftLastWriteTime);
    const auto now = WatchClock::now();
    if (w.looked && (size != w.size || writeTime != w.writeTime)) w.changed = now;
    w.looked = true;
    w.size = size;
    w.writeTime = writeTime;
    if (now - w.changed < kStillWriting) return true;
    // Written just before the scan, where its notice is not read yet. Either way round, as
    // a server's clock may be ahead of this one's.
    FILETIME systemNow;
    ::GetSystemTimeAsFileTime(&systemNow);
    const auto age = static_cast<std::int64_t>(ticks(systemNow) - writeTime);
    return age < kStillWritingTicks && age > -kStillWritingTicks;
  }

  // The directory below the root at a path the tree's changes name ("" for the root), as it is
  // now; remembered until names change.
  std::optional<DirKey> dirAt(const std::string& below) {
    const std::string key = toLower(below);
    const auto known = keys_.find(key);
    if (known != keys_.end()) return known->second;
    if (rootPath_.empty()) return std::nullopt;
    std::wstring path = rootPath_;
    if (!below.empty()) {
      if (path.back() != L'\\') path += L'\\';
      path += toWide(below);
    }
    // Opened as the walk opens a directory, so that its key is asked for in the same way.
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    const std::optional<DirKey> found = keyOf(h);
    ::CloseHandle(h);
    if (found) keys_.emplace(key, *found);
    return found;
  }

  // A notice of a file written at path (below the root): held in mind until found complete.
  void noteWritten(const std::string& path) {
    const auto [dir, name] = splitPath(path);
    if (name.empty()) return;
    const std::optional<DirKey> key = dirAt(dir);
    if (!key) return;  // gone already
    const std::lock_guard lock(mu_);
    written_[*key].names[name].changed = WatchClock::now();
    anyWritten_.store(true, std::memory_order_release);
  }

  // A name removed, or renamed away (to renamedTo): what was held of it goes, or follows it to
  // its new name. The files held in a directory renamed stay with it.
  void noteGone(const std::string& path, const std::string* renamedTo) {
    keys_.clear();  // a directory's path may now be another's, or none
    if (!anyWritten_.load(std::memory_order_acquire)) return;
    const auto [dir, name] = splitPath(path);
    const std::optional<DirKey> from = dirAt(dir);
    if (!from) return;
    std::optional<DirKey> to;
    std::string toName;
    if (renamedTo != nullptr) {
      const auto [toDir, newName] = splitPath(*renamedTo);
      to = dirAt(toDir);
      toName = newName;
    }
    const std::lock_guard lock(mu_);
    const auto folder = written_.find(*from);
    if (folder == written_.end()) return;
    const auto held = folder->second.names.find(name);
    if (held == folder->second.names.end()) return;
    const Written moved = held->second;
    folder->second.names.erase(held);
    if (folder->second.names.empty()) written_.erase(folder);
    if (to) written_[*to].names[toName] = moved;
    anyWritten_.store(!written_.empty(), std::memory_order_release);
  }

  // After a scan that listed the whole tree, the files of directories it did not list are
  // forgotten: hidden, left out or gone, they are in no playlist, and a name that brings them
  // in again is a change.
  void forgetUnlisted() {
    const std::lock_guard lock(mu_);
    for (auto it = written_.begin(); it != written_.end();) {
      it = it->second.scan == scan_ ? std::next(it) : written_.erase(it);
    }
    anyWritten_.store(!written_.empty(), std::memory_order_release);
  }

  bool readTree(FunctionRef<bool(const NameChange&)> matters) {
    const std::optional<DWORD> bytes = tree_.take();
    // No bytes (more changed than the buffer held), or the watch broken off: only a rescan can
    // tell. A root that can no longer be watched (gone) is opened again at the next scan.
    if (!bytes || *bytes == 0) {
      NameChange lost;
      lost.scope = ChangeScope::everything;
      (void)matters(lost);
      tree_.ask();
      return true;
    }
    bool any = false;
    std::string renamedFrom;
    eachRecord(tree_, *bytes, [&](const FILE_NOTIFY_INFORMATION& info, const std::string& path) {
      switch (info.Action) {
        case FILE_ACTION_MODIFIED:
          // Content alone changes no playlist: kept for the scan to look at, and no wake.
          noteWritten(path);
          return;
        case FILE_ACTION_ADDED:
          noteWritten(path);
          break;
        case FILE_ACTION_REMOVED:
          noteGone(path, nullptr);
          break;
        case FILE_ACTION_RENAMED_OLD_NAME:
          renamedFrom = path;
          break;
        case FILE_ACTION_RENAMED_NEW_NAME:
          if (!renamedFrom.empty()) noteGone(renamedFrom, &path);
          renamedFrom.clear();
          break;
        default:
          break;
      }
      NameChange change;
      change.name = path;
      change.pathBelowRoot = true;
      change.removed = isRemoval(info.Action);
      if (matters(change)) any = true;
    });
    if (!renamedFrom.empty()) noteGone(renamedFrom, nullptr);
    tree_.ask();
    return any;
  }

  // The playlist's folder, outside the root: its names come bare, with the folder's key.
  bool readFolder(FunctionRef<bool(const NameChange&)> matters) {
    const std::optional<DWORD> bytes = folder_.take();
    if (!bytes) {
      folderPath_.clear();  // the folder gone: the rescan writes the playlist where it can
      return true;
    }
    bool any = *bytes == 0;
    eachRecord(folder_, *bytes, [&](const FILE_NOTIFY_INFORMATION& info, const std::string& name) {
      NameChange change;
      change.folder = folderKey_;
      change.name = name;
      change.removed = isRemoval(info.Action);
      if (matters(change)) any = true;
    });
    folder_.ask();
    return any;
  }

  std::string root_;
  std::wstring rootPath_;   // as the system knows it, once opened
  std::string rootFolded_;  // the same folded, without a closing backslash
  std::optional<RemotePart> remote_;
  // At most 64 KB: a larger buffer fails on a network share.
  Notices tree_{kTreeChanges, true, 64 * 1024};
  Notices folder_{FILE_NOTIFY_CHANGE_FILE_NAME, false, 8 * 1024};
  std::string folderPath_;  // the playlist's folder watched, folded
  std::uint64_t folderKey_ = 0;
  std::atomic<std::size_t> watched_{0};
  std::atomic<bool> held_{false};
  // The files written, by their directory. Filled by the wait, looked at by the walk's threads;
  // the flag lets a walk pass by while there are none.
  std::mutex mu_;
  std::unordered_map<DirKey, WrittenFolder, DirKeyHash> written_;
  // The directories the tree's changes named, by their folded path below the root: the wait's
  // alone.
  std::unordered_map<std::string, DirKey> keys_;
  std::atomic<bool> anyWritten_{false};
  unsigned scan_ = 0;
};

}  // namespace

std::unique_ptr<ChangeWatch> watchChanges(const std::string& root) {
  return std::make_unique<DirectoryChanges>(root);
}

}  // namespace qj::platform

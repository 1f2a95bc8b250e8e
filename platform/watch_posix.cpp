// The watch on POSIX systems: inotify on Linux; elsewhere it hears of no change, and wakes for a
// rescan request alone.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/paths.h"
#include "platform/change_watch.h"
#include "platform/posix_stop.h"
#include "platform/system_error.h"

#if defined(__linux__)
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

namespace qj::platform {
namespace {

// Milliseconds from now to deadline for poll: rounded up, so that a wait never ends before its
// deadline; -1 for a deadline too far to matter.
int pollTimeout(WatchClock::time_point deadline) {
  const auto now = WatchClock::now();
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > 24 * 3600 * 1000 ? 24 * 3600 * 1000 : static_cast<int>(left);
}

class PosixWatch : public ChangeWatch {
 public:
  WatchClock::time_point now() override { return WatchClock::now(); }

  std::string localTime() override {
    const time_t t = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&t, &local);
    char text[32];
    const std::size_t n = ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
  }
};

#if defined(__linux__)

// What a watch is added for: names made, removed or renamed in the directory, a directory in it
// or itself made readable or not, the directory itself going away, and files in it written and
// closed, so that a copy still in progress can be told from a finished one. The playlist depends
// on names only: a write alone is no change, its close is where a scan left the file out.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_MODIFY |
                                     IN_CLOSE_WRITE | IN_ONLYDIR;

// "/proc/self/fd/N", the name by which the system finds what a descriptor stands for.
struct ProcPath {
  explicit ProcPath(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
  char text[32];
};

// File systems whose changes made elsewhere (on the server, another node, the host of a virtual
// machine, or beneath a FUSE mirror) send no notice, by the magic number statfs tells.
struct RemoteKind {
  std::uint32_t magic;
  const char* word;
};
constexpr std::uint32_t kFuseMagic = 0x65735546;
constexpr RemoteKind kRemoteKinds[] = {
    {0x6969, "nfs"},        {0x517B, "smb"},        {0xFF534D42, "cifs"},   {0xFE534D42, "smb2"},
    {kFuseMagic, "fuse"},   {0x01021997, "9p"},     {0x00C36400, "ceph"},   {0x5346414F, "afs"},
    {0x6B414653, "afs"},    {0x73757245, "coda"},   {0x564C, "ncp"},        {0x0BD00BD0, "lustre"},
    {0x01161970, "gfs2"},   {0x7461636F, "ocfs2"},  {0x47504653, "gpfs"},   {0x19830326, "beegfs"},
    {0x786F4256, "vboxsf"}, {0xBACBACBC, "vmhgfs"}, {0x7C7C6673, "prl_fs"},
};
// How long the events are left unread after a read that met a write. Changes of names wait as
// long: well within the quiet delay a rescan waits for.
constexpr std::chrono::milliseconds kWritesMerged{100};

// A directory's kind: an index into kRemoteKinds, or one of these.
constexpr int kLocal = -1;
constexpr int kUnclassified = -2;

using paths::within;

// One line of /proc/self/mountinfo: the device (major:minor), where it is mounted, the file
// system's type.
struct MountLine {
  std::string_view device;
  std::string point;
  std::string_view type;
};

// A path as mountinfo writes it: space, tab, line feed and backslash as octal escapes (\040).
std::string unescapeMountPath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the optional fields before
// " - " vary in number.
bool parseMountLine(std::string_view line, MountLine& out) {
  std::string_view fields[5];
  for (std::string_view& f : fields) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    f = line.substr(0, space);
    line.remove_prefix(space + 1);
  }
  const std::size_t dash = line.find(" - ");
  if (dash == std::string_view::npos) return false;
  line.remove_prefix(dash + 3);
  out.device = fields[2];
  out.point = unescapeMountPath(fields[4]);
  out.type = line.substr(0, line.find(' '));
  return true;
}

// The whole text of a descriptor of /proc/self/mountinfo, read from its start.
std::string readAll(int fd) {
  std::string text;
  if (::lseek(fd, 0, SEEK_SET) != 0) return text;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buf, static_cast<std::size_t>(got));
  }
}

// The mount table as it is now, read through a descriptor of its own (empty where it cannot be
// opened).
std::string readMountTable() {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text = readAll(fd);
  ::close(fd);
  return text;
}

// Hands each well-formed line of a mount table to onLine, with its text.
void forEachMount(std::string_view table,
                  FunctionRef<void(std::string_view text, const MountLine& line)> onLine) {
  while (!table.empty()) {
    const std::size_t nl = table.find('\n');
    const std::string_view text = table.substr(0, nl);
    table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
    MountLine line;
    if (parseMountLine(text, line)) onLine(text, line);
  }
}

class Inotify final : public PosixWatch {
 public:
  explicit Inotify(const std::string& root)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        initError_(fd_ < 0 ? errno : 0),
        mounts_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)),
        root_(root) {
    // Mounts are compared with the root as the system spells it; one that cannot be resolved
    // (not there yet) makes every change of the mounts count.
    if (char* real = ::realpath(root.c_str(), nullptr)) {
      realRoot_ = real;
      std::free(real);
    }
    if (mounts_ >= 0) mountsSeen_ = mountsNearRoot(readAll(mounts_));
  }
  ~Inotify() override {
    if (fd_ >= 0) ::close(fd_);
    if (mounts_ >= 0) ::close(mounts_);
  }

  bool hearsChanges() const override { return true; }

  void beginScan(FunctionRef<void(const NameChange&)> seen) override {
    // What happened before the scan, the scan sees: the changes are handed over for it to know
    // where to look, and which files are being written is taken from them.
    if (fd_ >= 0) {
      readEvents([&](const NameChange& c) {
        seen(c);
        return false;
      });
    }
    const std::lock_guard lock(mu_);
    ++scan_;
    failed_ = 0;
    failure_ = 0;
    renewed_ = 0;
    remote_.reset();
  }

  void watch(const Dir& dir, std::string_view path) override {
    const int fd = static_cast<int>(dir.value());
    // Through the descriptor the walk opened, so that neither a path too long for the system
    // nor a link put in the directory's place meanwhile can lead the watch elsewhere.
    int wd = -1;
    int err = initError_;
    if (fd_ >= 0) {
      wd = ::inotify_add_watch(fd_, ProcPath(fd).text, kWatchMask);
      err = errno;
    }
    std::unique_lock lock(mu_);
    if (wd < 0) {
      ++failed_;
      failure_ = err;
      byFd_.erase(fd);
      return;
    }
    byFd_[fd] = wd;
    // The same directory watched again has the same watch, and lies on the same file system:
    // only a directory watched for the first time is asked which.
    Watched& w = watched_[wd];
    if (w.scan != scan_) {
      w.scan = scan_;
      ++renewed_;
    }
    // A directory renamed keeps its watch: its changes are told by the path it was read by last.
    if (w.path != path) w.path = path;
    int kind = w.kind;
    if (kind == kUnclassified) {
      lock.unlock();
      kind = classify(fd);
      lock.lock();
      if (const auto again = watched_.find(wd); again != watched_.end()) again->second.kind = kind;
    }
    if (kind == kLocal || remote_) return;
    lock.unlock();
    RemotePart part = remotePart(fd, kind);
    lock.lock();
    if (!remote_) remote_ = std::move(part);
  }

  void beingWritten(const Dir& dir, std::vector<std::string>& names) override {
    // Usually nothing is being written, and the walk's threads pass by without a lock.
    if (writingCount_.load(std::memory_order_relaxed) == 0) return;
    const std::lock_guard lock(mu_);
    const auto wd = byFd_.find(static_cast<int>(dir.value()));
    if (wd == byFd_.end()) return;
    const auto held = writing_.find(wd->second);
    if (held == writing_.end()) return;
    for (Writing& w : held->second) {
      names.push_back(w.name);
      w.leftOut = true;
    }
  }

  std::size_t descriptors() const override { return (fd_ >= 0 ? 1 : 0) + (mounts_ >= 0 ? 1 : 0); }

  std::optional<std::uint64_t> watchPlaylistFolder(const Dir& dir) override {
    if (fd_ < 0) return std::nullopt;
    const int wd =
        ::inotify_add_watch(fd_, ProcPath(static_cast<int>(dir.value())).text, kWatchMask);
    if (wd < 0) return std::nullopt;
    const std::lock_guard lock(mu_);
    watched_.try_emplace(wd);
    // The folder pinned before goes with it, unless the last scan walked it.
    if (pinned_ >= 0 && pinned_ != wd) {
      const auto old = watched_.find(pinned_);
      if (old != watched_.end() && old->second.scan != scan_) unwatch(old);
    }
    pinned_ = wd;
    return static_cast<std::uint64_t>(wd);
  }

  WatchReport endScan(bool complete) override {
    const std::lock_guard lock(mu_);
    if (complete) {
      for (auto it = watched_.begin(); it != watched_.end();) {
        if (it->second.scan == scan_ || it->first == pinned_) {
          ++it;
          continue;
        }
        it = unwatch(it);
      }
    }
    return report(renewed_);
  }

  WatchReport endPartialScan(const std::vector<std::string>& gone) override {
    const std::lock_guard lock(mu_);
    std::size_t watched = 0;
    for (auto it = watched_.begin(); it != watched_.end();) {
      const Watched& w = it->second;
      const bool dropped = w.scan != scan_ && it->first != pinned_ &&
                           std::any_of(gone.begin(), gone.end(),
                                       [&](const std::string& g) { return within(w.path, g); });
      if (dropped) {
        it = unwatch(it);
        continue;
      }
      if (w.scan != 0) ++watched;
      ++it;
    }
    return report(watched);
  }

  // What this scan met, with the number of directories watched. Under mu_.
  WatchReport report(std::size_t watched) const {
    WatchReport r;
    r.watched = watched;
    r.unwatched = failed_;
    if (failed_ > 0) r.why = why(failure_);
    r.remote = remote_;
    return r;
  }

  Woken wait(WatchClock::time_point deadline,
             FunctionRef<bool(const NameChange&)> matters) override {
    for (;;) {
      // While a file is copied in, each of its writes is an event; read as they come, they
      // would cost the watch a wake-up each (a tenth of a core for a copy in 4 KiB writes).
      // Left unread a moment, the writes to one file since the last read are one event.
      const auto now = WatchClock::now();
      const bool resting = now < readEventsAt_;
      // A descriptor of -1 (no stop signals taken, no inotify, no mount table) is passed over.
      struct pollfd fds[3] = {
          {rescanWakeFd(), POLLIN, 0}, {resting ? -1 : fd_, POLLIN, 0}, {mounts_, POLLPRI, 0}};
      const int n =
          ::poll(fds, 3, pollTimeout(resting ? std::min(deadline, readEventsAt_) : deadline));
      if (n < 0 && errno != EINTR) return Woken::deadline;
      if (n > 0) {
        if ((fds[0].revents & POLLIN) != 0) return Woken::requested;
        // Both are looked at, whichever tells of a change: the events read update the files
        // being written.
        bool changed = (fds[2].revents & (POLLPRI | POLLERR)) != 0 && mountsChanged();
        if (changed) {
          NameChange mounts;
          mounts.scope = ChangeScope::everything;
          (void)matters(mounts);
        }
        if ((fds[1].revents & POLLIN) != 0) {
          bool written = false;
          if (readEvents(matters, &written)) changed = true;
          if (written) readEventsAt_ = WatchClock::now() + kWritesMerged;
        }
        if (changed) return Woken::changed;
      }
      if (WatchClock::now() >= deadline) return Woken::deadline;
    }
  }

 private:
  struct Watched {
    unsigned scan = 0;  // the last scan that renewed it; 0 for the playlist's folder alone
    int kind = kUnclassified;
    std::string path;  // as the walk formed it, when it last watched it
  };
  using WatchedMap = std::unordered_map<int, Watched>;
  struct Writing {
    std::string name;
    bool leftOut = false;  // by a scan, which beingWritten gave the name to
  };

  static std::string why(int err) {
    switch (err) {
      case ENOSPC:
        return "the system's limit of watches is reached (raise fs.inotify.max_user_watches: "
               "sudo sysctl fs.inotify.max_user_watches=524288, and a line in /etc/sysctl.d/ to "
               "keep it)";
      case EMFILE:
        // From inotify_init1: the process has no descriptor left, or the user no instance.
        return "no descriptor or watch instance is left (raise the open-file limit, or "
               "fs.inotify.max_user_instances)";
      case ENOMEM:
        return "the kernel is out of memory for watches";
      default:
        return asReason(std::strerror(err));
    }
  }

  // Which kind of file system the open directory is on. A FUSE file system on a disk of this
  // machine (ntfs-3g, say, which mountinfo calls "fuseblk") changes only through this machine,
  // and its notices come.
  int classify(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return kLocal;
    const auto magic = static_cast<std::uint32_t>(fs.f_type);
    int kind = kLocal;
    for (std::size_t i = 0; i < std::size(kRemoteKinds); ++i) {
      if (kRemoteKinds[i].magic == magic) kind = static_cast<int>(i);
    }
    if (magic != kFuseMagic) return kind;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return kind;
    const std::lock_guard lock(fuseMu_);
    const auto known = fuseOnDisk_.find(st.st_dev);
    if (known != fuseOnDisk_.end()) return known->second ? kLocal : kind;
    const std::string device =
        std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    bool onDisk = false;
    forEachMount(readMountTable(), [&](std::string_view, const MountLine& line) {
      if (line.device == device) onDisk = line.type == "fuseblk";
    });
    fuseOnDisk_[st.st_dev] = onDisk;
    return onDisk ? kLocal : kind;
  }

  // Where the part of the library the open directory is in begins: the mount point that holds
  // it when that lies below the root, else the root itself; as a path from the root the watch
  // was made for.
  RemotePart remotePart(int fd, int kind) const {
    RemotePart part{root_, kRemoteKinds[kind].word};
    char target[PATH_MAX];
    const ssize_t n = ::readlink(ProcPath(fd).text, target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || realRoot_.empty()) return part;
    const std::string_view path(target, static_cast<std::size_t>(n));
    // The mount that holds a path is the last of the longest mount points it lies within.
    std::string point;
    forEachMount(readMountTable(), [&](std::string_view, const MountLine& line) {
      if (within(path, line.point) && line.point.size() >= point.size()) point = line.point;
    });
    if (point.size() > realRoot_.size() && within(point, realRoot_)) {
      std::string_view top = root_;
      while (top.size() > 1 && top.ends_with('/')) top.remove_suffix(1);
      const std::string_view below =
          std::string_view(point).substr(realRoot_ == "/" ? 0 : realRoot_.size());
      part.path = (top == "/" ? std::string() : std::string(top)) + std::string(below);
    }
    return part;
  }

  // The lines of a mount table whose mount points lie at, above or below the root: a change
  // elsewhere (a container started, a disk of another program) cannot change the library.
  std::vector<std::string> mountsNearRoot(std::string_view table) const {
    std::vector<std::string> near;
    forEachMount(table, [&](std::string_view text, const MountLine& line) {
      if (realRoot_.empty() || within(line.point, realRoot_) || within(realRoot_, line.point)) {
        near.emplace_back(text);
      }
    });
    return near;
  }

  // The mount table changed: whether near the root.
  bool mountsChanged() {
    std::vector<std::string> now = mountsNearRoot(readAll(mounts_));
    if (now == mountsSeen_) return false;
    mountsSeen_ = std::move(now);
    return true;
  }

  // Stops watching a directory, and forgets what was being written there. Called under mu_.
  WatchedMap::iterator unwatch(WatchedMap::iterator it) {
    ::inotify_rm_watch(fd_, it->first);
    forgetWriting(it->first);
    if (it->first == pinned_) pinned_ = -1;
    return watched_.erase(it);
  }

  // Under mu_.
  void forgetWriting(int wd) {
    const auto held = writing_.find(wd);
    if (held == writing_.end()) return;
    writingCount_.fetch_sub(held->second.size(), std::memory_order_relaxed);
    writing_.erase(held);
  }

  // Whether name was being written in the directory of wd and a scan left it out for that;
  // either way it is no longer being written. Under mu_.
  bool dropWriting(int wd, std::string_view name) {
    const auto held = writing_.find(wd);
    if (held == writing_.end()) return false;
    std::vector<Writing>& names = held->second;
    const auto at =
        std::find_if(names.begin(), names.end(), [&](const Writing& w) { return w.name == name; });
    if (at == names.end()) return false;
    const bool leftOut = at->leftOut;
    names.erase(at);
    writingCount_.fetch_sub(1, std::memory_order_relaxed);
    if (names.empty()) writing_.erase(held);
    return leftOut;
  }

  // Under mu_.
  void noteWriting(int wd, std::string_view name) {
    std::vector<Writing>& names = writing_[wd];
    for (const Writing& w : names) {
      if (w.name == name) return;
    }
    names.push_back({std::string(name), false});
    writingCount_.fetch_add(1, std::memory_order_relaxed);
  }

  // Reads the events waiting; whether one of them matters, and (in written) whether a file was
  // written to.
  bool readEvents(FunctionRef<bool(const NameChange&)> matters, bool* written = nullptr) {
    alignas(struct inotify_event) char buf[64 * 1024];
    bool any = false;
    for (;;) {
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return any;
      for (ssize_t at = 0; at < got;) {
        struct inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof ev);
        const char* text = buf + at + sizeof ev;
        at += static_cast<ssize_t>(sizeof ev + ev.len);
        const std::string_view name(text, ::strnlen(text, ev.len));
        std::unique_lock lock(mu_);
        if (ev.mask & IN_Q_OVERFLOW) {
          // Changes were lost: only a whole rescan can tell, and which files are still being
          // written no one knows; a file cut short shows rather than one missing for good.
          writing_.clear();
          writingCount_.store(0, std::memory_order_relaxed);
          lock.unlock();
          NameChange lost;
          lost.scope = ChangeScope::everything;
          (void)matters(lost);
          any = true;
          continue;
        }
        const auto it = watched_.find(ev.wd);
        if (it == watched_.end()) continue;  // a directory no longer watched
        const bool ignored = (ev.mask & IN_IGNORED) != 0;
        if (ignored || ev.len == 0 ||
            (ev.mask & (IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          // The watched directory itself changed. Its watch gone (removed, or on a file system
          // unmounted), it is to be looked at again where it was, since nothing more will be
          // heard from it.
          const std::string path = it->second.path;
          if (ignored) {
            forgetWriting(ev.wd);
            if (ev.wd == pinned_) pinned_ = -1;
            watched_.erase(it);
          }
          lock.unlock();
          NameChange self;
          self.folder = static_cast<std::uint64_t>(ev.wd);
          self.folderPath = path;
          self.isDir = true;
          self.scope = (ev.mask & IN_UNMOUNT) != 0 ? ChangeScope::everything : ChangeScope::folder;
          (void)matters(self);
          any = true;
          continue;
        }
        if (ev.mask & IN_MODIFY) {
          noteWriting(ev.wd, name);
          if (written != nullptr) *written = true;
          continue;
        }
        // The end of a write changes the playlist only where a scan left the file out meanwhile:
        // a file opened for writing and closed unwritten, or written to in place (its tags
        // edited, say) between two scans, changed no name. Times or an owner set on the open
        // file (cp -p, mv across file systems) are no end of it: the close is still to come.
        const bool leftOut = (ev.mask & IN_ATTRIB) == 0 && dropWriting(ev.wd, name);
        if ((ev.mask & IN_CLOSE_WRITE) != 0 && !leftOut) continue;
        const std::string folderPath = it->second.path;
        lock.unlock();
        NameChange change;
        change.folder = static_cast<std::uint64_t>(ev.wd);
        change.folderPath = folderPath;
        change.name = name;
        change.isDir = (ev.mask & IN_ISDIR) != 0;
        change.attributesOnly = (ev.mask & ~IN_ISDIR) == IN_ATTRIB;
        change.removed = (ev.mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
        if (matters(change)) any = true;
      }
    }
  }

  int fd_;
  int initError_;
  int mounts_;            // /proc/self/mountinfo, which wakes a poll when mounts change
  std::string root_;      // as the watch was asked for it
  std::string realRoot_;  // as the system spells it, links resolved; empty if unknown
  std::vector<std::string> mountsSeen_;  // the lines of the mounts near the root, as last read
  WatchClock::time_point readEventsAt_;  // not before, after a read that met writes
  std::mutex mu_;
  WatchedMap watched_;
  // The watch of each directory the walk has open, by its descriptor, for beingWritten: a
  // descriptor's number is given out again only once it is closed, and then watched again.
  std::unordered_map<int, int> byFd_;
  // The names written to and not closed since, by the watch of their directory.
  std::unordered_map<int, std::vector<Writing>> writing_;
  std::atomic<std::size_t> writingCount_{0};
  int pinned_ = -1;  // the watch of the playlist's folder
  unsigned scan_ = 0;
  std::size_t renewed_ = 0;           // directories watched in this scan
  std::size_t failed_ = 0;            // in this scan
  int failure_ = 0;                   // the last one's code
  std::optional<RemotePart> remote_;  // the first part met in this scan
  std::mutex fuseMu_;
  std::unordered_map<dev_t, bool> fuseOnDisk_;  // whether a FUSE device is a disk of this machine
};

#endif

// Elsewhere the watch hears of no change, and the timed rescans keep the playlist current.
class SignalsOnly final : public PosixWatch {
 public:
  bool hearsChanges() const override { return false; }
  void beginScan(FunctionRef<void(const NameChange&)>) override {}
  void watch(const Dir&, std::string_view) override {}
  void beingWritten(const Dir&, std::vector<std::string>&) override {}
  WatchReport endScan(bool) override { return {}; }
  WatchReport endPartialScan(const std::vector<std::string>&) override { return {}; }
  std::optional<std::uint64_t> watchPlaylistFolder(const Dir&) override { return std::nullopt; }
  std::size_t descriptors() const override { return 0; }
  Woken wait(WatchClock::time_point deadline, FunctionRef<bool(const NameChange&)>) override {
    for (;;) {
      struct pollfd fds[1] = {{rescanWakeFd(), POLLIN, 0}};
      const int n = ::poll(fds, 1, pollTimeout(deadline));
      if (n < 0 && errno != EINTR) return Woken::deadline;
      if (n > 0 && (fds[0].revents & POLLIN) != 0) return Woken::requested;
      if (WatchClock::now() >= deadline) return Woken::deadline;
    }
  }
};

}  // namespace

std::unique_ptr<ChangeWatch> watchChanges([[maybe_unused]] const std::string& root) {
#if defined(__linux__)
  return std::make_unique<Inotify>(root);
#else
  return std::make_unique<SignalsOnly>();
#endif
}

}  // namespace qj::platform

// The watch on POSIX systems: inotify on Linux; elsewhere it hears of no change, and wakes for a
// rescan request alone.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/change_watch.h"
#include "platform/posix_stop.h"
#include "platform/system_error.h"

#if defined(__linux__)
#include <sys/inotify.h>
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
// or itself made readable or not, and the directory itself going away. Content is not watched:
// the playlist depends on names only.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

// "/proc/self/fd/N", the name by which the system finds what a descriptor stands for.
struct ProcPath {
  explicit ProcPath(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
  char text[32];
};

class Inotify final : public PosixWatch {
 public:
  Inotify() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), initError_(fd_ < 0 ? errno : 0) {}
  ~Inotify() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool hearsChanges() const override { return true; }

  void beginScan() override {
    const std::lock_guard lock(mu_);
    ++scan_;
    failed_ = 0;
    failure_ = 0;
  }

  void watch(const Dir& dir) override {
    const int fd = static_cast<int>(dir.value());
    // Through the descriptor the walk opened, so that neither a path too long for the system
    // nor a link put in the directory's place meanwhile can lead the watch elsewhere.
    int wd = -1;
    int err = initError_;
    if (fd_ >= 0) {
      wd = ::inotify_add_watch(fd_, ProcPath(fd).text, kWatchMask);
      err = errno;
    }
    const std::lock_guard lock(mu_);
    if (wd < 0) {
      ++failed_;
      failure_ = err;
      return;
    }
    // The same directory watched again has the same watch.
    watched_[wd] = scan_;
  }

  void beingWritten(const Dir&, std::vector<std::string>&) override {}

  std::size_t descriptors() const override { return fd_ >= 0 ? 1 : 0; }

  std::optional<std::uint64_t> watchPlaylistFolder(const Dir& dir) override {
    if (fd_ < 0) return std::nullopt;
    // Asked with IN_MASK_ADD and the same events, a watch the directory has comes back as it
    // is; one made only now for the asking is taken away again.
    const int wd = ::inotify_add_watch(fd_, ProcPath(static_cast<int>(dir.value())).text,
                                       kWatchMask | IN_MASK_ADD);
    if (wd < 0) return std::nullopt;
    const std::lock_guard lock(mu_);
    if (watched_.count(wd) != 0) return static_cast<std::uint64_t>(wd);
    ::inotify_rm_watch(fd_, wd);
    return std::nullopt;
  }

  WatchReport endScan(bool complete) override {
    const std::lock_guard lock(mu_);
    if (complete) {
      for (auto it = watched_.begin(); it != watched_.end();) {
        if (it->second == scan_) {
          ++it;
          continue;
        }
        ::inotify_rm_watch(fd_, it->first);
        it = watched_.erase(it);
      }
    }
    WatchReport report;
    for (const auto& [wd, scan] : watched_) report.watched += scan == scan_ ? 1 : 0;
    report.unwatched = failed_;
    if (failed_ > 0) report.why = why(failure_);
    return report;
  }

  Woken wait(WatchClock::time_point deadline,
             FunctionRef<bool(const NameChange&)> matters) override {
    for (;;) {
      // A descriptor of -1 (no stop signals taken) is passed over.
      struct pollfd fds[2] = {{rescanWakeFd(), POLLIN, 0}, {fd_, POLLIN, 0}};
      const int n = ::poll(fds, fd_ >= 0 ? 2 : 1, pollTimeout(deadline));
      if (n < 0 && errno != EINTR) return Woken::deadline;
      if (n > 0 && (fds[0].revents & POLLIN) != 0) return Woken::requested;
      if (n > 0 && (fds[1].revents & POLLIN) != 0 && readEvents(matters)) return Woken::changed;
      if (WatchClock::now() >= deadline) return Woken::deadline;
    }
  }

 private:
  static std::string why(int err) {
    switch (err) {
      case ENOSPC:
        return "the system's limit of watches is reached (raise fs.inotify.max_user_watches)";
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

  // Reads the events waiting; whether one of them matters.
  bool readEvents(FunctionRef<bool(const NameChange&)> matters) {
    alignas(struct inotify_event) char buf[64 * 1024];
    bool any = false;
    for (;;) {
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return any;
      for (ssize_t at = 0; at < got;) {
        struct inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof ev);
        const char* name = buf + at + sizeof ev;
        at += static_cast<ssize_t>(sizeof ev + ev.len);
        if (ev.mask & IN_Q_OVERFLOW) {
          any = true;  // changes were lost: only a whole rescan can tell
          continue;
        }
        std::unique_lock lock(mu_);
        const auto it = watched_.find(ev.wd);
        if (it == watched_.end()) continue;  // a directory no longer watched
        if (ev.mask & IN_IGNORED) {
          watched_.erase(it);  // removed, or on a file system unmounted
          continue;
        }
        lock.unlock();
        if (ev.len == 0 || (ev.mask & (IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          any = true;  // the watched directory itself changed
          continue;
        }
        NameChange change;
        change.folder = static_cast<std::uint64_t>(ev.wd);
        change.name = std::string_view(name, ::strnlen(name, ev.len));
        change.isDir = (ev.mask & IN_ISDIR) != 0;
        change.attributesOnly = (ev.mask & ~IN_ISDIR) == IN_ATTRIB;
        change.removed = (ev.mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
        if (matters(change)) any = true;
      }
    }
  }

  int fd_;
  int initError_;
  std::mutex mu_;
  std::unordered_map<int, unsigned> watched_;  // each watch, and the last scan that renewed it
  unsigned scan_ = 0;
  std::size_t failed_ = 0;  // in this scan
  int failure_ = 0;         // the last one's code
};

#endif

// Elsewhere the watch hears of no change, and the timed rescans keep the playlist current.
class SignalsOnly final : public PosixWatch {
 public:
  bool hearsChanges() const override { return false; }
  void beginScan() override {}
  void watch(const Dir&) override {}
  void beingWritten(const Dir&, std::vector<std::string>&) override {}
  WatchReport endScan(bool) override { return {}; }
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

std::unique_ptr<ChangeWatch> watchChanges(const std::string&) {
#if defined(__linux__)
  return std::make_unique<Inotify>();
#else
  return std::make_unique<SignalsOnly>();
#endif
}

}  // namespace qj::platform

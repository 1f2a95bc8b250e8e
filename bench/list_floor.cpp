// The listing floor: reads every directory of a tree once and does nothing else.
//
//   list_floor [-j N] ROOT
//
// Each directory is opened relative to its parent's descriptor (openat, not following links)
// and listed (getdents64 on Linux, readdir elsewhere); an entry's type comes from the listing,
// and only where the file system does not give it from a status call. Nothing is skipped but
// "." and "..". N threads (default 1) share one queue of directories to read. No path is ever
// formed, no name kept beyond its directory's listing: what a whole run of a scanner costs on
// top of this is what it does with the names. Prints one line of counts:
//
//   directories D entries E
//
// D counts ROOT and every directory below it, E every entry of every directory read. Exits 1,
// after reading what it can, when a directory cannot be opened or read (each one reported).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__) && __has_include(<sys/syscall.h>)
#include <sys/syscall.h>
#endif

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An open directory, closed when the last of its subdirectories waiting to be opened is.
struct Dir {
  int fd;
  explicit Dir(int f) : fd(f) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() { ::close(fd); }
};

// A directory to read: NAME in PARENT, or the path NAME for the root.
struct Job {
  std::shared_ptr<Dir> parent;
  std::string name;
};

// One thread's, on a cache line of its own.
struct alignas(64) Counts {
  unsigned long long dirs = 0;
  unsigned long long entries = 0;
  unsigned long long errors = 0;
};

// The directories not yet read. A stack, so that the walk goes deep first and the descriptors
// held open for directories with subdirectories still to open stay few.
class Queue {
 public:
  void push(Job j) {
    {
      std::lock_guard<std::mutex> lock(m_);
      jobs_.push_back(std::move(j));
    }
    cv_.notify_one();
  }

  // The next directory, or false once none is left and no thread is reading one that could
  // add more. A thread that gets a job calls done() when it has read it.
  bool pop(Job& out) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return !jobs_.empty() || busy_ == 0; });
    if (jobs_.empty()) return false;
    out = std::move(jobs_.back());
    jobs_.pop_back();
    ++busy_;
    return true;
  }

  void done() {
    bool last;
    {
      std::lock_guard<std::mutex> lock(m_);
      last = --busy_ == 0 && jobs_.empty();
    }
    if (last) cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Job> jobs_;
  int busy_ = 0;
};

bool isDotOrDotDot(const char* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// 1 for a directory, 0 for anything else, -1 when it cannot be learned.
int statType(int dirFd, const char* name) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

void report(const Job& j, const char* what, int err) {
  std::fprintf(stderr, "list_floor: %s %s: %s\n", what, j.name.c_str(), std::strerror(err));
}

class Reader {
 public:
  Reader(Queue& q, Counts& c) : q_(q), c_(c) {
#if defined(SYS_getdents64)
    buf_.resize(64 * 1024);
#endif
  }

  void run() {
    Job j;
    while (q_.pop(j)) {
      read(j);
      j = Job();  // lets go of the parent before the queue may end
      q_.done();
    }
  }

 private:
  void read(const Job& j) {
    int fd = j.parent ? ::openat(j.parent->fd, j.name.c_str(), kDirFlags)
                      : ::open(j.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      report(j, "cannot open", errno);
      ++c_.errors;
      return;
    }
    auto dir = std::make_shared<Dir>(fd);
    ++c_.dirs;
    int err = list(fd, [&](const char* name, int isDir) {
      ++c_.entries;
      if (isDir == 1) q_.push(Job{dir, name});
    });
    if (err != 0) {
      report(j, "cannot read", err);
      ++c_.errors;
    }
  }

#if defined(SYS_getdents64)
  // The stream as the kernel gives it, through one buffer reused for every directory.
  template <class F>
  int list(int fd, F&& onEntry) {
    for (;;) {
      long n = ::syscall(SYS_getdents64, fd, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return 0;
      for (long pos = 0; pos < n;) {
        // A record: inode (8 bytes), offset (8), record length (2), type (1), name.
        const char* rec = buf_.data() + pos;
        unsigned short reclen;
        std::memcpy(&reclen, rec + 16, sizeof reclen);
        const unsigned char type = static_cast<unsigned char>(rec[18]);
        const char* name = rec + 19;
        pos += reclen;
        if (isDotOrDotDot(name)) continue;
        onEntry(name, type == DT_UNKNOWN ? statType(fd, name) : type == DT_DIR ? 1 : 0);
      }
    }
  }
#else
  template <class F>
  int list(int fd, F&& onEntry) {
    // closedir closes the descriptor it was given, which stays the Dir's: it gets a copy.
    int copy = ::dup(fd);
    if (copy < 0) return errno;
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
      int err = errno;
      ::close(copy);
      return err;
    }
    int result = 0;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        result = errno;
        break;
      }
      if (isDotOrDotDot(e->d_name)) continue;
#if defined(DT_DIR) && defined(DT_UNKNOWN)
      onEntry(e->d_name, e->d_type == DT_UNKNOWN ? statType(fd, e->d_name) : e->d_type == DT_DIR);
#else
      onEntry(e->d_name, statType(fd, e->d_name));
#endif
    }
    ::closedir(d);
    return result;
  }
#endif

  Queue& q_;
  Counts& c_;
  std::vector<char> buf_;
};

// As many descriptors as the system lets this process have: each thread holds the directories
// along its way down that still have subdirectories to open.
void raiseDescriptorLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

int usage() {
  std::fputs("usage: list_floor [-j N] ROOT\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long threads = 1;
  const char* root = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-j" && i + 1 < argc) {
      char* end = nullptr;
      threads = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || threads < 1 || threads > 1024) return usage();
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (root == nullptr && !a.empty() && a[0] != '-') {
      root = argv[i];
    } else {
      return usage();
    }
  }
  if (root == nullptr) return usage();

  raiseDescriptorLimit();
  Queue q;
  q.push(Job{nullptr, root});
  std::vector<Counts> counts(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  pool.reserve(counts.size());
  for (Counts& c : counts) {
    pool.emplace_back([&q, &c] {
      Reader r(q, c);
      r.run();
    });
  }
  Counts total;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    pool[i].join();
    total.dirs += counts[i].dirs;
    total.entries += counts[i].entries;
    total.errors += counts[i].errors;
  }
  std::printf("directories %llu entries %llu\n", total.dirs, total.entries);
  return total.errors == 0 ? 0 : 1;
}

// The operating-system interface on POSIX hosts (Linux, macOS, the BSDs).
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <iterator>
#include <new>
#include <random>
#include <thread>

#include "platform/platform.h"
#include "platform/system_error.h"

#if defined(__linux__) && __has_include(<sys/syscall.h>)
#include <sys/syscall.h>
#endif
#if defined(SYS_getdents64)
#define QJSCAN_HAVE_GETDENTS64 1
#else
#define QJSCAN_HAVE_GETDENTS64 0
#endif
#if defined(__linux__) && __has_include(<sys/mman.h>) && __has_include(<sys/sendfile.h>)
#include <sys/mman.h>
#include <sys/sendfile.h>
#if defined(MFD_CLOEXEC)
#define QJSCAN_HAVE_MEMFD 1
#endif
#endif
#if defined(__linux__) && __has_include(<sys/vfs.h>)
#include <sys/vfs.h>
#define QJSCAN_HAVE_STATFS_TYPE 1
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
#include <sys/mount.h>
#include <sys/param.h>
#if defined(MNT_LOCAL)
#define QJSCAN_HAVE_MNT_LOCAL 1
#endif
#endif
#if !defined(QJSCAN_HAVE_STATFS_TYPE)
#define QJSCAN_HAVE_STATFS_TYPE 0
#endif
#if !defined(QJSCAN_HAVE_MNT_LOCAL)
#define QJSCAN_HAVE_MNT_LOCAL 0
#endif
#if !defined(QJSCAN_HAVE_MEMFD)
#define QJSCAN_HAVE_MEMFD 0
#endif

namespace qj::platform {
namespace {

// The system's description of an error ("no such file or directory").
std::string reason(int err) { return asReason(std::strerror(err)); }

// "op: reason", for a step that names no path.
Error sysError(std::string_view op, int err) {
  return stepError(op, {}, reason(err), err == EMFILE || err == ENFILE);
}

Error sysError(std::string_view op, const std::string& path, int err) {
  return stepError(op, path, reason(err), err == EMFILE || err == ENFILE);
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

#if defined(O_PATH)
constexpr int kSearchFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int kSearchFlags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kSearchFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Opens a path too long for one system call in pieces shorter than the limit, each relative to
// the last. The leading pieces are only searched, as a normal look-up would, links included;
// the last one is opened with lastFlags.
int openLong(const std::string& path, int lastFlags) {
  constexpr std::size_t kPiece = PATH_MAX / 2;
  std::size_t i = 0;
  int fd;
  if (!path.empty() && path[0] == '/') {
    fd = ::open("/", kSearchFlags);
    while (i < path.size() && path[i] == '/') ++i;
  } else {
    fd = ::open(".", kSearchFlags);
  }
  if (i == path.size() && fd >= 0) {  // the whole path is "/" or "."
    int again = ::openat(fd, ".", lastFlags);
    int err = errno;
    ::close(fd);
    errno = err;
    return again;
  }
  while (fd >= 0 && i < path.size()) {
    // Cut after the last separator that keeps the piece below the limit.
    std::size_t end = path.size();
    if (end - i > kPiece) {
      end = path.rfind('/', i + kPiece);
      if (end == std::string::npos || end <= i) {  // a single element longer than a piece
        end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
      }
    }
    std::string piece = path.substr(i, end - i);
    i = end;
    while (i < path.size() && path[i] == '/') ++i;
    int next = ::openat(fd, piece.c_str(), i == path.size() ? lastFlags : kSearchFlags);
    int err = errno;
    ::close(fd);
    errno = err;
    fd = next;
  }
  return fd;
}

}  // namespace

Error currentDir(std::string& out) {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      out = std::move(buf);
      return {};
    }
    if (errno != ERANGE) return Error("getwd: " + reason(errno));
    buf.resize(buf.size() * 2);
  }
}

Error statIsDir(const std::string& path, bool& isDir) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENAMETOOLONG) return sysError("stat", path, errno);
    // Past the length limit, follow the path piece by piece and look at what it names.
    int fd = openLong(path, kSearchFlags & ~O_DIRECTORY);
    if (fd < 0) return sysError("stat", path, errno);
    int rc = ::fstat(fd, &st);
    int err = errno;
    ::close(fd);
    if (rc != 0) return sysError("stat", path, err);
  }
  isDir = S_ISDIR(st.st_mode);
  return {};
}

Error openDir(const std::string& path, DirHandle& out, bool followLink) {
  const int flags = followLink ? kDirFlags & ~O_NOFOLLOW : kDirFlags;
  int fd = -1;
  if (path.size() < PATH_MAX) fd = ::open(path.c_str(), flags);
  if (path.size() >= PATH_MAX || (fd < 0 && errno == ENAMETOOLONG)) fd = openLong(path, flags);
  if (fd < 0) return sysError("open", path, errno);
  out.value = fd;
  return {};
}

Error openDirAt(DirHandle parent, const std::string& name, DirHandle& out) {
  int fd = ::openat(static_cast<int>(parent.value), name.c_str(), kDirFlags);
  if (fd < 0) return sysError("open", name, errno);
  out.value = fd;
  return {};
}

void closeDir(DirHandle dir) {
  if (dir.valid()) ::close(static_cast<int>(dir.value));
}

Error identify(DirHandle dir, DirId& out) {
  struct stat st;
  if (::fstat(static_cast<int>(dir.value), &st) != 0) return Error("fstat: " + reason(errno));
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  return {};
}

Error identifyEntry(DirHandle dir, const std::string& name, DirId& out) {
  struct stat st;
  if (::fstatat(static_cast<int>(dir.value), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return sysError("lstat", name, errno);
  }
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  return {};
}

namespace {

// An entry's own type when the listing does not tell it (some file systems never do): 1 for a
// directory, 0 for anything else, -1 when it cannot be learned (an entry that vanished since the
// listing, or a directory that may be read but not searched).
int entryType(int dirFd, const char* name) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

bool isDotOrDotDot(const char* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

}  // namespace

#if QJSCAN_HAVE_GETDENTS64

// Reading the directory stream directly saves the per-directory allocation and the extra
// status calls of opendir, and reuses one buffer for the whole run.
DirReader::DirReader() : buf_(64 * 1024) {}

Error DirReader::read(DirHandle dir, FunctionRef<void(std::string_view name, bool isDir)> onEntry) {
  const int fd = static_cast<int>(dir.value);
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("getdents", errno);
    }
    if (n == 0) return {};
    for (long pos = 0; pos < n;) {
      // The record layout of getdents64: inode, offset, record length, type, name.
      const char* rec = buf_.data() + pos;
      unsigned short reclen;
      std::memcpy(&reclen, rec + 16, sizeof reclen);
      const unsigned char type = static_cast<unsigned char>(rec[18]);
      const char* name = rec + 19;
      pos += reclen;
      if (isDotOrDotDot(name)) continue;
      const int known = type == DT_UNKNOWN ? entryType(fd, name) : type == DT_DIR ? 1 : 0;
      if (known >= 0) onEntry(std::string_view(name), known == 1);
    }
  }
}

#else

DirReader::DirReader() = default;

Error DirReader::read(DirHandle dir, FunctionRef<void(std::string_view name, bool isDir)> onEntry) {
  // opendir takes the descriptor over, so it gets a copy and the handle stays the caller's.
  int fd = ::dup(static_cast<int>(dir.value));
  if (fd < 0) return sysError("opendir", errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return sysError("opendir", err);
  }
  Error result;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) result = sysError("readdir", errno);
      break;
    }
    if (isDotOrDotDot(e->d_name)) continue;
#if defined(DT_DIR) && defined(DT_UNKNOWN)
    const int known = e->d_type == DT_UNKNOWN ? entryType(fd, e->d_name) : e->d_type == DT_DIR;
#else
    const int known = entryType(fd, e->d_name);
#endif
    if (known >= 0) onEntry(std::string_view(e->d_name), known == 1);
  }
  ::closedir(d);
  return result;
}

#endif

// ---------------------------------------------------------------------------------------------
// The output file.

namespace {

// Why an existing entry that is not a regular file may not be written as one.
const char* notRegular(mode_t m) {
  if (S_ISLNK(m)) return "is a symbolic link";
  if (S_ISDIR(m)) return "is a directory";
  if (S_ISFIFO(m)) return "is a named pipe";
  if (S_ISSOCK(m)) return "is a socket";
  if (S_ISCHR(m) || S_ISBLK(m)) return "is a device";
  return "is not a regular file";
}

// The signals that end the process by default and that a handler can catch. SIGPIPE and SIGXFSZ
// are ignored for the whole run, so that they show as failed writes instead.
constexpr int kStopSignals[] = {
    SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#if defined(SIGIO)
    SIGIO,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
};

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

// The new file that a signal must remove before it ends the process: its folder and its name,
// set before the file is created and cleared once it is renamed or removed.
volatile sig_atomic_t cleanupArmed = 0;
int cleanupDir = -1;
char cleanupName[PATH_MAX];
struct sigaction savedActions[std::size(kStopSignals)];
bool handlersInstalled = false;

extern "C" void removeNewFileAndStop(int sig) {
  if (cleanupArmed) ::unlinkat(cleanupDir, cleanupName, 0);
  // The signal's own action then ends the process, with the status it would have had.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void armCleanup(int dir, const std::string& name) {
  cleanupArmed = 0;
  cleanupDir = dir;
  const std::size_t n = std::min(name.size(), sizeof cleanupName - 1);
  std::memcpy(cleanupName, name.data(), n);
  cleanupName[n] = '\0';
  cleanupArmed = 1;
  if (handlersInstalled) return;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    struct sigaction old {};
    ::sigaction(kStopSignals[i], nullptr, &old);
    savedActions[i] = old;
    // A signal the parent ignores (nohup) stays ignored; one with a handler is not ours.
    if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO) != 0) continue;
    struct sigaction sa {};
    sa.sa_handler = removeNewFileAndStop;
    sa.sa_mask = stopSignalSet();
    ::sigaction(kStopSignals[i], &sa, nullptr);
  }
  handlersInstalled = true;
}

void disarmCleanup() {
  cleanupArmed = 0;
  if (!handlersInstalled) return;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], &savedActions[i], nullptr);
  }
  handlersInstalled = false;
}

// Writes all of data at the descriptor's position; 0, or the error.
int writeFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int writeFullyAt(int fd, std::string_view data, off_t at) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return 0;
}

// Copies [at, at + length) of the file from to the same place of the file to, which may be the
// same file, through a buffer of the heap's; without memory for it this is a failed write. 0, or
// the error.
int copyRange(int from, int to, off_t at, std::size_t length) {
  const std::size_t bufSize = std::min<std::size_t>(length, 1 << 20);
  if (bufSize == 0) return 0;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[bufSize]);
  if (!buf) return ENOMEM;
  while (length > 0) {
    ssize_t n = ::pread(from, buf.get(), std::min(length, bufSize), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    if (int err = writeFullyAt(to, std::string_view(buf.get(), static_cast<std::size_t>(n)), at)) {
      return err;
    }
    at += n;
    length -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Opens the directory at path to work in, relative to it: readable where it may be, so that it
// can be flushed, else only searchable.
int openFolder(const std::string& path) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int fd = path.size() < PATH_MAX ? ::open(path.c_str(), flags) : -1;
  if (fd < 0 && (path.size() >= PATH_MAX || errno == ENAMETOOLONG)) fd = openLong(path, flags);
  if (fd < 0 && errno == EACCES) {
    fd = path.size() < PATH_MAX ? ::open(path.c_str(), kSearchFlags) : openLong(path, kSearchFlags);
  }
  return fd;
}

void splitPath(const std::string& path, std::string& dir, std::string& name) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    dir = ".";
    name = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

// A random tail for the new file's name.
std::string randomTail() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(8, '\0');
  for (char& c : s) c = kChars[engine() % (sizeof kChars - 1)];
  return s;
}

}  // namespace

// Bytes kept in memory until they are complete: in an anonymous in-memory file where the system
// has one, so that a large document costs the process no page faults and the system copies it
// into the output file itself; in the process's heap elsewhere.
class MemoryStore {
 public:
  MemoryStore() {
#if QJSCAN_HAVE_MEMFD
    int fd = ::memfd_create("qjscan-playlist", MFD_CLOEXEC);
    if (fd >= 0) fd_ = fd;  // without one, the bytes stay in the heap
#endif
  }
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;
  ~MemoryStore() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::size_t size() const { return size_; }

  // 0, or the error.
  int append(std::string_view data) {
    if (fd_ < 0) {
      heap_ += data;
      size_ += data.size();
      return 0;
    }
    if (writeFully(fd_, data) == 0) {
      size_ += data.size();
      return 0;
    }
    // The in-memory file is refused (a file size limit, say): go on in the heap with what it
    // holds, so that only a real lack of memory can stop the run.
    std::string held(size_, '\0');
    for (std::size_t got = 0; got < size_;) {
      ssize_t r = ::pread(fd_, held.data() + got, size_ - got, static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return r < 0 ? errno : EIO;
      got += static_cast<std::size_t>(r);
    }
    ::close(fd_);
    fd_ = -1;
    heap_ = std::move(held);
    heap_ += data;
    size_ += data.size();
    return 0;
  }

  // Copies [from, from + length) to the same place of the file fd; 0, or the error.
  int copyTo(int fd, std::size_t from, std::size_t length) const {
    if (fd_ < 0) return writeFullyAt(fd, std::string_view(heap_).substr(from, length),
                                   static_cast<off_t>(from));
    off_t in = static_cast<off_t>(from);
    std::size_t left = length;
#if QJSCAN_HAVE_MEMFD
    if (::lseek(fd, in, SEEK_SET) < 0) return errno;
    while (left > 0) {
      ssize_t n = ::sendfile(fd, fd_, &in, std::min<std::size_t>(left, 1 << 30));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) break;  // copy the rest by hand
      if (n < 0) return errno;
      if (n == 0) return EIO;
      left -= static_cast<std::size_t>(n);
    }
#endif
    // Where the system cannot copy between these two files, read the source back piece by
    // piece.
    return copyRange(fd_, fd, in, left);
  }

 private:
  int fd_ = -1;
  std::string heap_;
  std::size_t size_ = 0;
};

namespace {

// Makes the blocks of [0, length) of the file its own, where the file system cannot reserve
// them: each stretch is written back with the bytes it holds (holes read as zeros), so that the
// content is never changed and a full disk shows before anything new is written. 0, or the error.
int allocateByRewriting(int fd, off_t length) {
  return copyRange(fd, fd, 0, static_cast<std::size_t>(length));
}

// Makes the store the whole content of the regular file fd, whose old length is oldSize, so that
// the old content stays whole on every failure: the new length must fit the file-size limit, the
// space is reserved (or the old blocks made the file's own) first, and the part past the old
// length is written before any old byte is touched. 0, or the error.
int replaceInPlace(int fd, const struct stat& old, const MemoryStore& store) {
  const std::size_t size = store.size();
  const std::uint64_t oldSize = static_cast<std::uint64_t>(old.st_size);
  struct rlimit rl;
  if (::getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      size > static_cast<std::uint64_t>(rl.rlim_cur)) {
    return EFBIG;
  }
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(oldSize, size));
  bool reserved = false;
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
  if (size > 0) {
    int rc;
    do {
      rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
      const int err = errno;
      (void)::ftruncate(fd, static_cast<off_t>(oldSize));  // gives back what was reserved
      return err;
    }
    reserved = rc == 0;
  }
#endif
  // A sparse old file on a file system that cannot reserve: its holes would need new blocks
  // halfway through the write.
  if (!reserved && kept > 0 && static_cast<std::uint64_t>(old.st_blocks) * 512 < kept) {
    if (int err = allocateByRewriting(fd, static_cast<off_t>(kept))) return err;
  }
  if (size > kept) {
    if (int err = store.copyTo(fd, kept, size - kept)) {
      (void)::ftruncate(fd, static_cast<off_t>(oldSize));
      return err;
    }
  }
  if (int err = store.copyTo(fd, 0, kept)) return err;
  if (oldSize > size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) return errno;
  return 0;
}

}  // namespace

struct OutputFile::State {
  std::string path;  // as given, for messages
  Way way = Way::replace;
  // The folder of the file written (replace, in place): open only when its path is too long
  // for one call, so that the scan has every descriptor but the file's own.
  int dir = -1;
  std::string folder;
  std::string where;    // what goes before a name in the folder in a call relative to dir
  std::string name;     // the name of the file written in it
  std::string newName;  // the new file's (replace)
  int fd = -1;
  struct stat old {};  // the file replaced in place
  std::unique_ptr<MemoryStore> store;  // in place

  // Removes the new file, if there is one.
  void discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!newName.empty()) ::unlinkat(dir, at(newName).c_str(), 0);
    newName.clear();
    disarmCleanup();
  }

  ~State() {
    if (way == Way::replace) discard();
    if (fd >= 0) ::close(fd);
    if (dir >= 0) ::close(dir);
  }

  std::string at(const std::string& n) const { return where + n; }
  // Names in a folder of a short path are given whole, and the folder is let go.
  void settle(const std::string& f) {
    folder = f;
    if (f.size() + NAME_MAX + 2 >= PATH_MAX) return;
    ::close(dir);
    dir = AT_FDCWD;
    where = f == "/" ? f : f + "/";
  }

  Error locate(OutputKind kind, bool& exists, struct stat& st);
  Error createNew(unsigned mode, bool exists, const struct stat& st, bool& cannotReplace);
  Error openInPlace();
};

// Finds the entry that is written: the path's own, or for the user's own path the final target
// of a chain of links. Leaves dir and name on it.
Error OutputFile::State::locate(OutputKind kind, bool& exists, struct stat& st) {
  std::string folder;
  splitPath(path, folder, name);
  for (int hops = 0;; ++hops) {
    if (name.empty() || name == "." || name == "..") {
      // A path that ends in a separator or a dot names a directory, if anything.
      bool isDir = false;
      if (!statIsDir(path, isDir) && isDir) return Error("open " + path + ": is a directory");
      return sysError("open", path, ENOENT);
    }
    if (dir >= 0) ::close(dir);
    dir = openFolder(folder);
    if (dir < 0) return sysError("open", path, errno);
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return sysError("open", path, errno);
      exists = false;
      settle(folder);
      return {};
    }
    exists = true;
    if (!S_ISLNK(st.st_mode) || kind == OutputKind::regularOnly) break;
    if (hops == 40) return sysError("open", path, ELOOP);
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return sysError("open", path, errno);
    target.resize(static_cast<std::size_t>(n));
    std::string sub;
    splitPath(target, sub, name);
    folder = target.find('/') == std::string::npos ? folder
             : target[0] == '/'                   ? sub
                                                  : folder + "/" + sub;
  }
  settle(folder);
  if (S_ISDIR(st.st_mode)) return Error("open " + path + ": is a directory");
  if (kind == OutputKind::regularOnly && !S_ISREG(st.st_mode)) {
    return Error("open " + path + ": " + notRegular(st.st_mode));
  }
  if (S_ISREG(st.st_mode) && ::faccessat(dir, at(name).c_str(), W_OK, AT_EACCESS) != 0) {
    // One the user may not write stays refused, though the folder would take a new one.
    return sysError("open", path, errno);
  }
  return {};
}

Error OutputFile::State::createNew(unsigned mode, bool exists, const struct stat& st,
                                   bool& cannotReplace) {
  // Room for the dot and the tail within the longest name a folder takes.
  const std::string base = "." + name.substr(0, std::min<std::size_t>(name.size(), NAME_MAX - 10));
  for (int attempt = 0;; ++attempt) {
    std::string candidate = base + "." + randomTail();
    armCleanup(dir, at(candidate));
    newName = candidate;
    do {
      fd = ::openat(dir, at(candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(exists ? 0600 : mode));
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) break;
    const int err = errno;
    newName.clear();
    disarmCleanup();
    if (err == EEXIST && attempt < 100) continue;
    if ((err == EACCES || err == EPERM) && exists) {
      cannotReplace = true;
      return {};
    }
    return sysError("open", path, err);
  }
  if (!exists) return {};
  struct stat mine;
  if (::fstat(fd, &mine) != 0) return sysError("open", path, errno);
  if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
      ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    if (errno != EPERM) return sysError("open", path, errno);
    discard();  // a file of ours would change who owns the playlist
    cannotReplace = true;
    return {};
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0) return sysError("open", path, errno);
  return {};
}

Error OutputFile::State::openInPlace() {
  // Read as well where it may be, so that the holes of an old file can be made its own.
  for (int access : {O_RDWR, O_WRONLY}) {
    do {
      fd = ::openat(dir, at(name).c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EACCES) break;
  }
  if (fd < 0) return sysError("open", path, errno);
  if (::fstat(fd, &old) != 0) return sysError("open", path, errno);
  if (!S_ISREG(old.st_mode)) return Error("open " + path + ": " + notRegular(old.st_mode));
  // Written in place, every other name of the file would show the new content.
  if (old.st_nlink > 1) return sysError("open", path, EMLINK);
  store = std::make_unique<MemoryStore>();
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return {};
}

OutputFile::OutputFile() : s_(new State) {}
OutputFile::~OutputFile() { delete s_; }

Error OutputFile::open(const std::string& path, unsigned mode, OutputKind kind) {
  State& s = *s_;
  s.path = path;
  bool exists = false;
  struct stat st {};
  if (Error e = s.locate(kind, exists, st)) return e;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe the user named: written as it is. No stop request is held here, so
    // a pipe that no one reads does not keep the process from ending.
    s.way = Way::direct;
    do {
      s.fd = ::openat(s.dir, s.at(s.name).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (s.fd < 0 && errno == EINTR);
    if (s.fd < 0) return sysError("open", path, errno);
    return {};
  }
  bool cannotReplace = false;
  s.way = Way::replace;
  if (Error e = s.createNew(mode, exists, st, cannotReplace)) {
    s.discard();
    return e;
  }
  if (!cannotReplace) return {};
  s.way = Way::inPlace;
  return s.openInPlace();
}

Error OutputFile::write(std::string_view data) {
  State& s = *s_;
  const int err = s.way == Way::inPlace ? s.store->append(data) : writeFully(s.fd, data);
  if (err != 0) return sysError("write", s.path, err);
  return {};
}

Error OutputFile::commit() {
  State& s = *s_;
  if (s.fd < 0) return {};
  if (s.way == Way::direct) {
    int rc = ::close(s.fd);
    int err = errno;
    s.fd = -1;
    // After an interrupted close the descriptor is gone all the same; that is no failure.
    if (rc != 0 && err != EINTR) return sysError("close", s.path, err);
    return {};
  }
  if (s.way == Way::inPlace) {
    // A stop request waits while the old file's bytes change, so that it holds the old content
    // or the whole new one.
    const sigset_t set = stopSignalSet();
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &set, &before);
    const int err = replaceInPlace(s.fd, s.old, *s.store);
    const int rc = ::close(s.fd);
    const int closeErr = errno;
    s.fd = -1;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (err != 0) return sysError("write", s.path, err);
    if (rc != 0 && closeErr != EINTR) return sysError("close", s.path, closeErr);
    return {};
  }
  // The data reaches the device before the name does, so that a power cut leaves the old file
  // or the whole new one.
  int rc;
  do {
    rc = ::fsync(s.fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINVAL) {
    const int err = errno;
    s.discard();
    return sysError("write", s.path, err);
  }
  rc = ::close(s.fd);
  const int closeErr = errno;
  s.fd = -1;
  if (rc != 0 && closeErr != EINTR) {
    s.discard();
    return sysError("close", s.path, closeErr);
  }
  if (::renameat(s.dir, s.at(s.newName).c_str(), s.dir, s.at(s.name).c_str()) != 0) {
    const int err = errno;
    s.discard();
    return sysError("rename", s.path, err);
  }
  s.newName.clear();
  disarmCleanup();
  // The new name itself reaches the device; a folder that cannot be flushed has it soon enough.
  const int folder = s.dir >= 0 ? s.dir : openFolder(s.folder);
  if (folder >= 0) (void)::fsync(folder);
  if (folder >= 0 && folder != s.dir) ::close(folder);
  return {};
}

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

unsigned stderrColumns() {
#if defined(TIOCGWINSZ)
  struct winsize ws {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
#endif
  return 0;
}

bool stdoutIsCharDevice() {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

namespace {
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // console write failures are ignored
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void writeOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void writeErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

void ignoreWriteSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  // A file size limit makes a write fail with its error instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
}

std::size_t openFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(rl.rlim_cur);
}

unsigned processorCount() {
#if defined(__linux__) && defined(CPU_COUNT)
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
#endif
  return std::max(1U, std::thread::hardware_concurrency());
}

ThreadUsage threadUsage() {
  ThreadUsage u;
#if defined(CLOCK_THREAD_CPUTIME_ID)
  struct timespec ts;
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0) {
    u.cpu = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000U +
            static_cast<std::uint64_t>(ts.tv_nsec);
  }
#endif
#if defined(RUSAGE_THREAD)
  struct rusage ru;
  if (::getrusage(RUSAGE_THREAD, &ru) == 0) {
    u.waits = static_cast<std::uint64_t>(ru.ru_nvcsw);
    u.waitsCounted = true;
  }
#endif
  return u;
}

bool onNetworkFileSystem(const std::string& dir) {
#if QJSCAN_HAVE_STATFS_TYPE
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  // The file system's magic number, as <linux/magic.h> and the file systems' own sources have it.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:      // NFS
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x517BUL:      // SMB
    case 0x65735546UL:  // FUSE (sshfs, rclone, ntfs-3g and the like)
    case 0x01021997UL:  // 9P
    case 0x00C36400UL:  // Ceph
    case 0x5346414FUL:  // AFS
    case 0x6B414653UL:  // kAFS
    case 0x47504653UL:  // GPFS
    case 0x0BD00BD0UL:  // Lustre
    case 0x013111A8UL:  // IBRIX
    case 0x73757245UL:  // Coda
      return true;
    default:
      return false;
  }
#elif QJSCAN_HAVE_MNT_LOCAL
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  return (fs.f_flags & MNT_LOCAL) == 0;
#else
  (void)dir;
  return false;
#endif
}

bool environmentValue(const char* name, std::string& out) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  out = v;
  return true;
}

Error fullPath(const std::string& path, std::string& out) {
  std::string cwd;
  if (Error e = currentDir(cwd)) return e;
  out = cwd + "/" + path;
  return {};
}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace qj::platform

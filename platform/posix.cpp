// The operating-system interface on POSIX hosts (Linux, macOS, the BSDs).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "platform/platform.h"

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

// The system's description of an error, with a lower-case first letter ("no such file or
// directory").
std::string reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error::Kind kindOf(int err) {
  return err == EMFILE || err == ENFILE ? Error::Kind::noDescriptors : Error::Kind::other;
}

// "op: reason", for a step that names no path.
Error sysError(std::string_view op, int err) {
  std::string why = reason(err);
  return Error(std::string(op) + ": " + why, why, kindOf(err));
}

Error sysError(std::string_view op, const std::string& path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  std::string why = reason(err);
  msg += why;
  return Error(std::move(msg), std::move(why), kindOf(err));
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

Error lookup(const std::string& path, bool& isDir) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENAMETOOLONG) return sysError("lstat", path, errno);
    // Past the length limit, look the last element up relative to its opened parent.
    std::size_t slash = path.find_last_of('/');
    int fd = slash == std::string::npos
                 ? ::open(".", kSearchFlags)
                 : openLong(path.substr(0, slash == 0 ? 1 : slash), kSearchFlags);
    if (fd < 0) return sysError("lstat", path, errno);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int rc = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    int err = errno;
    ::close(fd);
    if (rc != 0) return sysError("lstat", path, err);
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

Error openParentDir(DirHandle child, DirHandle& out) {
  int fd = ::openat(static_cast<int>(child.value), "..", kDirFlags);
  if (fd < 0) return sysError("open", "..", errno);
  out.value = fd;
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

FileWriter::~FileWriter() {
  if (isOpen()) ::close(static_cast<int>(handle_));
}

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

// Opens the output file's last element name in the directory dir. With regularOnly, an entry
// that is not a regular file is refused before anything opens it, and the open itself neither
// follows a link nor waits (on a pipe that a swap slipped in meanwhile). Returns the descriptor,
// or -1 with errno set, or -1 with why set.
int openOutputAt(int dir, const char* name, unsigned mode, OutputKind kind, const char*& why) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY;
  if (kind == OutputKind::regularOnly) {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) {
        why = notRegular(st.st_mode);
        return -1;
      }
    } else if (errno != ENOENT) {
      return -1;
    }
    flags |= O_NOFOLLOW | O_NONBLOCK;
  }
  int fd;
  do {
    fd = ::openat(dir, name, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP && kind == OutputKind::regularOnly) why = "is a symbolic link";
  return fd;
}

}  // namespace

Error FileWriter::open(const std::string& path, unsigned mode, OutputKind kind) {
  path_ = path;
  failed_ = false;
  regular_ = false;
  oldSize_ = 0;
  const char* why = nullptr;
  int fd = -1;
  if (path.size() < PATH_MAX) fd = openOutputAt(AT_FDCWD, path.c_str(), mode, kind, why);
  if (fd < 0 && why == nullptr && (path.size() >= PATH_MAX || errno == ENAMETOOLONG)) {
    // Past the length limit (a deep root's default output), open it in its opened directory.
    std::size_t slash = path.find_last_of('/');
    int dir = slash == std::string::npos
                  ? ::open(".", kSearchFlags)
                  : openLong(path.substr(0, slash == 0 ? 1 : slash), kSearchFlags);
    if (dir >= 0) {
      std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      fd = openOutputAt(dir, name.c_str(), mode, kind, why);
      int err = errno;
      ::close(dir);
      errno = err;
    }
  }
  if (fd < 0 && why != nullptr) return Error("open " + path + ": " + why);
  if (fd < 0) return sysError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return sysError("open", path, err);
  }
  if (kind == OutputKind::regularOnly && !S_ISREG(st.st_mode)) {
    ::close(fd);  // swapped for something else between the look and the open
    return Error("open " + path + ": " + notRegular(st.st_mode));
  }
  if (kind == OutputKind::regularOnly) {
    // Back to ordinary blocking writes for the file itself.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  regular_ = S_ISREG(st.st_mode);
  oldSize_ = regular_ ? static_cast<std::uint64_t>(st.st_size) : 0;
  handle_ = fd;
  return {};
}

// The bytes of a new content: a string in memory, or an open file read by offset.
struct FileWriter::Source {
  std::string_view bytes;
  int fd = -1;
};

Error FileWriter::replace(const Source& src, std::size_t size) {
  const int fd = static_cast<int>(handle_);
  if (!regular_) return copy(src, 0, size, false);  // a device or a pipe: in order, as it comes
  auto fail = [&](int err) {
    failed_ = true;
    return sysError("write", path_, err);
  };
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
  // Reserving the whole new length first makes a full disk or a quota show here, before a byte
  // of the old content has changed, even for a file with holes.
  if (size > 0) {
    int rc;
    do {
      rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
      int err = errno;
      (void)::ftruncate(fd, static_cast<off_t>(oldSize_));  // gives back what was reserved
      return fail(err);
    }
    // A file system that cannot reserve still gets the old content kept by the order below.
  }
#endif
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(oldSize_, size));
  // The part past the old length first: it takes all the new space the file needs, and when it
  // cannot be written, cutting the file back leaves the old content as it was.
  if (size > kept) {
    if (Error e = copy(src, kept, size - kept, true)) {
      (void)::ftruncate(fd, static_cast<off_t>(oldSize_));
      return e;
    }
  }
  if (Error e = copy(src, 0, kept, true)) return e;
  if (oldSize_ > size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail(errno);
  return {};
}

Error FileWriter::copy(const Source& src, std::size_t from, std::size_t length, bool positioned) {
  const int fd = static_cast<int>(handle_);
  auto fail = [&](ssize_t n) {
    failed_ = true;
    return sysError("write", path_, n < 0 ? errno : EIO);
  };
  if (positioned && ::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return fail(-1);
  if (src.fd < 0) {
    std::string_view data = src.bytes.substr(from, length);
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(n);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  off_t offset = static_cast<off_t>(from);
  std::size_t left = length;
#if QJSCAN_HAVE_MEMFD
  while (left > 0) {
    ssize_t n = ::sendfile(fd, src.fd, &offset, std::min<std::size_t>(left, 1 << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) break;  // copy the rest by hand
    if (n <= 0) return fail(n);
    left -= static_cast<std::size_t>(n);
  }
#endif
  // Where the system cannot copy between these two files, read the source back piece by piece.
  if (left == 0) return {};
  // Without memory for the piece this is a failed write, so that the caller can still cut back
  // what it wrote past the old content.
  const std::size_t pieceSize = std::min<std::size_t>(left, 1 << 20);
  std::unique_ptr<char[]> piece(new (std::nothrow) char[pieceSize]);
  if (!piece) {
    failed_ = true;
    return sysError("write", path_, ENOMEM);
  }
  while (left > 0) {
    ssize_t n = ::pread(src.fd, piece.get(), std::min(left, pieceSize), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n);
    Source part{std::string_view(piece.get(), static_cast<std::size_t>(n))};
    if (Error e = copy(part, 0, part.bytes.size(), false)) return e;
    offset += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Error FileWriter::write(std::string_view data) { return replace(Source{data}, data.size()); }

Error FileWriter::close() {
  if (!isOpen()) return {};
  int rc = ::close(static_cast<int>(handle_));
  int err = errno;
  handle_ = -1;
  // After an interrupted close the descriptor is gone all the same; that is no failure.
  if (rc != 0 && !failed_ && err != EINTR) return sysError("close", path_, err);
  return {};
}

#if QJSCAN_HAVE_MEMFD

MemoryStore::MemoryStore() {
  int fd = ::memfd_create("qjscan-playlist", MFD_CLOEXEC);
  if (fd >= 0) handle_ = fd;  // without one, the bytes stay in the heap
}

MemoryStore::~MemoryStore() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

Error MemoryStore::append(std::string_view data) {
  if (handle_ == -1) {
    heap_ += data;
    size_ += data.size();
    return {};
  }
  const int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The in-memory file is refused (a file size limit, say): go on in the heap with what it
      // holds, so that only a real lack of memory can stop the run.
      std::string held(size_, '\0');
      std::size_t got = 0;
      while (got < size_) {
        ssize_t r = ::pread(fd, held.data() + got, size_ - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return Error(reason(r < 0 ? errno : EIO));
        got += static_cast<std::size_t>(r);
      }
      ::close(fd);
      handle_ = -1;
      heap_ = std::move(held);
      heap_ += data;
      size_ += data.size();
      return {};
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::size_t>(n);
  }
  return {};
}

Error FileWriter::write(const MemoryStore& store) {
  if (store.handle_ == -1) return write(std::string_view(store.heap_));
  return replace(Source{{}, static_cast<int>(store.handle_)}, store.size_);
}

#else

MemoryStore::MemoryStore() = default;
MemoryStore::~MemoryStore() = default;

Error MemoryStore::append(std::string_view data) {
  heap_ += data;
  size_ += data.size();
  return {};
}

Error FileWriter::write(const MemoryStore& store) { return write(std::string_view(store.heap_)); }

#endif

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

namespace {
sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void holdInterrupts() {
  const sigset_t set = interruptSignals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

void releaseInterrupts() {
  const sigset_t set = interruptSignals();
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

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

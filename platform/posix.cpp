// The operating-system interface on POSIX hosts (Linux, macOS, the BSDs).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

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

Error sysError(std::string_view op, const std::string& path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += reason(err);
  return Error(std::move(msg));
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

Error openParentDir(DirHandle child, DirHandle& out) {
  int fd = ::openat(static_cast<int>(child.value), "..", kDirFlags);
  if (fd < 0) return sysError("open", "..", errno);
  out.value = fd;
  return {};
}

namespace {

// An entry's own type when the listing does not tell it (some file systems never do).
bool entryIsDir(int dirFd, const char* name) {
  struct stat st;
  // An entry that vanished since the listing is still reported, as a plain name.
  return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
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
      return Error("getdents: " + reason(errno));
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
      bool isDir = type == DT_UNKNOWN ? entryIsDir(fd, name) : type == DT_DIR;
      onEntry(std::string_view(name), isDir);
    }
  }
}

#else

DirReader::DirReader() = default;

Error DirReader::read(DirHandle dir, FunctionRef<void(std::string_view name, bool isDir)> onEntry) {
  // opendir takes the descriptor over, so it gets a copy and the handle stays the caller's.
  int fd = ::dup(static_cast<int>(dir.value));
  if (fd < 0) return Error("opendir: " + reason(errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Error("opendir: " + reason(err));
  }
  Error result;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) result = Error("readdir: " + reason(errno));
      break;
    }
    if (isDotOrDotDot(e->d_name)) continue;
#if defined(DT_DIR) && defined(DT_UNKNOWN)
    bool isDir = e->d_type == DT_UNKNOWN ? entryIsDir(fd, e->d_name) : e->d_type == DT_DIR;
#else
    bool isDir = entryIsDir(fd, e->d_name);
#endif
    onEntry(std::string_view(e->d_name), isDir);
  }
  ::closedir(d);
  return result;
}

#endif

Error DirReader::list(const std::string& path, DirListing& out, bool followLink) {
  out.clear();
  DirHandle h;
  if (Error e = openDir(path, h, followLink)) return e;
  Error err = read(h, [&](std::string_view name, bool isDir) {
    out.entries.push_back(DirListing::Entry{out.names.size(), name.size(), isDir});
    out.names += name;
  });
  closeDir(h);
  return err;
}

FileWriter::~FileWriter() {
  if (isOpen()) ::close(static_cast<int>(handle_));
}

Error FileWriter::open(const std::string& path, unsigned mode) {
  path_ = path;
  failed_ = false;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = path.size() < PATH_MAX ? ::open(path.c_str(), kFlags, static_cast<mode_t>(mode)) : -1;
  if (fd < 0 && (path.size() >= PATH_MAX || errno == ENAMETOOLONG)) {
    // Past the length limit (a deep root's default output), open it in its opened directory.
    std::size_t slash = path.find_last_of('/');
    int dir = slash == std::string::npos
                  ? ::open(".", kSearchFlags)
                  : openLong(path.substr(0, slash == 0 ? 1 : slash), kSearchFlags);
    if (dir >= 0) {
      std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      fd = ::openat(dir, name.c_str(), kFlags, static_cast<mode_t>(mode));
      int err = errno;
      ::close(dir);
      errno = err;
    }
  }
  if (fd < 0) return sysError("open", path, errno);
  handle_ = fd;
  return {};
}

Error FileWriter::write(std::string_view data) {
  const int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return sysError("write", path_, n < 0 ? errno : EIO);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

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
  const int in = static_cast<int>(store.handle_);
  const int out = static_cast<int>(handle_);
  off_t offset = 0;
  std::size_t left = store.size_;
  while (left > 0) {
    ssize_t n = ::sendfile(out, in, &offset, std::min<std::size_t>(left, 1 << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) break;  // copy the rest by hand
    if (n <= 0) {
      failed_ = true;
      return sysError("write", path_, n < 0 ? errno : EIO);
    }
    left -= static_cast<std::size_t>(n);
  }
  // Where the system cannot copy between these two files, read the store back piece by piece.
  std::string piece(1 << 20, '\0');
  while (left > 0) {
    ssize_t n = ::pread(in, piece.data(), std::min(left, piece.size()), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return sysError("write", path_, n < 0 ? errno : EIO);
    }
    if (Error e = write(std::string_view(piece.data(), static_cast<std::size_t>(n)))) return e;
    offset += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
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

Error writeFile(const std::string& path, std::string_view data, unsigned mode) {
  FileWriter f;
  if (Error e = f.open(path, mode)) return e;
  Error err = f.write(data);
  Error closeErr = f.close();
  return err ? err : closeErr;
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

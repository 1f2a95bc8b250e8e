// The operating-system interface on POSIX hosts (Linux, macOS, the BSDs).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "platform/posix_calls.h"
#include "platform/posix_stop.h"
#include "platform/retry.h"
#include "platform/stop_signals.h"
#include "platform/system_error.h"

#if defined(__linux__) && __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>
#endif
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

// The system's description of an error ("no such file or directory").
std::string reason(int err) { return asReason(std::strerror(err)); }

// "op: reason", for a step that names no path.
Error sysError(std::string_view op, int err) {
  return stepError(op, {}, reason(err), err == EMFILE || err == ENFILE);
}

Error sysError(std::string_view op, const std::string& path, int err) {
  return stepError(op, path, reason(err), err == EMFILE || err == ENFILE);
}

// "op <path>: <reason>", of kind notFound when nothing is at the path, or a file where a folder
// must be.
Error missingError(std::string_view op, const std::string& path, int err) {
  Error e = sysError(op, path, err);
  if (err != ENOENT && err != ENOTDIR) return e;
  return Error(e.message(), e.reason(), Error::Kind::notFound);
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

#if defined(O_PATH)
constexpr int kSearchFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int kSearchFlags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kSearchFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Opens a path too long for one system call a few names at a time: each step opens a part of
// the path shorter than the limit, relative to the folder the step before opened. The folders
// of the leading steps are only searched, as a normal look-up would, links included; the last
// step is opened with lastFlags.
int openLong(const std::string& path, int lastFlags) {
  constexpr std::size_t kStep = PATH_MAX / 2;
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
    // Cut after the last separator that keeps the step below the limit.
    std::size_t end = path.size();
    if (end - i > kStep) {
      end = path.rfind('/', i + kStep);
      if (end == std::string::npos || end <= i) {  // a single name longer than a step
        end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
      }
    }
    std::string step = path.substr(i, end - i);
    i = end;
    while (i < path.size() && path[i] == '/') ++i;
    int next = ::openat(fd, step.c_str(), i == path.size() ? lastFlags : kSearchFlags);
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

int fdOf(const Dir& d) { return static_cast<int>(d.value()); }

Error idOf(const struct stat& st, DirId& out) {
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  return {};
}

// What the path names, links followed; past the length limit, followed a few names at a time.
Error statPath(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno != ENAMETOOLONG) return missingError("stat", path, errno);
  int fd = openLong(path, kSearchFlags & ~O_DIRECTORY);
  if (fd < 0) return missingError("stat", path, errno);
  int rc = ::fstat(fd, &st);
  int err = errno;
  ::close(fd);
  if (rc != 0) return missingError("stat", path, err);
  return {};
}

// The close that handles are closed by: the system's, or a test's stand-in for it.
std::atomic<CloseCall> closeCall{&::close};

// A close broken off by a signal (EINTR) has closed the descriptor all the same on Linux, and
// on the other systems it may have: it is never made again, lest it close a descriptor another
// thread opened meanwhile, and is told as interrupted, which a handle counts as closed.
Fault closeFd(std::intptr_t value) {
  if (closeCall.load()(static_cast<int>(value)) == 0) return {};
  return Fault{errno == EINTR ? Fault::Kind::interrupted : Fault::Kind::other,
               static_cast<std::uint32_t>(errno)};
}

class PosixFolders final : public FolderSource {
 public:
  Fault closeHandle(std::intptr_t value) override { return closeFd(value); }

  Error open(const std::string& path, bool followLink, Dir& out) override {
    const int flags = followLink ? kDirFlags & ~O_NOFOLLOW : kDirFlags;
    int fd = -1;
    if (path.size() < PATH_MAX) fd = ::open(path.c_str(), flags);
    if (path.size() >= PATH_MAX || (fd < 0 && errno == ENAMETOOLONG)) fd = openLong(path, flags);
    if (fd < 0) return missingError("open", path, errno);
    out = Dir(*this, fd);
    return {};
  }

  Error openBelow(const Dir& parent, const std::string& name, Dir& out) override {
    const int fd = ::openat(fdOf(parent), name.c_str(), kDirFlags);
    if (fd < 0) return sysError("open", name, errno);
    out = Dir(*this, fd);
    return {};
  }

  Error identify(const Dir& dir, DirId& out) override {
#if defined(__linux__) && defined(STATX_INO) && defined(AT_STATX_DONT_SYNC)
    // A directory's device and inode never change while it is open, so what the kernel knows
    // of them is asked for without asking the file system: on a network share, or on any
    // FUSE mount that keeps no attributes, that would be a round trip per directory.
    struct statx sx;
    if (::statx(fdOf(dir), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &sx) == 0) {
      out.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
      out.inode = sx.stx_ino;
      return {};
    }
    if (errno != ENOSYS) return Error("fstat: " + reason(errno));
#endif
    struct stat st;
    if (::fstat(fdOf(dir), &st) != 0) return Error("fstat: " + reason(errno));
    return idOf(st, out);
  }

  Error identifyPath(const std::string& path, DirId& out, bool& isDir) override {
    struct stat st;
    if (Error e = statPath(path, st)) return e;
    isDir = S_ISDIR(st.st_mode);
    return idOf(st, out);
  }

  Error identifyEntry(const Dir& dir, const std::string& name, DirId& out) override {
    struct stat st;
    if (::fstatat(fdOf(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return sysError("lstat", name, errno);
    }
    return idOf(st, out);
  }

  Error read(const Dir& dir, std::vector<char>& buffer,
             FunctionRef<void(std::string_view name, bool isDir)> onEntry) override;
};

}  // namespace

#if QJSCAN_HAVE_GETDENTS64

// Reading the directory stream directly saves the per-directory allocation and the extra
// status calls of opendir, and reuses one buffer for the whole run.
Error PosixFolders::read(const Dir& dir, std::vector<char>& buf,
                         FunctionRef<void(std::string_view name, bool isDir)> onEntry) {
  const int fd = fdOf(dir);
  if (buf.size() < 64 * 1024) buf.resize(64 * 1024);
  for (;;) {
    const long n = retry([&] { return ::syscall(SYS_getdents64, fd, buf.data(), buf.size()); });
    if (n < 0) return sysError("getdents", errno);
    if (n == 0) return {};
    for (long pos = 0; pos < n;) {
      // The record layout of getdents64: inode, offset, record length, type, name.
      const char* rec = buf.data() + pos;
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

Error PosixFolders::read(const Dir& dir, std::vector<char>&,
                         FunctionRef<void(std::string_view name, bool isDir)> onEntry) {
  // opendir takes the descriptor over, so it gets a copy and the handle stays the caller's.
  int fd = ::dup(fdOf(dir));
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
// The output file's steps.

namespace {

Fault faultOf(int err) { return Fault{Fault::Kind::other, static_cast<std::uint32_t>(err)}; }

// The fault of a step that may be made again when a signal broke it off: an open, a transfer of
// bytes, a flush, a reservation. Another step reports the signal as its failure: a rename, say,
// may have taken effect before the call was broken off.
Fault againFault(int err) {
  return Fault{err == EINTR ? Fault::Kind::interrupted : Fault::Kind::other,
               static_cast<std::uint32_t>(err)};
}

// Why an existing entry that is not a regular file may not be written as one.
const char* notRegular(mode_t m) {
  if (S_ISLNK(m)) return "is a symbolic link";
  if (S_ISDIR(m)) return "is a directory";
  if (S_ISFIFO(m)) return "is a named pipe";
  if (S_ISSOCK(m)) return "is a socket";
  if (S_ISCHR(m) || S_ISBLK(m)) return "is a device";
  return "is not a regular file";
}

FileStatus statusOf(const struct stat& st) {
  FileStatus s;
  s.kind = S_ISREG(st.st_mode) ? FileStatus::Kind::regular : FileStatus::Kind::stream;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.links = static_cast<std::uint64_t>(st.st_nlink);
  s.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
#if defined(__APPLE__)
  const struct timespec& m = st.st_mtimespec;
#else
  const struct timespec& m = st.st_mtim;
#endif
  s.modified =
      static_cast<std::uint64_t>(m.tv_sec) * 1000000000u + static_cast<std::uint64_t>(m.tv_nsec);
  return s;
}

int fdOf(const File& f) { return static_cast<int>(f.value()); }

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
    dir.assign(1, '.');
    name = path;
  } else {
    dir.assign(path, 0, slash == 0 ? 1 : slash);
    name = path.substr(slash + 1);
  }
}

class PosixPlace final : public OutputPlace {
 public:
  explicit PosixPlace(FileSteps& files) : files_(files) {}
  ~PosixPlace() override {
    if (dir_ >= 0) ::close(dir_);
  }

  Fault locate(const std::string& path, OutputKind kind, FileStatus& found) override;
  Fault openStream(File& out) override;
  Fault openInPlace(File& out, FileStatus& status) override;
  void nameNew(std::string_view tail) override;
  void armRemoval() override { armCleanup(dir_, at(newName_)); }
  void disarmRemoval() override { disarmCleanup(); }
  Fault createNew(unsigned mode, File& out) override;
  Fault giveOldOwner(const File& file) override;
  Fault replaceWithNew() override;
  Fault openNewToRead(File& out) override;
  Fault openToRead(File& out) override;
  void removeNew() override;
  void forgetNew() override { newName_.clear(); }
  Fault flushFolder() override;
  Fault stillNames(const File& file, bool& same) override;

 private:
  std::string at(const std::string& n) const { return where_ + n; }
  // Names in a folder of a short path are given whole, and the folder is let go.
  void settle(const std::string& f) {
    folder_ = f;
    if (f.size() + NAME_MAX + 2 >= PATH_MAX) return;
    ::close(dir_);
    dir_ = AT_FDCWD;
    where_ = f == "/" ? f : f + "/";
  }
  // Opens name in the folder.
  Fault openIn(const std::string& name, int flags, File& out, mode_t mode = 0) {
    const int fd = ::openat(dir_, at(name).c_str(), flags, mode);
    if (fd < 0) return againFault(errno);
    out = File(files_, fd);
    return {};
  }

  FileSteps& files_;
  // The folder of the file written: open only when its path is too long for one call, so that
  // the scan has every descriptor but the file's own.
  int dir_ = -1;
  std::string folder_;
  std::string where_;    // what goes before a name in the folder in a call relative to dir_
  std::string name_;     // the name of the file written in it
  std::string newName_;  // the new file's
  struct stat found_ {};
};

// The path's own entry, or for the user's own path the final target of a chain of links.
Fault PosixPlace::locate(const std::string& path, OutputKind kind, FileStatus& found) {
  struct stat& st = found_;
  std::string folder;
  splitPath(path, folder, name_);
  for (int hops = 0;; ++hops) {
    if (name_.empty() || name_ == "." || name_ == "..") {
      // A path that ends in a separator or a dot names a directory, if anything.
      struct stat st;
      if (!statPath(path, st) && S_ISDIR(st.st_mode)) {
        found.refusal = "is a directory";
        return {};
      }
      return faultOf(ENOENT);
    }
    if (dir_ >= 0) ::close(dir_);
    dir_ = openFolder(folder);
    if (dir_ < 0) return faultOf(errno);
    if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return faultOf(errno);
      found = FileStatus{};
      settle(folder);
      return {};
    }
    if (!S_ISLNK(st.st_mode) || kind == OutputKind::regularOnly) break;
    if (hops == 40) return faultOf(ELOOP);
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(dir_, name_.c_str(), target.data(), target.size());
    if (n < 0) return faultOf(errno);
    target.resize(static_cast<std::size_t>(n));
    std::string sub;
    splitPath(target, sub, name_);
    folder = target.find('/') == std::string::npos ? folder
             : target[0] == '/'                    ? sub
                                                   : folder + "/" + sub;
  }
  settle(folder);
  found = statusOf(st);
  if (S_ISDIR(st.st_mode)) {
    found.refusal = "is a directory";
  } else if (kind == OutputKind::regularOnly && !S_ISREG(st.st_mode)) {
    found.refusal = notRegular(st.st_mode);
  } else if (S_ISREG(st.st_mode) && ::faccessat(dir_, at(name_).c_str(), W_OK, AT_EACCESS) != 0) {
    // One the user may not write stays refused, though the folder would take a new one.
    return faultOf(errno);
  }
  return {};
}

Fault PosixPlace::openStream(File& out) {
  return openIn(name_, O_WRONLY | O_NOCTTY | O_CLOEXEC, out);
}

Fault PosixPlace::openInPlace(File& out, FileStatus& status) {
  // Read as well where it may be, so that the holes of an old file can be made its own.
  Fault f;
  for (int access : {O_RDWR, O_WRONLY}) {
    f = openIn(name_, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, out);
    if (!f || f.code != EACCES) break;
  }
  if (f.code == EACCES || f.code == EPERM) f.kind = Fault::Kind::refused;
  if (f.code == EROFS) f.kind = Fault::Kind::readOnly;
  if (f) return f;
  const int fd = fdOf(out);
  struct stat old;
  if (::fstat(fd, &old) != 0) return faultOf(errno);
  status = statusOf(old);
  if (!S_ISREG(old.st_mode)) {
    status.refusal = notRegular(old.st_mode);
    return {};
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return {};
}

void PosixPlace::nameNew(std::string_view tail) {
  // Room for the dot and the tail within the longest name a folder takes.
  newName_.assign(1, '.');
  newName_.append(name_, 0, std::min<std::size_t>(name_.size(), NAME_MAX - 10));
  newName_ += '.';
  newName_ += tail;
}

Fault PosixPlace::createNew(unsigned mode, File& out) {
  // A watch that stops meanwhile finds the file made, and removes it, or never made.
  const std::lock_guard hold(stopGate());
  Fault f = openIn(newName_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, out,
                   static_cast<mode_t>(mode));
  if (f.code == EEXIST) f.kind = Fault::Kind::nameTaken;
  if (f.code == EACCES || f.code == EPERM) f.kind = Fault::Kind::refused;
  if (f.code == EROFS) f.kind = Fault::Kind::readOnly;
  return f;
}

Fault PosixPlace::giveOldOwner(const File& file) {
  const struct stat& st = found_;
  const int fd = fdOf(file);
  struct stat mine;
  if (::fstat(fd, &mine) != 0) return faultOf(errno);
  if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
      ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    if (errno == EPERM) return Fault{Fault::Kind::notPermitted, EPERM};
    return faultOf(errno);
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0) return faultOf(errno);
  return {};
}

Fault PosixPlace::replaceWithNew() {
  if (::renameat(dir_, at(newName_).c_str(), dir_, at(name_).c_str()) != 0) return faultOf(errno);
  return {};
}

Fault PosixPlace::openNewToRead(File& out) {
  return openIn(newName_, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, out);
}

Fault PosixPlace::openToRead(File& out) {
  return openIn(name_, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, out);
}

void PosixPlace::removeNew() {
  if (!newName_.empty()) ::unlinkat(dir_, at(newName_).c_str(), 0);
  newName_.clear();
}

Fault PosixPlace::flushFolder() {
  const int folder = dir_ >= 0 ? dir_ : openFolder(folder_);
  if (folder < 0) return faultOf(errno);
  const int rc = ::fsync(folder);
  const int err = errno;
  if (folder != dir_) ::close(folder);
  return rc != 0 ? faultOf(err) : Fault{};
}

Fault PosixPlace::stillNames(const File& file, bool& same) {
  same = false;
  struct stat named, open;
  if (::fstat(fdOf(file), &open) != 0) return faultOf(errno);
  if (::fstatat(dir_, at(name_).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Fault{} : faultOf(errno);
  }
  same = named.st_dev == open.st_dev && named.st_ino == open.st_ino;
  return {};
}

class PosixFiles final : public FileSteps {
 public:
  Fault closeHandle(std::intptr_t value) override { return closeFd(value); }

  std::unique_ptr<OutputPlace> newPlace() override { return std::make_unique<PosixPlace>(*this); }

  Fault write(const File& file, std::string_view data, std::size_t& wrote) override {
    return counted(::write(fdOf(file), data.data(), data.size()), wrote);
  }

  Fault writeAt(const File& file, std::string_view data, std::uint64_t at,
                std::size_t& wrote) override {
    return counted(::pwrite(fdOf(file), data.data(), data.size(), static_cast<off_t>(at)), wrote);
  }

  Fault readAt(const File& file, char* buf, std::size_t size, std::uint64_t at,
               std::size_t& got) override {
    return counted(::pread(fdOf(file), buf, size, static_cast<off_t>(at)), got);
  }

  Fault flush(const File& file) override {
    if (::fsync(fdOf(file)) != 0 && errno != EINVAL) return againFault(errno);
    return {};
  }

  void startFlush(const File& file, std::uint64_t at, std::uint64_t length) override {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    (void)::sync_file_range(fdOf(file), static_cast<off_t>(at), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)at;
    (void)length;
#endif
  }

  Fault status(const File& file, FileStatus& out) override {
    struct stat st;
    if (::fstat(fdOf(file), &st) != 0) return faultOf(errno);
    out = statusOf(st);
    return {};
  }

  Fault setLength(const File& file, std::uint64_t length) override {
    if (::ftruncate(fdOf(file), static_cast<off_t>(length)) != 0) return faultOf(errno);
    return {};
  }

  Fault reserve(const File& file, std::uint64_t length, bool& reserved) override {
    reserved = false;
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    if (::fallocate(fdOf(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0) {
      if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
      return againFault(errno);
    }
    reserved = true;
#else
    (void)file;
    (void)length;
#endif
    return {};
  }

  Fault sendRange(const File& from, const File& to, std::uint64_t at, std::size_t length,
                  std::size_t& copied) override {
    copied = 0;
#if QJSCAN_HAVE_MEMFD
    off_t in = static_cast<off_t>(at);
    if (::lseek(fdOf(to), in, SEEK_SET) < 0) return faultOf(errno);
    const ssize_t n = ::sendfile(fdOf(to), fdOf(from), &in, std::min<std::size_t>(length, 1 << 30));
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) return {};  // copied by hand instead
    if (n == 0 && length > 0) return faultOf(EIO);
    return counted(n, copied);
#else
    (void)from;
    (void)to;
    (void)at;
    (void)length;
    return {};
#endif
  }

  Fault lock(const File& file, bool wait, bool& locked) override {
    locked = false;
#if defined(F_OFD_SETLKW)
    // A lock of the open file itself: a classic record lock would go with any close of the file
    // in the process, and this one goes with the file's own close alone.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fdOf(file), wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
      if (!wait && (errno == EAGAIN || errno == EACCES)) return {};
      return againFault(errno);
    }
#else
    if (::flock(fdOf(file), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
      if (!wait && errno == EWOULDBLOCK) return {};
      return againFault(errno);
    }
#endif
    locked = true;
    return {};
  }

  File openMemoryFile() override {
#if QJSCAN_HAVE_MEMFD
    const int fd = ::memfd_create("qjscan-playlist", MFD_CLOEXEC);
    if (fd >= 0) return File(*this, fd);  // without one, the bytes stay in the heap
#endif
    return {};
  }

 private:
  // The outcome of a call that moves bytes: how many, or its error.
  static Fault counted(ssize_t n, std::size_t& count) {
    count = 0;
    if (n < 0) return againFault(errno);
    count = static_cast<std::size_t>(n);
    return {};
  }
};

}  // namespace

CloseCall replaceCloseForTesting(CloseCall call) {
  return closeCall.exchange(call != nullptr ? call : &::close);
}

Error stepError(std::string_view op, const std::string& path, Fault fault) {
  int err = static_cast<int>(fault.code);
  if (err == 0) {
    switch (fault.kind) {
      case Fault::Kind::tooManyLinks:
        err = EMLINK;
        break;
      case Fault::Kind::tooLarge:
        err = EFBIG;
        break;
      case Fault::Kind::noMemory:
        err = ENOMEM;
        break;
      case Fault::Kind::gone:
        err = ENOENT;
        break;
      default:
        err = EIO;
        break;  // noProgress and cutShort too
    }
  }
  return sysError(op, path, err);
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

// A console write that fails is given up: there is nowhere left to tell of it.
void writeConsole(int fd, std::string_view text) {
  (void)writeWhole(text, [fd](std::string_view rest, std::size_t& wrote) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) return againFault(errno);
    wrote = static_cast<std::size_t>(n);
    return Fault{};
  });
}

class HostConsole final : public Console {
 public:
  void out(std::string_view text) override { writeConsole(STDOUT_FILENO, text); }
  void err(std::string_view text) override { writeConsole(STDERR_FILENO, text); }
};

}  // namespace

const System& host() {
  static PosixFolders folders;
  static PosixFiles files;
  static HostConsole console;
  static const System system{folders, files, console, stopHold()};
  return system;
}

void writeOut(std::string_view text) { writeConsole(STDOUT_FILENO, text); }
void writeErr(std::string_view text) { writeConsole(STDERR_FILENO, text); }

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

std::uint64_t fileSizeLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<std::uint64_t>(rl.rlim_cur);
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
    u.cpuExact = true;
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

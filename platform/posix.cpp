// The operating-system interface on POSIX hosts (Linux, macOS, the BSDs).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/platform.h"

namespace qj::platform {
namespace {

// The system's description of an error, with a lower-case first letter ("no such file or directory").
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

DIR* asDir(DirHandle h) { return reinterpret_cast<DIR*>(h.value); }

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error wrapFd(int fd, const std::string& path, DirHandle& out) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return sysError("open", path, err);
  }
  out.value = reinterpret_cast<std::intptr_t>(d);
  return {};
}

// Opens a path too long for one system call one element at a time, each relative to the last.
int openLong(const std::string& path) {
  std::size_t i = 0;
  int fd;
  if (!path.empty() && path[0] == '/') {
    fd = ::open("/", kDirFlags);
    while (i < path.size() && path[i] == '/') ++i;
  } else {
    fd = ::open(".", kDirFlags);
  }
  while (fd >= 0 && i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string name = path.substr(i, j - i);
    i = j;
    while (i < path.size() && path[i] == '/') ++i;
    if (name.empty()) continue;
    int next = ::openat(fd, name.c_str(), kDirFlags);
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
    // Past the length limit, a path that opens as a directory is one.
    int fd = openLong(path);
    if (fd < 0) return sysError("stat", path, errno);
    ::close(fd);
    isDir = true;
    return {};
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
    int fd = slash == std::string::npos ? ::open(".", kDirFlags)
                                        : openLong(path.substr(0, slash == 0 ? 1 : slash));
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

Error openDir(const std::string& path, DirHandle& out) {
  int fd = -1;
  if (path.size() < PATH_MAX) fd = ::open(path.c_str(), kDirFlags);
  if (path.size() >= PATH_MAX || (fd < 0 && errno == ENAMETOOLONG)) fd = openLong(path);
  if (fd < 0) return sysError("open", path, errno);
  return wrapFd(fd, path, out);
}

Error openDirAt(DirHandle parent, const std::string& name, DirHandle& out) {
  int fd = ::openat(::dirfd(asDir(parent)), name.c_str(), kDirFlags);
  if (fd < 0) return sysError("open", name, errno);
  return wrapFd(fd, name, out);
}

void closeDir(DirHandle dir) {
  if (dir.valid()) ::closedir(asDir(dir));
}

Error readDir(DirHandle dir, FunctionRef<void(std::string_view name, bool isDir)> onEntry) {
  DIR* d = asDir(dir);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return Error("readdir: " + reason(errno));
      return {};
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    bool isDir;
#if defined(DT_DIR) && defined(DT_UNKNOWN)
    if (e->d_type != DT_UNKNOWN) {
      isDir = e->d_type == DT_DIR;
    } else
#endif
    {
      struct stat st;
      // An entry that vanished since the listing is still reported, as a plain name.
      isDir = ::fstatat(::dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    onEntry(std::string_view(n), isDir);
  }
}

Error listDir(const std::string& path, std::vector<DirEntry>& entries) {
  DirHandle h;
  if (Error e = openDir(path, h)) return e;
  Error err = readDir(h, [&](std::string_view name, bool isDir) {
    entries.push_back(DirEntry{std::string(name), isDir});
  });
  closeDir(h);
  return err;
}

Error writeFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return sysError("open", path, errno);
  const char* p = data.data();
  std::size_t left = data.size();
  Error err;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = sysError("write", path, errno);
      break;
    }
    if (n == 0) {
      err = sysError("write", path, EIO);
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !err && errno != EINTR) err = sysError("close", path, errno);
  return err;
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

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace qj::platform

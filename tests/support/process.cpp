// Test support: runs the built tool with its output on a pipe, a file or a pseudo-terminal.
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace qj::testing {
namespace {

// In a child about to run the program: "NAME=value" sets a variable, "NAME" alone removes it.
void changeEnvironment(const std::vector<std::string>& changes) {
  for (const std::string& e : changes) {
    const std::size_t eq = e.find('=');
    if (eq == std::string::npos) {
      ::unsetenv(e.c_str());
    } else {
      ::setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
  }
}

void dropPrivileges() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) _exit(126);
}

// Reads both descriptors to their end, whichever has data first; a descriptor of -1 is left out.
// With pause, the process pid is stopped for a while once standard output holds that text.
void drain(int outFd, int errFd, std::string& out, std::string& err, pid_t pid = -1,
           const std::string& pause = {}, int pauseMs = 0) {
  bool paused = pause.empty();
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = (outFd >= 0 ? 1 : 0) + (errFd >= 0 ? 1 : 0);
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        if (!paused && i == 0 && out.find(pause) != std::string::npos) {
          paused = true;
          // A moment later, once the work that follows the text has begun.
          ::usleep(20 * 1000);
          ::kill(pid, SIGSTOP);
          ::usleep(static_cast<useconds_t>(pauseMs) * 1000);
          ::kill(pid, SIGCONT);
        }
      } else if (n == 0 || errno != EINTR) {  // a pty reports EIO once the child is gone
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// A copy of the tool where the unprivileged user can run it: the build tree may lie in a
// directory only its owner can enter (a checkout in root's home). Made once, beside the test
// fixtures, and removed when the test program ends.
class NobodyCopy {
 public:
  NobodyCopy() {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string dir = (fs::temp_directory_path(ec) / "qjscan-tool-XXXXXX").string();
    if (ec || ::mkdtemp(dir.data()) == nullptr) {
      why_ = "no temporary directory for a copy of the tool";
      return;
    }
    dir_ = dir;
    path_ = dir + "/" + fs::path(QJSCAN_BINARY).filename().string();
    fs::copy_file(QJSCAN_BINARY, path_, ec);
    if (ec || ::chmod(dir.c_str(), 0755) != 0 || ::chmod(path_.c_str(), 0755) != 0) {
      why_ = "cannot copy the tool to " + dir;
      return;
    }
    // The temporary directory itself may be private too (TMPDIR in a home directory), and then
    // so are the fixtures: the tests that need the unprivileged user cannot run.
    const int status = runAsNobody([&] { return ::access(path_.c_str(), X_OK) == 0 ? 0 : 1; });
    if (status != 0) why_ = "the user nobody cannot reach the temporary directory " + dir;
  }
  ~NobodyCopy() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_, path_, why_;
};

const NobodyCopy& nobodyCopy() {
  static const NobodyCopy copy;
  return copy;
}

}  // namespace

bool isRoot() { return ::geteuid() == 0; }

std::string whyNotAsNobody() { return isRoot() ? nobodyCopy().why() : std::string(); }

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts) {
  int outPipe[2] = {-1, -1}, errPipe[2];
  int master = -1, slave = -1;
  std::string outFile = (std::filesystem::temp_directory_path() / "qjscan-stdout-XXXXXX").string();
  int fileFd = -1;
  // No output post-processing on a pseudo-terminal: "\n" stays "\n" instead of becoming "\r\n".
  auto rawTerminal = [](int& m, int& sl) {
    if (::openpty(&m, &sl, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    termios tio;
    if (::tcgetattr(sl, &tio) != 0) throw std::runtime_error("tcgetattr");
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (::tcsetattr(sl, TCSANOW, &tio) != 0) throw std::runtime_error("tcsetattr");
  };
  if (opts.stderrTerminal) {
    rawTerminal(errPipe[0], errPipe[1]);
  } else if (::pipe(errPipe) != 0) {
    throw std::runtime_error("pipe");
  }
  switch (opts.stdoutKind) {
    case StdoutKind::pipe:
      if (::pipe(outPipe) != 0) throw std::runtime_error("pipe");
      break;
    case StdoutKind::file:
      fileFd = ::mkstemp(outFile.data());
      if (fileFd < 0) throw std::runtime_error("mkstemp");
      break;
    case StdoutKind::terminal:
      rawTerminal(master, slave);
      break;
  }

  const bool limitOut = opts.stdoutKind == StdoutKind::pipe && opts.closeStdoutAfter >= 0;
  if (limitOut && opts.closeStdoutAfter == 0) {
    // No reader at all, from before the program starts.
    ::close(outPipe[0]);
    outPipe[0] = -1;
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int outFd = opts.stdoutKind == StdoutKind::pipe   ? outPipe[1]
                : opts.stdoutKind == StdoutKind::file ? fileFd
                                                      : slave;
    ::dup2(outFd, 1);
    ::dup2(errPipe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // Leave the program only 0, 1 and 2: an inherited read end of its own output pipe would keep
    // the pipe from ever losing its reader.
    for (int fd :
         {outPipe[0], outPipe[1], errPipe[0], errPipe[1], fileFd, master, slave, devnull}) {
      if (fd > 2) ::close(fd);
    }
    // Nor any descriptor the test itself inherited (from the test runner, say).
    rlimit open{};
    ::getrlimit(RLIMIT_NOFILE, &open);
    const int highest = static_cast<int>(std::min<rlim_t>(open.rlim_cur, 65536));
    for (int fd = 3; fd < highest; ++fd) ::close(fd);
    // The test's own signal setup is not the program's: SIGPIPE gets its default action.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) _exit(125);
    changeEnvironment(opts.env);
    if (opts.asNobody && isRoot()) dropPrivileges();
    auto limit = [](int resource, long value) {
      if (value < 0) return;
      rlimit rl{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (::setrlimit(resource, &rl) != 0) _exit(124);
    };
    limit(RLIMIT_FSIZE, opts.fileSizeLimit);
    limit(RLIMIT_NOFILE, opts.openFileLimit);
    limit(RLIMIT_AS, opts.addressSpaceLimit);
    limit(RLIMIT_STACK, opts.stackLimit);
    limit(RLIMIT_NPROC, opts.processLimit);
    if (opts.freeDescriptors >= 0) {
      // Without O_CLOEXEC, so that the program inherits them.
      std::vector<int> taken;
      for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
      for (int i = 0; i < opts.freeDescriptors && !taken.empty(); ++i) {
        ::close(taken.back());
        taken.pop_back();
      }
    }
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }

  ::close(errPipe[1]);
  int outRead = -1;
  if (opts.stdoutKind == StdoutKind::pipe) {
    ::close(outPipe[1]);
    outRead = outPipe[0];
  } else if (opts.stdoutKind == StdoutKind::terminal) {
    ::close(slave);
    outRead = master;
  } else {
    outRead = ::open("/dev/null", O_RDONLY);
  }
  ProcessResult r;
  if (limitOut) {
    // Take at most closeStdoutAfter bytes, then close the pipe under the running program.
    char buf[4096];
    const std::size_t limit = static_cast<std::size_t>(opts.closeStdoutAfter);
    while (outRead >= 0 && r.out.size() < limit) {
      ssize_t n = ::read(outRead, buf, std::min(sizeof buf, limit - r.out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      r.out.append(buf, static_cast<std::size_t>(n));
    }
    if (outRead >= 0) ::close(outRead);
    outRead = -1;
  }
  drain(outRead, errPipe[0], r.out, r.err, pid, opts.pauseAfter, opts.pauseMs);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (opts.stdoutKind == StdoutKind::file) {
    ::lseek(fileFd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fileFd, buf, sizeof buf)) > 0)
      r.out.append(buf, static_cast<std::size_t>(n));
    ::close(fileFd);
    ::unlink(outFile.c_str());
  }
  return r;
}

std::string toolPath() { return QJSCAN_BINARY; }

ProcessResult runTool(const std::vector<std::string>& args, const ProcessOptions& opts) {
  if (opts.asNobody && isRoot()) {
    const NobodyCopy& copy = nobodyCopy();
    if (!copy.why().empty()) {
      ProcessResult r;
      r.err = "not run: " + copy.why() + "\n";
      return r;
    }
    return runProcess(copy.path(), args, opts);
  }
  return runProcess(QJSCAN_BINARY, args, opts);
}

namespace {

// Starts program with args in a child whose standard input is /dev/null and whose standard output
// and error are outFd and errFd, with no other descriptor, every signal at its default action and
// none blocked, and no core file; cwd and env as opts says; as nobody when asNobody.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, int outFd, int errFd,
            const ProcessOptions& opts, bool asNobody) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(outFd < 0 ? devnull : outFd, 1);
    ::dup2(errFd < 0 ? devnull : errFd, 2);
    rlimit open{};
    ::getrlimit(RLIMIT_NOFILE, &open);
    const int highest = static_cast<int>(std::min<rlim_t>(open.rlim_cur, 65536));
    for (int fd = 3; fd < highest; ++fd) ::close(fd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                    SIGXCPU, SIGPIPE}) {
      ::signal(sig, SIG_DFL);
    }
    // A signal that dumps core (SIGQUIT) leaves no core file behind.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) _exit(125);
    changeEnvironment(opts.env);
    if (asNobody) dropPrivileges();
    if (opts.processLimit >= 0) {
      rlimit rl{static_cast<rlim_t>(opts.processLimit), static_cast<rlim_t>(opts.processLimit)};
      if (::setrlimit(RLIMIT_NPROC, &rl) != 0) _exit(124);
    }
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// A file that is gone from its folder at once and stays open for the test to read.
int unnamedFile() {
  std::string name = (std::filesystem::temp_directory_path() / "qjscan-output-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::unlink(name.c_str());
  return fd;
}

// Everything in the file from its start; with pread, so that the offset the writer shares stays
// where the writer left it.
std::string wholeFile(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

Ending endingOf(int st) {
  Ending e;
  if (WIFEXITED(st)) e.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) e.signal = WTERMSIG(st);
  return e;
}

}  // namespace

int startTool(const std::vector<std::string>& args, bool asNobody) {
  asNobody = asNobody && isRoot();
  const std::string program = asNobody ? nobodyCopy().path() : std::string(QJSCAN_BINARY);
  return spawn(program, args, -1, -1, ProcessOptions{}, asNobody);
}

Ending waitFor(int pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return endingOf(st);
}

RunningTool::RunningTool(const std::vector<std::string>& args, const ProcessOptions& opts)
    : RunningTool(opts.asNobody && isRoot() ? nobodyCopy().path() : std::string(QJSCAN_BINARY),
                  args, opts) {}

RunningTool::RunningTool(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts) {
  outFd_ = unnamedFile();
  errFd_ = unnamedFile();
  pid_ = spawn(program, args, outFd_, errFd_, opts, opts.asNobody && isRoot());
}

RunningTool::~RunningTool() {
  if (!ending_) {
    ::kill(pid_, SIGKILL);
    waitFor(pid_);
  }
  ::close(outFd_);
  ::close(errFd_);
}

std::string RunningTool::out() const { return wholeFile(outFd_); }
std::string RunningTool::err() const { return wholeFile(errFd_); }

void RunningTool::signal(int sig) const {
  if (!ending_) ::kill(pid_, sig);
}

bool RunningTool::running() {
  if (ending_) return false;
  int st = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got != pid_) return true;
  ending_ = endingOf(st);
  return false;
}

Ending RunningTool::wait(std::chrono::milliseconds limit) {
  if (!waitUntil([&] { return !running(); }, limit)) {
    ::kill(pid_, SIGKILL);
    ending_ = waitFor(pid_);
  }
  return *ending_;
}

bool waitUntil(FunctionRef<bool()> ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    ::usleep(50 * 1000);
  }
}

int runAsNobody(FunctionRef<int()> fn) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dropPrivileges();
    _exit(fn());
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace qj::testing

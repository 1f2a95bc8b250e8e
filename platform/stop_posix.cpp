// The stop signals on POSIX systems: the new file that a signal removes before it ends the
// process, the hold of a write in place, and the thread that takes the signals of a watch.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>

#include "platform/posix_stop.h"
#include "platform/service_manager.h"
#include "platform/stop_signals.h"
#include "platform/system_error.h"

namespace qj::platform {
namespace {

// The signals that end the process by default and that a handler can catch. SIGPIPE and SIGXFSZ
// are ignored for the whole run, so that they show as failed writes instead.
constexpr int kStopSignals[] = {
    SIGINT,    SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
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

// The signal mask before hold().
thread_local sigset_t maskBeforeHold;

class PosixStopHold final : public StopHold {
 public:
  void hold() override {
    const sigset_t set = stopSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, &maskBeforeHold);
    stopGate().lock();
  }

  void release() override {
    stopGate().unlock();
    ::pthread_sigmask(SIG_SETMASK, &maskBeforeHold, nullptr);
  }
};

// What the stop thread wakes a waiting watch through when a rescan is asked for: made once, and
// open as long as the process. On Linux one eventfd, both ends in one descriptor; elsewhere a
// pipe.
std::atomic<int> wakeRead{-1};
int wakeWrite = -1;

// Makes the wake: whether it was made. Non-blocking at both ends, so that neither a full pipe
// holds up the stop thread nor an empty one the watch.
bool makeWake() {
#if defined(__linux__)
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  wakeWrite = fd;
  wakeRead.store(fd);
#else
  int fds[2];
  if (::pipe(fds) != 0) return false;
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  wakeWrite = fds[1];
  wakeRead.store(fds[0]);
#endif
  return true;
}

void closeWake() {
  const int fd = wakeRead.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (wakeWrite >= 0 && wakeWrite != fd) ::close(wakeWrite);
  wakeWrite = -1;
}

// Set by the stop thread, so that a rescan asked for is not lost where the wake could not be made.
std::atomic<bool> rescanAsked{false};

// From the stop thread: the wake is readable from now until the next take().
void wakeForRescan(int fd) {
  rescanAsked.store(true);
#if defined(__linux__)
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
#else
  const char byte = 1;
  (void)!::write(fd, &byte, 1);
#endif
}

class SignalRequests final : public StopSource {
 public:
  Request take() override {
    // An eventfd's read takes its whole count at once, and wants eight bytes.
    std::uint64_t buf[8];
    bool any = false;
    while (::read(wakeRead.load(), buf, sizeof buf) > 0) any = true;
    if (rescanAsked.exchange(false)) any = true;
    return any ? Request::rescan : Request::none;
  }

  std::size_t descriptors() const override {
    const int fd = wakeRead.load();
    if (fd < 0) return 0;
    return wakeWrite == fd ? 1 : 2;
  }
};

}  // namespace

void armCleanup(int dir, const std::string& name) {
  const std::lock_guard hold(stopGate());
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
  const std::lock_guard hold(stopGate());
  cleanupArmed = 0;
  if (!handlersInstalled) return;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], &savedActions[i], nullptr);
  }
  handlersInstalled = false;
}

std::recursive_mutex& stopGate() {
  static std::recursive_mutex gate;
  return gate;
}

int rescanWakeFd() { return wakeRead.load(); }

StopHold& stopHold() {
  static PosixStopHold hold;
  return hold;
}

StopSignals takeStopSignals() {
  // Without it (no descriptor left), SIGHUP still asks for a rescan, which the watch then takes
  // when it next wakes for another reason rather than at once.
  makeWake();
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // One the process was started to ignore (nohup, a background job) stays ignored.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &set, &before);
  const auto takeSignals = [set, wakeFd = wakeWrite] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        wakeForRescan(wakeFd);
        continue;
      }
      // The manager hears of the stop before a write in place is waited for.
      notifyStopping();
      // Held for good: no name is set, and no write in place begins, from now on.
      stopGate().lock();
      if (cleanupArmed) ::unlinkat(cleanupDir, cleanupName, 0);
      ::_exit(0);
    }
  };
  // A user at the limit of processes (threads count among them) gets no thread.
  try {
    std::thread(takeSignals).detach();
  } catch (const std::system_error& e) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    closeWake();
    return {nullptr, Error("start the thread that takes the stop signals: " +
                           asReason(std::strerror(e.code().value())))};
  }
  return {std::make_unique<SignalRequests>(), {}};
}

}  // namespace qj::platform

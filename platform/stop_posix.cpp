// The stop signals on POSIX systems: the new file that a signal removes before it ends the
// process, the hold of a write in place, and the thread that takes the signals of a watch.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <iterator>
#include <thread>

#include "platform/posix_stop.h"
#include "platform/service_manager.h"
#include "platform/stop_signals.h"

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

// The pipe the stop thread wakes a waiting watch through when a rescan is asked for: made once,
// and open as long as the process.
std::atomic<int> wakeRead{-1};
int wakeWrite = -1;

class SignalRequests final : public StopSource {
 public:
  Request take() override {
    char buf[64];
    bool any = false;
    while (::read(wakeRead.load(), buf, sizeof buf) > 0) any = true;
    return any ? Request::rescan : Request::none;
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

std::unique_ptr<StopSource> takeStopSignals() {
  int fds[2];
  if (::pipe(fds) == 0) {
    for (int fd : fds) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    wakeWrite = fds[1];
    wakeRead.store(fds[0]);
  }
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // One the process was started to ignore (nohup, a background job) stays ignored.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, wakeFd = wakeWrite] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        const char byte = 1;
        (void)!::write(wakeFd, &byte, 1);
        continue;
      }
      // The manager hears of the stop before a write in place is waited for.
      notifyStopping();
      // Held for good: no name is set, and no write in place begins, from now on.
      stopGate().lock();
      if (cleanupArmed) ::unlinkat(cleanupDir, cleanupName, 0);
      ::_exit(0);
    }
  }).detach();
  return std::make_unique<SignalRequests>();
}

}  // namespace qj::platform

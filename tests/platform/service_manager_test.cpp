// The service manager on the real system: what reaches a socket bound where $NOTIFY_SOCKET
// says, what a value that names no usable socket sends (nothing), the watchdog's interval the
// variables give, and the STOPPING=1 the stop signals send before they end a watch.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_manager.h"
#include "platform/stop_signals.h"
#include "tests/support/names.h"
#include "tests/support/notify_listener.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

using namespace std::chrono_literals;
using testing::NotifyListener;
using Strings = std::vector<std::string>;

// The manager's variables set (or, as nullopt, removed) for one test, and put back after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

constexpr std::size_t kSunPath = sizeof(sockaddr_un::sun_path);

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// Where the notices go. The listener is bound at an address made in a temporary folder (or the
// abstract namespace); the variable names that address, or one the tool must refuse. A refused
// one that begins with the listener's whole address shows a name cut to fit, which would send
// to a socket the manager never named.

struct AddressCase {
  const char* what;
  // The listener's address and the variable's value from a folder of the test's own ("/tmp/x")
  // and a fresh abstract name ("@qjscan-test-1-2").
  std::string (*listener)(const std::string& dir, const std::string& abstractName);
  std::optional<std::string> (*variable)(const std::string& listener);
  bool heard;
  friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.what; }
};

// dir joined with a name that makes the whole path size bytes long.
std::string pathOfSize(const std::string& dir, std::size_t size) {
  return dir + "/" + std::string(size - dir.size() - 1, 'n');
}

std::string abstractOfSize(const std::string& name, std::size_t size) {
  return name + std::string(size - name.size(), 'n');
}

const AddressCase kAddressCases[] = {
    {"a path", [](const std::string& dir, const std::string&) { return dir + "/notify"; },
     [](const std::string& l) -> std::optional<std::string> { return l; }, true},
    {"an abstract name", [](const std::string&, const std::string& name) { return name; },
     [](const std::string& l) -> std::optional<std::string> { return l; }, true},
    {"the longest path that fits",
     [](const std::string& dir, const std::string&) { return pathOfSize(dir, kSunPath - 1); },
     [](const std::string& l) -> std::optional<std::string> { return l; }, true},
    {"a path too long by one",
     [](const std::string& dir, const std::string&) { return pathOfSize(dir, kSunPath - 1); },
     [](const std::string& l) -> std::optional<std::string> { return l + "n"; }, false},
    {"a path far too long",
     [](const std::string& dir, const std::string&) { return pathOfSize(dir, kSunPath - 1); },
     [](const std::string& l) -> std::optional<std::string> { return l + "/" + l; }, false},
    {"the longest abstract name that fits",
     [](const std::string&, const std::string& name) { return abstractOfSize(name, kSunPath); },
     [](const std::string& l) -> std::optional<std::string> { return l; }, true},
    {"an abstract name too long by one",
     [](const std::string&, const std::string& name) { return abstractOfSize(name, kSunPath); },
     [](const std::string& l) -> std::optional<std::string> { return l + "n"; }, false},
    {"a relative path", [](const std::string& dir, const std::string&) { return dir + "/notify"; },
     [](const std::string& l) -> std::optional<std::string> { return l.substr(1); }, false},
    {"an empty value", [](const std::string& dir, const std::string&) { return dir + "/notify"; },
     [](const std::string&) -> std::optional<std::string> { return ""; }, false},
    {"the variable unset",
     [](const std::string& dir, const std::string&) { return dir + "/notify"; },
     [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, false},
};

class NotifyAddress : public ::testing::TestWithParam<AddressCase> {};

// Each message is one datagram with its bytes as given, none added; a manager unheard of
// watches nothing either, whatever WATCHDOG_USEC says; no message leaves a descriptor open.
TEST_P(NotifyAddress, ReachesTheListenerOnlyWhenItNamesIt) {
  const AddressCase& c = GetParam();
  testing::TempTree t;
  NotifyListener listener(c.listener(t.root(), testing::uniqueAbstractName()));
  ASSERT_EQ(listener.error(), "");
  const ScopedEnv socket("NOTIFY_SOCKET", c.variable(listener.address()));
  const ScopedEnv usec("WATCHDOG_USEC", "2000000");
  const ScopedEnv pid("WATCHDOG_PID", std::nullopt);

  const int before = openDescriptors();
  const std::unique_ptr<platform::ServiceManager> manager = platform::serviceManager();
  manager->notify("READY=1\nSTATUS=watching 3 folders for changes");
  manager->notify("WATCHDOG=1");
  EXPECT_EQ(openDescriptors(), before);
  // The stop is the last word a process says: after it the manager hears nothing more from it,
  // so it is said by a child of its own.
  EXPECT_EXIT(
      {
        platform::notifyStopping();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  if (c.heard) {
    EXPECT_EQ(listener.take(), (Strings{"READY=1\nSTATUS=watching 3 folders for changes",
                                        "WATCHDOG=1", "STOPPING=1"}));
    EXPECT_EQ(manager->watchdog(), std::chrono::microseconds(2'000'000));
  } else {
    EXPECT_EQ(listener.take(), Strings{});
    EXPECT_EQ(manager->watchdog(), std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Variable, NotifyAddress, ::testing::ValuesIn(kAddressCases),
                         testing::CaseName());

// ---------------------------------------------------------------------------------------------
// The watchdog's interval: $WATCHDOG_USEC where it is a plain positive number and
// $WATCHDOG_PID is unset or names this process; none for anything else.

enum class Pid { unset, self, parent, given };

struct WatchdogCase {
  const char* what;
  std::optional<std::string> usec;
  Pid pid = Pid::unset;
  std::string pidText = "";  // with Pid::given
  std::optional<std::chrono::microseconds> interval;
  friend void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.what; }
};

class Watchdog : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(Watchdog, IsWhatTheVariablesSayForThisProcess) {
  const WatchdogCase& c = GetParam();
  testing::TempTree t;
  NotifyListener listener(t.path("notify"));
  ASSERT_EQ(listener.error(), "");
  std::optional<std::string> pid;
  if (c.pid == Pid::self) pid = std::to_string(::getpid());
  if (c.pid == Pid::parent) pid = std::to_string(::getppid());
  if (c.pid == Pid::given) pid = c.pidText;
  const ScopedEnv socket("NOTIFY_SOCKET", listener.address());
  const ScopedEnv usec("WATCHDOG_USEC", c.usec);
  const ScopedEnv watchdogPid("WATCHDOG_PID", pid);

  const std::unique_ptr<platform::ServiceManager> manager = platform::serviceManager();
  EXPECT_EQ(manager->watchdog(), c.interval);
  // The notices go out whatever the watchdog.
  manager->notify("READY=1");
  EXPECT_EQ(listener.take(), Strings{"READY=1"});
}

using std::chrono::microseconds;

// The most the clock's nanoseconds hold, in microseconds.
const std::string kMost = std::to_string(std::chrono::nanoseconds::max().count() / 1000);

const WatchdogCase kWatchdogCases[] = {
    {.what = "for whichever process", .usec = "2000000", .interval = microseconds(2'000'000)},
    {.what = "for this process",
     .usec = "30000000",
     .pid = Pid::self,
     .interval = microseconds(30'000'000)},
    {.what = "for another process", .usec = "2000000", .pid = Pid::parent, .interval = {}},
    {.what = "for a malformed process id",
     .usec = "2000000",
     .pid = Pid::given,
     .pidText = "12ab",
     .interval = {}},
    {.what = "for an empty process id",
     .usec = "2000000",
     .pid = Pid::given,
     .pidText = "",
     .interval = {}},
    {.what = "unset", .usec = std::nullopt, .interval = {}},
    {.what = "empty", .usec = "", .interval = {}},
    {.what = "zero", .usec = "0", .interval = {}},
    {.what = "negative", .usec = "-2000000", .interval = {}},
    {.what = "with a sign", .usec = "+2000000", .interval = {}},
    {.what = "with a blank", .usec = " 2000000", .interval = {}},
    {.what = "with a unit", .usec = "2s", .interval = {}},
    {.what = "the most the clock holds",
     .usec = kMost,
     .interval = microseconds(std::stoll(kMost))},
    {.what = "past the clock", .usec = kMost + "0", .interval = {}},
    {.what = "past 64 bits", .usec = "18446744073709551616", .interval = {}},
};

INSTANTIATE_TEST_SUITE_P(Variables, Watchdog, ::testing::ValuesIn(kWatchdogCases),
                         testing::CaseName());

// ---------------------------------------------------------------------------------------------
// A stop of a watch: the manager hears STOPPING=1 before the process ends, with its status 0
// still. In a child process (a death test), since taking the stop signals changes the whole
// process.
TEST(ServiceManagerStop, AStopSignalSendsStoppingFirst) {
  testing::TempTree t;
  NotifyListener listener(t.path("notify"));
  ASSERT_EQ(listener.error(), "");
  const ScopedEnv socket("NOTIFY_SOCKET", listener.address());
  auto child = [] {
    const platform::StopSignals requests = platform::takeStopSignals();
    if (requests.error) ::_exit(1);
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(listener.take(), Strings{"STOPPING=1"});
}

// A manager that stopped reading its socket holds a message up for a moment at most: the
// watch's loop, or its stop, goes on once the kernel's queue for the socket is full.
TEST(SlowServiceManager, AListenerThatNeverReadsHoldsTheSenderUpBriefly) {
  testing::TempTree t;
  auto listener = std::make_unique<NotifyListener>(t.path("notify"));
  ASSERT_EQ(listener->error(), "");
  const ScopedEnv socket("NOTIFY_SOCKET", listener->address());
  int queue = 10;
  std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> queue;
  const std::unique_ptr<platform::ServiceManager> manager = platform::serviceManager();
  std::future<void> sent = std::async(std::launch::async, [&] {
    for (int i = 0; i < queue + 3; ++i) manager->notify("WATCHDOG=1");
  });
  const bool done = sent.wait_for(20s) == std::future_status::ready;
  // A sender still waiting is let go by the socket's end, so that the test ends either way.
  if (!done) listener.reset();
  EXPECT_TRUE(done) << "the sender still waits for room after 20 s";
}

}  // namespace
}  // namespace qj

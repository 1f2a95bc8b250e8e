// Test support: runs the built tool and captures what it printed and how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/function_ref.h"

namespace qj::testing {

struct ProcessResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or -1 when the process did not exit normally
};

enum class StdoutKind { pipe, file, terminal };

struct ProcessOptions {
  std::string cwd;  // empty: the test's own
  StdoutKind stdoutKind = StdoutKind::pipe;
  bool asNobody = false;  // drop to an unprivileged user first (only when running as root)
  // Only with StdoutKind::pipe: when not negative, the reader takes at most this many bytes of
  // standard output and then closes its end of the pipe while the program still runs, as
  // `program | head -c N` would; later writes of the program meet a pipe without a reader. With 0
  // the pipe has no reader from the program's start. out holds the bytes that were taken.
  std::ptrdiff_t closeStdoutAfter = -1;
  // When not negative, the program's limits on the size of a file it writes (bytes) and on the
  // number of files it has open at once.
  long fileSizeLimit = -1;
  long openFileLimit = -1;
  // When not negative, the limit on the program's address space (bytes).
  long addressSpaceLimit = -1;
  // When not negative, the size of the program's main stack (bytes), as `ulimit -s` sets it.
  long stackLimit = -1;
  // When not negative, the limit on the processes (threads among them) of the program's user,
  // as `ulimit -u` sets it; the superuser is held to none. Set once the user is changed, so
  // that only the program's own threads meet it.
  long processLimit = -1;
  // When not negative, the program inherits so many open descriptors (as from a parent that
  // leaks them) that only this many are free below its open-file limit.
  int freeDescriptors = -1;
  // Standard error on a pseudo-terminal (OPOST off, as for standard output) instead of a pipe.
  bool stderrTerminal = false;
  // When not empty: a moment after standard output holds this text, the program is stopped
  // (SIGSTOP) for pauseMs milliseconds and then continued, so that its timers come due while it
  // works.
  std::string pauseAfter;
  int pauseMs = 0;
  // Changes to the program's environment: "NAME=value" sets a variable, "NAME" alone removes it.
  std::vector<std::string> env;
};

// Runs program with args (not including the program name) and waits for it. The program starts
// with the default action for SIGPIPE, whatever the test's own setting, and with no descriptors
// but 0, 1 and 2 of the pipes made for it. A pseudo-terminal has output post-processing (OPOST)
// switched off, so that "\n" reaches the reader unchanged rather than as "\r\n".
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts = {});

// Options that set only the working directory and the kind of standard output.
inline ProcessOptions inDir(const std::string& cwd, StdoutKind kind = StdoutKind::pipe) {
  ProcessOptions o;
  o.cwd = cwd;
  o.stdoutKind = kind;
  return o;
}

// The tool under test, and where it is.
std::string toolPath();
ProcessResult runTool(const std::vector<std::string>& args, const ProcessOptions& opts = {});

// Starts the tool with its standard streams on /dev/null and returns at once with its process
// id; waitFor then reports how it ended. With asNobody, as runTool's option (check
// whyNotAsNobody first).
int startTool(const std::vector<std::string>& args, bool asNobody = false);
struct Ending {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, or 0
};
Ending waitFor(int pid);

// The tool, or another program, running in the background while the test watches it: its
// standard output and standard error each go to a file of their own, which out() and err() read
// whole at any moment. Its signals and descriptors are as startTool leaves them. Of the options,
// cwd, env, asNobody (check whyNotAsNobody first) and processLimit apply. The destructor kills
// (SIGKILL) and reaps a process that wait() has not seen end, so that no test leaves one behind.
class RunningTool {
 public:
  explicit RunningTool(const std::vector<std::string>& args, const ProcessOptions& opts = {});
  // Another program in the tool's place: a shell that prepares something and then runs the tool
  // with exec, say.
  RunningTool(const std::string& program, const std::vector<std::string>& args,
              const ProcessOptions& opts = {});
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  int pid() const { return pid_; }
  std::string out() const;  // all it wrote on standard output so far
  std::string err() const;  // and on standard error
  void signal(int sig) const;
  // Whether it has not ended yet.
  bool running();
  // Waits for it to end, at most for limit; one still running then is killed, and so reported
  // with SIGKILL.
  Ending wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::optional<Ending> ending_;
};

// Checks ready every 50 ms until it holds or limit has passed; whether it held. A test waits so
// for what must happen, rather than sleeping for a guessed time.
bool waitUntil(FunctionRef<bool()> ready,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// The unprivileged user and group that runAsNobody and the asNobody option switch to.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Runs fn in a child process as the unprivileged user nobody and returns what fn returned as the
// child's exit status (-1 when the child did not exit normally); callers skip when not root,
// since then the test already runs unprivileged.
int runAsNobody(FunctionRef<int()> fn);
bool isRoot();

// Why the tool cannot be run as nobody here (the temporary directory, where the fixtures and a
// copy of the tool go, is out of that user's reach), or empty when it can, or when the tests do
// not run as root. A test that runs the tool with asNobody skips with this reason; runTool then
// runs the tool from a copy that nobody can reach, since the build tree may be private.
std::string whyNotAsNobody();

}  // namespace qj::testing

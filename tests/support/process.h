// Test support: runs the built tool and captures what it printed and how it ended.
#pragma once

#include <string>
#include <vector>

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
};

// Runs program with args (not including the program name) and waits for it.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts = {});

// The tool under test.
ProcessResult runTool(const std::vector<std::string>& args, const ProcessOptions& opts = {});

// Runs fn in a child process as the unprivileged user nobody and returns its exit status;
// callers skip when not root, since then the test already runs unprivileged.
int runAsNobody(int (*fn)(void*), void* arg);
bool isRoot();

}  // namespace qj::testing

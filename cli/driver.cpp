// The driver: the arguments, the root, the threads, and the choice between a run and a watch.
#include "cli/driver.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "cli/banner.h"
#include "cli/flags.h"
#include "cli/run.h"
#include "cli/watch.h"
#include "platform/change_watch.h"
#include "platform/platform.h"
#include "platform/stop_signals.h"
#include "platform/watch_claim.h"

namespace qj {
namespace {

int fail(std::string_view context, std::string_view detail) {
  return qj::fail(platform::host().console, context, detail);
}

// Standard error alone.
class QuietConsole final : public platform::Console {
 public:
  explicit QuietConsole(platform::Console& console) : console_(console) {}
  void out(std::string_view) override {}
  void err(std::string_view text) override { console_.err(text); }

 private:
  platform::Console& console_;
};

// QJSCAN_THREADS, when set, is the number of threads of each kind. Otherwise the work gets one
// thread per core, and so does the walk at first; it takes more while its listings wait on the
// device (a cold cache, a network share), since a file server or a disk's queue answers many at
// once.
Error chooseThreads(RunSettings& settings) {
  constexpr unsigned kMaxThreads = 256;
  std::string value;
  if (platform::environmentValue("QJSCAN_THREADS", value) && !value.empty()) {
    // Digits only: from_chars takes no plus sign and no blank, and no minus for an unsigned
    // number; anything after the digits, or a number too large to hold, is refused too.
    unsigned n = 0;
    const char* end = value.data() + value.size();
    const auto [stop, ec] = std::from_chars(value.data(), end, n);
    if (ec != std::errc{} || stop != end || n < 1 || n > kMaxThreads) {
      return Error("\"" + value + "\" is not a whole number from 1 to " +
                   std::to_string(kMaxThreads));
    }
    settings.walkThreads = WalkReaders{n, n};
    settings.buildThreads = n;
    return {};
  }
  const unsigned cores = std::clamp(platform::processorCount(), 1U, kMostCoreThreads);
  settings.buildThreads = cores;
  settings.walkThreads = WalkReaders{cores, std::max(cores, kMostWalkThreads)};
  return {};
}

// Whether the prefix is a host and a port with no scheme before them, as "192.168.1.20:8000" or
// "localhost:8000/media": a player reads what comes before the colon as a scheme of its own, and
// finds none of the files. Any text is a prefix the tool takes, so this only calls for a warning.
bool lacksScheme(std::string_view prefix) {
  const std::size_t colon = prefix.find_first_of(":/");
  if (colon == 0 || colon == std::string_view::npos || prefix[colon] != ':') return false;
  std::size_t end = colon + 1;
  while (end < prefix.size() && prefix[end] >= '0' && prefix[end] <= '9') ++end;
  return end > colon + 1 && (end == prefix.size() || prefix[end] == '/');
}

// One watch keeps a playlist current: claims the playlist at path for this process, or prints
// why not and returns the status to end with. The folder as the system finds it, links and
// relative steps followed, and the file's name in it tell the playlist, so that any path to it
// meets the same claim. A folder that is not there takes no claim; the first scan says so.
int claimPlaylist(platform::FolderSource& folders, const std::string& path,
                  platform::WatchClaim& claim) {
  std::size_t nameAt = path.size();
  while (nameAt > 0 && !paths::isHostSeparator(path[nameAt - 1])) --nameAt;
  const std::string name = path.substr(nameAt);
  // A path that names a folder, if anything, is refused by the write.
  if (name.empty() || name == "." || name == "..") return 0;
  // As given up to the name, separator included (a root such as "C:\" is no folder without it),
  // and not cleaned: "link/.." is where the system goes, not ".".
  const std::string folder = nameAt == 0 ? "." : path.substr(0, nameAt);
  platform::DirId id;
  bool isDir = false;
  if (folders.identifyPath(folder, id, isDir) || !isDir) return 0;
  platform::ClaimResult claimed = platform::claimPlaylist(id, name);
  if (claimed.taken) {
    platform::writeErr("another watch keeps " + consoleText(path) + " current\n");
    return 1;
  }
  if (claimed.error) {
    return fail("watch failed:", "claim " + path + ": " + claimed.error.message());
  }
  claim = std::move(claimed.claim);
  return 0;
}

int runMainUnguarded(int argc, char** argv) {
  // A closed pipe on standard output must not stop the playlist from being written, and a file
  // size limit must show as a write error.
  platform::ignoreWriteSignals();

  std::vector<std::string> args = platform::arguments(argc, argv);
  Options opts;
  ParseResult parsed = parseFlags(args, opts);
  switch (parsed.status) {
    case ParseStatus::syntaxError:
      platform::writeErr(consoleText(parsed.message) + "\n");
      usage();
      return 2;
    case ParseStatus::help:
      usage();
      return 0;
    case ParseStatus::version:
      platform::writeOut("qjscan " QJSCAN_VERSION "\n");
      return 0;
    case ParseStatus::ok:
      break;
  }
  // Help for the bare command; a command that leaves out what a run needs is an error, so
  // that a scheduled job learns that no playlist was written.
  if (args.empty()) {
    usage();
    return 0;
  }
  if (opts.dir.empty() || opts.prefix.empty()) {
    platform::writeErr(opts.dir.empty() ? "missing required flag: -dir\n"
                                        : "missing required flag: -prefix\n");
    usage();
    return 2;
  }

  std::string root;
  if (Error e = platform::absolutePath(opts.dir, root)) return fail("invalid -dir:", e.message());
  platform::DirId rootId;
  if (Error e = checkRoot(platform::host().folders, root, rootId)) {
    return fail(kRootNotFound, e.message());
  }
  RunSettings settings{root, opts.prefix, outputTarget(root, opts.out), opts.title, {}, 1};
  if (Error e = chooseThreads(settings)) return fail("invalid QJSCAN_THREADS:", e.message());
  if (lacksScheme(opts.prefix)) {
    const std::string prefix = consoleText(opts.prefix);
    platform::writeErr("warning: -prefix " + prefix + " has no scheme: did you mean http://" +
                       prefix + "?\n");
  }

  // A quiet run writes nothing on standard output; warnings and errors still go to standard
  // error.
  QuietConsole quiet(platform::host().console);
  const platform::System& host = platform::host();
  const platform::System sys{host.folders, host.files, opts.quiet ? quiet : host.console,
                             host.stops};
  if (!opts.watch) {
    if (!opts.quiet) brandStart(kToolName, kTagline);
    return runScan(settings, sys);
  }
  // A watch that cannot start says why in one line, with no header before it. The claim comes
  // first: under a tight open-file limit it is the one descriptor the watch cannot do without,
  // while the change source and the stop source make do with less.
  platform::WatchClaim claim;
  if (const int status = claimPlaylist(host.folders, settings.output.path, claim)) return status;
  // Before any thread is started, so that every thread leaves the stop signals to the watch.
  const platform::StopSignals requests = platform::takeStopSignals();
  if (requests.error) return fail("watch failed:", requests.error.message());
  const std::unique_ptr<platform::ChangeWatch> changes = platform::watchChanges(settings.root);
  const std::unique_ptr<platform::ServiceManager> service = platform::serviceManager();
  WatchSettings watch{opts.every};
  watch.ownDescriptors =
      claim.descriptors() + requests.source->descriptors() + changes->descriptors();
  if (!opts.quiet) brandStart(kToolName, kTagline);
  return runWatch(settings, watch, sys, *changes, *requests.source, *service);
}

}  // namespace

int runMain(int argc, char** argv) {
  try {
    return runMainUnguarded(argc, argv);
  } catch (const std::bad_alloc&) {
    return fail("scan failed:", "out of memory");
  }
}

}  // namespace qj

// The driver and the run, from the command line to the summary.
#include "cli/run.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <optional>
#include <vector>

#include "base/paths.h"
#include "base/unicode.h"
#include "cli/banner.h"
#include "cli/flags.h"
#include "cli/progress.h"
#include "cli/watch.h"
#include "platform/platform.h"
#include "platform/change_watch.h"
#include "playlist/document.h"
#include "playlist/output.h"
#include "scanner/ids.h"
#include "scanner/scanner.h"

namespace qj {

// A path or message as console text: control bytes (a newline, a tab, ESC and the rest, C1
// controls included) and bytes that are not UTF-8 are shown as \xNN, so that a name planted in
// the library can neither break a line apart nor send a terminal a command.
std::string consoleText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  constexpr char kHex[] = "0123456789abcdef";
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  };
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    char32_t cp;
    if (!decodeUtf8(s, i, cp)) {
      escape(static_cast<unsigned char>(s[i++]));
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      for (std::size_t k = at; k < i; ++k) escape(static_cast<unsigned char>(s[k]));
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  return out;
}

int fail(platform::Console& console, std::string_view context, std::string_view detail) {
  std::string line(context);
  line += ' ';
  line += consoleText(detail);
  line += '\n';
  console.err(line);
  return 1;
}

std::string outputPath(const RunSettings& settings) {
  return settings.out.empty() ? paths::join(settings.root, "playlist.json") : settings.out;
}

namespace {

int fail(std::string_view context, std::string_view detail) {
  return qj::fail(platform::host().console, context, detail);
}

// The directories the walk could not read: the playlist lacks what they hold.
void warnSkipped(platform::Console& console, const std::vector<SkippedDir>& skipped) {
  std::string lines;
  for (const SkippedDir& d : skipped) {
    lines += "warning: skipped folder " + consoleText(d.path) + ": " + consoleText(d.reason) + "\n";
  }
  if (!lines.empty()) console.err(lines);
}

// After the error of a default output that cannot be made: its folder refused the new file,
// and no old playlist there may be written in place.
constexpr char kNoNewFileHint[] =
    " (the library's folder takes no new file: give -out a path you may write)";

// Standard error alone.
class QuietConsole final : public platform::Console {
 public:
  explicit QuietConsole(platform::Console& console) : console_(console) {}
  void out(std::string_view) override {}
  void err(std::string_view text) override { console_.err(text); }

 private:
  platform::Console& console_;
};

void countLine(std::string& s, std::string_view label, std::int64_t n) {
  s += label;
  s += std::to_string(n);
  s += '\n';
}

}  // namespace

namespace {

// The warnings of the directories not read, when they differ from those warned of already.
void warnSkippedOnce(platform::Console& console, const std::vector<SkippedDir>& skipped,
                     std::vector<SkippedDir>* warned) {
  if (warned != nullptr) {
    auto same = [](const SkippedDir& a, const SkippedDir& b) {
      return a.path == b.path && a.reason == b.reason;
    };
    if (std::ranges::equal(skipped, *warned, same)) return;
    *warned = skipped;
  }
  warnSkipped(console, skipped);
}

}  // namespace

int scanOnce(const RunSettings& settings, const platform::System& sys, ScanPass& pass) {
  platform::Console& console = sys.console;
  if (pass.report) {
    console.out("scanning : " + consoleText(settings.root) +
                "\nprefix   : " + consoleText(settings.prefix) + "\n\n");
  }
  pass.replaced = false;
  pass.walked = false;
  pass.found = ScanResult{};
  ScanResult& found = pass.found;

  ScanProgress progress;
  const scanner s{.root = settings.root,
                  .prefix = settings.prefix,
                  .walkThreads = settings.walkThreads,
                  .buildThreads = settings.buildThreads,
                  .progress = &progress,
                  .folders = &sys.folders};
  Playlist playlist = playlistTemplate;
  playlist.Title = settings.title;

  const std::string out = outputPath(settings);
  auto warn = [&] { warnSkippedOnce(console, found.skipped, pass.warnedSkipped); };

  // Each item is serialized as soon as it is built and goes into the new file in document
  // order, so neither the model nor the document of a large library is ever in memory whole;
  // the new file takes the old one's place once it is complete. The library is a place others
  // fill, so the default output there is written only as a regular file; an explicit -out goes
  // wherever the user pointed it.
  PlaylistOutput output(
      out, settings.out.empty() ? platform::OutputKind::regularOnly : platform::OutputKind::anyFile,
      sys.files, sys.stops);
  // Running out of memory ends the run like any other failure; the old playlist stays.
  try {
    std::optional<ProgressLine> line;
    if (pass.report) line.emplace(progress);
    auto stopLine = [&] {
      if (line) line->stop();
    };
    std::vector<MediaDir> dirs;
    Error scanError = s.findMediaDirs(dirs, found);
    // The output is opened once the walk is done, so that the walk has every descriptor.
    if (scanError) {
      stopLine();
      warn();
      return fail(console, "scan failed:", scanError.message());
    }
    pass.walked = true;
    // The playlist follows from the names alone: the same names, the same playlist, but for the
    // random digits of its identifiers, which a rewrite would only change.
    if (pass.digest) pass.names = namesDigest(dirs);
    if (pass.unchangedIf != nullptr && *pass.unchangedIf == pass.names) {
      stopLine();
      warn();
      return 0;
    }
    if (Error e = output.open([&] {
          if (line) line->waiting("waiting for another run writing " + consoleText(out));
        })) {
      stopLine();
      warn();
      // The user did not choose the library's folder as the place to write: say where to turn.
      if (settings.out.empty() && e.kind() == Error::Kind::noNewFile) {
        return fail(console, "write failed:", e.message() + kNoNewFileHint);
      }
      return fail(console, "write failed:", e.message());
    }
    if (line) line->building();
    PlaylistDocument document(output, playlist, s.buildThreads);
    scanError = s.buildGroups(dirs, document, found);
    stopLine();
    warn();
    if (scanError) {
      const bool output = scanError.kind() == Error::Kind::output;
      return fail(console, output ? "write failed:" : "scan failed:", scanError.message());
    }
    if (Error e = document.finish()) return fail(console, "write failed:", e.message());
  } catch (const std::bad_alloc&) {
    return fail(console, "scan failed:", "out of memory");
  }
  pass.replaced = true;
  if (!pass.report) return 0;

  std::string summary = "[done] summary:\n";
  summary += "  output         : " + consoleText(out) + "\n";
  const std::optional<std::string> url = playlistURL(settings.root, settings.prefix, out);
  summary += "  playlist URL   : " +
             (url ? consoleText(*url) : "none (the playlist is not inside the library)") + "\n";
  countLine(summary, "  groups         : ", found.groupCount);
  countLine(summary, "  items          : ", found.itemCount);
  countLine(summary, "  subtitles      : ", found.subtitleCount);
  countLine(summary, "  chapters       : ", found.chapterCount);
  countLine(summary, "  annotations    : ", found.annotationCount);
  countLine(summary, "  thumbnails     : ", found.thumbnailCount);
  countLine(summary, "  watermarks     : ", found.watermarkCount);
  countLine(summary, "  audio tracks   : ", found.audioTrackCount);
  summary += "\nNext: serve with QJServe and open the playlist in QJPlayer \u2192 ";
  summary += kHomePage;
  summary += '\n';
  console.out(summary);
  return 0;
}

int runScan(const RunSettings& settings, const platform::System& sys) {
  ScanPass pass;
  return scanOnce(settings, sys, pass);
}

namespace {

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
  bool isDir = false;
  if (Error e = platform::statIsDir(root, isDir)) {
    // A root that is there but out of reach says why; a missing one needs no reason.
    std::string detail = root;
    if (e.kind() != Error::Kind::notFound) detail += ": " + e.reason();
    return fail("root dir not found or not a directory:", detail);
  }
  if (!isDir) return fail("root dir not found or not a directory:", root);
  RunSettings settings{root, opts.prefix, opts.out, opts.title, {}, 1};
  if (Error e = chooseThreads(settings)) return fail("invalid QJSCAN_THREADS:", e.message());

  // A quiet run writes nothing on standard output; warnings and errors still go to standard
  // error.
  QuietConsole quiet(platform::host().console);
  const platform::System& host = platform::host();
  const platform::System sys{host.folders, host.files, opts.quiet ? quiet : host.console,
                             host.stops};
  if (!opts.quiet) brandStart(kToolName, kTagline);
  if (!opts.watch) return runScan(settings, sys);
  // Before any thread is started, so that every thread leaves the stop signals to the watch.
  const std::unique_ptr<platform::StopSource> requests = platform::takeStopSignals();
  const std::unique_ptr<platform::ChangeWatch> changes = platform::watchChanges(settings.root);
  return runWatch(settings, WatchSettings{opts.every}, sys, *changes, *requests);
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

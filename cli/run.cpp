// The run: one scan pass, and the lines a run prints around it.
#include "cli/run.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "base/paths.h"
#include "base/unicode.h"
#include "cli/banner.h"
#include "cli/progress.h"
#include "platform/platform.h"
#include "playlist/document.h"
#include "playlist/output.h"
#include "playlist/output_file.h"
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

OutputTarget outputTarget(const std::string& root, const std::string& out) {
  if (out.empty()) return {paths::join(root, "playlist.json"), platform::OutputKind::regularOnly};
  return {out, platform::OutputKind::anyFile};
}

Error checkRoot(platform::FolderSource& folders, const std::string& root, platform::DirId& id) {
  bool isDir = false;
  if (Error e = folders.identifyPath(root, id, isDir)) {
    if (e.kind() == Error::Kind::notFound) return Error(root, Error::Kind::notFound);
    return Error(root + ": " + e.reason());
  }
  if (!isDir) return Error(root, Error::Kind::notFound);
  return {};
}

Error outputFolderError(platform::FolderSource& folders, const std::string& out) {
  std::size_t nameAt = out.size();
  while (nameAt > 0 && !paths::isHostSeparator(out[nameAt - 1])) --nameAt;
  const std::string_view name = std::string_view(out).substr(nameAt);
  // A path that ends in a separator or a dot names a folder, if anything: the open tells.
  if (name.empty() || name == "." || name == "..") return {};
  platform::DirId id;
  bool isDir = false;
  if (!folders.identifyPath(paths::parentDir(out), id, isDir) && isDir) return {};
  // The path itself, looked up, fails for the reason its open would: its folder is missing, a
  // file stands where a folder should, or the way there is closed.
  if (Error e = folders.identifyPath(out, id, isDir)) {
    return Error("open " + out + ": " + e.reason());
  }
  return {};
}

void warnSkipped(platform::Console& console, const std::vector<SkippedDir>& skipped) {
  std::string lines;
  for (const SkippedDir& d : skipped) {
    lines += "warning: skipped folder " + consoleText(d.path) + ": " + consoleText(d.reason) + "\n";
  }
  if (!lines.empty()) console.err(lines);
}

void reportFailure(platform::Console& console, const PassResult& result) {
  switch (result.outcome) {
    case PassOutcome::scanFailed:
      fail(console, "scan failed:", result.error.message());
      break;
    case PassOutcome::writeFailed:
      fail(console, "write failed:", result.error.message());
      break;
    case PassOutcome::written:
    case PassOutcome::unchanged:
      break;
  }
}

int exitStatus(const PassResult& result) {
  return result.outcome == PassOutcome::scanFailed || result.outcome == PassOutcome::writeFailed
             ? 1
             : 0;
}

namespace {

// After the error of a default output that cannot be made where the library's folder takes no
// new file from the user: no playlist can be written there, whatever is at its name.
constexpr char kNoNewFileHint[] =
    " (the library's folder takes no new file: give -out a path you may write)";

// Whether the folder refuses a new file from this user (access denied, or a read-only file
// system). Asked by making a hidden file there the way a new playlist is made, removed at once,
// so that the answer is the system's own, access lists and mounts included; only after the
// playlist's own open failed, which may have failed at the old file before it came to the
// folder.
bool refusesNewFile(platform::FileSteps& files, const std::string& folder) {
  OutputFile probe(files);
  const Error e =
      probe.open(paths::join(folder, ".qjscan-probe"), 0600, platform::OutputKind::regularOnly);
  return e && e.kind() == Error::Kind::noNewFile;
}

}  // namespace

Error openPlaylist(PlaylistOutput& output, const OutputTarget& target, const platform::System& sys,
                   std::function<void()> waiting) {
  Error e = output.open(std::move(waiting));
  if (!e) return e;
  // The user did not choose the library's folder as the place to write: where it takes no new
  // file, say where to turn. A playlist there that the user may not write is refused before the
  // folder is tried, and then the folder is asked.
  if (target.kind == platform::OutputKind::regularOnly &&
      (e.kind() == Error::Kind::noNewFile ||
       refusesNewFile(sys.files, paths::parentDir(target.path)))) {
    return Error(e.message() + kNoNewFileHint);
  }
  return e;
}

namespace {

PassResult failed(PassResult& result, PassOutcome outcome, Error error) {
  result.outcome = outcome;
  result.error = std::move(error);
  return std::move(result);
}

void countLine(std::string& s, std::string_view label, std::int64_t n) {
  s += label;
  s += std::to_string(n);
  s += '\n';
}

}  // namespace

namespace {

PassResult unnotedPass(const RunSettings& settings, const platform::System& sys,
                       const PassOptions& options) {
  PassResult result;
  ScanResult& found = result.found;
  ScanProgress progress;
  KeptLibrary* const keep = options.digest ? options.keep : nullptr;
  if (keep != nullptr) keep->trusted = false;
  const scanner s{.root = settings.root,
                  .prefix = settings.prefix,
                  .walkThreads = settings.walkThreads,
                  .buildThreads = settings.buildThreads,
                  .progress = &progress,
                  .digestFolders = keep != nullptr,
                  .recordFolders = keep != nullptr,
                  .folders = &sys.folders};
  Playlist playlist = playlistTemplate;
  playlist.Title = settings.title;
  const OutputTarget& target = settings.output;

  // Each item is serialized as soon as it is built and goes into the new file in document
  // order, so neither the model nor the document of a large library is ever in memory whole;
  // the new file takes the old one's place once it is complete.
  PlaylistOutput output(target.path, target.kind, sys.files, sys.stops);
  // Running out of memory ends the pass like any other failure; the old playlist stays.
  try {
    // Stopped, and so erased, before the pass returns and its caller prints.
    std::optional<ProgressLine> line;
    if (options.progress) line.emplace(progress);
    // The output is opened once the walk is done, so that the walk has every descriptor.
    MediaDirsFound walked = s.findMediaDirs();
    if (walked.error) return failed(result, PassOutcome::scanFailed, std::move(walked.error));
    result.walked = true;
    found.skipped = std::move(walked.skipped);
    std::vector<MediaDir>& dirs = walked.dirs;
    // The playlist follows from the names alone: the same names, the same playlist, but for the
    // random digits of its identifiers, which a rewrite would only change.
    if (keep != nullptr) {
      for (MediaDir& d : dirs) digestFolder(d);
    }
    if (options.digest) result.names = namesDigest(dirs);
    if (options.unchangedIf != nullptr && *options.unchangedIf == result.names) {
      // The same names as the playlist in place, whose groups are those kept.
      if (keep != nullptr) {
        keepTree(*keep, walked.folders, found.skipped, dirs);
        keep->trusted = true;
      }
      result.outcome = PassOutcome::unchanged;
      return result;
    }
    if (Error e = openPlaylist(output, target, sys, [&] {
          if (line) line->waiting("waiting for another run writing " + consoleText(target.path));
        })) {
      return failed(result, PassOutcome::writeFailed, std::move(e));
    }
    if (line) line->building();
    PlaylistDocument document(output, playlist, s.buildThreads);
    BuiltGroups record;
    std::vector<GroupSpan> spans;
    if (keep != nullptr) document.recordSpans(&spans);
    // The document is the only sink of the groups: every error of their build is its output's.
    GroupsBuilt built = s.buildGroups(dirs, document, keep != nullptr ? &record : nullptr);
    static_cast<Counts&>(found) = built.counts;
    if (built.error) return failed(result, PassOutcome::writeFailed, std::move(built.error));
    found.groupCount = built.groupCount;
    if (Error e = document.finish()) return failed(result, PassOutcome::writeFailed, e);
    // What is kept follows the playlist in place: after a failure, that is the old one.
    if (keep != nullptr) {
      result.changedFolders = keepTree(*keep, walked.folders, found.skipped, dirs);
      keepGroups(*keep, dirs, record, spans);
      keep->digest = result.names;
      keep->trusted = keepWrittenFile(*keep, sys.files, target.path, target.kind);
    }
  } catch (const std::bad_alloc&) {
    if (keep != nullptr) keep->clear();
    return failed(result, PassOutcome::scanFailed, Error("out of memory"));
  }
  result.outcome = PassOutcome::written;
  return result;
}

}  // namespace

PassResult scanPass(const RunSettings& settings, const platform::System& sys,
                    const PassOptions& options) {
  PassResult result = unnotedPass(settings, sys, options);
  if (result.error && result.error.kind() == Error::Kind::noDescriptors &&
      !options.outOfDescriptors.empty()) {
    result.error =
        Error(result.error.message() + std::string(options.outOfDescriptors), result.error.kind());
  }
  return result;
}

PassResult reportedPass(const RunSettings& settings, const platform::System& sys,
                        const PassOptions& options) {
  platform::Console& console = sys.console;
  console.out("scanning : " + consoleText(settings.root) +
              "\nprefix   : " + consoleText(settings.prefix) + "\n\n");
  // A playlist that cannot be written anyway fails before the walk, which may take long.
  if (Error e = outputFolderError(sys.folders, settings.output.path)) {
    PassResult result;
    result.outcome = PassOutcome::writeFailed;
    result.error = std::move(e);
    reportFailure(console, result);
    return result;
  }
  PassResult result = scanPass(settings, sys, options);
  warnSkipped(console, result.found.skipped);
  if (result.outcome != PassOutcome::written) {
    reportFailure(console, result);
    return result;
  }
  const ScanResult& found = result.found;
  const std::string& out = settings.output.path;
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
  return result;
}

int runScan(const RunSettings& settings, const platform::System& sys) {
  return exitStatus(reportedPass(settings, sys));
}

}  // namespace qj

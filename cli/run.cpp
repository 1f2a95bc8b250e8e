// The driver and the run, from the command line to the summary.
#include "cli/run.h"

#include <new>
#include <vector>

#include "base/paths.h"
#include "base/unicode.h"
#include "cli/banner.h"
#include "cli/flags.h"
#include "platform/platform.h"
#include "playlist/json.h"
#include "playlist/output.h"
#include "scanner/ids.h"
#include "scanner/scanner.h"

namespace qj {
namespace {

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

int fail(std::string_view context, std::string_view detail) {
  std::string line(context);
  line += ' ';
  line += consoleText(detail);
  line += '\n';
  platform::writeErr(line);
  return 1;
}

// Serializes what the scan builds, moving full pieces of the document into the output's store.
class StreamingSink final : public GroupSink {
 public:
  StreamingSink(PlaylistWriter& writer, PlaylistOutput& output)
      : writer_(writer), output_(output) {}
  bool beginGroup(const Group& head) override {
    writer_.beginGroup(head);
    return true;
  }
  bool item(Item& item) override {
    writer_.item(item);
    error = output_.flushIfFull();
    return !error;
  }
  bool endGroup() override {
    writer_.endGroup();
    return true;
  }
  Error error;

 private:
  PlaylistWriter& writer_;
  PlaylistOutput& output_;
};

void countLine(std::string& s, std::string_view label, std::int64_t n) {
  s += label;
  s += std::to_string(n);
  s += '\n';
}

}  // namespace

std::string playlistURL(const std::string& root, const std::string& prefix,
                        const std::string& out) {
  const std::string_view p = trimmedPrefix(prefix);
  // A relative output path is where the file system puts it: below the working directory, the
  // same one a relative root was made absolute against.
  std::string absOut, rel;
  if (paths::absolute(out, absOut) || paths::relative(root, absOut, rel)) {
    return std::string(p) + "/playlist.json";
  }
  return std::string(p) + "/" + paths::toSlash(rel);
}

int runScan(const RunSettings& settings) {
  platform::writeOut("scanning : " + consoleText(settings.root) +
                     "\nprefix   : " + consoleText(settings.prefix) + "\n\n");

  scanner s;
  s.root = settings.root;
  s.prefix = settings.prefix;
  Playlist playlist = playlistTemplate;
  playlist.Title = settings.title;

  const std::string out =
      settings.out.empty() ? paths::join(settings.root, "playlist.json") : settings.out;

  // Each item is serialized as soon as it is built and then let go, so the model of a large
  // library is never in memory whole; the file is written once the document is complete. The
  // library is a place others fill, so the default output there is written only as a regular
  // file; an explicit -out goes wherever the user pointed it.
  PlaylistOutput output(out, settings.out.empty() ? platform::OutputKind::regularOnly
                                                  : platform::OutputKind::anyFile);
  // Running out of memory ends the run like any other failure, before the file is touched: the
  // file is opened only once the document is complete in the store.
  try {
    PlaylistWriter writer(output.buffer());
    writer.begin(playlist);
    StreamingSink sink(writer, output);
    Error scanError = s.scanInto(sink);
    const Error& writeError = sink.error;
    if (writeError) return fail("write failed:", writeError.message());
    if (scanError) return fail("scan failed:", scanError.message());
    writer.end();
  } catch (const std::bad_alloc&) {
    return fail("scan failed:", "out of memory");
  }
  // A stop request that comes during the write waits until the file is whole and closed.
  platform::holdInterrupts();
  Error writeError;
  try {
    writeError = output.finish();
  } catch (const std::bad_alloc&) {
    writeError = Error("out of memory");
  }
  platform::releaseInterrupts();
  if (writeError) return fail("write failed:", writeError.message());

  std::string summary = "[done] summary:\n";
  summary += "  output         : " + consoleText(out) + "\n";
  summary +=
      "  playlist URL   : " + consoleText(playlistURL(settings.root, settings.prefix, out)) + "\n";
  countLine(summary, "  groups         : ", s.groupCount);
  countLine(summary, "  items          : ", s.itemCount);
  countLine(summary, "  subtitles      : ", s.subtitleCount);
  countLine(summary, "  chapters       : ", s.chapterCount);
  countLine(summary, "  annotations    : ", s.annotationCount);
  countLine(summary, "  thumbnails     : ", s.thumbnailCount);
  countLine(summary, "  watermarks     : ", s.watermarkCount);
  countLine(summary, "  audio tracks   : ", s.audioTrackCount);
  summary += "\nNext: serve with QJServe and open the playlist in QJPlayer \u2192 ";
  summary += kHomePage;
  summary += '\n';
  platform::writeOut(summary);
  return 0;
}

namespace {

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
  if (opts.dir.empty() || opts.prefix.empty()) {
    usage();
    return 0;
  }

  std::string root;
  if (Error e = paths::absolute(opts.dir, root)) return fail("invalid -dir:", e.message());
  bool isDir = false;
  if (platform::statIsDir(root, isDir) || !isDir) {
    return fail("root dir not found or not a directory:", root);
  }

  brandStart(kToolName, kTagline);
  return runScan(RunSettings{root, opts.prefix, opts.out, opts.title});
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

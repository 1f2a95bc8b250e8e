// The start banner and the help text.
#include "cli/banner.h"

#include "platform/platform.h"

namespace qj {
namespace {

constexpr std::string_view kEsc = "\x1b";

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

bool isTTY() { return platform::stdoutIsCharDevice(); }

bool wantColour() {
  std::string value;
  if (platform::environmentValue("NO_COLOR", value) && !value.empty()) return false;
  if (platform::environmentValue("TERM", value) && value == "dumb") return false;
  return isTTY();
}

std::string bannerText(bool colour, std::string_view name, std::string_view tagline) {
  std::string s = "\n";
  if (colour) {
    // Wraps text in the escape character, the given code and a closing "[0m" reset, so each
    // coloured piece ends its own attributes and no colour carries past it into the next piece or
    // the terminal.
    auto sgr = [&](std::string_view code, std::string_view text) {
      s += kEsc;
      s += code;
      s += text;
      s += kEsc;
      s += "[0m";
    };
    sgr("[1;36m", name);
    s += ' ';
    sgr("[90m", "\u2014 from");
    s += ' ';
    sgr("[1;34m", kWebDomain);
    s += ' ';
    // The parentheses are joined to the tagline first so that sgr colours all three as one grey
    // piece.
    std::string paren(1, '(');
    paren += tagline;
    paren += ')';
    sgr("[90m", paren);
    s += '\n';
    sgr("[90m", repeat("\u2500", 49));
    s += '\n';
  } else {
    s += name;
    s += " \u2014 from ";
    s += kWebDomain;
    s += " (";
    s += tagline;
    s += ")\n";
    s += repeat("-", 49);
    s += '\n';
  }
  return s;
}

void brandStart(std::string_view name, std::string_view tagline) {
  platform::writeOut(bannerText(wantColour(), name, tagline));
}

std::string helpText() {
  // The prefixes are copied into std::string so each + in the chain below has a std::string on one
  // side; the adjacent literals between them merge into one at compile time.
  const std::string lan(kLanPrefix);
  const std::string loopback(kLoopbackPrefix);
  return "\n"
         "Usage:\n"
         "  qjscan -dir <root> -prefix <url-prefix> [options]\n"
         "\n"
         "Options:\n"
         "  -dir string       root directory to scan (each direct subdir = one group) [required]\n"
         "  -prefix string    playback URL prefix, e.g. " +
         lan +
         " [required]\n"
         "  -out string       output playlist path (default: <dir>/playlist.json)\n"
         "  -title string     playlist title (default: \"Local Library\")\n"
         "  -watch            stay and keep the playlist current as files change\n"
         "  -every duration   with -watch, also rescan at this interval, e.g. 10m\n"
         "  -q                quiet: print nothing on standard output\n"
         "  -version          print the version and exit\n"
         "  -h                show this help\n"
         "\n"
         "Directory convention:\n"
         "  Each direct subdirectory of <dir> becomes one group (group name = dir name).\n"
         "  Each audio/video file inside a subgroup becomes one playlist item.\n"
         "  Companion files (subtitles, chapters, annotations, thumbnails, watermarks,\n"
         "  alternate audio) are matched by shared filename prefix and attached automatically.\n"
         "\n"
         "Example:\n"
         "  qjscan -dir ./library -prefix " +
         lan +
         "\n"
         "  qjscan -dir ./library -prefix " +
         loopback +
         " -out ./library/playlist.json -title \"Course\"\n"
         "\n"
         "Workflow with QJServe + QJPlayer:\n"
         "  qjscan  -dir ./library -prefix " +
         lan +
         " -out ./library/playlist.json\n"
         "  qjserv  -dir ./library\n"
         "  # load " +
         lan +
         "/playlist.json in QJPlayer\n"
         "  " +
         std::string(kHomePage);
}

void usage() {
  // Colour is chosen here through brandStart; the help text itself is never coloured, and the line
  // feed is added because helpText ends without one.
  brandStart(kToolName, kTagline);
  platform::writeOut(helpText() + "\n");
}

}  // namespace qj

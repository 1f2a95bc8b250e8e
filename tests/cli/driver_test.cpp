// End-to-end tests of the command-line driver, the banner and the help text: the built tool is
// started with a table of command lines, and its standard output, standard error and exit status
// are compared whole. The help text is spelled out here rather than taken from helpText(), so
// that a changed line shows as a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli/expected.h"
#include "tests/support/json_check.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

namespace fs = std::filesystem;
using ::qj::testing::expand;
using ::qj::testing::inDir;
using ::qj::testing::ProcessOptions;
using ::qj::testing::ProcessResult;
using ::qj::testing::readFile;
using ::qj::testing::runProcess;
using ::qj::testing::runTool;
using ::qj::testing::snapshot;
using ::qj::testing::StdoutKind;
using ::qj::testing::TempTree;
using ::qj::testing::withoutIds;
using namespace ::qj::expected;

// ---------------------------------------------------------------------------------------------
// The expected texts, spelled out as literals.

// The 30 lines of the help text, byte for byte.
const std::vector<std::string> kHelpLines = {
    "",
    "Usage:",
    "  qjscan -dir <root> -prefix <url-prefix> [options]",
    "",
    "Options:",
    "  -dir string       root directory to scan (each direct subdir = one group) [required]",
    "  -prefix string    playback URL prefix, e.g. " + kLan + " [required]",
    "  -out string       output playlist path (default: <dir>/playlist.json)",
    "  -title string     playlist title (default: \"Local Library\")",
    "  -watch            stay and keep the playlist current as files change",
    "  -every duration   with -watch, also rescan at this interval, e.g. 10m",
    "  -q                quiet: print nothing on standard output",
    "  -version          print the version and exit",
    "  -h                show this help",
    "",
    "Directory convention:",
    "  Each direct subdirectory of <dir> becomes one group (group name = dir name).",
    "  Each audio/video file inside a subgroup becomes one playlist item.",
    "  Companion files (subtitles, chapters, annotations, thumbnails, watermarks,",
    "  alternate audio) are matched by shared filename prefix and attached automatically.",
    "",
    "Example:",
    "  qjscan -dir ./library -prefix " + kLan,
    "  qjscan -dir ./library -prefix " + kLoopback +
        " -out ./library/playlist.json -title \"Course\"",
    "",
    "Workflow with QJServe + QJPlayer:",
    "  qjscan  -dir ./library -prefix " + kLan + " -out ./library/playlist.json",
    "  qjserv  -dir ./library",
    "  # load " + kLan + "/playlist.json in QJPlayer",
    "  " + kHome,
};

// The help text: the 30 lines joined by line feeds, with no line feed after the last.
std::string helpLiteral() {
  // Line feeds go only between lines, so the leading empty line of kHelpLines makes the text begin
  // with a line feed right after the banner.
  std::string s;
  for (std::size_t i = 0; i < kHelpLines.size(); ++i) {
    if (i > 0) s += '\n';
    s += kHelpLines[i];
  }
  return s;
}

// What usage writes: the banner, the help text and one line feed.
std::string usageOut(const std::string& banner = kPlainBanner) {
  // The plain banner is the default; the colour cases pass the coloured one. The final "\n" is
  // added here because helpLiteral ends without one.
  return banner + helpLiteral() + "\n";
}

// Header, summary and closing hint of a run.
std::string runBody(const std::string& root, const std::string& prefix, const std::string& out,
                    const std::string& url, const Counts& c) {
  // The banner is not included here; each caller prepends it, since it differs by the kind of
  // standard output.
  return header(root, prefix) + summary(out, url, c);
}

// The fixture library lib/ holds one group Kids with one item and one subtitle.
const Counts kKidsCounts{1, 1, 1, 0, 0, 0, 0, 0};
const std::string kKidsHash = "eb73ee66";  // first 8 hex digits of MD5("Kids")

// The playlist document of the fixture, with the random digits of identifiers written RRR.
std::string kidsDoc(const std::string& p) {
  // The title keeps the space in "Ep 1", while both URLs write it as %20, under the prefix p.
  return docOf(
      {groupOf("Kids", kKidsHash, {{"Ep 1", p + "/Kids/Ep%201.mp4", p + "/Kids/Ep%201.srt"}})});
}

// Options for one aspect each (designated initializers would leave members out).
// Whatever the environment the tests run in, colour is not refused by it.
ProcessOptions stdoutTo(StdoutKind kind) {
  ProcessOptions o;
  o.stdoutKind = kind;
  // An entry with no "=" removes that variable, as the "TERM unset" colour row also relies on, so
  // NO_COLOR is cleared and TERM names a terminal that allows colour. DriverColour appends its own
  // entries after these, and the later entry for a variable is the one that counts.
  o.env = {"NO_COLOR", "TERM=xterm"};
  return o;
}

ProcessOptions closingStdoutAfter(std::ptrdiff_t bytes) {
  ProcessOptions o;
  // With 0 the reader is gone before the tool writes anything, so its very first write to standard
  // output fails.
  o.closeStdoutAfter = bytes;
  return o;
}

// The tree every driver case runs in (and from, as its working directory).
void buildFixture(const TempTree& t) {
  // lib holds one group, Kids, with a video and its subtitle, plus a text file directly under lib,
  // outside any group, which leaves the expected counts and document untouched.
  t.file("lib/Kids/Ep 1.mp4");
  t.file("lib/Kids/Ep 1.srt");
  t.file("lib/readme.txt", "not media");
  t.file("notes.txt", "a regular file");
  // The links point to a directory, to a regular file, to nothing, and to themselves; the
  // root-error and run rows name each of them as -dir.
  t.symlink("lib", "liblink");
  t.symlink("notes.txt", "notelink");
  t.symlink("does-not-exist", "dangling");
  // A link whose target is its own name cannot be resolved, which the "dir is a link to itself"
  // row reports as too many levels of symbolic links.
  t.symlink("loop", "loop");
}

// ---------------------------------------------------------------------------------------------
// The table of command lines.

enum class Out { usage, version, none, run };

// The table's designated initializers leave out defaulted members, so a row without err and status
// expects nothing on standard error and exit status 0.
struct DriverCase {
  const char* what;
  std::vector<std::string> args;  // "{T}" stands for the tree's root; the tool runs from there
  Out out;
  std::string err = {};  // "{T}" substituted
  int status = 0;
  std::string runRoot = {};  // Out::run: the root the header shows ("{T}" substituted)
  std::string prefix = {};   // Out::run: the prefix as typed
};

// Failure messages name the case and its command line rather than dumping its bytes.
void PrintTo(const DriverCase& c, std::ostream* os) {
  *os << c.what << ":";
  // Each argument is bracketed, so an empty or spaced argument is visible in the printed name.
  for (const std::string& a : c.args) *os << " [" << a << "]";
}

// -dir is the flag named whenever it is missing, even when -prefix is missing as well.
const std::string kNoDir = "missing required flag: -dir\n";

class DriverTest : public ::testing::TestWithParam<DriverCase> {};

// Each row gets a fresh tree and runs the tool from the tree's root, so relative -dir values
// resolve against it. Status, standard error and standard output are compared whole.
TEST_P(DriverTest, Runs) {
  const DriverCase& c = GetParam();
  TempTree t;
  buildFixture(t);
  // The snapshot is taken first so that rows which must not scan can prove the tree unchanged.
  const std::vector<std::string> before = snapshot(t.root());

  // expand replaces "{T}" in every argument with the tree's root.
  ProcessResult r = runTool(expand(c.args, "{T}", t.root()), inDir(t.root()));

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, expand(c.err, "{T}", t.root()));
  switch (c.out) {
    case Out::usage:
      EXPECT_EQ(r.out, usageOut());
      break;
    case Out::version:
      // QJSCAN_VERSION is pasted between the two literals, so the expected line is "qjscan ", the
      // version and a line feed.
      EXPECT_EQ(r.out, "qjscan " QJSCAN_VERSION "\n");
      break;
    case Out::none:
      EXPECT_EQ(r.out, "");
      break;
    case Out::run: {
      // The header shows the root absolute and cleaned, but not resolved ("liblink" stays
      // "liblink"). The playlist path is that root plus "/playlist.json", and its URL is the
      // prefix plus "/playlist.json".
      const std::string root = expand(c.runRoot, "{T}", t.root());
      EXPECT_EQ(r.out, kPlainBanner + runBody(root, c.prefix, root + "/playlist.json",
                                              c.prefix + "/playlist.json", kKidsCounts));
      // The file is read from lib even for the liblink row, because writing through the link lands
      // in the directory it names.
      EXPECT_EQ(withoutIds(readFile(t.path("lib/playlist.json"))), kidsDoc(c.prefix));
      break;
    }
  }
  if (c.out != Out::run) {
    // Nothing scanned, nothing written: the tree is as it was.
    EXPECT_EQ(snapshot(t.root()), before);
    EXPECT_FALSE(fs::exists(t.path("lib/playlist.json")));
  }
}

// After this text comes the root shown absolute and cleaned, then a line feed. A root that exists
// but cannot be examined adds a colon and the system's reason first.
const std::string kRootError = "root dir not found or not a directory: ";

// The rows fix the order of decisions. A syntax error, or a help or version request met while
// parsing, wins over the root check. The earlier of -version and -h wins. Parsing stops at the
// first positional argument, so later flags are not read. A flag given twice keeps its last value.
// A flag that takes a value takes the next argument even when it begins with a dash.
INSTANTIATE_TEST_SUITE_P(
    Table, DriverTest,
    ::testing::Values(
        DriverCase{.what = "no arguments", .args = {}, .out = Out::usage},
        DriverCase{.what = "dir without prefix",
                   .args = {"-dir", "{T}/lib"},
                   .out = Out::usage,
                   .err = "missing required flag: -prefix\n",
                   .status = 2},
        DriverCase{.what = "prefix without dir",
                   .args = {"-prefix", "P"},
                   .out = Out::usage,
                   .err = kNoDir,
                   .status = 2},
        DriverCase{.what = "empty prefix",
                   .args = {"-dir", "{T}/lib", "-prefix="},
                   .out = Out::usage,
                   .err = "missing required flag: -prefix\n",
                   .status = 2},
        DriverCase{.what = "empty dir",
                   .args = {"-dir=", "-prefix", "P"},
                   .out = Out::usage,
                   .err = kNoDir,
                   .status = 2},
        DriverCase{.what = "both missing: dir is named",
                   .args = {"-title", "T"},
                   .out = Out::usage,
                   .err = kNoDir,
                   .status = 2},
        DriverCase{.what = "every without watch",
                   .args = {"-every", "1m", "-dir", "{T}/lib", "-prefix", "P"},
                   .out = Out::usage,
                   .err = "-every needs -watch\n",
                   .status = 2},
        DriverCase{.what = "a lone double dash is not the bare command",
                   .args = {"--"},
                   .out = Out::usage,
                   .err = kNoDir,
                   .status = 2},
        DriverCase{.what = "a positional argument alone",
                   .args = {"Media"},
                   .out = Out::usage,
                   .err = kNoDir,
                   .status = 2},
        DriverCase{.what = "parsing stops at a positional argument",
                   .args = {"-dir", "{T}/lib", "extra", "-prefix", "P"},
                   .out = Out::usage,
                   .err = "missing required flag: -prefix\n",
                   .status = 2},
        DriverCase{.what = "dir as the last argument",
                   .args = {"-dir"},
                   .out = Out::usage,
                   .err = "flag needs an argument: -dir\n",
                   .status = 2},
        DriverCase{.what = "dir as the last argument after prefix",
                   .args = {"-prefix", "P", "-dir"},
                   .out = Out::usage,
                   .err = "flag needs an argument: -dir\n",
                   .status = 2},
        DriverCase{.what = "dir takes a dashed value then stops",
                   .args = {"-dir", "-prefix", "P"},
                   .out = Out::usage,
                   .err = "missing required flag: -prefix\n",
                   .status = 2},
        DriverCase{.what = "undefined flag",
                   .args = {"-x"},
                   .out = Out::usage,
                   .err = "flag provided but not defined: -x\n",
                   .status = 2},
        DriverCase{.what = "undefined flag after good ones",
                   .args = {"-dir", "{T}/lib", "-prefix", "P", "--Dir=x"},
                   .out = Out::usage,
                   .err = "flag provided but not defined: -Dir (did you mean -dir?)\n",
                   .status = 2},
        DriverCase{.what = "three dashes",
                   .args = {"---dir"},
                   .out = Out::usage,
                   .err = "bad flag syntax: ---dir\n",
                   .status = 2},
        DriverCase{.what = "help after a complete command line",
                   .args = {"-dir", "{T}/lib", "-prefix", "P", "-help"},
                   .out = Out::usage},
        DriverCase{.what = "short help", .args = {"-h"}, .out = Out::usage},
        DriverCase{.what = "version", .args = {"-version"}, .out = Out::version},
        DriverCase{.what = "version with two dashes and a value",
                   .args = {"--version=x"},
                   .out = Out::version},
        DriverCase{.what = "version after a full command line scans nothing",
                   .args = {"-dir", "{T}/lib", "-prefix", "P", "-version"},
                   .out = Out::version},
        DriverCase{.what = "version before help: the first request wins",
                   .args = {"-version", "-h"},
                   .out = Out::version},
        DriverCase{.what = "version after a positional argument is not read",
                   .args = {"-dir", "{T}/lib", "x", "-version"},
                   .out = Out::usage,
                   .err = "missing required flag: -prefix\n",
                   .status = 2},
        DriverCase{.what = "version names match with case",
                   .args = {"-Version"},
                   .out = Out::usage,
                   .err = "flag provided but not defined: -Version (did you mean -version?)\n",
                   .status = 2},
        DriverCase{.what = "long help with two dashes", .args = {"--help"}, .out = Out::usage},
        DriverCase{.what = "dir names a regular file",
                   .args = {"-dir", "{T}/notes.txt", "-prefix", "P"},
                   .out = Out::none,
                   .err = kRootError + "{T}/notes.txt\n",
                   .status = 1},
        DriverCase{.what = "dir does not exist",
                   .args = {"-dir", "{T}/missing", "-prefix", "P"},
                   .out = Out::none,
                   .err = kRootError + "{T}/missing\n",
                   .status = 1},
        DriverCase{.what = "relative missing dir shown absolute and cleaned",
                   .args = {"-dir", "lib/../missing//", "-prefix", "P"},
                   .out = Out::none,
                   .err = kRootError + "{T}/missing\n",
                   .status = 1},
        DriverCase{.what = "relative regular file",
                   .args = {"-dir", "./notes.txt", "-prefix", "P"},
                   .out = Out::none,
                   .err = kRootError + "{T}/notes.txt\n",
                   .status = 1},
        DriverCase{.what = "dangling link",
                   .args = {"-dir", "{T}/dangling", "-prefix", "P"},
                   .out = Out::none,
                   .err = kRootError + "{T}/dangling\n",
                   .status = 1},
        DriverCase{.what = "link to a regular file",
                   .args = {"-dir", "{T}/notelink", "-prefix", "P"},
                   .out = Out::none,
                   .err = kRootError + "{T}/notelink\n",
                   .status = 1},
        DriverCase{.what = "dir below a regular file",
                   .args = {"-dir", "{T}/notes.txt/lib", "-prefix", "P"},
                   .out = Out::none,
                   .err = kRootError + "{T}/notes.txt/lib\n",
                   .status = 1},
        // A root that is there but cannot be looked at says why.
        DriverCase{.what = "dir is a link to itself",
                   .args = {"-dir", "{T}/loop", "-prefix", "P"},
                   .out = Out::none,
                   .err = kRootError + "{T}/loop: too many levels of symbolic links\n",
                   .status = 1},
        DriverCase{.what = "missing dir and help: help wins",
                   .args = {"-dir", "{T}/missing", "-prefix", "P", "-h"},
                   .out = Out::usage},
        DriverCase{.what = "missing dir and bad flag: syntax error wins",
                   .args = {"-dir", "{T}/missing", "-prefix", "P", "-y"},
                   .out = Out::usage,
                   .err = "flag provided but not defined: -y\n",
                   .status = 2},
        DriverCase{.what = "absolute dir",
                   .args = {"-dir", "{T}/lib", "-prefix", "P"},
                   .out = Out::run,
                   .runRoot = "{T}/lib",
                   .prefix = "P"},
        DriverCase{.what = "relative dir",
                   .args = {"-dir", "lib", "-prefix", "P"},
                   .out = Out::run,
                   .runRoot = "{T}/lib",
                   .prefix = "P"},
        DriverCase{.what = "relative dir with dot and trailing slashes",
                   .args = {"-dir", "./lib//", "-prefix", "P"},
                   .out = Out::run,
                   .runRoot = "{T}/lib",
                   .prefix = "P"},
        DriverCase{.what = "relative dir with dot-dot",
                   .args = {"-dir", "lib/Kids/..", "-prefix", "P"},
                   .out = Out::run,
                   .runRoot = "{T}/lib",
                   .prefix = "P"},
        DriverCase{.what = "absolute dir with redundant elements",
                   .args = {"-dir", "{T}//lib/./Kids/../", "-prefix", "P"},
                   .out = Out::run,
                   .runRoot = "{T}/lib",
                   .prefix = "P"},
        DriverCase{.what = "dir link scanned as its directory, shown as given",
                   .args = {"-dir", "liblink", "-prefix", "P"},
                   .out = Out::run,
                   .runRoot = "{T}/liblink",
                   .prefix = "P"},
        DriverCase{.what = "two dashes and equals",
                   .args = {"--dir={T}/lib", "--prefix=P"},
                   .out = Out::run,
                   .runRoot = "{T}/lib",
                   .prefix = "P"},
        DriverCase{.what = "value with equals sign",
                   .args = {"-dir={T}/lib", "-prefix=P=1"},
                   .out = Out::run,
                   .runRoot = "{T}/lib",
                   .prefix = "P=1"},
        DriverCase{.what = "last value wins",
                   .args = {"-dir", "{T}/missing", "-prefix", "X", "-dir={T}/lib", "-prefix", "P"},
                   .out = Out::run,
                   .runRoot = "{T}/lib",
                   .prefix = "P"},
        DriverCase{.what = "double dash ends the flags",
                   .args = {"-dir", "{T}/lib", "-prefix", "P", "--", "-x"},
                   .out = Out::run,
                   .runRoot = "{T}/lib",
                   .prefix = "P"}),
    ::qj::testing::CaseName());

// ---------------------------------------------------------------------------------------------
// A mistyped flag: its line names the flag nearest to it, where one is near enough, and the help
// follows as for any unknown flag.

struct TypoCase {
  const char* what;
  std::string arg;
  std::string suggested;  // the flag named, without its dash; empty: none
};

void PrintTo(const TypoCase& c, std::ostream* os) { *os << c.what << ": [" << c.arg << "]"; }

class DriverTypo : public ::testing::TestWithParam<TypoCase> {};

// The typo follows a complete command line, so the unknown flag is the only error, and the tool
// scans nothing.
TEST_P(DriverTypo, NamesTheNearestFlag) {
  const TypoCase& c = GetParam();
  TempTree t;
  buildFixture(t);
  const std::vector<std::string> before = snapshot(t.root());

  ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "P", c.arg}, inDir(t.root()));

  // The expected name drops the leading dashes and anything from "=" on: "--ouT=x.json" becomes
  // "ouT", which is reported as "-ouT" with "did you mean -out?".
  std::string name = c.arg.substr(c.arg.find_first_not_of('-'));
  name = name.substr(0, name.find('='));
  std::string line = "flag provided but not defined: -" + name;
  if (!c.suggested.empty()) line += " (did you mean -" + c.suggested + "?)";
  EXPECT_EQ(r.err, line + "\n");
  EXPECT_EQ(r.out, usageOut());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(snapshot(t.root()), before);
}

// The rows draw the line for "near". One edit is near ("-diir", "-prefx", and "-Dir" by case), and
// so is a swap of two letters ("-titel"). A tie goes to the flag listed first, so "-titch" names
// title over watch. One edit in a two-letter name ("-ot"), two edits in four letters and three
// edits are not near.
INSTANTIATE_TEST_SUITE_P(
    Table, DriverTypo,
    ::testing::Values(
        TypoCase{"a letter doubled", "-diir", "dir"}, TypoCase{"a capital letter", "-Dir", "dir"},
        TypoCase{"a letter left out", "-prefx", "prefix"},
        TypoCase{"two letters swapped", "-titel", "title"},
        TypoCase{"with two dashes and a value", "--ouT=x.json", "out"},
        TypoCase{"the watch", "-wacth", "watch"}, TypoCase{"the interval", "-evry", "every"},
        TypoCase{"the version", "-verison", "version"}, TypoCase{"the long help", "-helpp", "help"},
        TypoCase{"a tie goes to the flag listed first", "-titch", "title"},
        TypoCase{"one letter is near no flag", "-x", ""},
        TypoCase{"one edit in two letters is too many", "-ot", ""},
        TypoCase{"a switch doubled is too short to tell", "-qq", ""},
        TypoCase{"two edits in four letters are too many", "-hepl", ""},
        TypoCase{"three edits are too many", "-DIR", ""},
        TypoCase{"a long name is near nothing", "-directory", ""}),
    ::qj::testing::CaseName());

// ---------------------------------------------------------------------------------------------
// A prefix that is a host and a port without a scheme gets one warning before the scan, and the
// run goes on with the prefix as typed; any other prefix gets none.

struct SchemeCase {
  const char* what;
  std::string prefix;
  bool warned;
  std::vector<std::string> more = {};  // further flags
};

void PrintTo(const SchemeCase& c, std::ostream* os) { *os << c.what << ": [" << c.prefix << "]"; }

class DriverScheme : public ::testing::TestWithParam<SchemeCase> {};

// The warning is the only text on standard error, the status stays 0, and the playlist is still
// written. The rows show the warned form is a non-empty host, a colon and digits, optionally
// followed by a "/" and a path.
TEST_P(DriverScheme, WarnsOfAHostAndPortAlone) {
  const SchemeCase& c = GetParam();
  TempTree t;
  buildFixture(t);
  std::vector<std::string> args = {"-dir", t.path("lib"), "-prefix", c.prefix};
  args.insert(args.end(), c.more.begin(), c.more.end());

  // All the paths are absolute, so this run needs no working directory.
  ProcessResult r = runTool(args);

  EXPECT_EQ(r.err, c.warned ? "warning: -prefix " + c.prefix +
                                  " has no scheme: did you mean http://" + c.prefix + "?\n"
                            : "");
  EXPECT_EQ(r.status, 0);
  // Trailing slashes are dropped for the URLs, so "nas:8000/media/" gives
  // "nas:8000/media/playlist.json", while the header shows the prefix as typed.
  const std::string p = c.prefix.substr(0, c.prefix.find_last_not_of('/') + 1);
  // The only extra flag in the table is -q, which empties standard output but leaves the warning
  // on standard error.
  if (c.more.empty()) {
    EXPECT_EQ(r.out, kPlainBanner + runBody(t.path("lib"), c.prefix, t.path("lib/playlist.json"),
                                            p + "/playlist.json", kKidsCounts));
  } else {
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(withoutIds(readFile(t.path("lib/playlist.json"))), kidsDoc(p));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DriverScheme,
    ::testing::Values(SchemeCase{"an address and a port", "192.168.1.20:8000", true},
                      SchemeCase{"a host name and a port", "localhost:8000", true},
                      SchemeCase{"a host, a port and a path", "nas:8000/media/", true},
                      SchemeCase{"quiet still warns", "localhost:8000", true, {"-q"}},
                      SchemeCase{"with a scheme", "http://h", false},
                      SchemeCase{"with a scheme and a port", "http://localhost:8000", false},
                      SchemeCase{"a path from the server's top", "/media", false},
                      SchemeCase{"a word", "P", false},
                      SchemeCase{"a port that is no number", "host:port", false},
                      SchemeCase{"a port followed by letters", "host:8000x", false},
                      SchemeCase{"a colon with no port", "host:", false},
                      SchemeCase{"a port with no host", ":8000", false},
                      SchemeCase{"a colon after a slash", "media/a:1", false}),
    ::qj::testing::CaseName());

// ---------------------------------------------------------------------------------------------
// Two spellings of the same command line.

TEST(DriverSpellings, DoubleDashEqualsIsTheSameAsSingleDashSpace) {
  TempTree t;
  buildFixture(t);
  ProcessResult a = runTool({"-dir", t.path("lib"), "-prefix", "P"});
  const std::string first = withoutIds(readFile(t.path("lib/playlist.json")));
  // The second run overwrites the playlist of the first in the same tree; ids are random, so both
  // are compared without them.
  ProcessResult b = runTool({"--dir=" + t.path("lib"), "--prefix=P"});
  const std::string second = withoutIds(readFile(t.path("lib/playlist.json")));
  // Standard output has no random parts, so the two runs print the same bytes.
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, kidsDoc("P"));
}

// ---------------------------------------------------------------------------------------------
// The banner's two forms by the kind of standard output.

const std::vector<std::string> kRun = {"-dir", "{T}/lib", "-prefix", "P"};

// out takes only usage, run or none here; none falls to the default branch of the switch.
struct BannerCase {
  const char* what;
  StdoutKind kind;
  std::vector<std::string> args;  // "{T}" stands for the tree's root
  Out out;                        // Out::usage, Out::run or Out::none
  bool coloured = false;
  std::string err = {};  // "{T}" substituted
  int status = 0;
};

void PrintTo(const BannerCase& c, std::ostream* os) {
  *os << c.what << ":";
  for (const std::string& a : c.args) *os << " [" << a << "]";
}

class DriverBanner : public ::testing::TestWithParam<BannerCase> {};

// The pseudo-terminal of runProcess has output post-processing off, so line feeds arrive as they
// were written; a carriage return in the output would be the tool's own.
TEST_P(DriverBanner, FitsTheOutput) {
  const BannerCase& c = GetParam();
  TempTree t;
  buildFixture(t);
  // stdoutTo makes standard output a pipe, a file or a pseudo-terminal, and sets an environment
  // that allows colour.
  ProcessResult r = runTool(expand(c.args, "{T}", t.root()), stdoutTo(c.kind));
  const std::string& banner = c.coloured ? kColourBanner : kPlainBanner;
  switch (c.out) {
    case Out::usage:
      EXPECT_EQ(r.out, usageOut(banner));
      break;
    case Out::run:
      EXPECT_EQ(r.out, banner + runBody(t.path("lib"), "P", t.path("lib/playlist.json"),
                                        "P/playlist.json", kKidsCounts));
      EXPECT_EQ(withoutIds(readFile(t.path("lib/playlist.json"))), kidsDoc("P"));
      break;
    default:
      EXPECT_EQ(r.out, "");
      break;
  }
  EXPECT_EQ(r.err, expand(c.err, "{T}", t.root()));
  EXPECT_EQ(r.status, c.status);
  // Only the banner's two lines carry colour: eight sequences on the title line, two on the rule.
  const auto escapes = std::count(r.out.begin(), r.out.end(), '\x1b');
  // Exactly ten escapes: any colour in the help body or the run summary would raise the count.
  EXPECT_EQ(escapes, c.coloured ? 10 : 0);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

// The rows show that only a terminal gets colour, and that a root error prints no banner at all,
// even on a terminal.
INSTANTIATE_TEST_SUITE_P(
    Table, DriverBanner,
    ::testing::Values(
        BannerCase{
            .what = "pipe help is plain", .kind = StdoutKind::pipe, .args = {}, .out = Out::usage},
        BannerCase{
            .what = "file help is plain", .kind = StdoutKind::file, .args = {}, .out = Out::usage},
        BannerCase{
            .what = "file run is plain", .kind = StdoutKind::file, .args = kRun, .out = Out::run},
        BannerCase{.what = "file syntax error is plain",
                   .kind = StdoutKind::file,
                   .args = {"---dir"},
                   .out = Out::usage,
                   .err = "bad flag syntax: ---dir\n",
                   .status = 2},
        BannerCase{.what = "terminal help is coloured",
                   .kind = StdoutKind::terminal,
                   .args = {},
                   .out = Out::usage,
                   .coloured = true},
        BannerCase{.what = "terminal run is coloured",
                   .kind = StdoutKind::terminal,
                   .args = kRun,
                   .out = Out::run,
                   .coloured = true},
        // The message goes to standard error uncoloured; the usage on standard output is coloured.
        BannerCase{.what = "terminal syntax error is coloured",
                   .kind = StdoutKind::terminal,
                   .args = {"-x"},
                   .out = Out::usage,
                   .coloured = true,
                   .err = "flag provided but not defined: -x\n",
                   .status = 2},
        BannerCase{.what = "terminal root error prints no banner",
                   .kind = StdoutKind::terminal,
                   .args = {"-dir", "{T}/nope", "-prefix", "P"},
                   .out = Out::none,
                   .err = kRootError + "{T}/nope\n",
                   .status = 1}),
    ::qj::testing::CaseName());

// On a terminal, the environment may still refuse colour: NO_COLOR with any value, or a
// terminal that declares itself dumb.
struct ColourCase {
  // These entries are appended after those of stdoutTo, so they override its NO_COLOR and TERM.
  const char* what;
  std::vector<std::string> env;
  bool coloured;
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.what; }

class DriverColour : public ::testing::TestWithParam<ColourCase> {};

// The same environment governs a run and the bare usage, and both must agree on whether the banner
// is coloured.
TEST_P(DriverColour, FollowsTheEnvironment) {
  const ColourCase& c = GetParam();
  TempTree t;
  buildFixture(t);
  ProcessOptions o = stdoutTo(StdoutKind::terminal);
  o.env.insert(o.env.end(), c.env.begin(), c.env.end());
  ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "P"}, o);
  EXPECT_EQ(r.out, (c.coloured ? kColourBanner : kPlainBanner) +
                       runBody(t.path("lib"), "P", t.path("lib/playlist.json"), "P/playlist.json",
                               kKidsCounts));
  EXPECT_EQ(r.status, 0);
  r = runTool({}, o);
  EXPECT_EQ(r.out, usageOut(c.coloured ? kColourBanner : kPlainBanner));
}

// NO_COLOR refuses colour with any non-empty value, while empty counts as unset. Only a TERM of
// exactly "dumb" refuses.
INSTANTIATE_TEST_SUITE_P(
    Table, DriverColour,
    ::testing::Values(ColourCase{"NO_COLOR set", {"NO_COLOR=1"}, false},
                      ColourCase{"NO_COLOR set to a word", {"NO_COLOR=yes please"}, false},
                      ColourCase{"NO_COLOR empty counts as unset", {"NO_COLOR="}, true},
                      ColourCase{"TERM dumb", {"TERM=dumb"}, false},
                      ColourCase{"TERM unset", {"TERM"}, true},
                      ColourCase{"TERM naming another terminal", {"TERM=dumb-ish"}, true},
                      ColourCase{"both refuse", {"NO_COLOR=1", "TERM=dumb"}, false}),
    ::qj::testing::CaseName());

// ---------------------------------------------------------------------------------------------
// Standard output closed under the running tool, as in `qjscan ... | head -n 1`.

// The helper itself: a program that does not ignore SIGPIPE dies of it when its output pipe has no
// reader. Without this the tests below could pass with SIGPIPE never raised.
TEST(DriverClosedStdoutHelper, RemovesTheReader) {
  // echo does not ignore SIGPIPE, so it must die of it; a death by signal is reported as status
  // -1.
  ProcessResult r = runProcess("/bin/echo", {"hello"}, closingStdoutAfter(0));
  EXPECT_EQ(r.status, -1) << "echo should have been killed by SIGPIPE";
  EXPECT_EQ(r.out, "");
}

struct ClosedCase {
  const char* what;
  std::vector<std::string> args;  // "{T}" stands for the tree's root
  // With 0 the reader is already gone when the tool writes its first byte.
  std::ptrdiff_t taken;           // the bytes the reader takes before it closes its end
  std::string out = {};           // what it took
  std::string err = {};
  int status = 0;
};

void PrintTo(const ClosedCase& c, std::ostream* os) {
  *os << c.what << ", " << c.taken << " bytes";
}

class DriverClosedStdout : public ::testing::TestWithParam<ClosedCase> {};

// Failed console writes are ignored, not reported: the status, the messages on standard error
// and the playlist are those of a run with a reader.
TEST_P(DriverClosedStdout, IsIgnored) {
  const ClosedCase& c = GetParam();
  TempTree t;
  buildFixture(t);
  // Unlike echo in the helper test, the tool must not die of SIGPIPE: its status must match that
  // of a run with a reader.
  ProcessResult r = runTool(expand(c.args, "{T}", t.root()), closingStdoutAfter(c.taken));
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  // Comparing with kRun picks out the rows that scan; the others must leave no playlist behind.
  if (c.args == kRun) {
    const std::string doc = readFile(t.path("lib/playlist.json"));
    EXPECT_EQ(withoutIds(doc), kidsDoc("P"));
    // A closing '}' shows the playlist was written to its end, even after writes to standard
    // output had begun to fail.
    EXPECT_EQ(doc.back(), '}');
  } else {
    EXPECT_FALSE(fs::exists(t.path("lib/playlist.json")));
  }
}

// The plain banner begins with a line feed, so taking one byte gives exactly "\n".
INSTANTIATE_TEST_SUITE_P(
    Table, DriverClosedStdout,
    ::testing::Values(
        ClosedCase{.what = "run without a reader", .args = kRun, .taken = 0},
        // The first line of the output is the banner's empty line: `head -n 1` takes one byte.
        ClosedCase{.what = "run read to its first line", .args = kRun, .taken = 1, .out = "\n"},
        ClosedCase{.what = "run read to its banner",
                   .args = kRun,
                   .taken = static_cast<std::ptrdiff_t>(kPlainBanner.size()),
                   .out = kPlainBanner},
        ClosedCase{.what = "help without a reader", .args = {}, .taken = 0},
        ClosedCase{.what = "syntax error without a reader",
                   .args = {"-x"},
                   .taken = 0,
                   .err = "flag provided but not defined: -x\n",
                   .status = 2}),
    ::qj::testing::CaseName());

}  // namespace
}  // namespace qj

// End-to-end tests of the command-line driver, the banner and the help text: the built tool is
// started with a table of command lines, and its standard output, standard error and exit status
// are compared whole. The expected help text is an independent literal copy, not helpText(), so
// that a drifting text is caught.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "cli/banner.h"
#include "tests/cli/expected.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

namespace fs = std::filesystem;
using ::qj::testing::ProcessOptions;
using ::qj::testing::ProcessResult;
using ::qj::testing::readFile;
using ::qj::testing::runProcess;
using ::qj::testing::runTool;
using ::qj::testing::StdoutKind;
using ::qj::testing::TempTree;
using namespace ::qj::expected;

// ---------------------------------------------------------------------------------------------
// Expected texts, written out independently of the product's own constants and builders.

// The 26 lines of the help text, byte for byte.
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

// The help text: the 26 lines joined by line feeds, with no line feed after the last.
std::string helpLiteral() {
  std::string s;
  for (std::size_t i = 0; i < kHelpLines.size(); ++i) {
    if (i > 0) s += '\n';
    s += kHelpLines[i];
  }
  return s;
}

// What usage writes: the banner, the help text and one line feed.
std::string usageOut(const std::string& banner = kPlainBanner) {
  return banner + helpLiteral() + "\n";
}

// Header, summary and closing hint of a run.
std::string runBody(const std::string& root, const std::string& prefix, const std::string& out,
                    const std::string& url, const Counts& c) {
  return header(root, prefix) + summary(out, url, c);
}

// The fixture library lib/ holds one group Kids with one item and one subtitle.
const Counts kKidsCounts{1, 1, 1, 0, 0, 0, 0, 0};
const std::string kKidsHash = "eb73ee66";  // first 8 hex digits of MD5("Kids")

// The playlist document of the fixture, with the random digits of identifiers written RRR.
std::string kidsDoc(const std::string& p) {
  return "{\n"
         "  \"qjp_protocol\": \"QJOVA/1.0\",\n"
         "  \"qjp_type\": \"playlist\",\n"
         "  \"qjp_version\": \"1.0\",\n"
         "  \"id\": \"\",\n"
         "  \"title\": \"Local Library\",\n"
         "  \"autoPlayNext\": true,\n"
         "  \"player_min_version\": \"\",\n"
         "  \"groups\": [\n"
         "    {\n"
         "      \"id\": \"g_" +
         kKidsHash +
         "_RRR\",\n"
         "      \"name\": \"Kids\",\n"
         "      \"expanded\": true,\n"
         "      \"items\": [\n"
         "        {\n"
         "          \"id\": \"" +
         kKidsHash +
         "_RRR_001\",\n"
         "          \"name\": \"Ep 1\",\n"
         "          \"url\": \"" +
         p +
         "/Kids/Ep%201.mp4\",\n"
         "          \"type\": \"mp4\",\n"
         "          \"isLive\": false,\n"
         "          \"poster\": \"\",\n"
         "          \"subtitle\": [\n"
         "            \"" +
         p +
         "/Kids/Ep%201.srt\"\n"
         "          ],\n"
         "          \"audioTracks\": [],\n"
         "          \"chapter\": \"\",\n"
         "          \"annotation\": \"\",\n"
         "          \"thumbnail\": \"\",\n"
         "          \"watermark\": \"\"\n"
         "        }\n"
         "      ]\n"
         "    }\n"
         "  ]\n"
         "}";
}

// Every entry below root with its type and size, to show that a run left the tree unchanged.
std::vector<std::string> snapshot(const std::string& root) {
  std::vector<std::string> v;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string line = it->path().string();
    if (it->is_symlink()) {
      line += " link";
    } else if (it->is_directory()) {
      line += " dir";
    } else {
      line += " file " + std::to_string(it->file_size());
    }
    v.push_back(line);
  }
  std::sort(v.begin(), v.end());
  return v;
}

// Options for one aspect each (designated initializers would leave members out).
ProcessOptions inDir(const std::string& cwd) {
  ProcessOptions o;
  o.cwd = cwd;
  return o;
}

// Whatever the environment the tests run in, colour is not refused by it.
ProcessOptions stdoutTo(StdoutKind kind) {
  ProcessOptions o;
  o.stdoutKind = kind;
  o.env = {"NO_COLOR", "TERM=xterm"};
  return o;
}

ProcessOptions closingStdoutAfter(std::ptrdiff_t bytes) {
  ProcessOptions o;
  o.closeStdoutAfter = bytes;
  return o;
}

// The tree every driver case runs in (and from, as its working directory).
void buildFixture(const TempTree& t) {
  t.file("lib/Kids/Ep 1.mp4");
  t.file("lib/Kids/Ep 1.srt");
  t.file("lib/readme.txt", "not media");
  t.file("notes.txt", "a regular file");
  t.symlink("lib", "liblink");
  t.symlink("notes.txt", "notelink");
  t.symlink("does-not-exist", "dangling");
}

// ---------------------------------------------------------------------------------------------
// The help text literal itself: its column layout.

TEST(DriverHelpText, LiteralHasTheStatedLayout) {
  ASSERT_EQ(kHelpLines.size(), 26u);
  EXPECT_EQ(kHelpLines[5].size(), 86u) << kHelpLines[5];
  EXPECT_EQ(kHelpLines[7].size(), 71u) << kHelpLines[7];
  EXPECT_EQ(kHelpLines[8].size(), 61u) << kHelpLines[8];
  EXPECT_EQ(kHelpLines[9].size(), 34u) << kHelpLines[9];
  // Descriptions of lines 6 to 10 begin after 20 characters.
  for (int i = 5; i <= 9; ++i) {
    EXPECT_EQ(kHelpLines[i][19], ' ') << i + 1;
    EXPECT_NE(kHelpLines[i][20], ' ') << i + 1;
  }
  for (int i : {0, 3, 10, 16, 20}) EXPECT_TRUE(kHelpLines[i].empty()) << i + 1;
  for (int i : {1, 4, 11, 17, 21}) EXPECT_NE(kHelpLines[i][0], ' ') << i + 1;
  for (std::size_t i = 0; i < kHelpLines.size(); ++i) {
    const std::string& l = kHelpLines[i];
    if (l.empty() || l[0] != ' ') continue;
    EXPECT_EQ(l.rfind("  ", 0), 0u) << i + 1;
    EXPECT_NE(l[2], ' ') << i + 1;
  }
  EXPECT_EQ(kHelpLines[22].find("-dir"), kHelpLines[23].find("-dir"));
  for (char c : helpLiteral()) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
}

TEST(DriverHelpText, ChosenConstantsHaveTheirForms) {
  // The literals above stand for the constants the product chose.
  EXPECT_EQ(std::string(kWebDomain), kDomain);
  EXPECT_EQ(std::string(kHomePage), kHome);
  EXPECT_EQ(std::string(kLanPrefix), kLan);
  EXPECT_EQ(std::string(kLoopbackPrefix), kLoopback);
  EXPECT_EQ(kHome, "https://" + kDomain);
  EXPECT_TRUE(std::regex_match(
      kLan,
      std::regex(
          R"(http://(10\.\d+\.\d+\.\d+|192\.168\.\d+\.\d+|172\.(1[6-9]|2\d|3[01])\.\d+\.\d+):8000)")));
  EXPECT_EQ(kLoopback, "http://localhost:8000");
}

// ---------------------------------------------------------------------------------------------
// The table of command lines.

enum class Out { usage, version, none, run };

struct DriverCase {
  const char* what;
  std::vector<std::string> args;  // "{T}" stands for the tree's root; the tool runs from there
  Out out;
  std::string err;  // "{T}" substituted
  int status;
  std::string runRoot = {};  // Out::run: the root the header shows ("{T}" substituted)
  std::string prefix = {};   // Out::run: the prefix as typed
};

// Failure messages name the case and its command line rather than dumping its bytes.
void PrintTo(const DriverCase& c, std::ostream* os) {
  *os << c.what << ":";
  for (const std::string& a : c.args) *os << " [" << a << "]";
}

const std::string kNoDir = "missing required flag: -dir\n";

class DriverTest : public ::testing::TestWithParam<DriverCase> {};

TEST_P(DriverTest, Runs) {
  const DriverCase& c = GetParam();
  TempTree t;
  buildFixture(t);
  const std::vector<std::string> before = snapshot(t.root());

  ProcessResult r = runTool(subst(c.args, t.root()), inDir(t.root()));

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, subst(c.err, t.root()));
  switch (c.out) {
    case Out::usage:
      EXPECT_EQ(r.out, usageOut());
      break;
    case Out::version:
      EXPECT_EQ(r.out, "qjscan " QJSCAN_VERSION "\n");
      break;
    case Out::none:
      EXPECT_EQ(r.out, "");
      break;
    case Out::run: {
      const std::string root = subst(c.runRoot, t.root());
      EXPECT_EQ(r.out, kPlainBanner + runBody(root, c.prefix, root + "/playlist.json",
                                              c.prefix + "/playlist.json", kKidsCounts));
      EXPECT_EQ(normaliseIds(readFile(t.path("lib/playlist.json"))), kidsDoc(c.prefix));
      break;
    }
  }
  if (c.out != Out::run) {
    // Nothing scanned, nothing written: the tree is as it was.
    EXPECT_EQ(snapshot(t.root()), before);
    EXPECT_FALSE(fs::exists(t.path("lib/playlist.json")));
  }
}

const std::string kRootError = "root dir not found or not a directory: ";

INSTANTIATE_TEST_SUITE_P(
    Table, DriverTest,
    ::testing::Values(
        DriverCase{"no arguments", {}, Out::usage, "", 0},
        DriverCase{"dir without prefix",
                   {"-dir", "{T}/lib"},
                   Out::usage,
                   "missing required flag: -prefix\n",
                   2},
        DriverCase{"prefix without dir", {"-prefix", "P"}, Out::usage, kNoDir, 2},
        DriverCase{"empty prefix",
                   {"-dir", "{T}/lib", "-prefix="},
                   Out::usage,
                   "missing required flag: -prefix\n",
                   2},
        DriverCase{"empty dir", {"-dir=", "-prefix", "P"}, Out::usage, kNoDir, 2},
        DriverCase{"both missing: dir is named", {"-title", "T"}, Out::usage, kNoDir, 2},
        DriverCase{"a lone double dash is not the bare command", {"--"}, Out::usage, kNoDir, 2},
        DriverCase{"a positional argument alone", {"Media"}, Out::usage, kNoDir, 2},
        DriverCase{"parsing stops at a positional argument",
                   {"-dir", "{T}/lib", "extra", "-prefix", "P"},
                   Out::usage,
                   "missing required flag: -prefix\n",
                   2},
        DriverCase{
            "dir as the last argument", {"-dir"}, Out::usage, "flag needs an argument: -dir\n", 2},
        DriverCase{"dir as the last argument after prefix",
                   {"-prefix", "P", "-dir"},
                   Out::usage,
                   "flag needs an argument: -dir\n",
                   2},
        DriverCase{"dir takes a dashed value then stops",
                   {"-dir", "-prefix", "P"},
                   Out::usage,
                   "missing required flag: -prefix\n",
                   2},
        DriverCase{"undefined flag", {"-x"}, Out::usage, "flag provided but not defined: -x\n", 2},
        DriverCase{"undefined flag after good ones",
                   {"-dir", "{T}/lib", "-prefix", "P", "--Dir=x"},
                   Out::usage,
                   "flag provided but not defined: -Dir\n",
                   2},
        DriverCase{"three dashes", {"---dir"}, Out::usage, "bad flag syntax: ---dir\n", 2},
        DriverCase{"help after a complete command line",
                   {"-dir", "{T}/lib", "-prefix", "P", "-help"},
                   Out::usage,
                   "",
                   0},
        DriverCase{"short help", {"-h"}, Out::usage, "", 0},
        DriverCase{"version", {"-version"}, Out::version, "", 0},
        DriverCase{"version with two dashes and a value", {"--version=x"}, Out::version, "", 0},
        DriverCase{"version after a complete command line: nothing scanned",
                   {"-dir", "{T}/lib", "-prefix", "P", "-version"},
                   Out::version,
                   "",
                   0},
        DriverCase{
            "version before help: the first request wins", {"-version", "-h"}, Out::version, "", 0},
        DriverCase{"version after a positional argument is not read",
                   {"-dir", "{T}/lib", "x", "-version"},
                   Out::usage,
                   "missing required flag: -prefix\n",
                   2},
        DriverCase{"version names match with case",
                   {"-Version"},
                   Out::usage,
                   "flag provided but not defined: -Version\n",
                   2},
        DriverCase{"long help with two dashes", {"--help"}, Out::usage, "", 0},
        DriverCase{"dir names a regular file",
                   {"-dir", "{T}/notes.txt", "-prefix", "P"},
                   Out::none,
                   kRootError + "{T}/notes.txt\n",
                   1},
        DriverCase{"dir does not exist",
                   {"-dir", "{T}/missing", "-prefix", "P"},
                   Out::none,
                   kRootError + "{T}/missing\n",
                   1},
        DriverCase{"relative missing dir is shown absolute and cleaned",
                   {"-dir", "lib/../missing//", "-prefix", "P"},
                   Out::none,
                   kRootError + "{T}/missing\n",
                   1},
        DriverCase{"relative regular file",
                   {"-dir", "./notes.txt", "-prefix", "P"},
                   Out::none,
                   kRootError + "{T}/notes.txt\n",
                   1},
        DriverCase{"dangling link",
                   {"-dir", "{T}/dangling", "-prefix", "P"},
                   Out::none,
                   kRootError + "{T}/dangling\n",
                   1},
        DriverCase{"link to a regular file",
                   {"-dir", "{T}/notelink", "-prefix", "P"},
                   Out::none,
                   kRootError + "{T}/notelink\n",
                   1},
        DriverCase{"missing dir and help: help wins",
                   {"-dir", "{T}/missing", "-prefix", "P", "-h"},
                   Out::usage,
                   "",
                   0},
        DriverCase{"missing dir and bad flag: syntax error wins",
                   {"-dir", "{T}/missing", "-prefix", "P", "-y"},
                   Out::usage,
                   "flag provided but not defined: -y\n",
                   2},
        DriverCase{
            "absolute dir", {"-dir", "{T}/lib", "-prefix", "P"}, Out::run, "", 0, "{T}/lib", "P"},
        DriverCase{
            "relative dir", {"-dir", "lib", "-prefix", "P"}, Out::run, "", 0, "{T}/lib", "P"},
        DriverCase{"relative dir with dot and trailing slashes",
                   {"-dir", "./lib//", "-prefix", "P"},
                   Out::run,
                   "",
                   0,
                   "{T}/lib",
                   "P"},
        DriverCase{"relative dir with dot-dot",
                   {"-dir", "lib/Kids/..", "-prefix", "P"},
                   Out::run,
                   "",
                   0,
                   "{T}/lib",
                   "P"},
        DriverCase{"absolute dir with redundant elements",
                   {"-dir", "{T}//lib/./Kids/../", "-prefix", "P"},
                   Out::run,
                   "",
                   0,
                   "{T}/lib",
                   "P"},
        DriverCase{"link to a directory is scanned as it and shown as given",
                   {"-dir", "liblink", "-prefix", "P"},
                   Out::run,
                   "",
                   0,
                   "{T}/liblink",
                   "P"},
        DriverCase{"two dashes and equals",
                   {"--dir={T}/lib", "--prefix=P"},
                   Out::run,
                   "",
                   0,
                   "{T}/lib",
                   "P"},
        DriverCase{"value with equals sign",
                   {"-dir={T}/lib", "-prefix=P=1"},
                   Out::run,
                   "",
                   0,
                   "{T}/lib",
                   "P=1"},
        DriverCase{"last value wins",
                   {"-dir", "{T}/missing", "-prefix", "X", "-dir={T}/lib", "-prefix", "P"},
                   Out::run,
                   "",
                   0,
                   "{T}/lib",
                   "P"},
        DriverCase{"double dash ends the flags",
                   {"-dir", "{T}/lib", "-prefix", "P", "--", "-x"},
                   Out::run,
                   "",
                   0,
                   "{T}/lib",
                   "P"}),
    ::qj::testing::CaseName());

// ---------------------------------------------------------------------------------------------
// Two spellings of the same command line.

TEST(DriverSpellings, DoubleDashEqualsIsTheSameAsSingleDashSpace) {
  TempTree t;
  buildFixture(t);
  ProcessResult a = runTool({"-dir", t.path("lib"), "-prefix", "P"});
  const std::string first = normaliseIds(readFile(t.path("lib/playlist.json")));
  ProcessResult b = runTool({"--dir=" + t.path("lib"), "--prefix=P"});
  const std::string second = normaliseIds(readFile(t.path("lib/playlist.json")));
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

TEST(DriverBanner, PipeGetsThePlainFormWithoutEscape) {
  ProcessResult r = runTool({}, stdoutTo(StdoutKind::pipe));
  EXPECT_EQ(r.out, usageOut(kPlainBanner));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(DriverBanner, RegularFileGetsThePlainFormWithoutEscape) {
  ProcessResult r = runTool({}, stdoutTo(StdoutKind::file));
  EXPECT_EQ(r.out, usageOut(kPlainBanner));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(DriverBanner, RegularFileRunIsPlain) {
  TempTree t;
  buildFixture(t);
  ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "P"}, stdoutTo(StdoutKind::file));
  EXPECT_EQ(r.out, kPlainBanner + runBody(t.path("lib"), "P", t.path("lib/playlist.json"),
                                          "P/playlist.json", kKidsCounts));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.status, 0);
}

TEST(DriverBanner, SyntaxErrorOnAFileIsPlain) {
  ProcessResult r = runTool({"---dir"}, stdoutTo(StdoutKind::file));
  EXPECT_EQ(r.out, usageOut(kPlainBanner));
  EXPECT_EQ(r.err, "bad flag syntax: ---dir\n");
  EXPECT_EQ(r.status, 2);
}

// The pseudo-terminal of runProcess has output post-processing off, so line feeds arrive as they
// were written; a carriage return in the output would be the tool's own.
TEST(DriverBanner, TerminalGetsTheColouredHelp) {
  ProcessResult r = runTool({}, stdoutTo(StdoutKind::terminal));
  EXPECT_EQ(r.out, usageOut(kColourBanner));
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(DriverBanner, TerminalGetsTheColouredBannerOnARun) {
  TempTree t;
  buildFixture(t);
  ProcessResult r =
      runTool({"-dir", t.path("lib"), "-prefix", "P"}, stdoutTo(StdoutKind::terminal));
  EXPECT_EQ(r.out, kColourBanner + runBody(t.path("lib"), "P", t.path("lib/playlist.json"),
                                           "P/playlist.json", kKidsCounts));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Only the banner's two lines carry colour: eight sequences on the title line, two on the rule.
  std::size_t escapes = static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\x1b'));
  EXPECT_EQ(escapes, 10u);
  EXPECT_EQ(normaliseIds(readFile(t.path("lib/playlist.json"))), kidsDoc("P"));
}

// On a terminal, the environment may still refuse colour: NO_COLOR with any value, or a
// terminal that declares itself dumb.
struct ColourCase {
  const char* what;
  std::vector<std::string> env;
  bool coloured;
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.what; }

class DriverColour : public ::testing::TestWithParam<ColourCase> {};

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

TEST(DriverBanner, TerminalSyntaxErrorIsColouredOnStdoutOnly) {
  ProcessResult r = runTool({"-x"}, stdoutTo(StdoutKind::terminal));
  EXPECT_EQ(r.out, usageOut(kColourBanner));
  EXPECT_EQ(r.err, "flag provided but not defined: -x\n");
  EXPECT_EQ(r.status, 2);
}

TEST(DriverBanner, TerminalRootErrorPrintsNoBanner) {
  TempTree t;
  ProcessResult r =
      runTool({"-dir", t.path("nope"), "-prefix", "P"}, stdoutTo(StdoutKind::terminal));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kRootError + t.path("nope") + "\n");
  EXPECT_EQ(r.status, 1);
}

// ---------------------------------------------------------------------------------------------
// Standard output closed under the running tool, as in `qjscan ... | head -n 1`.

// The helper itself: a program that does not ignore SIGPIPE dies of it when its output pipe has no
// reader. Without this the tests below could pass with SIGPIPE never raised.
TEST(DriverClosedStdout, HelperRemovesTheReader) {
  ProcessResult r = runProcess("/bin/echo", {"hello"}, closingStdoutAfter(0));
  EXPECT_EQ(r.status, -1) << "echo should have been killed by SIGPIPE";
  EXPECT_EQ(r.out, "");
}

void expectCompleteRun(const TempTree& t, const ProcessResult& r) {
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");  // failed console writes are ignored, not reported
  const std::string doc = readFile(t.path("lib/playlist.json"));
  EXPECT_EQ(normaliseIds(doc), kidsDoc("P"));
  EXPECT_EQ(doc.back(), '}');
}

TEST(DriverClosedStdout, NoReaderFromTheStart) {
  TempTree t;
  buildFixture(t);
  ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "P"}, closingStdoutAfter(0));
  EXPECT_EQ(r.out, "");
  expectCompleteRun(t, r);
}

TEST(DriverClosedStdout, ReaderTakesTheFirstLineOnly) {
  // The first line of the output is the banner's empty line: `head -n 1` takes one byte.
  TempTree t;
  buildFixture(t);
  ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "P"}, closingStdoutAfter(1));
  EXPECT_EQ(r.out, "\n");
  expectCompleteRun(t, r);
}

TEST(DriverClosedStdout, ReaderTakesTheBannerOnly) {
  TempTree t;
  buildFixture(t);
  ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "P"},
                            closingStdoutAfter(static_cast<std::ptrdiff_t>(kPlainBanner.size())));
  EXPECT_EQ(r.out, kPlainBanner);
  expectCompleteRun(t, r);
}

TEST(DriverClosedStdout, HelpKeepsItsStatus) {
  ProcessResult r = runTool({}, closingStdoutAfter(0));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(DriverClosedStdout, SyntaxErrorKeepsItsStatusAndMessage) {
  ProcessResult r = runTool({"-x"}, closingStdoutAfter(0));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "flag provided but not defined: -x\n");
}

}  // namespace
}  // namespace qj

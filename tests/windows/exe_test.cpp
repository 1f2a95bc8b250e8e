// End-to-end tests of qjscan.exe, the Windows build, run under Wine on fixture trees of this host:
// help and errors, exit statuses, the banner, and playlists in their Windows form byte for byte.
// Wine shows the host's root as drive Z:, so a fixture at /a/b is Z:\a\b to the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scanner/md5.h"
#include "tests/cli/expected.h"
#include "tests/support/json_check.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"
#include "tests/windows/wine_paths.h"

namespace qj {
namespace {

namespace fs = std::filesystem;
using ::qj::testing::expand;
using ::qj::testing::inDir;
using ::qj::testing::namesIn;
using ::qj::testing::ProcessOptions;
using ::qj::testing::ProcessResult;
using ::qj::testing::readFile;
using ::qj::testing::StdoutKind;
using ::qj::testing::TempTree;
using ::qj::testing::withoutIds;
using namespace ::qj::expected;

using ::qj::testing::backslashed;
using ::qj::testing::winPath;

ProcessResult runExe(const std::vector<std::string>& args, const ProcessOptions& opts = {}) {
  // Wine's own diagnostics would mix with the program's standard error.
  ::setenv("WINEDEBUG", "-all", 0);
  std::vector<std::string> all{QJSCAN_WINDOWS_EXE};
  all.insert(all.end(), args.begin(), args.end());
  return ::qj::testing::runProcess(QJSCAN_WINE, all, opts);
}

// The first eight hex digits of the MD5 of a group's name, as its identifier begins.
std::string hashOf(const std::string& name) { return md5Hex(name).substr(0, 8); }

// ---------------------------------------------------------------------------------------------
// Help, errors and exit statuses.

// The driver fixture: one group, one item, one subtitle.
const Counts kKidsCounts{1, 1, 1, 0, 0, 0, 0, 0};

void buildDriverFixture(const TempTree& t) {
  t.file("lib/Kids/Ep 1.mp4");
  t.file("lib/Kids/Ep 1.srt");
  t.file("notes.txt", "a regular file");
}

// The help text is checked byte for byte by the POSIX tests; here its frame is enough: the banner
// before it, its first and last lines, one line feed at the end and no carriage return.
void expectUsage(const std::string& out) {
  EXPECT_EQ(out.rfind(kPlainBanner + "\nUsage:\n  qjscan -dir <root> -prefix <url-prefix>", 0), 0u)
      << out;
  EXPECT_TRUE(out.ends_with("\n  " + kHome + "\n")) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

enum class Out { usage, none, run };

struct DriverCase {
  const char* what;
  std::vector<std::string> args;  // "{T}": the tree as Wine names it, "{B}": the same without Z:
  Out out;
  std::string err = {};  // "{T}" substituted
  int status = 0;
  std::string root = {};  // Out::run: the root the header shows
};

void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.what; }

std::string substAll(const std::string& s, const TempTree& t) {
  return expand(expand(s, "{T}", winPath(t.root())), "{B}", backslashed(t.root()));
}

class WindowsDriver : public ::testing::TestWithParam<DriverCase> {};

TEST_P(WindowsDriver, Runs) {
  const DriverCase& c = GetParam();
  TempTree t;
  buildDriverFixture(t);
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(substAll(a, t));
  ProcessResult r = runExe(args, inDir(t.root()));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, substAll(c.err, t));
  switch (c.out) {
    case Out::usage:
      expectUsage(r.out);
      break;
    case Out::none:
      EXPECT_EQ(r.out, "");
      break;
    case Out::run: {
      const std::string root = substAll(c.root, t);
      const std::string out = root + "\\playlist.json";
      EXPECT_EQ(r.out,
                kPlainBanner + header(root, "P") + summary(out, "P/playlist.json", kKidsCounts));
      EXPECT_EQ(withoutIds(readFile(t.path("lib/playlist.json"))),
                docOf({groupOf("Kids", hashOf("Kids"),
                               {{"Ep 1", "P/Kids/Ep%201.mp4", "P/Kids/Ep%201.srt"}})}));
      // An ordinary file, not a read-only one (which Wine keeps as a file without write bits).
      EXPECT_NE(fs::status(t.path("lib/playlist.json")).permissions() & fs::perms::owner_write,
                fs::perms::none);
      break;
    }
  }
  if (c.out != Out::run) {
    EXPECT_FALSE(fs::exists(t.path("lib/playlist.json")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowsDriver,
    ::testing::Values(DriverCase{.what = "no arguments", .args = {}, .out = Out::usage},
                      DriverCase{.what = "help", .args = {"-h"}, .out = Out::usage},
                      DriverCase{.what = "help with two dashes and a value",
                                 .args = {"--help=no"},
                                 .out = Out::usage},
                      DriverCase{.what = "undefined flag",
                                 .args = {"-x"},
                                 .out = Out::usage,
                                 .err = "flag provided but not defined: -x\n",
                                 .status = 2},
                      DriverCase{.what = "flag without its value",
                                 .args = {"-dir"},
                                 .out = Out::usage,
                                 .err = "flag needs an argument: -dir\n",
                                 .status = 2},
                      DriverCase{.what = "bad flag syntax",
                                 .args = {"---dir"},
                                 .out = Out::usage,
                                 .err = "bad flag syntax: ---dir\n",
                                 .status = 2},
                      DriverCase{.what = "missing prefix",
                                 .args = {"-dir", "lib"},
                                 .out = Out::usage,
                                 .err = "missing required flag: -prefix\n",
                                 .status = 2},
                      DriverCase{.what = "missing root",
                                 .args = {"-dir", "missing", "-prefix", "P"},
                                 .out = Out::none,
                                 .err = "root dir not found or not a directory: {T}\\missing\n",
                                 .status = 1},
                      DriverCase{.what = "root is a file",
                                 .args = {"-dir", "notes.txt", "-prefix", "P"},
                                 .out = Out::none,
                                 .err = "root dir not found or not a directory: {T}\\notes.txt\n",
                                 .status = 1},
                      DriverCase{.what = "relative root with forward slashes",
                                 .args = {"-dir", "lib/Kids/..", "-prefix", "P"},
                                 .out = Out::run,
                                 .root = "{T}\\lib"},
                      DriverCase{.what = "absolute root after equals signs and two dashes",
                                 .args = {"--dir={T}/lib/", "--prefix=P"},
                                 .out = Out::run,
                                 .root = "{T}\\lib"},
                      DriverCase{.what = "root relative to the drive's current directory",
                                 .args = {"-dir", "Z:lib", "-prefix", "P"},
                                 .out = Out::run,
                                 .root = "{T}\\lib"},
                      DriverCase{.what = "root relative to the top of the current drive",
                                 .args = {"-dir", "{B}\\lib", "-prefix", "P"},
                                 .out = Out::run,
                                 .root = "{T}\\lib"}),
    ::qj::testing::CaseName());

// ---------------------------------------------------------------------------------------------
// The output path and the playlist URL.

struct OutCase {
  const char* what;
  std::string out;   // the -out value; "{T}" and "{B}" as above
  std::string file;  // where the playlist lands, relative to the tree
  std::string url;
};

void PrintTo(const OutCase& c, std::ostream* os) { *os << c.what; }

class WindowsOutput : public ::testing::TestWithParam<OutCase> {};

TEST_P(WindowsOutput, WritesAndNamesTheUrl) {
  const OutCase& c = GetParam();
  TempTree t;
  buildDriverFixture(t);
  t.dir("lib/lists");
  const std::string out = substAll(c.out, t);
  ProcessResult r = runExe({"-dir", "lib", "-prefix", "P//", "-out", out}, inDir(t.root()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kPlainBanner + header(winPath(t.path("lib")), "P//") +
                       summary(out, c.url, kKidsCounts));
  EXPECT_TRUE(fs::exists(t.path(c.file))) << c.file;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowsOutput,
    ::testing::Values(
        OutCase{"relative output inside the root", "./lib/playlist.json", "lib/playlist.json",
                "P/playlist.json"},
        OutCase{"absolute output inside the root", "{T}\\lib\\lists\\all.json",
                "lib/lists/all.json", "P/lists/all.json"},
        OutCase{"the root's elements in another case", "{T}\\LIB\\Lists\\all.json",
                "lib/lists/all.json", "P/Lists/all.json"},
        OutCase{"forward slashes", "{T}/lib/lists/all.json", "lib/lists/all.json",
                "P/lists/all.json"},
        OutCase{"outside the root has no URL", "{T}\\all.json", "all.json", kNotInside},
        OutCase{"rooted without a drive is on the working drive", "{B}\\lib\\lists\\all.json",
                "lib/lists/all.json", "P/lists/all.json"}),
    ::qj::testing::CaseName());

TEST(WindowsOutput, AnotherDriveGivesNoUrl) {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr) GTEST_SKIP() << "WINEPREFIX names no Wine prefix of the tests' own";
  TempTree t;
  buildDriverFixture(t);
  const std::string name = "qjscan-" + fs::path(t.root()).filename().string() + ".json";
  const fs::path written = fs::path(prefix) / "drive_c" / name;
  ProcessResult r = runExe({"-dir", "lib", "-prefix", "P", "-out", "C:\\" + name}, inDir(t.root()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  playlist URL   : " + kNotInside + "\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(written));
  fs::remove(written);
}

TEST(WindowsOutput, NulDeviceTakesThePlaylist) {
  TempTree t;
  buildDriverFixture(t);
  ProcessResult r = runExe({"-dir", "lib", "-prefix", "P", "-out", "NUL"}, inDir(t.root()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  output         : NUL\n  playlist URL   : " + kNotInside + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(t.path("NUL")));
  EXPECT_FALSE(fs::exists(t.path("nul")));
}

TEST(WindowsOutput, FailuresNameTheStepThePathAndTheSystemsReason) {
  TempTree t;
  buildDriverFixture(t);
  struct Case {
    std::string out;
    std::string reason;  // empty: any reason of the system's
  };
  t.file("lib/old.json", "old");
  fs::permissions(t.path("lib/old.json"), fs::perms::owner_read);  // read-only to Wine
  const Case cases[] = {
      {winPath(t.path("missing\\all.json")), ""},
      {winPath(t.path("lib/Kids")), "is a directory"},
      {winPath(t.path("lib/old.json")), ""},
  };
  for (const Case& c : cases) {
    ProcessResult r = runExe({"-dir", "lib", "-prefix", "P", "-out", c.out}, inDir(t.root()));
    EXPECT_EQ(r.status, 1) << c.out;
    EXPECT_EQ(r.out, kPlainBanner + header(winPath(t.path("lib")), "P")) << c.out;
    const std::string head = "write failed: open " + c.out + ": ";
    ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    const std::string reason = r.err.substr(head.size());
    if (!c.reason.empty()) {
      EXPECT_EQ(reason, c.reason + "\n");
    } else {
      // One line, lower case first, without the system's closing full stop.
      ASSERT_GE(reason.size(), 2u) << r.err;
      EXPECT_TRUE(reason[0] >= 'a' && reason[0] <= 'z') << r.err;
      EXPECT_EQ(reason.find('\r'), std::string::npos) << r.err;
      EXPECT_EQ(reason.find('\n'), reason.size() - 1) << r.err;
      EXPECT_NE(reason[reason.size() - 2], '.') << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(t.path("missing")));
  EXPECT_EQ(readFile(t.path("lib/old.json")), "old");
}

TEST(WindowsOutput, ExistingFileIsCutToTheNewLength) {
  TempTree t;
  buildDriverFixture(t);
  t.file("lib/playlist.json", std::string(100000, 'x'));
  ProcessResult r = runExe({"-dir", "lib", "-prefix", "P"}, inDir(t.root()));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string doc = readFile(t.path("lib/playlist.json"));
  EXPECT_EQ(doc.find('x' + std::string(10, 'x')), std::string::npos);
  EXPECT_EQ(doc.back(), '}');
  EXPECT_EQ(doc.find('\r'), std::string::npos);
}

TEST(WindowsOutput, ShorterDocumentReplacesALongerOneAndALongerOneAShorter) {
  // Both directions leave the new document alone in the file.
  TempTree t;
  buildDriverFixture(t);
  t.file("lib/playlist.json", "{}");
  ProcessResult r = runExe({"-dir", "lib", "-prefix", "P"}, inDir(t.root()));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string first = readFile(t.path("lib/playlist.json"));
  EXPECT_EQ(first.substr(0, 2), "{\n");
  EXPECT_EQ(first.back(), '}');
  r = runExe({"-dir", "lib", "-prefix", "P", "-title", "T"}, inDir(t.root()));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string second = readFile(t.path("lib/playlist.json"));
  EXPECT_EQ(second.size() + std::string("Local Library").size() - 1, first.size());
  EXPECT_EQ(second.back(), '}');
}

// A playlist that another program holds open: replaced where the holder lets it be (delete
// sharing; Wine refuses to replace any open file), else, after a while, written over in place
// where the holder's write sharing allows. The playlist is the old document or the whole new
// one, and no new file is left.
TEST(WindowsOutput, PlaylistHeldOpenByAnotherProgramIsReplaced) {
  for (const char* share : {"rd", "rw"}) {
    SCOPED_TRACE(share);
    TempTree t;
    buildDriverFixture(t);
    const std::string playlist = t.path("lib/playlist.json");
    t.file("lib/playlist.json", std::string(5000, 'o'));
    const std::vector<std::string> before = namesIn(t.path("lib"));
    const std::string marker = t.path("held");
    std::thread holder([&] {
      ::qj::testing::runProcess(
          QJSCAN_WINE, {QJSCAN_HOLD_OPEN_EXE, winPath(playlist), share, winPath(marker), "3000"});
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(marker)) << "the holder did not start";
    ProcessResult r = runExe({"-dir", "lib", "-prefix", "P"}, inDir(t.root()));
    holder.join();
    const std::string doc = readFile(playlist);
    if (std::string_view(share) == "rd" && r.status == 1) {
      EXPECT_EQ(r.err, "write failed: open " + winPath(playlist) + ": sharing violation\n");
      EXPECT_EQ(doc, std::string(5000, 'o'));
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(doc.rfind("{\n  \"qjp_protocol\"", 0), 0u) << doc.substr(0, 40);
      EXPECT_EQ(doc.back(), '}');
    }
    EXPECT_EQ(namesIn(t.path("lib")), before);
  }
}

TEST(WindowsOutput, DefaultPathIsNeverWrittenThroughALink) {
  // A link planted at the default path is refused and what it names left alone. Wine shows the
  // host's links to directories as reparse points but its links to files as plain files, so the
  // planted link here names a directory.
  TempTree t;
  buildDriverFixture(t);
  t.file("elsewhere/keep.txt", "kept");
  t.symlink(t.path("elsewhere"), "lib/playlist.json");
  ProcessResult r = runExe({"-dir", "lib", "-prefix", "P"}, inDir(t.root()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "write failed: open " + winPath(t.path("lib/playlist.json")) +
                       ": is a symbolic link\n");
  EXPECT_TRUE(fs::is_symlink(t.path("lib/playlist.json")));
  EXPECT_EQ(readFile(t.path("elsewhere/keep.txt")), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path("elsewhere")), fs::directory_iterator()),
            1);
}

// ---------------------------------------------------------------------------------------------
// The banner: plain on a pipe or a file, coloured on a console.

TEST(WindowsBanner, PipeAndFileGetThePlainForm) {
  TempTree t;
  buildDriverFixture(t);
  for (StdoutKind kind : {StdoutKind::pipe, StdoutKind::file}) {
    ProcessResult r = runExe({"-dir", "lib", "-prefix", "P"}, inDir(t.root(), kind));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(kPlainBanner, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find(kEsc), std::string::npos);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
  }
}

TEST(WindowsBanner, ConsoleGetsTheColouredForm) {
  // On a terminal Wine gives the program a console, which it draws on the terminal itself
  // (cursor sequences, carriage returns, lines wrapped at the width); the program's own
  // colour sequences and characters come through it.
  TempTree t;
  buildDriverFixture(t);
  ProcessResult r = runExe({"-h"}, inDir(t.root(), StdoutKind::terminal));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(kEsc + "[1;36mQJScan" + kEsc + "[0m " + kEsc + "[90m" + kEmDash + " from"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(kEsc + "[90m" + repeat(kBox, 49) + kEsc + "[0m"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Usage:"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Scans: order, names, URLs and the document in the Windows form.

TEST(WindowsScan, OrderNamesAndUrlsInTheWindowsForm) {
  TempTree t;
  t.files({"lib/Season 1/Pilot.mkv", "lib/Season 1/Pilot.srt",
           "lib/Season 10/\xc3\x9cn\xc3\xaf \xc3\x89p 1.mp4", "lib/Season 1/Extras/Making of.mp4",
           "lib/Show/Season 1/\xc3\x89pisode.mp4", "lib/Show/Season 1/\xc3\xa9pisode.SRT"});
  ProcessResult r = runExe({"-dir", "lib", "-prefix", "http://h:8000/"}, inDir(t.root()));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string root = winPath(t.path("lib"));
  EXPECT_EQ(r.out, kPlainBanner + header(root, "http://h:8000/") +
                       summary(root + "\\playlist.json", "http://h:8000/playlist.json",
                               Counts{4, 4, 1, 0, 0, 0, 0, 0}));
  const std::string p = "http://h:8000";
  // The backslash sorts after the digits, and the first "Season 1", below the root, is
  // qualified by the root's own path with its backslashes; the subtitle's base differs in case
  // from the media file's, so it is not attached.
  EXPECT_EQ(withoutIds(readFile(t.path("lib/playlist.json"))),
            docOf({groupOf(root + "/Season 1", hashOf(root + "/Season 1"),
                           {{"Pilot", p + "/Season%201/Pilot.mkv", p + "/Season%201/Pilot.srt"}}),
                   groupOf("Season 10", hashOf("Season 10"),
                           {{"\xc3\x9cn\xc3\xaf \xc3\x89p 1",
                             p + "/Season%2010/%C3%9Cn%C3%AF%20%C3%89p%201.mp4"}}),
                   groupOf("Extras", hashOf("Extras"),
                           {{"Making of", p + "/Season%201/Extras/Making%20of.mp4"}}),
                   groupOf("Show/Season 1", hashOf("Show/Season 1"),
                           {{"\xc3\x89pisode", p + "/Show/Season%201/%C3%89pisode.mp4"}})}));
}

TEST(WindowsScan, SameDocumentAsTheHostBuildOnTheDemoLibrary) {
  // Where no path reaches the document, both builds write the same bytes.
  TempTree t;
  fs::copy(QJSCAN_EXAMPLES, t.path("lib"), fs::copy_options::recursive);
  ProcessResult host = ::qj::testing::runTool(
      {"-dir", "lib", "-prefix", "http://h:8000", "-out", "host.json"}, inDir(t.root()));
  ASSERT_EQ(host.status, 0) << host.err;
  ProcessResult win =
      runExe({"-dir", "lib", "-prefix", "http://h:8000", "-out", "win.json"}, inDir(t.root()));
  ASSERT_EQ(win.status, 0) << win.err;
  EXPECT_EQ(withoutIds(readFile(t.path("win.json"))), withoutIds(readFile(t.path("host.json"))));
}

TEST(WindowsScan, TreeDeeperThanMaxPath) {
  // 24 levels of 24 characters: the media directories lie far beyond the 260 characters of a
  // path in its ordinary form, and so does the second run's root with its default output.
  TempTree t;
  std::string rel = "lib";
  std::string urlDir;
  for (int i = 0; i < 24; ++i) {
    std::string level = "level " + std::to_string(10 + i) + " of a deep tree";
    rel += "/" + level;
    urlDir += (urlDir.empty() ? "" : "/") + level;
    if (i == 11) t.file(rel + "/half.mp4");
  }
  t.file(rel + "/deep.mp4");
  ASSERT_GT(winPath(t.path(rel)).size(), 600u);

  ProcessResult r = runExe({"-dir", "lib", "-prefix", "P"}, inDir(t.root()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  groups         : 2\n  items          : 2\n"), std::string::npos) << r.out;
  std::string escaped;
  for (char c : urlDir) escaped += c == ' ' ? std::string("%20") : std::string(1, c);
  const std::string doc = readFile(t.path("lib/playlist.json"));
  EXPECT_NE(doc.find("\"url\": \"P/" + escaped + "/deep.mp4\""), std::string::npos) << doc;

  const std::string deepRoot = winPath(t.path(rel));
  r = runExe({"-dir", deepRoot, "-prefix", "P"}, inDir(t.root()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kPlainBanner + header(deepRoot, "P") +
                       summary(deepRoot + "\\playlist.json", "P/playlist.json",
                               Counts{1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(withoutIds(readFile(t.path(rel + "/playlist.json"))),
            docOf({groupOf("level 33 of a deep tree", hashOf("level 33 of a deep tree"),
                           {{"deep", "P/deep.mp4"}})}));
}

TEST(WindowsScan, TreeDeeperThanTheDirectoriesKeptOpen) {
  // 80 levels: the walk closes the directories high above it and, coming back up, finds them
  // again from the deepest one it holds.
  TempTree t;
  std::string rel = "lib";
  for (int i = 0; i < 80; ++i) {
    rel += "/d" + std::to_string(i);
    if (i % 20 == 19) t.file(rel + "/at " + std::to_string(i) + ".mp4");
  }
  t.file("lib/z/last.mp4");  // visited after the walk has climbed all the way back
  ProcessResult r = runExe({"-dir", "lib", "-prefix", "P"}, inDir(t.root()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  groups         : 5\n  items          : 5\n"), std::string::npos) << r.out;
  const std::string doc = readFile(t.path("lib/playlist.json"));
  for (const char* name : {"\"name\": \"d19\"", "\"name\": \"d79\"", "\"name\": \"z\""}) {
    EXPECT_NE(doc.find(name), std::string::npos) << name;
  }
}

TEST(WindowsScan, EveryThreadCountWritesTheDocumentOfOne) {
  // Many small groups, a deep chain and a directory large enough to be sorted on several
  // threads, whose items fill many parts of the document.
  TempTree t;
  for (int show = 0; show < 60; ++show) {
    const std::string d = "lib/Show " + std::to_string(show) + "/Season 1/";
    t.files({d + "Ep 1.mp4", d + "Ep 1.srt", d + "Ep 2.mkv"});
  }
  std::string rel = "lib/deep";
  for (int i = 0; i < 30; ++i) rel += "/d" + std::to_string(i);
  t.file(rel + "/bottom.mp4");
  for (int ep = 0; ep < 8200; ++ep) {
    const std::string b = "lib/Big/Ep " + std::to_string(10000 + ep).substr(1);
    t.files({b + ".mp4", b + ".en.srt", b + "-poster.jpg", b + " notes.txt"});
  }
  auto runWith = [&](const std::string& threads) {
    ProcessOptions o = inDir(t.root());
    o.env = {threads.empty() ? "QJSCAN_THREADS" : "QJSCAN_THREADS=" + threads};
    return runExe({"-dir", "lib", "-prefix", "P", "-out", "out.json"}, o);
  };
  const ProcessResult one = runWith("1");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("  groups         : 62\n  items          : 8321\n"), std::string::npos)
      << one.out;
  const std::string doc = withoutIds(readFile(t.path("out.json")));
  for (const char* threads : {"", "16"}) {
    SCOPED_TRACE(std::string("QJSCAN_THREADS=") + threads);
    const ProcessResult many = runWith(threads);
    ASSERT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(many.out, one.out);
    // Not EXPECT_EQ: a diff of two documents of megabytes takes gtest minutes.
    EXPECT_TRUE(withoutIds(readFile(t.path("out.json"))) == doc);
  }
  const ProcessResult refused = runWith("zero");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "invalid QJSCAN_THREADS: \"zero\" is not a whole number from 1 to 256\n");
}

TEST(WindowsScan, LinksAreNeitherEnteredNorFollowed) {
  // Wine shows a symbolic link of the host as a reparse point. It cannot make links or junctions
  // of its own (its CreateSymbolicLinkW creates nothing, and mklink /J fails), so the links here
  // are the host's.
  TempTree t;
  t.files({"lib/Real/a.mp4", "elsewhere/Linked/b.mp4", "elsewhere/clip.mp4"});
  t.symlink(t.path("elsewhere/Linked"), "lib/Link");
  t.symlink(t.path("elsewhere/clip.mp4"), "lib/Real/linked clip.mp4");
  t.symlink(t.path("lib"), "rootlink");

  ProcessResult r = runExe({"-dir", "lib", "-prefix", "P"}, inDir(t.root()));
  ASSERT_EQ(r.status, 0) << r.err;
  // The directory link is not entered; the link named like a media file is an item of its own.
  EXPECT_EQ(withoutIds(readFile(t.path("lib/playlist.json"))),
            docOf({groupOf("Real", hashOf("Real"),
                           {{"a", "P/Real/a.mp4"}, {"linked clip", "P/Real/linked%20clip.mp4"}})}));

  // A root that is a link is resolved once and walked as the directory it names; it is still
  // shown, and used for the URLs, as given. Links below it stay unfollowed.
  r = runExe({"-dir", "rootlink", "-prefix", "P", "-out", "root.json"}, inDir(t.root()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("scanning : " + winPath(t.path("rootlink")) + "\n"), std::string::npos);
  EXPECT_EQ(withoutIds(readFile(t.path("root.json"))),
            docOf({groupOf("Real", hashOf("Real"),
                           {{"a", "P/Real/a.mp4"}, {"linked clip", "P/Real/linked%20clip.mp4"}})}));
}

}  // namespace
}  // namespace qj

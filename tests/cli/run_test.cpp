// End-to-end tests of the run: the built tool scans a fixture library, and the test
// checks its whole standard output, its standard error, its exit status and the playlist file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "scanner/ids.h"
#include "tests/cli/expected.h"
#include "tests/support/json_check.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

namespace fs = std::filesystem;
using ::qj::testing::expand;
using ::qj::testing::LongPath;
using ::qj::testing::ProcessOptions;
using ::qj::testing::ProcessResult;
using ::qj::testing::readFile;
using ::qj::testing::runTool;
using ::qj::testing::TempTree;
using ::qj::testing::withoutIds;
using namespace ::qj::expected;

// ---------------------------------------------------------------------------------------------
// The fixture library and the documents a run writes for it.

// The media library "library": two groups, with subtitles, a chapter list, an annotation, a
// thumbnail, a watermark and a poster (which no counter counts), and files that attach to nothing.
void buildLibrary(const TempTree& t) {
  t.files({"library/Cartoons/Ep 1.mp4", "library/Cartoons/Ep 1-poster.jpg",
           "library/Cartoons/Ep 1.chapter.json", "library/Cartoons/Ep 1.en.srt",
           "library/Cartoons/Ep 1.srt", "library/Cartoons/Ep 2.mkv", "library/Lessons/Intro.mp4",
           "library/Lessons/Intro-annotation.xml", "library/Lessons/Intro_thumb.png",
           "library/Lessons/Intro.watermark.png", "library/Lessons/notes.txt",
           "library/Lessons/.hidden.srt", "library/readme.txt"});
  t.dir("library/lists");
  t.dir("library/My Lists#1");  // for a playlist whose address needs escaping
  // A library without any media file: hidden names and hidden directories do not count.
  t.files(
      {"empty/readme.txt", "empty/sub/notes.txt", "empty/sub/.hidden.mp4", "empty/.secret/x.mp4"});
  t.dir("exports");
  t.symlink("library", "liblink");
}

const Counts kLibraryCounts{2, 3, 2, 1, 1, 1, 1, 0};
const Counts kZeroCounts{};
const std::string kCartoonsHash = "f3207400";  // first 8 hex digits of MD5("Cartoons")
const std::string kLessonsHash = "4547233b";   // first 8 hex digits of MD5("Lessons")

// The playlist of "library" with prefix p (trailing slashes already removed) and the title as it
// appears in JSON; identifiers with their random digits written RRR.
std::string libraryDoc(const std::string& p, const std::string& title) {
  const std::string c = p + "/Cartoons/";
  const std::string l = p + "/Lessons/";
  return docHead(title) +
         "  \"groups\": [\n"
         "    {\n"
         "      \"id\": \"g_" +
         kCartoonsHash +
         "_RRR\",\n"
         "      \"name\": \"Cartoons\",\n"
         "      \"expanded\": true,\n"
         "      \"items\": [\n"
         "        {\n"
         "          \"id\": \"" +
         kCartoonsHash +
         "_RRR_001\",\n"
         "          \"name\": \"Ep 1\",\n"
         "          \"url\": \"" +
         c +
         "Ep%201.mp4\",\n"
         "          \"type\": \"mp4\",\n"
         "          \"isLive\": false,\n"
         "          \"poster\": \"" +
         c +
         "Ep%201-poster.jpg\",\n"
         "          \"subtitle\": [\n"
         "            \"" +
         c +
         "Ep%201.en.srt\",\n"
         "            \"" +
         c +
         "Ep%201.srt\"\n"
         "          ],\n"
         "          \"audioTracks\": [],\n"
         "          \"chapter\": \"" +
         c +
         "Ep%201.chapter.json\",\n"
         "          \"annotation\": \"\",\n"
         "          \"thumbnail\": \"\",\n"
         "          \"watermark\": \"\"\n"
         "        },\n"
         "        {\n"
         "          \"id\": \"" +
         kCartoonsHash +
         "_RRR_002\",\n"
         "          \"name\": \"Ep 2\",\n"
         "          \"url\": \"" +
         c +
         "Ep%202.mkv\",\n"
         "          \"type\": \"mp4\",\n"
         "          \"isLive\": false,\n"
         "          \"poster\": \"\",\n"
         "          \"subtitle\": [],\n"
         "          \"audioTracks\": [],\n"
         "          \"chapter\": \"\",\n"
         "          \"annotation\": \"\",\n"
         "          \"thumbnail\": \"\",\n"
         "          \"watermark\": \"\"\n"
         "        }\n"
         "      ]\n"
         "    },\n"
         "    {\n"
         "      \"id\": \"g_" +
         kLessonsHash +
         "_RRR\",\n"
         "      \"name\": \"Lessons\",\n"
         "      \"expanded\": true,\n"
         "      \"items\": [\n"
         "        {\n"
         "          \"id\": \"" +
         kLessonsHash +
         "_RRR_001\",\n"
         "          \"name\": \"Intro\",\n"
         "          \"url\": \"" +
         l +
         "Intro.mp4\",\n"
         "          \"type\": \"mp4\",\n"
         "          \"isLive\": false,\n"
         "          \"poster\": \"\",\n"
         "          \"subtitle\": [],\n"
         "          \"audioTracks\": [],\n"
         "          \"chapter\": \"\",\n"
         "          \"annotation\": \"" +
         l +
         "Intro-annotation.xml\",\n"
         "          \"thumbnail\": \"" +
         l +
         "Intro_thumb.png\",\n"
         "          \"watermark\": \"" +
         l +
         "Intro.watermark.png\"\n"
         "        }\n"
         "      ]\n"
         "    }\n"
         "  ]\n"
         "}";
}

// ---------------------------------------------------------------------------------------------
// The complete standard output of a successful run, as one text.

TEST(RunOutput, WholeStandardOutputOfASuccessfulRun) {
  TempTree t;
  buildLibrary(t);
  const std::string root = t.path("library");
  ProcessResult r = runTool({"-dir", root, "-prefix", "http://h:8000/media"});
  const std::string expected =
      "\n"
      "QJScan \xe2\x80\x94 from qjplayer.net (local media \xe2\x86\x92 QJOVA playlist scanner)\n"
      "-------------------------------------------------\n"
      "scanning : " +
      root +
      "\n"
      "prefix   : http://h:8000/media\n"
      "\n"
      "[done] summary:\n"
      "  output         : " +
      root +
      "/playlist.json\n"
      "  playlist URL   : http://h:8000/media/playlist.json\n"
      "  groups         : 2\n"
      "  items          : 3\n"
      "  subtitles      : 2\n"
      "  chapters       : 1\n"
      "  annotations    : 1\n"
      "  thumbnails     : 1\n"
      "  watermarks     : 1\n"
      "  audio tracks   : 0\n"
      "\n"
      "Next: serve with QJServe and open the playlist in QJPlayer \xe2\x86\x92 "
      "https://qjplayer.net\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(withoutIds(readFile(root + "/playlist.json")),
            libraryDoc("http://h:8000/media", "Local Library"));
}

TEST(RunOutput, PostersAreAttachedButNotCounted) {
  TempTree t;
  t.files({"p/Show/Movie.mp4", "p/Show/Movie-poster.jpg", "p/Show/Movie.POSTER.png"});
  ProcessResult r = runTool({"-dir", t.path("p"), "-prefix", "P"});
  EXPECT_EQ(r.out, kPlainBanner + header(t.path("p"), "P") +
                       summary(t.path("p/playlist.json"), "P/playlist.json",
                               Counts{1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r.status, 0);
  // The later name in byte order wins the single field.
  EXPECT_NE(readFile(t.path("p/playlist.json"))
                .find("\n          \"poster\": \"P/Show/Movie.POSTER.png\",\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The table of runs.

enum class Check {
  libraryDoc,       // filePath holds the document of "library"
  emptyDoc,         // filePath holds the ten-line document of a library without media
  absent,           // nothing exists at filePath
  notCreated,       // nothing exists at filePath, and its folder holds what it held
  dirUnchanged,     // filePath is still the directory library/Cartoons with its six files
  contentUnchanged  // filePath still holds the read-only file's old content
};

enum class Setup { none, longExistingFile, readOnlyFile, readOnlyLibrary };

const std::string kP = "http://192.168.1.20:8000/media";

// One run; a row names only what differs from a run of "library" with prefix kP that writes the
// default playlist.
struct RunCase {
  const char* what;
  std::vector<std::string> args;     // "{T}" stands for the tree's root, by default the working dir
  std::string root = "{T}/library";  // the header's root
  std::string prefix = kP;           // the header's prefix
  int status = 0;
  std::string err = {};
  std::string shownOut = "{T}/library/playlist.json";  // success: the summary's output line
  std::string url = kP + "/playlist.json";             // success: the summary's playlist URL
  std::string filePath = "{T}/library/playlist.json";  // the file written, or the failed path
  Check check = Check::libraryDoc;
  std::string docPrefix = kP;  // the prefix without trailing slashes, as in the document's URLs
  std::string docTitle = "Local Library";
  Setup setup = Setup::none;
  bool asNobody = false;
  std::string cwd = {};  // the working directory below the tree's root; empty: the root itself
};

const std::string kOldContent = "old playlist\n";

// Failure messages name the case and its command line rather than dumping its bytes.
void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.what << ":";
  for (const std::string& a : c.args) *os << " [" << a << "]";
}

class RunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTest, Runs) {
  const RunCase& c = GetParam();
  if (c.asNobody && !testing::whyNotAsNobody().empty()) GTEST_SKIP() << testing::whyNotAsNobody();
  TempTree t;
  buildLibrary(t);
  const std::string filePath = expand(c.filePath, "{T}", t.root());
  if (c.setup == Setup::longExistingFile) t.file("library/playlist.json", std::string(20000, 'x'));
  if (c.setup == Setup::readOnlyFile) {
    t.file("ro.json", kOldContent);
    ASSERT_EQ(::chmod(t.path("ro.json").c_str(), 0444), 0);
  }
  // Readable, not writable, by nobody and by the owner alike.
  if (c.setup == Setup::readOnlyLibrary) {
    ASSERT_EQ(::chmod(t.path("library").c_str(), 0555), 0);
  }
  const std::vector<std::string> before = testing::snapshot(t.root());

  ProcessOptions opts;
  opts.cwd = c.cwd.empty() ? t.root() : t.path(c.cwd);
  opts.asNobody = c.asNobody;  // takes effect only when the tests run as root
  ProcessResult r = runTool(expand(c.args, "{T}", t.root()), opts);

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, expand(c.err, "{T}", t.root()));
  std::string out = kPlainBanner + header(expand(c.root, "{T}", t.root()), c.prefix);
  if (c.status == 0) {
    out += summary(expand(c.shownOut, "{T}", t.root()), c.url,
                   c.check == Check::libraryDoc ? kLibraryCounts : kZeroCounts);
  }
  EXPECT_EQ(r.out, out);

  switch (c.check) {
    case Check::libraryDoc: {
      const std::string doc = readFile(filePath);
      EXPECT_EQ(withoutIds(doc), libraryDoc(c.docPrefix, c.docTitle));
      EXPECT_EQ(doc.back(), '}');
      break;
    }
    case Check::emptyDoc:
      EXPECT_EQ(readFile(filePath), docOf({}, c.docTitle));
      break;
    case Check::absent:
      EXPECT_FALSE(fs::exists(fs::symlink_status(filePath)));
      EXPECT_FALSE(fs::exists(fs::path(filePath).parent_path()));
      break;
    case Check::notCreated:
      EXPECT_FALSE(fs::exists(fs::symlink_status(filePath)));
      EXPECT_EQ(testing::snapshot(t.root()), before);
      break;
    case Check::dirUnchanged: {
      EXPECT_TRUE(fs::is_directory(filePath));
      std::size_t n = 0;
      for (const auto& e : fs::directory_iterator(filePath)) {
        EXPECT_TRUE(e.is_regular_file()) << e.path();
        ++n;
      }
      EXPECT_EQ(n, 6u);
      break;
    }
    case Check::contentUnchanged:
      EXPECT_EQ(readFile(filePath), kOldContent);
      EXPECT_EQ(fs::status(filePath).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      break;
  }
  // Only the one output file is written: no default playlist appears beside it.
  const std::string libraryDefault = t.path("library/playlist.json");
  std::error_code ec;
  if (!(c.status == 0 && fs::equivalent(filePath, libraryDefault, ec))) {
    EXPECT_FALSE(fs::exists(libraryDefault));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunTest,
    ::testing::Values(
        RunCase{.what = "default output", .args = {"-dir", "{T}/library", "-prefix", kP}},
        RunCase{.what = "explicitly empty out",
                .args = {"-dir", "{T}/library", "-prefix", kP, "-out="}},
        RunCase{.what = "relative out inside the root, from its parent",
                .args = {"-dir", "library", "-prefix", kP, "-out", "./library/playlist.json"},
                .shownOut = "./library/playlist.json"},
        RunCase{.what = "relative out in a subdirectory of the root",
                .args = {"-dir", "library", "-prefix", kP, "-out", "library/lists/all.json"},
                .shownOut = "library/lists/all.json",
                .url = kP + "/lists/all.json",
                .filePath = "{T}/library/lists/all.json"},
        RunCase{.what = "relative out outside the root",
                .args = {"-dir", "{T}/library", "-prefix", kP, "-out", "exports/all.json"},
                .shownOut = "exports/all.json",
                .url = kNotInside,
                .filePath = "{T}/exports/all.json"},
        RunCase{.what = "relative out through dot-dot back into the root",
                .args = {"-dir", "library", "-prefix", kP, "-out",
                         "exports/../library/lists//all.json"},
                .shownOut = "exports/../library/lists//all.json",
                .url = kP + "/lists/all.json",
                .filePath = "{T}/library/lists/all.json"},
        RunCase{.what = "relative out up from a working dir in the root",
                .args = {"-dir", "..", "-prefix", kP, "-out", "../lists/all.json"},
                .shownOut = "../lists/all.json",
                .url = kP + "/lists/all.json",
                .filePath = "{T}/library/lists/all.json",
                .cwd = "library/Cartoons"},
        RunCase{.what = "relative out climbing above the root",
                .args = {"-dir", "..", "-prefix", kP, "-out", "../../top.json"},
                .shownOut = "../../top.json",
                .url = kNotInside,
                .filePath = "{T}/top.json",
                .cwd = "library/Cartoons"},
        RunCase{
            .what = "absolute out in a subdirectory",
            .args = {"-dir", "{T}/library", "-prefix", kP, "-out", "{T}/library/lists/all.json"},
            .shownOut = "{T}/library/lists/all.json",
            .url = kP + "/lists/all.json",
            .filePath = "{T}/library/lists/all.json"},
        RunCase{.what = "absolute out whose address is escaped as the items' are",
                .args = {"-dir", "{T}/library", "-prefix", kP, "-out",
                         "{T}/library/My Lists#1/all 50%.json"},
                .shownOut = "{T}/library/My Lists#1/all 50%.json",
                .url = kP + "/My%20Lists%231/all%2050%25.json",
                .filePath = "{T}/library/My Lists#1/all 50%.json"},
        RunCase{.what = "absolute out shown as typed, related cleaned",
                .args = {"-dir", "{T}/library", "-prefix", kP, "-out",
                         "{T}/library/Cartoons/../lists//all.json"},
                .shownOut = "{T}/library/Cartoons/../lists//all.json",
                .url = kP + "/lists/all.json",
                .filePath = "{T}/library/lists/all.json"},
        RunCase{.what = "absolute out outside the root",
                .args = {"-dir", "{T}/library", "-prefix", kP, "-out", "{T}/exports/all.json"},
                .shownOut = "{T}/exports/all.json",
                .url = kNotInside,
                .filePath = "{T}/exports/all.json"},
        RunCase{.what = "absolute out in the root's parent",
                .args = {"-dir", "{T}/library", "-prefix", kP, "-out", "{T}/top.json"},
                .shownOut = "{T}/top.json",
                .url = kNotInside,
                .filePath = "{T}/top.json"},
        RunCase{.what = "prefix ending in several slashes",
                .args = {"-dir", "{T}/library", "-prefix", "http://h/media//"},
                .prefix = "http://h/media//",
                .url = "http://h/media/playlist.json",
                .docPrefix = "http://h/media"},
        RunCase{.what = "prefix made only of slashes",
                .args = {"-dir", "{T}/library", "-prefix", "///"},
                .prefix = "///",
                .url = "/playlist.json",
                .docPrefix = ""},
        RunCase{.what = "prefix with a trailing backslash keeps it",
                .args = {"-dir", "{T}/library", "-prefix", "P\\"},
                .prefix = "P\\",
                .url = "P\\/playlist.json",
                .docPrefix = "P\\\\"},
        RunCase{.what = "library without media",
                .args = {"-dir", "{T}/empty", "-prefix", kP},
                .root = "{T}/empty",
                .shownOut = "{T}/empty/playlist.json",
                .filePath = "{T}/empty/playlist.json",
                .check = Check::emptyDoc},
        RunCase{.what = "library without media and a title",
                .args = {"-dir", "{T}/empty", "-prefix", kP, "-title", "Mine"},
                .root = "{T}/empty",
                .shownOut = "{T}/empty/playlist.json",
                .filePath = "{T}/empty/playlist.json",
                .check = Check::emptyDoc,
                .docTitle = "Mine"},
        RunCase{.what = "root link walked as its directory, shown as given",
                .args = {"-dir", "{T}/liblink", "-prefix", kP},
                .root = "{T}/liblink",
                .shownOut = "{T}/liblink/playlist.json",
                .filePath = "{T}/liblink/playlist.json"},
        RunCase{.what = "relative out inside a root that is a link",
                .args = {"-dir", "liblink", "-prefix", kP, "-out", "liblink/lists/all.json"},
                .root = "{T}/liblink",
                .shownOut = "liblink/lists/all.json",
                .url = kP + "/lists/all.json",
                .filePath = "{T}/library/lists/all.json"},
        RunCase{.what = "empty title",
                .args = {"-dir", "{T}/library", "-prefix", kP, "-title="},
                .docTitle = ""},
        RunCase{.what = "title with characters to escape",
                .args = {"-dir", "{T}/library", "-prefix", kP, "-title", "Rock & Roll <\"Live\">"},
                .docTitle = "Rock \\u0026 Roll \\u003c\\\"Live\\\"\\u003e"},
        RunCase{.what = "longer existing file cut to the new document",
                .args = {"-dir", "{T}/library", "-prefix", kP},
                .setup = Setup::longExistingFile},
        RunCase{.what = "missing output directory",
                .args = {"-dir", "{T}/library", "-prefix", kP, "-out", "{T}/nodir/x.json"},
                .status = 1,
                .err = "write failed: open {T}/nodir/x.json: no such file or directory\n",
                .filePath = "{T}/nodir/x.json",
                .check = Check::absent},
        RunCase{.what = "missing relative output directory",
                .args = {"-dir", "library", "-prefix", kP, "-out", "nodir/x.json"},
                .status = 1,
                .err = "write failed: open nodir/x.json: no such file or directory\n",
                .filePath = "{T}/nodir/x.json",
                .check = Check::absent},
        RunCase{.what = "out names an existing directory",
                .args = {"-dir", "{T}/library", "-prefix", kP, "-out", "{T}/library/Cartoons"},
                .status = 1,
                .err = "write failed: open {T}/library/Cartoons: is a directory\n",
                .filePath = "{T}/library/Cartoons",
                .check = Check::dirUnchanged},
        // The library's folder takes no new file: the default output says where to turn, an
        // explicit one does not.
        RunCase{.what = "library folder that takes no new file",
                .args = {"-dir", "{T}/library", "-prefix", kP},
                .status = 1,
                .err = "write failed: open {T}/library/playlist.json: permission denied (the "
                       "library's folder takes no new file: give -out a path you may write)\n",
                .check = Check::notCreated,
                .setup = Setup::readOnlyLibrary,
                .asNobody = true},
        RunCase{.what = "out in a library folder that takes no new file",
                .args = {"-dir", "{T}/library", "-prefix", kP, "-out", "{T}/library/playlist.json"},
                .status = 1,
                .err = "write failed: open {T}/library/playlist.json: permission denied\n",
                .check = Check::notCreated,
                .setup = Setup::readOnlyLibrary,
                .asNobody = true},
        RunCase{.what = "existing read-only output file",
                .args = {"-dir", "{T}/library", "-prefix", kP, "-out", "{T}/ro.json"},
                .status = 1,
                .err = "write failed: open {T}/ro.json: permission denied\n",
                .filePath = "{T}/ro.json",
                .check = Check::contentUnchanged,
                .setup = Setup::readOnlyFile,
                .asNobody = true}),
    ::qj::testing::CaseName());

// A working directory removed under the run: a relative output path cannot be made absolute, so
// the playlist has no URL; an absolute one still relates to the root.
TEST(RunPlaylistUrl, GoneWorkingDirectoryGivesNoUrlForARelativeOut) {
  TempTree t;
  t.dir("gone");
  struct BackTo {
    fs::path dir = fs::current_path();
    ~BackTo() { fs::current_path(dir); }
  } back;
  ASSERT_EQ(::chdir(t.path("gone").c_str()), 0);
  ASSERT_EQ(::rmdir(t.path("gone").c_str()), 0);

  EXPECT_EQ(playlistURL(t.root(), "P/", "../lists/all.json"), std::nullopt);
  EXPECT_EQ(playlistURL(t.root(), "P/", t.path("lists/all.json")), "P/lists/all.json");
}

// ---------------------------------------------------------------------------------------------
// Limits of the system: what cannot be written fails as a write error, and what is only tight
// still gives the whole playlist.

TEST(RunLimits, FileSizeLimitCountsOnlyForTheRealOutput) {
  TempTree t;
  // Enough items for a document of several parts (over 1 MiB).
  for (int i = 0; i < 3000; ++i) t.file("lib/Show/Episode " + std::to_string(i) + ".mp4");
  ProcessOptions o;
  o.fileSizeLimit = 16384;

  ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "P", "-out", "/dev/null"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("  items          : 3000\n"), std::string::npos);

  r = runTool({"-dir", t.path("lib"), "-prefix", "P"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "write failed: write " + t.path("lib/playlist.json") + ": file too large\n");
}

TEST(RunLimits, LowOpenFileLimitStillFindsEveryDirectoryOfADeepTree) {
  TempTree t;
  std::string rel = "lib";
  for (int i = 0; i < 100; ++i) {
    rel += "/d";
    t.file(rel + "/clip.mp4");
  }
  ProcessOptions o;
  o.openFileLimit = 24;
  ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "P", "-out", t.path("out.json")}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  groups         : 100\n"), std::string::npos) << r.out;
}

// A root whose path is longer than the system accepts in one call: the default playlist in it is
// written all the same.
TEST(RunLimits, RootPastThePathLimitGetsItsPlaylist) {
  TempTree t;
  LongPath chain(t.root(), 80);  // about 4,900 bytes
  ASSERT_TRUE(chain.made());
  const std::string& root = chain.path();
  const int fd = chain.fd();
  ::close(::openat(fd, "clip.mp4", O_WRONLY | O_CREAT, 0644));

  ProcessResult r = runTool({"-dir", root, "-prefix", "P"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  struct stat st;
  ASSERT_EQ(::fstatat(fd, "playlist.json", &st, 0), 0);
  EXPECT_GT(st.st_size, 0);
}

}  // namespace
}  // namespace qj

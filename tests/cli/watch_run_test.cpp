// End-to-end tests of -watch: the built tool stays running over a fixture library, the test
// changes the library underneath it, and checks what the tool prints, the playlist it keeps, and
// how it ends. What must happen is waited for with a deadline; what must not happen is given a
// fixed time longer than the watch's quiet delay of 2 s, in a few cases only.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/expected.h"
#include "tests/cli/watching.h"
#include "tests/support/fuse_mirror.h"
#include "tests/support/json_check.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

namespace fs = std::filesystem;
using namespace ::qj::expected;
using ::qj::testing::isWellFormedJson;
using ::qj::testing::namesIn;
using ::qj::testing::ProcessOptions;
using ::qj::testing::ProcessResult;
using ::qj::testing::readFile;
using ::qj::testing::RunningTool;
using ::qj::testing::runProcess;
using ::qj::testing::runTool;
using ::qj::testing::TempTree;
using ::qj::testing::waitUntil;
using ::qj::testing::withoutIds;
using namespace ::qj::watching;

// Longer than the quiet delay after which a change is rescanned, with room for the rescan.
constexpr auto kNothingHappens = std::chrono::milliseconds(3500);

// ---------------------------------------------------------------------------------------------
// What the tests look at.

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  if (at < text.size()) lines.push_back(text.substr(at) + " (no line feed)");
  return lines;
}

const std::string kHintEnd = kArrow + " " + kHome + "\n";

// The lines the watch printed after the first scan's summary, each "N groups, M items" once its
// local time and words are checked; a line of any other form stays whole and so shows in a
// comparison.
std::vector<std::string> replacements(const std::string& out) {
  const std::size_t hint = out.find(kHintEnd);
  if (hint == std::string::npos) return {};
  static const std::regex kLine(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  playlist replaced: (\d+ groups.*))");
  std::vector<std::string> found;
  for (const std::string& line : linesOf(out.substr(hint + kHintEnd.size()))) {
    // The line that says what the watch watches comes first.
    if (found.empty() && line.starts_with("watching ")) continue;
    std::smatch m;
    found.push_back(std::regex_match(line, m, kLine) ? m[1].str() : line);
  }
  return found;
}

bool started(const RunningTool& tool) { return tool.out().find(kHintEnd) != std::string::npos; }

// A file as one that was not written since: the same inode, modification time and bytes.
struct FileState {
  ino_t inode = 0;
  std::int64_t mtimeNs = 0;
  std::string bytes;
  bool operator==(const FileState&) const = default;
};

void PrintTo(const FileState& s, std::ostream* os) {
  *os << "inode " << s.inode << ", mtime " << s.mtimeNs << " ns, " << s.bytes.size() << " bytes";
}

FileState stateOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          readFile(path)};
}

// Whether a document is whole: one well-formed JSON object, up to its closing brace.
bool whole(const std::string& doc) { return doc.ends_with('}') && isWellFormedJson(doc); }

// The names in a folder that begin with the hidden prefix of the playlist's new file.
std::vector<std::string> newFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& n : namesIn(dir)) {
    if (n.starts_with(".playlist.json.")) found.push_back(n);
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// Changes of names below the root show in the playlist, each with one line on standard output.

struct NameCase {
  const char* what;
  std::vector<std::string> before;  // files below lib/
  // The change, made once the first playlist is written; listings hears of lib/ and of each
  // folder in it.
  std::function<void(const TempTree&, Listings&)> change;
  std::vector<std::string> urls;  // of the playlist that replaces the first
  std::string line;               // "N groups, M items", how they moved, the folders changed
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

void rename(const TempTree& t, const char* from, const char* to) {
  ASSERT_EQ(std::rename(t.path(from).c_str(), t.path(to).c_str()), 0) << from << " " << to;
}

// One change stays in the quick loop; the rest, each seconds of waiting for a rescan, are slow.
const NameCase kNameCases[] = {
    {"file added",
     {"Show/a.mp4"},
     [](const TempTree& t, Listings&) { t.file("lib/Show/b.mp4"); },
     {"P/Show/a.mp4", "P/Show/b.mp4"},
     "1 groups, 2 items (+1), 1 folder changed"},
};

const NameCase kSlowNameCases[] = {
    {"file renamed",
     {"Show/a.mp4", "Show/b.mp4"},
     [](const TempTree& t, Listings&) { rename(t, "lib/Show/a.mp4", "lib/Show/c.mp4"); },
     {"P/Show/b.mp4", "P/Show/c.mp4"},
     "1 groups, 2 items, 1 folder changed"},
    {"file removed",
     {"Show/a.mp4", "Show/b.mp4"},
     [](const TempTree& t, Listings&) { ASSERT_EQ(::unlink(t.path("lib/Show/b.mp4").c_str()), 0); },
     {"P/Show/a.mp4"},
     "1 groups, 1 items (-1), 1 folder changed"},
    {"folder made with a file in it",
     {"Show/a.mp4"},
     [](const TempTree& t, Listings&) {
       t.dir("lib/New");
       t.file("lib/New/n.mp4");
     },
     {"P/New/n.mp4", "P/Show/a.mp4"},
     "2 groups (+1), 2 items (+1), 1 folder changed"},
    // The empty folder changes no name of the playlist, but its rescan watches it: the file made
    // in it later is heard of through that folder's own watch.
    {"file made in a folder made before",
     {"Show/a.mp4"},
     [](const TempTree& t, Listings& listings) {
       t.dir("lib/New");
       listings.watch(t.path("lib/New"));
       const std::size_t before = listings.seen();
       ASSERT_TRUE(waitUntil([&] { return listings.seen() > before; }))
           << "the new folder was never listed";
       t.file("lib/New/Deeper/n.mp4");
     },
     {"P/New/Deeper/n.mp4", "P/Show/a.mp4"},
     "2 groups (+1), 2 items (+1), 1 folder changed"},
    // As rsync and many a copying tool write: a hidden name, renamed when complete.
    {"hidden file renamed into view",
     {"Show/a.mp4"},
     [](const TempTree& t, Listings&) {
       t.file("lib/Show/.b.mp4.Xq3fZ1", "the bytes of a film");
       rename(t, "lib/Show/.b.mp4.Xq3fZ1", "lib/Show/b.mp4");
     },
     {"P/Show/a.mp4", "P/Show/b.mp4"},
     "1 groups, 2 items (+1), 1 folder changed"},
    {"file moved in from outside",
     {"Show/a.mp4"},
     [](const TempTree& t, Listings&) {
       t.file("elsewhere/b.mp4");
       rename(t, "elsewhere/b.mp4", "lib/Show/b.mp4");
     },
     {"P/Show/a.mp4", "P/Show/b.mp4"},
     "1 groups, 2 items (+1), 1 folder changed"},
    {"folder moved in from outside",
     {"Show/a.mp4"},
     [](const TempTree& t, Listings&) {
       t.file("elsewhere/Other/Inner/x.mp4");
       rename(t, "elsewhere/Other", "lib/Other");
     },
     {"P/Other/Inner/x.mp4", "P/Show/a.mp4"},
     "2 groups (+1), 2 items (+1), 1 folder changed"},
    {"folder removed",
     {"Show/a.mp4", "Gone/Inner/g.mp4"},
     [](const TempTree& t, Listings&) { fs::remove_all(t.path("lib/Gone")); },
     {"P/Show/a.mp4"},
     "1 groups (-1), 1 items (-1), 1 folder changed"},
    // Another folder put in the root's place, as a whole library is swapped for a new one.
    {"root swapped for another folder",
     {"Show/a.mp4"},
     [](const TempTree& t, Listings&) {
       t.file("elsewhere/New library/Show/z.mp4");
       rename(t, "lib", "old library");
       rename(t, "elsewhere/New library", "lib");
     },
     {"P/Show/z.mp4"},
     "1 groups, 1 items, 1 folder changed"},
    // A hidden name that matters: the mark that leaves its folder out.
    {"folder marked to be left out",
     {"Show/a.mp4", "Kept/k.mp4"},
     [](const TempTree& t, Listings&) { t.file("lib/Show/.nomedia"); },
     {"P/Kept/k.mp4"},
     "1 groups (-1), 1 items (-1), 1 folder changed"},
};

class WatchNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(WatchNames, ShowInTheNextPlaylist) {
  const NameCase& c = GetParam();
  TempTree t;
  for (const std::string& f : c.before) t.file("lib/" + f);
  Listings listings;
  listings.watch(t.path("lib"));
  for (const std::string& n : namesIn(t.path("lib"))) listings.watch(t.path("lib/" + n));
  RunningTool tool(watchArgs(t.path("lib")));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
  const std::string playlist = t.path("lib/playlist.json");

  c.change(t, listings);
  ASSERT_TRUE(waitUntil([&] { return !replacements(tool.out()).empty(); })) << errAndOut(tool);
  EXPECT_EQ(replacements(tool.out()), std::vector<std::string>{c.line});
  const std::string doc = readFile(playlist);
  EXPECT_TRUE(whole(doc)) << doc;
  EXPECT_EQ(urlsIn(doc), c.urls);
  EXPECT_EQ(tool.err(), "");
  EXPECT_TRUE(tool.running());
}

INSTANTIATE_TEST_SUITE_P(Changes, WatchNames, ::testing::ValuesIn(kNameCases), testing::CaseName());
INSTANTIATE_TEST_SUITE_P(SlowChanges, WatchNames, ::testing::ValuesIn(kSlowNameCases),
                         testing::CaseName());

// The first scan prints as a run does; the watch's line follows the summary.
TEST(SlowWatchOutput, SummaryThenOneLinePerReplacement) {
  TempTree t;
  t.files({"lib/Show/a.mp4", "lib/Show/a.srt"});
  RunningTool tool(watchArgs(t.path("lib")));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
  t.file("lib/Other/b.mp4");
  ASSERT_TRUE(waitUntil([&] { return !replacements(tool.out()).empty(); })) << errAndOut(tool);
  const std::string out = tool.out();
  const std::string first =
      kPlainBanner + header(t.path("lib"), "P") +
      summary(t.path("lib/playlist.json"), "P/playlist.json", Counts{1, 1, 1, 0, 0, 0, 0, 0});
  EXPECT_EQ(out.substr(0, first.size()), first);
  EXPECT_EQ(replacements(out),
            std::vector<std::string>{"2 groups (+1), 2 items (+1), 1 folder changed"});
  EXPECT_EQ(tool.err(), "");
}

// A folder's mode is a change of a name that matters: made readable, what it holds shows; made
// unreadable again, it is left out with a warning, as in a run.
TEST(SlowWatchModes, FolderMadeReadableAndUnreadable) {
  if (!testing::whyNotAsNobody().empty()) GTEST_SKIP() << testing::whyNotAsNobody();
  TempTree t;
  t.files({"lib/Show/a.mp4", "lib/Locked/l.mp4"});
  ASSERT_EQ(::chmod(t.path("lib").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(t.path("lib/Locked").c_str(), 0), 0);
  ProcessOptions o;
  o.asNobody = true;
  RunningTool tool(watchArgs(t.path("lib")), o);
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
  const std::string warning =
      "warning: skipped folder " + t.path("lib/Locked") + ": permission denied\n";
  EXPECT_EQ(tool.err(), warning);

  ASSERT_EQ(::chmod(t.path("lib/Locked").c_str(), 0755), 0);
  ASSERT_TRUE(waitUntil([&] { return replacements(tool.out()).size() == 1; })) << errAndOut(tool);
  EXPECT_EQ(urlsIn(readFile(t.path("lib/playlist.json"))),
            (std::vector<std::string>{"P/Locked/l.mp4", "P/Show/a.mp4"}));

  ASSERT_EQ(::chmod(t.path("lib/Locked").c_str(), 0), 0);
  ASSERT_TRUE(waitUntil([&] { return replacements(tool.out()).size() == 2; })) << errAndOut(tool);
  EXPECT_EQ(replacements(tool.out()),
            (std::vector<std::string>{"2 groups (+1), 2 items (+1), 1 folder changed",
                                      "1 groups (-1), 1 items (-1), 1 folder changed"}));
  EXPECT_EQ(urlsIn(readFile(t.path("lib/playlist.json"))),
            std::vector<std::string>{"P/Show/a.mp4"});
  EXPECT_EQ(tool.err(), warning + warning);
}

// ---------------------------------------------------------------------------------------------
// Changes that cannot change the playlist cause no rescan at all: the playlist stays as it is
// (inode, time, bytes and the random digits of its identifiers), and nothing is printed.

struct StillCase {
  const char* what;
  std::function<void(const TempTree&)> change;
};

void PrintTo(const StillCase& c, std::ostream* os) { *os << c.what; }

// The idle watch stays in the quick loop; each change waits out the quiet delay, which is slow.
const StillCase kStillCases[] = {
    {"nothing", [](const TempTree&) {}},
};

const StillCase kSlowStillCases[] = {
    {"bytes appended to a media file",
     [](const TempTree& t) {
       const int fd = ::open(t.path("lib/Show/a.mp4").c_str(), O_WRONLY | O_APPEND);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(::write(fd, "more", 4), 4);
       ::close(fd);
     }},
    {"hidden file made", [](const TempTree& t) { t.file("lib/Show/.x.mp4"); }},
    {"hidden folder made", [](const TempTree& t) { t.file("lib/.cache/x.mp4"); }},
    {"mode of a file changed",
     [](const TempTree& t) { ASSERT_EQ(::chmod(t.path("lib/Show/a.mp4").c_str(), 0600), 0); }},
};

class WatchStill : public ::testing::TestWithParam<StillCase> {};

TEST_P(WatchStill, NoRescanAndThePlaylistUntouched) {
  TempTree t;
  t.files({"lib/Show/a.mp4", "lib/Show/b.mp4"});
  Listings listings;
  listings.watch(t.path("lib"));
  listings.watch(t.path("lib/Show"));
  RunningTool tool(watchArgs(t.path("lib")));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
  const FileState before = stateOf(t.path("lib/playlist.json"));
  const std::size_t listed = listings.seen();

  GetParam().change(t);
  std::this_thread::sleep_for(kNothingHappens);
  EXPECT_EQ(listings.seen(), listed) << "the library was read again";
  EXPECT_EQ(stateOf(t.path("lib/playlist.json")), before);
  EXPECT_EQ(replacements(tool.out()), std::vector<std::string>{});
  EXPECT_EQ(tool.err(), "");
  EXPECT_TRUE(tool.running());
}

INSTANTIATE_TEST_SUITE_P(Changes, WatchStill, ::testing::ValuesIn(kStillCases),
                         testing::CaseName());
INSTANTIATE_TEST_SUITE_P(SlowChanges, WatchStill, ::testing::ValuesIn(kSlowStillCases),
                         testing::CaseName());

// The playlist's own replacement, in the root or in a folder below it, is no change of the
// library: after it the library is not read again, and no second line comes.
struct OwnWriteCase {
  const char* what;
  const char* out;  // below lib/, or nullptr for the default
};

void PrintTo(const OwnWriteCase& c, std::ostream* os) { *os << c.what; }

class WatchOwnWrite : public ::testing::TestWithParam<OwnWriteCase> {};

TEST_P(WatchOwnWrite, CausesNoFurtherRescan) {
  const OwnWriteCase& c = GetParam();
  TempTree t;
  t.files({"lib/Show/a.mp4"});
  t.dir("lib/lists");
  Listings listings;
  for (const char* dir : {"lib", "lib/Show", "lib/lists"}) listings.watch(t.path(dir));
  const std::string playlist = t.path(c.out != nullptr ? c.out : "lib/playlist.json");
  RunningTool tool(watchArgs(t.path("lib"), c.out != nullptr
                                                ? std::vector<std::string>{"-out", playlist}
                                                : std::vector<std::string>{}));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
  t.file("lib/Show/b.mp4");
  ASSERT_TRUE(waitUntil([&] { return !replacements(tool.out()).empty(); })) << errAndOut(tool);
  const FileState written = stateOf(playlist);
  const std::size_t listed = listings.seen();

  std::this_thread::sleep_for(kNothingHappens);
  EXPECT_EQ(listings.seen(), listed) << "the playlist's own write was taken for a change";
  EXPECT_EQ(replacements(tool.out()),
            std::vector<std::string>{"1 groups, 2 items (+1), 1 folder changed"});
  EXPECT_EQ(stateOf(playlist), written);
  EXPECT_EQ(urlsIn(written.bytes), (std::vector<std::string>{"P/Show/a.mp4", "P/Show/b.mp4"}));
  EXPECT_EQ(newFilesIn(fs::path(playlist).parent_path().string()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(SlowPlaces, WatchOwnWrite,
                         ::testing::Values(OwnWriteCase{"in the root", nullptr},
                                           OwnWriteCase{"in a folder below", "lib/lists/p.json"}),
                         testing::CaseName());

// ---------------------------------------------------------------------------------------------
// SIGTERM and SIGINT end a watch with status 0 and leave a whole playlist and no new file.

struct StopCase {
  const char* what;
  int signal;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.what; }

const StopCase kStopCases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};

class WatchStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(WatchStop, WhileWaitingEndsWithStatusZero) {
  TempTree t;
  t.files({"lib/Show/a.mp4"});
  RunningTool tool(watchArgs(t.path("lib")));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
  const FileState written = stateOf(t.path("lib/playlist.json"));

  tool.signal(GetParam().signal);
  const testing::Ending e = tool.wait();
  EXPECT_EQ(e.status, 0) << "signal " << e.signal;
  EXPECT_EQ(namesIn(t.path("lib")), (std::vector<std::string>{"Show", "playlist.json"}));
  EXPECT_EQ(stateOf(t.path("lib/playlist.json")), written);
  EXPECT_TRUE(whole(written.bytes)) << written.bytes;
  EXPECT_EQ(tool.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, WatchStop, ::testing::ValuesIn(kStopCases), testing::CaseName());

// A stop in the middle of a rescan's write, caught the moment its writing shows: a new file of
// a hidden name, which the stop removes, leaving the old playlist (or the new one, renamed into
// place just before); or, where the library's folder takes no new file, the playlist written in
// place, which the stop lets finish. No new file stays.
struct StopWriteCase {
  const char* what;
  int signal;
  bool inPlace = false;  // and so the new document whole
};

void PrintTo(const StopWriteCase& c, std::ostream* os) { *os << c.what; }

// A library whose playlist takes a while to write: 20000 items in 200 folders.
void buildLargeLibrary(const TempTree& t) {
  for (int d = 0; d < 200; ++d) {
    const std::string dir = "lib/Show " + std::to_string(d) + "/";
    t.dir(dir);
    for (int f = 0; f < 100; ++f) {
      const std::string path = t.path(dir + "Episode " + std::to_string(f) + ".mp4");
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0) << path;
      ::close(fd);
    }
  }
}

class WatchStopWriting : public ::testing::TestWithParam<StopWriteCase> {};

TEST_P(WatchStopWriting, LeavesTheOldPlaylistOrTheNewOneWhole) {
  const StopWriteCase& c = GetParam();
  if (c.inPlace && !testing::whyNotAsNobody().empty()) GTEST_SKIP() << testing::whyNotAsNobody();
  TempTree t;
  ASSERT_NO_FATAL_FAILURE(buildLargeLibrary(t));
  const std::string lib = t.path("lib");
  const std::string playlist = t.path("lib/playlist.json");
  ProcessOptions o;
  // A stop ends the process at once, from the thread that takes the signal, while the builders
  // of the document may be between their last step and the join that waits for them: by design,
  // and no leak, since the process is gone. ThreadSanitizer would report them as leaked.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  o.env.push_back(std::string("TSAN_OPTIONS=") + (tsan != nullptr ? tsan : "") +
                  ":report_thread_leaks=0");
  if (c.inPlace) {
    // Written over in place: the folder takes no new file, the old playlist may be written.
    t.file("lib/playlist.json", "{}\n");
    ASSERT_EQ(::chmod(playlist.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(lib.c_str(), 0555), 0);
    o.asNobody = true;
  }
  RunningTool tool(watchArgs(lib), o);
  ASSERT_TRUE(waitUntil([&] { return started(tool); }, std::chrono::seconds(60)))
      << errAndOut(tool);
  const std::string oldDoc = readFile(playlist);
  ASSERT_TRUE(whole(oldDoc)) << errAndOut(tool);
  const std::vector<std::string> names = namesIn(lib);
  const struct stat old = testing::statOf(playlist);

  t.file("lib/Show 7/Episode 100.mp4");
  // The moment the write shows, without a pause between two looks.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool caught = false;
  while (!caught && std::chrono::steady_clock::now() < giveUp) {
    if (c.inPlace) {
      struct stat now {};
      caught = ::stat(playlist.c_str(), &now) == 0 &&
               (now.st_mtim.tv_nsec != old.st_mtim.tv_nsec ||
                now.st_mtim.tv_sec != old.st_mtim.tv_sec || now.st_size != old.st_size);
    } else {
      caught = !newFilesIn(lib).empty();
    }
  }
  EXPECT_TRUE(caught) << "the write never showed";
  tool.signal(c.signal);
  const testing::Ending e = tool.wait();
  EXPECT_EQ(e.status, 0) << "signal " << e.signal;
  EXPECT_EQ(namesIn(lib), names);

  // The new document, as a run over the library as it is now writes it elsewhere.
  const std::string elsewhere = t.path("expected.json");
  ASSERT_EQ(runTool({"-dir", lib, "-prefix", "P", "-out", elsewhere}).status, 0);
  const std::string doc = readFile(playlist);
  const std::string shown = withoutIds(doc);
  const bool isNew = shown == withoutIds(readFile(elsewhere));
  // Not EXPECT_EQ: a diff of two documents of megabytes takes gtest minutes.
  EXPECT_TRUE(isNew || (!c.inPlace && shown == withoutIds(oldDoc)))
      << (c.inPlace ? "not the new document: " : "neither document: ") << doc.size() << " bytes";
}

const StopWriteCase kStopWriteCases[] = {
    {.what = "SIGTERM with a new file", .signal = SIGTERM},
    {.what = "SIGINT with a new file", .signal = SIGINT},
    {.what = "SIGTERM writing in place", .signal = SIGTERM, .inPlace = true},
};

INSTANTIATE_TEST_SUITE_P(SlowSignals, WatchStopWriting, ::testing::ValuesIn(kStopWriteCases),
                         testing::CaseName());

// ---------------------------------------------------------------------------------------------
// SIGHUP rescans at once.

// With no change, the rescan reads the library and leaves the playlist as it is.
TEST(WatchHangUp, WithoutAChangeRescansAndLeavesThePlaylist) {
  TempTree t;
  t.files({"lib/Show/a.mp4"});
  Listings listings;
  listings.watch(t.path("lib/Show"));
  RunningTool tool(watchArgs(t.path("lib")));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
  const FileState before = stateOf(t.path("lib/playlist.json"));
  const std::size_t listed = listings.seen();

  tool.signal(SIGHUP);
  ASSERT_TRUE(waitUntil([&] { return listings.seen() > listed; })) << "no rescan";
  // The rescan decides, in no time, that the names are the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(stateOf(t.path("lib/playlist.json")), before);
  const std::vector<std::string> lines = replacements(tool.out());
  ASSERT_EQ(lines.size(), 1U) << tool.out();
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  rescanned: no change)")))
      << lines[0];
  EXPECT_TRUE(tool.running());
}

// ---------------------------------------------------------------------------------------------
// A rescan that fails prints its line and keeps the old playlist; the watch goes on, and a later
// change is rescanned again.

// The root renamed away fails the rescan that its move causes; renamed back, its changes show.
TEST(SlowWatchFailure, RootRenamedAwayAndBack) {
  TempTree t;
  t.files({"lib/Show/a.mp4"});
  const std::string lib = t.path("lib");
  const std::string playlist = t.path("playlist.json");
  RunningTool tool(watchArgs(lib, {"-out", playlist}));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
  const FileState written = stateOf(playlist);

  rename(t, "lib", "away");
  ASSERT_TRUE(waitUntil([&] { return !tool.err().empty(); })) << errAndOut(tool);
  // As a run says of a root that is not there: the path alone.
  EXPECT_EQ(tool.err(), "root dir not found or not a directory: " + lib + "\n");
  EXPECT_EQ(stateOf(playlist), written);
  EXPECT_TRUE(tool.running());

  rename(t, "away", "lib");
  t.file("lib/Show/b.mp4");
  ASSERT_TRUE(waitUntil([&] { return !replacements(tool.out()).empty(); })) << errAndOut(tool);
  EXPECT_EQ(replacements(tool.out()),
            std::vector<std::string>{"1 groups, 2 items (+1), 1 folder changed"});
  EXPECT_EQ(urlsIn(readFile(playlist)), (std::vector<std::string>{"P/Show/a.mp4", "P/Show/b.mp4"}));
}

// The output's folder gone: the write fails; back again, the next change is written.
TEST(SlowWatchFailure, OutputFolderGoneAndBack) {
  TempTree t;
  t.files({"lib/Show/a.mp4"});
  t.dir("out");
  const std::string playlist = t.path("out/playlist.json");
  RunningTool tool(watchArgs(t.path("lib"), {"-out", playlist}));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);

  rename(t, "out", "away");
  t.file("lib/Show/b.mp4");
  ASSERT_TRUE(waitUntil([&] { return !tool.err().empty(); })) << errAndOut(tool);
  EXPECT_EQ(tool.err(), "write failed: open " + playlist + ": no such file or directory\n");
  EXPECT_EQ(replacements(tool.out()), std::vector<std::string>{});
  EXPECT_TRUE(tool.running());

  rename(t, "away", "out");
  t.file("lib/Show/c.mp4");
  ASSERT_TRUE(waitUntil([&] { return !replacements(tool.out()).empty(); })) << errAndOut(tool);
  EXPECT_EQ(replacements(tool.out()),
            std::vector<std::string>{"1 groups, 3 items (+2), 1 folder changed"});
  EXPECT_EQ(urlsIn(readFile(playlist)),
            (std::vector<std::string>{"P/Show/a.mp4", "P/Show/b.mp4", "P/Show/c.mp4"}));
  EXPECT_EQ(newFilesIn(t.path("out")), std::vector<std::string>{});
}

// A library on a file system of its own, unmounted under the watch: the empty folder beneath is
// not the library, and the playlist keeps what the library held, at the change the unmount
// makes and at every rescan after it.
TEST(SlowWatchFailure, UnmountedRootKeepsThePlaylist) {
  if (!testing::isRoot()) GTEST_SKIP() << "mounts need the superuser";
  TempTree t;
  t.dir("lib");
  const std::string lib = t.path("lib");
  if (::mount("none", lib.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{lib};
  t.files({"lib/Show/a.mp4", "lib/Show/b.mp4"});
  const std::string playlist = t.path("playlist.json");
  RunningTool tool(watchArgs(lib, {"-out", playlist}));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
  const FileState written = stateOf(playlist);

  ASSERT_EQ(::umount2(lib.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  const std::string line =
      "root dir is on another device than when the watch began (unmounted?): " + lib + "\n";
  ASSERT_TRUE(waitUntil([&] { return !tool.err().empty(); })) << errAndOut(tool);
  EXPECT_EQ(tool.err(), line);
  // The folder beneath, with a media file of its own, asked to be rescanned.
  t.file("lib/Under/u.mp4");
  tool.signal(SIGHUP);
  ASSERT_TRUE(waitUntil([&] { return tool.err().size() > line.size(); })) << errAndOut(tool);
  EXPECT_EQ(tool.err(), line + line);
  EXPECT_EQ(stateOf(playlist), written);
  EXPECT_EQ(urlsIn(written.bytes), (std::vector<std::string>{"P/Show/a.mp4", "P/Show/b.mp4"}));
  EXPECT_EQ(replacements(tool.out()), std::vector<std::string>{});
  EXPECT_TRUE(tool.running());
}

// ---------------------------------------------------------------------------------------------
// A FUSE mirror of a folder (bindfs) sends no notice of changes made in the folder beneath it:
// only timed rescans (-every) or SIGHUP find them.

class SlowWatchFuseMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.files({"back/Show/a.mp4"});
    mirror_.emplace(t_, "back", "mirror");
    if (!mirror_->whyNot().empty()) GTEST_SKIP() << mirror_->whyNot();
  }

  TempTree t_;
  std::optional<testing::FuseMirror> mirror_;
};

TEST_F(SlowWatchFuseMirror, EveryFindsAChangeMadeBeneath) {
  RunningTool tool(
      watchArgs(t_.path("mirror"), {"-out", t_.path("playlist.json"), "-every", "2s"}));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
  t_.file("back/Show/b.mp4");
  ASSERT_TRUE(waitUntil([&] { return !replacements(tool.out()).empty(); })) << errAndOut(tool);
  EXPECT_EQ(replacements(tool.out()),
            std::vector<std::string>{"1 groups, 2 items (+1), 1 folder changed"});
  EXPECT_EQ(urlsIn(readFile(t_.path("playlist.json"))),
            (std::vector<std::string>{"P/Show/a.mp4", "P/Show/b.mp4"}));
  EXPECT_EQ(tool.err(), "");
}

TEST_F(SlowWatchFuseMirror, WithoutEveryOnlySigHupFindsIt) {
  RunningTool tool(watchArgs(t_.path("mirror"), {"-out", t_.path("playlist.json")}));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
  const FileState written = stateOf(t_.path("playlist.json"));
  t_.file("back/Show/b.mp4");
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(replacements(tool.out()), std::vector<std::string>{});
  EXPECT_EQ(stateOf(t_.path("playlist.json")), written);

  tool.signal(SIGHUP);
  ASSERT_TRUE(waitUntil([&] { return !replacements(tool.out()).empty(); })) << errAndOut(tool);
  EXPECT_EQ(replacements(tool.out()),
            std::vector<std::string>{"1 groups, 2 items (+1), 1 folder changed"});
}

// ---------------------------------------------------------------------------------------------
// -q: nothing at all on standard output, in a watch as in a run; standard error as ever.

TEST(SlowWatchQuiet, PrintsNothingThroughAReplacement) {
  TempTree t;
  t.files({"lib/Show/a.mp4"});
  const std::string playlist = t.path("lib/playlist.json");
  RunningTool tool(watchArgs(t.path("lib"), {"-q"}));
  ASSERT_TRUE(waitUntil([&] { return fs::exists(playlist); })) << errAndOut(tool);
  t.file("lib/Show/b.mp4");
  ASSERT_TRUE(waitUntil([&] { return urlsIn(readFile(playlist)).size() == 2; })) << errAndOut(tool);
  EXPECT_EQ(tool.out(), "");
  EXPECT_EQ(tool.err(), "");
  EXPECT_TRUE(tool.running());
}

struct QuietCase {
  const char* what;
  const char* dir;          // -dir below the tree
  bool unreadable = false;  // lib/Locked cannot be opened (the run is as nobody)
  int status;
  std::string err = "";  // "{T}" for the tree
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.what; }

class QuietRun : public ::testing::TestWithParam<QuietCase> {};

TEST_P(QuietRun, PrintsNothingOnStandardOutput) {
  const QuietCase& c = GetParam();
  if (c.unreadable && !testing::whyNotAsNobody().empty()) {
    GTEST_SKIP() << testing::whyNotAsNobody();
  }
  TempTree t;
  t.files({"lib/Show/a.mp4", "lib/Locked/l.mp4"});
  ProcessOptions o;
  if (c.unreadable) {
    ASSERT_EQ(::chmod(t.path("lib/Locked").c_str(), 0), 0);
    ASSERT_EQ(::chmod(t.path("lib").c_str(), 0777), 0);
    o.asNobody = true;
  }
  const ProcessResult r = runTool({"-q", "-dir", t.path(c.dir), "-prefix", "P"}, o);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, testing::expand(c.err, "{T}", t.root()));
  EXPECT_EQ(fs::exists(t.path("lib/playlist.json")), c.status == 0);
}

// clang-format off
const QuietCase kQuietCases[] = {
    {.what = "written", .dir = "lib", .status = 0},
    {.what = "root missing", .dir = "missing", .status = 1,
     .err = "root dir not found or not a directory: {T}/missing\n"},
    {.what = "folder skipped", .dir = "lib", .unreadable = true, .status = 0,
     .err = "warning: skipped folder {T}/lib/Locked: permission denied\n"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Runs, QuietRun, ::testing::ValuesIn(kQuietCases), testing::CaseName());

// ---------------------------------------------------------------------------------------------
// Rescans leave nothing behind: the same descriptors and threads (the main thread and the one
// that takes the signals) after each, and a watch for each folder of the library as it is now.

// The entries of a folder of /proc, "." and ".." left out.
std::vector<std::string> procEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// A watch between rescans runs its main thread and the one that takes the signals; under
// ThreadSanitizer the process also has the sanitizer's own.
#if defined(QJSCAN_TEST_THREAD_SANITIZED)
constexpr std::size_t kWatchThreads = 3;
#else
constexpr std::size_t kWatchThreads = 2;
#endif

// How many watches the process's inotify instance holds, or -1 when it has none.
int watchesOf(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const std::string& fd : procEntries(proc + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(proc + "/fd/" + fd, ec).string() != "anon_inode:inotify") continue;
    int n = 0;
    for (const std::string& line : linesOf(readFile(proc + "/fdinfo/" + fd))) {
      if (line.starts_with("inotify wd:")) ++n;
    }
    return n;
  }
  return -1;
}

TEST(WatchLeftovers, NoneAfterRescans) {
  TempTree t;
  t.files({"lib/Show/a.mp4", "lib/Other/o.mp4"});
  RunningTool tool(watchArgs(t.path("lib")));
  ASSERT_TRUE(waitUntil([&] { return started(tool); })) << errAndOut(tool);
  const std::string proc = "/proc/" + std::to_string(tool.pid());
  auto threads = [&] { return procEntries(proc + "/task").size(); };
  auto descriptors = [&] { return procEntries(proc + "/fd").size(); };
  ASSERT_TRUE(waitUntil([&] { return threads() == kWatchThreads; })) << threads() << " threads";
  const std::size_t open = descriptors();
  EXPECT_EQ(watchesOf(tool.pid()), 3);  // lib, Show and Other

  // Each change is rescanned at once (SIGHUP), and then again for its notice, which finds the
  // names unchanged: five replacements, more rescans.
  struct Step {
    std::function<void()> change;
    int watches;  // the folders the library then has, itself included
  };
  const Step steps[] = {
      {[&] { t.file("lib/Show/b.mp4"); }, 3},
      {[&] { t.file("lib/New/n.mp4"); }, 4},
      {[&] { t.file("lib/New/Deeper/d.mp4"); }, 5},
      // A folder given a hidden name is no longer walked, and its watch goes.
      {[&] { rename(t, "lib/Other", "lib/.Other"); }, 4},
      {[&] { fs::remove_all(t.path("lib/New")); }, 2},
  };
  std::size_t done = 0;
  for (const Step& s : steps) {
    s.change();
    tool.signal(SIGHUP);
    ++done;
    ASSERT_TRUE(waitUntil([&] { return replacements(tool.out()).size() == done; }))
        << "step " << done << ": " << errAndOut(tool);
    EXPECT_TRUE(waitUntil([&] { return watchesOf(tool.pid()) == s.watches; }))
        << "step " << done << ": " << watchesOf(tool.pid()) << " watches";
    EXPECT_TRUE(waitUntil([&] { return threads() == kWatchThreads && descriptors() == open; }))
        << "step " << done << ": " << threads() << " threads, " << descriptors() << " descriptors, "
        << open << " at first";
  }
  EXPECT_EQ(urlsIn(readFile(t.path("lib/playlist.json"))),
            (std::vector<std::string>{"P/Show/a.mp4", "P/Show/b.mp4"}));
  EXPECT_EQ(tool.err(), "");
}

}  // namespace
}  // namespace qj

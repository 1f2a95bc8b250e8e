// The scan over fixture trees: which directories become groups, in which order, under which names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/function_ref.h"
#include "scanner/scanner.h"
#include "tests/support/groups.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

using testing::expand;
using testing::LongPath;
using testing::repeat;
using testing::TempTree;

struct ScanOutcome {
  Error err;
  std::optional<std::vector<Group>> groups;
  scanner s;
  ScanResult found;
};

// With afterWalk called between the walk and the building of the groups.
ScanOutcome scanRoot(const std::string& root, const std::string& prefix, unsigned readers,
                     FunctionRef<void()> afterWalk) {
  ScanOutcome o;
  o.s.root = root;
  o.s.prefix = prefix;
  o.s.walkThreads = WalkReaders{readers, readers};
  o.err = testing::scanGroups(o.s, o.groups, o.found, afterWalk);
  return o;
}

ScanOutcome scanRoot(const std::string& root, const std::string& prefix = "P",
                     unsigned readers = 1) {
  return scanRoot(root, prefix, readers, [] {});
}

std::vector<std::string> namesOf(const std::optional<std::vector<Group>>& groups) {
  std::vector<std::string> names;
  if (groups) {
    for (const Group& g : *groups) names.push_back(g.Name);
  }
  return names;
}

struct Link {
  const char* target;  // may hold "{tree}"
  const char* at;
};

struct ScanCase {
  const char* what;
  const char* root;  // relative to the fixture's top directory
  std::vector<const char*> files;
  std::vector<const char*> dirs;
  std::vector<Link> links;
  std::vector<std::string> groups;  // expected names in order, "{root}" for the scanned root;
                                    // empty: no list at all
};

std::ostream& operator<<(std::ostream& os, const ScanCase& c) { return os << c.what; }

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, NamesGroupsInOrder) {
  const ScanCase& c = GetParam();
  TempTree tree;
  for (const char* f : c.files) tree.file(f);
  for (const char* d : c.dirs) tree.dir(d);
  for (const Link& l : c.links) tree.symlink(expand(l.target, "{tree}", tree.root()), l.at);
  const std::string root = tree.path(c.root);

  ScanOutcome o = scanRoot(root);
  ASSERT_FALSE(o.err) << o.err.message();
  std::vector<std::string> expected;
  for (const std::string& g : c.groups) expected.push_back(expand(g, "{root}", root));

  if (expected.empty()) {
    EXPECT_FALSE(o.groups.has_value()) << "an empty result is no list at all";
  } else {
    ASSERT_TRUE(o.groups.has_value());
    EXPECT_EQ(namesOf(o.groups), expected);
    for (const Group& g : *o.groups) EXPECT_FALSE(g.Items.empty()) << g.Name;
  }
  EXPECT_EQ(o.found.groupCount, static_cast<std::int64_t>(expected.size()));
}

// Season 1, Season 10 and Season 1/Extras in path byte order: the separator is compared like any
// other byte, and the host's separator sorts after "0" on Windows ("\\") but before it elsewhere.
const std::vector<std::string> kSeasonOrder =
#if defined(_WIN32)
    {"Season 1", "Season 10", "Extras"};
#else
    {"Season 1", "Extras", "Season 10"};
#endif

INSTANTIATE_TEST_SUITE_P(
    Trees, ScanTable,
    ::testing::Values(
        ScanCase{"names at several depths: qualified, numbered",
                 "lib",
                 {"lib/Season 1/e.mp4", "lib/Show A/Season 1/e.mp4", "lib/Show B/Season 1/e.mp4",
                  "lib/x/Show A/Season 1/e.mp4"},
                 {},
                 {},
                 {"{root}/Season 1", "Show A/Season 1", "Show B/Season 1", "Show A/Season 1 (2)"}},
        ScanCase{"the root's own name shared",
                 "Media/lib",
                 {"Media/lib/a.mp4", "Media/lib/x/lib/b.mp4"},
                 {},
                 {},
                 {"Media/lib", "x/lib"}},
        ScanCase{"each try numbers the candidate, not the last",
                 "lib",
                 {"lib/P/Q/a.mp4", "lib/P/Q (2)/a.mp4", "lib/y/Q (2)/a.mp4", "lib/z/P/Q/a.mp4"},
                 {},
                 {},
                 {"P/Q", "P/Q (2)", "y/Q (2)", "P/Q (3)"}},
        ScanCase{"three of one candidate count up to 3",
                 "lib",
                 {"lib/a/S/x.mp4", "lib/b/a/S/x.mp4", "lib/c/a/S/x.mp4"},
                 {},
                 {},
                 {"a/S", "a/S (2)", "a/S (3)"}},
        ScanCase{"media in the root are named by its base name",
                 "Media",
                 {"Media/clip.mp4", "Media/Kids/ep.mp4"},
                 {},
                 {},
                 {"Media", "Kids"}},
        ScanCase{"nothing below a hidden directory is found",
                 "lib",
                 {"lib/.cache/a.mp4", "lib/.cache/Movies/a.mp4", "lib/.cache/.thumbs/a.mp4",
                  "lib/Movies/a.mp4"},
                 {},
                 {},
                 {"Movies"}},
        ScanCase{"a root whose name begins with a dot is walked",
                 ".lib",
                 {".lib/a.mp4", ".lib/Kids/a.mp4", ".lib/.hidden/a.mp4"},
                 {},
                 {},
                 {".lib", "Kids"}},
        ScanCase{"a hidden media file makes no media directory",
                 "lib",
                 {"lib/Kids/.clip.mp4", "lib/Movies/a.mp4"},
                 {},
                 {},
                 {"Movies"}},
        ScanCase{"a directory named like media is not media",
                 "lib",
                 {"lib/Kids/notes.txt", "lib/Kids/Trailer.mp4/clip.mp4"},
                 {"lib/Empty/Trailer.mp4"},
                 {},
                 {"Trailer.mp4"}},
        ScanCase{"directory links: judged by name, not entered",
                 "lib",
                 {"outside/Movies/a.mp4", "outside/docs/readme.txt"},
                 {},
                 {{"{tree}/outside/docs", "lib/Kids/Clip.mp4"},
                  {"{tree}/outside/Movies", "lib/Kids/Linked"},
                  {"{tree}/outside/Movies", "lib/Other/Linked"},
                  {"../outside", "lib/Up"}},
                 {"Kids"}},
        ScanCase{"file links, dangling too, are media by name",
                 "lib",
                 {"outside/real.bin"},
                 {},
                 {{"{tree}/outside/real.bin", "lib/Songs/a.mp4"},
                  {"{tree}/nowhere", "lib/Dangling/gone.mp4"},
                  {"{tree}/outside/real.bin", "lib/Notes/a.txt"}},
                 {"Dangling", "Songs"}},
        // The root is named as given; the links below it are still not followed.
        ScanCase{"a root link is walked as its directory",
                 "Media",
                 {"Real/a.mp4", "Real/Kids/b.mp4", "Other/c.mp4"},
                 {},
                 {{"{tree}/Real", "Media"}, {"{tree}/Other", "Real/Elsewhere"}},
                 {"Media", "Kids"}},
        ScanCase{"relative root link via another link is walked",
                 "Media",
                 {"Real/Kids/b.mp4"},
                 {},
                 {{"Hop", "Media"}, {"Real", "Hop"}},
                 {"Kids"}},
        // Never judged by its own name, which would make the root's parent, outside the
        // library, a media directory.
        ScanCase{"media-named root link is walked as directory",
                 "Trailer.mp4",
                 {"Real/a.mp4", "Real/Kids/b.mp4", "beside.mp4"},
                 {},
                 {{"{tree}/Real", "Trailer.mp4"}},
                 {"Trailer.mp4", "Kids"}},
        ScanCase{"names differing only in case are distinct",
                 "lib",
                 {"lib/A/Movies/a.mp4", "lib/B/movies/a.mp4"},
                 {},
                 {},
                 {"Movies", "movies"}},
        ScanCase{"directories sort by path bytes, separator too",
                 "lib",
                 {"lib/Season 1/Extras/a.mp4", "lib/Season 10/a.mp4", "lib/Season 1/a.mp4"},
                 {},
                 {},
                 kSeasonOrder},
        ScanCase{"upper case sorts before lower case",
                 "lib",
                 {"lib/alpha/a.mp4", "lib/Zulu/a.mp4"},
                 {},
                 {},
                 {"Zulu", "alpha"}},
        ScanCase{"upper-case extensions are media",
                 "lib",
                 {"lib/A/CLIP.MP4", "lib/B/clip.Mp4", "lib/C/clip.txt"},
                 {},
                 {},
                 {"A", "B"}},
        ScanCase{"names with blanks are used unchanged",
                 "lib",
                 {"lib/My Shows/Season 1/a.mp4", "lib/Old Shows/My Shows/Season 1/a.mp4"},
                 {},
                 {},
                 {"My Shows/Season 1", "My Shows/Season 1 (2)"}},
        // A file server's previews, deleted files and snapshots are not the user's media.
        ScanCase{"folders systems make for themselves are never walked, at any depth",
                 "lib",
                 {"lib/@eaDir/Ep 1.mp4/SYNOPHOTO_FILM_M.mp4", "lib/#recycle/old.mp4",
                  "lib/@Recycle/old.mp4", "lib/#snapshot/Movies/a.mp4",
                  "lib/@Recently-Snapshot/Movies/a.mp4", "lib/$RECYCLE.BIN/a.mp4",
                  "lib/System Volume Information/a.mp4", "lib/lost+found/a.mp4", "lib/Movies/a.mp4",
                  "lib/Movies/@eaDir/a.mp4/x.mp4", "lib/Show/S1/#RECYCLE/b.mp4",
                  "lib/Show/S1/@EADIR/b.mp4/x.mp4"},
                 {},
                 {},
                 {"Movies"}},
        ScanCase{
            "near misses of system folders are ordinary folders",
            "lib",
            {"lib/eaDir/a.mp4", "lib/recycle bin/a.mp4", "lib/@eaDir2/a.mp4", "lib/snapshot/a.mp4"},
            {},
            {},
            {"@eaDir2", "eaDir", "recycle bin", "snapshot"}},
        ScanCase{"a root named like a system folder is walked",
                 "#recycle",
                 {"#recycle/a.mp4", "#recycle/Kids/b.mp4", "#recycle/Kids/#recycle/c.mp4"},
                 {},
                 {},
                 {"#recycle", "Kids"}},
        ScanCase{"a folder marked .nomedia is left out with all below it",
                 "lib",
                 {"lib/Kids/a.mp4", "lib/Kids/.nomedia", "lib/Kids/Sub/b.mp4",
                  "lib/Kids/Sub/Deeper/c.mp4", "lib/Movies/a.mp4", "lib/Movies/Extras/b.mp4"},
                 {},
                 {},
                 {"Movies", "Extras"}},
        ScanCase{"a .nomedia mark of any kind counts",
                 "lib",
                 {"lib/Dir/a.mp4", "lib/Link/a.mp4", "lib/Movies/a.mp4"},
                 {"lib/Dir/.nomedia"},
                 {{"{tree}/nowhere", "lib/Link/.nomedia"}},
                 {"Movies"}},
        ScanCase{"the root's own .nomedia is not taken",
                 "lib",
                 {"lib/.nomedia", "lib/a.mp4", "lib/Kids/b.mp4"},
                 {},
                 {},
                 {"lib", "Kids"}},
        ScanCase{"names near .nomedia mark nothing",
                 "lib",
                 {"lib/A/nomedia", "lib/A/a.mp4", "lib/B/.nomedia.txt", "lib/B/a.mp4",
                  "lib/C/.NOMEDIA", "lib/C/a.mp4"},
                 {},
                 {},
                 {"A", "B", "C"}},
        ScanCase{"a tree without media gives no list",
                 "lib",
                 {"lib/docs/readme.txt", "lib/docs/Ep 1.srt", "lib/poster.jpg"},
                 {"lib/empty"},
                 {},
                 {}},
        ScanCase{"an empty root gives no list", "lib", {}, {"lib"}, {}, {}}),
    ::qj::testing::CaseName());

// A root that is not a directory fails the scan, whatever stands beside it, so that a caller
// that did not look first (a rescan whose library went away) hears of it.
class RootNotADirectory : public ::testing::TestWithParam<ScanCase> {};

TEST_P(RootNotADirectory, FailsTheScan) {
  const ScanCase& c = GetParam();
  TempTree tree;
  for (const char* f : c.files) tree.file(f);
  for (const Link& l : c.links) tree.symlink(expand(l.target, "{tree}", tree.root()), l.at);
  const std::string root = tree.path(c.root);

  ScanOutcome o = scanRoot(root);
  ASSERT_TRUE(o.err);
  const std::string expected = "walk root dir: open " + root + ": ";
  EXPECT_EQ(o.err.message().substr(0, expected.size()), expected);
  EXPECT_FALSE(o.groups.has_value());
  EXPECT_EQ(o.found.groupCount, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Scan, RootNotADirectory,
    ::testing::Values(ScanCase{"a missing root", "missing", {"beside.mp4"}, {}, {}, {}},
                      ScanCase{"a media file", "Clip.mp4", {"Clip.mp4", "beside.mp4"}, {}, {}, {}},
                      ScanCase{"below a file", "Clip.mp4/lib", {"Clip.mp4"}, {}, {}, {}},
                      ScanCase{"a link to a file",
                               "Clip.mp4",
                               {"real.mp4", "beside.mp4"},
                               {},
                               {{"{tree}/real.mp4", "Clip.mp4"}},
                               {}},
                      ScanCase{"a dangling link",
                               "Clip.mp4",
                               {"beside.mp4"},
                               {},
                               {{"{tree}/nowhere", "Clip.mp4"}},
                               {}}),
    ::qj::testing::CaseName());

// Ordering and naming under the Windows rules, from the media directories alone: a backslash
// is the byte 0x5C, volumes and shares are part of the paths, and a qualified name keeps the
// parent's own backslashes before its "/".
struct WindowsNamesCase {
  const char* what;
  const char* root;
  std::vector<std::string> dirs;   // in walk order
  std::vector<std::string> order;  // the same, sorted
  std::vector<std::string> names;
};

std::ostream& operator<<(std::ostream& os, const WindowsNamesCase& c) { return os << c.what; }

class WindowsNames : public ::testing::TestWithParam<WindowsNamesCase> {};

TEST_P(WindowsNames, OrdersAndNames) {
  const WindowsNamesCase& c = GetParam();
  std::vector<std::string> dirs = c.dirs;
  std::vector<std::string> names = groupNames(dirs, c.root, paths::windowsStyle);
  EXPECT_EQ(dirs, c.order);
  EXPECT_EQ(names, c.names);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WindowsNames,
    ::testing::Values(
        WindowsNamesCase{"the backslash sorts after the digits",
                         R"(D:\lib)",
                         {R"(D:\lib\alpha)", R"(D:\lib\Season 1\Extras)", R"(D:\lib\Zulu)",
                          R"(D:\lib\Season 10)", R"(D:\lib\Season 1)"},
                         {R"(D:\lib\Season 1)", R"(D:\lib\Season 10)", R"(D:\lib\Season 1\Extras)",
                          R"(D:\lib\Zulu)", R"(D:\lib\alpha)"},
                         {"Season 1", "Season 10", "Extras", "Zulu", "alpha"}},
        WindowsNamesCase{
            "names shared at several depths",
            R"(D:\lib)",
            {R"(D:\lib\Season 1)", R"(D:\lib\Show A\Season 1)", R"(D:\lib\Show B\Season 1)",
             R"(D:\lib\x\Show A\Season 1)"},
            {R"(D:\lib\Season 1)", R"(D:\lib\Show A\Season 1)", R"(D:\lib\Show B\Season 1)",
             R"(D:\lib\x\Show A\Season 1)"},
            {R"(D:\lib/Season 1)", "Show A/Season 1", "Show B/Season 1", "Show A/Season 1 (2)"}},
        WindowsNamesCase{"the root's own name shared",
                         R"(D:\Media\lib)",
                         {R"(D:\Media\lib)", R"(D:\Media\lib\x\lib)"},
                         {R"(D:\Media\lib)", R"(D:\Media\lib\x\lib)"},
                         {"Media/lib", "x/lib"}},
        WindowsNamesCase{"a root below the top of a drive shares its name",
                         R"(D:\lib)",
                         {R"(D:\lib\x\lib)", R"(D:\lib)"},
                         {R"(D:\lib)", R"(D:\lib\x\lib)"},
                         {R"(\/lib)", "x/lib"}},
        WindowsNamesCase{"the top of a drive is named by a backslash",
                         R"(C:\)",
                         {R"(C:\)", R"(C:\Kids)"},
                         {R"(C:\)", R"(C:\Kids)"},
                         {R"(\)", "Kids"}},
        WindowsNamesCase{
            "a network share",
            R"(\\nas\media)",
            {R"(\\nas\media\Season 1)", R"(\\nas\media\Kids\Season 1)", R"(\\nas\media)"},
            {R"(\\nas\media)", R"(\\nas\media\Kids\Season 1)", R"(\\nas\media\Season 1)"},
            {R"(\)", "Kids/Season 1", R"(\\nas\media\/Season 1)"}},
        WindowsNamesCase{"names that differ only in case stay apart",
                         R"(D:\lib)",
                         {R"(D:\lib\B\movies)", R"(D:\lib\A\Movies)"},
                         {R"(D:\lib\A\Movies)", R"(D:\lib\B\movies)"},
                         {"Movies", "movies"}}),
    testing::CaseName());

TEST(ScanTest, LinkNamedLikeMediaBecomesAnItemOfItsDirectory) {
  TempTree tree;
  tree.files({"outside/docs/readme.txt", "lib/Kids/Ep 1.txt"});
  tree.symlink(tree.path("outside/docs"), "lib/Kids/Clip.mp4");
  tree.symlink(tree.path("outside/docs/readme.txt"), "lib/Kids/a.mp4");

  ScanOutcome o = scanRoot(tree.path("lib"));
  ASSERT_FALSE(o.err);
  ASSERT_TRUE(o.groups.has_value());
  ASSERT_EQ(o.groups->size(), 1u);
  const Group& g = o.groups->front();
  EXPECT_EQ(g.Name, "Kids");
  ASSERT_EQ(g.Items.size(), 2u);
  EXPECT_EQ(g.Items[0].Name, "Clip");
  EXPECT_EQ(g.Items[0].URL, "P/Kids/Clip.mp4");
  EXPECT_EQ(g.Items[1].Name, "a");
  EXPECT_EQ(o.found.itemCount, 2);
}

TEST(ScanTest, GroupsCarryTheirDirectoriesInTheirUrlsAndCountItems) {
  TempTree tree;
  tree.files({"lib/Intro Clip.mp4", "lib/Show A/Season 1/Ep 1.mp4", "lib/Show A/Season 1/Ep 2.mp4",
              "lib/x/Show A/Season 1/Ep 1.mp4"});
  ScanOutcome o = scanRoot(tree.path("lib"), "http://host:8000/media//");
  ASSERT_FALSE(o.err);
  ASSERT_TRUE(o.groups.has_value());
  ASSERT_EQ(o.groups->size(), 3u);
  const std::vector<Group>& g = *o.groups;
  EXPECT_EQ(g[0].Name, "lib");
  EXPECT_EQ(g[0].Items.at(0).URL, "http://host:8000/media/Intro%20Clip.mp4");
  EXPECT_EQ(g[1].Name, "Show A/Season 1");
  EXPECT_EQ(g[1].Items.at(1).URL, "http://host:8000/media/Show%20A/Season%201/Ep%202.mp4");
  EXPECT_EQ(g[2].Name, "Show A/Season 1 (2)");
  EXPECT_EQ(g[2].Items.at(0).URL, "http://host:8000/media/x/Show%20A/Season%201/Ep%201.mp4");
  EXPECT_EQ(o.found.groupCount, 3);
  EXPECT_EQ(o.found.itemCount, 4);
}

// The tree of the changed-group cases: "A", then two groups named "Show/Season 1".
void buildShowTree(const TempTree& tree) {
  tree.files({"lib/A/a.mp4", "lib/Show/Season 1/a.mp4", "lib/x/Show/Season 1/a.mp4"});
}

// Each directory is read once: a group is built from what the walk read, even when its
// directory is gone by then.
TEST(ScanTest, GroupMovedAwayAfterTheWalkIsBuiltFromItsReading) {
  TempTree tree;
  buildShowTree(tree);
  const std::string group = tree.path("lib/Show/Season 1");

  ScanOutcome o = scanRoot(tree.path("lib"), "P", 1,
                           [&] { std::filesystem::rename(group, tree.path("gone")); });
  ASSERT_FALSE(o.err);
  ASSERT_FALSE(std::filesystem::exists(group));
  EXPECT_EQ(namesOf(o.groups),
            (std::vector<std::string>{"A", "Show/Season 1", "Show/Season 1 (2)"}));
  EXPECT_EQ(o.found.groupCount, 3);
  EXPECT_EQ(o.found.itemCount, 3);
  EXPECT_EQ((*o.groups)[1].Items.at(0).URL, "P/Show/Season%201/a.mp4");
}

// A listing of a directory below the root /lib.
MediaDir reading(std::string path, std::initializer_list<std::string_view> names, bool complete) {
  MediaDir d;
  d.path = std::move(path);
  d.belowRoot = std::string_view("/lib/").size();
  for (std::string_view n : names) {
    const bool media = n.ends_with(".mp4");
    if (!appendListed(d.names, n, media)) continue;
    ++d.fileCount;
    d.mediaCount += media ? 1 : 0;
  }
  d.complete = complete;
  return d;
}

TEST(BuildGroupsTest, GroupWhoseListingBrokeOffIsDroppedAndItsNameStillNumbersALaterOne) {
  scanner s;
  s.root = "/lib";
  s.prefix = "P";
  std::vector<MediaDir> dirs;
  dirs.push_back(reading("/lib/x/Show/Season 1", {"b.mp4", "b.srt"}, true));
  dirs.push_back(reading("/lib/Show/Season 1", {"a.mp4"}, false));
  dirs.push_back(reading("/lib/A", {"a.mp4"}, true));
  // A name longer than any file system holds is left out of a listing, and counted nowhere.
  const std::string huge = std::string(40000, 'x') + ".mp4";
  dirs.push_back(reading("/lib/B", {huge, "b.mp4"}, true));
  dirs.push_back(reading("/lib/C", {huge}, true));
  testing::GroupCollector c;
  const GroupsBuilt built = s.buildGroups(dirs, c);
  ASSERT_FALSE(built.error);
  EXPECT_EQ(namesOf(c.groups), (std::vector<std::string>{"A", "B", "Show/Season 1 (2)"}));
  EXPECT_EQ(c.groups[2].Items.at(0).URL, "P/x/Show/Season%201/b.mp4");
  EXPECT_EQ(built.groupCount, 3);
  EXPECT_EQ(built.counts.itemCount, 3);
  EXPECT_EQ(built.counts.subtitleCount, 1);
}

// ---------------------------------------------------------------------------------------------
// The first error a sink returns stops the build, and the scan returns it.

// Where in a part of the document the sink fails.
enum class SinkCall { groupHead, item, groupEnd, close };

struct SinkFailureCase {
  const char* what;
  unsigned builders;
  std::size_t part;
  SinkCall call;
  std::size_t items = 0;  // with SinkCall::item: the items of the part taken before
  friend void PrintTo(const SinkFailureCase& c, std::ostream* os) { *os << c.what; }
};

// Takes the parts and fails once, at the case's call, counting the calls on that part after it.
class FailsAt final : public PartSinks {
 public:
  explicit FailsAt(const SinkFailureCase& c) : c_(c) {}

  std::size_t opened() const { return opened_; }
  int callsAfterTheError() const { return late_; }

  GroupSink* open(std::size_t part, PartStart) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (parts_.size() <= part) parts_.resize(part + 1);
    parts_[part] = std::make_unique<Part>(*this, part);
    ++opened_;
    return parts_[part].get();
  }
  Error close(std::size_t part) override {
    std::lock_guard<std::mutex> lock(mu_);
    return parts_[part]->call(SinkCall::close);
  }
  void cancel() override {}

 private:
  struct Part final : GroupSink {
    Part(FailsAt& owner, std::size_t part) : owner(owner), part(part) {}
    Error beginGroup(const Group&) override { return call(SinkCall::groupHead); }
    Error item(Item&) override { return call(SinkCall::item); }
    Error endGroup() override { return call(SinkCall::groupEnd); }
    Error call(SinkCall k) {
      if (failed) {
        ++owner.late_;
        return {};
      }
      const SinkFailureCase& c = owner.c_;
      if (part == c.part && k == c.call && (k != SinkCall::item || items == c.items)) {
        failed = true;
        return Error("no room left");
      }
      if (k == SinkCall::item) ++items;
      return {};
    }
    FailsAt& owner;
    const std::size_t part;
    std::size_t items = 0;
    bool failed = false;
  };

  const SinkFailureCase c_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Part>> parts_;  // under mu_
  std::atomic<std::size_t> opened_{0};
  std::atomic<int> late_{0};
};

class SinkFailure : public ::testing::TestWithParam<SinkFailureCase> {};

TEST_P(SinkFailure, StopsTheBuildAndIsTheScansError) {
  const SinkFailureCase& c = GetParam();
  scanner s;
  s.root = "/lib";
  s.prefix = "P";
  s.buildThreads = c.builders;
  // Three groups of 300 items in four parts: part 1 ends group A and begins group B, part 2
  // ends B and begins C.
  std::vector<MediaDir> dirs;
  for (const char* dir : {"/lib/A", "/lib/B", "/lib/C"}) {
    MediaDir d = reading(dir, {}, true);
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(appendListed(d.names, "Ep " + std::to_string(1000 + i) + ".mp4", true));
      ++d.fileCount;
      ++d.mediaCount;
    }
    dirs.push_back(std::move(d));
  }
  FailsAt sinks(c);
  const Error e = s.buildGroups(dirs, sinks).error;
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "no room left");
  EXPECT_EQ(sinks.callsAfterTheError(), 0);
  // One builder takes the parts in order: none after the failed one.
  if (c.builders == 1) {
    EXPECT_EQ(sinks.opened(), c.part + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SinkFailure,
    ::testing::Values(SinkFailureCase{"the head of a group inside a part", 1, 1,
                                      SinkCall::groupHead},
                      SinkFailureCase{"an item", 1, 2, SinkCall::item, 10},
                      SinkFailureCase{"the end of a group", 1, 1, SinkCall::groupEnd},
                      SinkFailureCase{"closing a part", 1, 1, SinkCall::close},
                      SinkFailureCase{"an item, several builders", 3, 2, SinkCall::item, 10},
                      SinkFailureCase{"closing a part, several builders", 3, 0, SinkCall::close}));

// Scans root where an unreadable directory means something (as nobody, in a child, when the tests
// run as root) and reports the outcome through a pipe: "ok" (or the error's message), the group
// count, "list" or "none", the names, then a line for each directory the walk could not read.
// afterWalk changes the tree between the walk and the building of the groups, and says whether
// it could.
std::vector<std::string> scanUnprivileged(const std::string& root, FunctionRef<bool()> afterWalk) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  auto scan = [&]() -> int {
    bool changed = true;
    ScanOutcome o = scanRoot(root, "P", 1, [&] { changed = afterWalk(); });
    std::string report =
        (o.err ? o.err.message() + "\n" : "ok\n") + std::to_string(o.found.groupCount) + "\n";
    report += o.groups ? "list\n" : "none\n";
    for (const std::string& n : namesOf(o.groups)) report += n + "\n";
    for (const SkippedDir& d : o.found.skipped)
      report += "skipped " + d.path + ": " + d.reason + "\n";
    const char* p = report.data();
    std::size_t left = report.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) return 3;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return changed ? 0 : 4;
  };
  const int status = testing::isRoot() ? testing::runAsNobody(scan) : scan();
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(status, 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

std::vector<std::string> scanUnprivileged(const std::string& root) {
  return scanUnprivileged(root, [] { return true; });
}

TEST(ScanTest, GroupUnreadableAfterTheWalkIsBuiltFromItsReading) {
  TempTree tree;
  buildShowTree(tree);
  const std::string group = tree.path("lib/Show/Season 1");
  // Owned by whoever scans, so that the scan itself can take its own rights away.
  if (testing::isRoot()) {
    ASSERT_EQ(::chown(group.c_str(), testing::kNobody, testing::kNogroup), 0);
  }

  EXPECT_EQ(
      scanUnprivileged(tree.path("lib"), [&] { return ::chmod(group.c_str(), 0) == 0; }),
      (std::vector<std::string>{"ok", "3", "list", "A", "Show/Season 1", "Show/Season 1 (2)"}));
}

// Entries that change their kind after the walk read them: the reading is what counts.
enum class Change { fileToDir, dirToFile, dirReplaced, companionToDir };

struct ChangeCase {
  const char* what;
  Change change;
  std::vector<std::string> groups;
  std::int64_t items;
  std::int64_t subtitles;
  friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.what; }
};

// Makes the change to the group directory b, once the walk has read both groups.
void changeGroup(Change kind, const std::string& b) {
  namespace fs = std::filesystem;
  switch (kind) {
    case Change::fileToDir:
      fs::remove(b + "/clip.mp4");
      fs::create_directory(b + "/clip.mp4");
      break;
    case Change::dirToFile:
      fs::remove_all(b);
      ::close(::open(b.c_str(), O_WRONLY | O_CREAT, 0644));
      break;
    case Change::dirReplaced:
      fs::rename(b, b + ".old");
      fs::create_directories(b + "/x.mp4");
      break;
    case Change::companionToDir:
      fs::remove(b + "/clip.srt");
      fs::create_directory(b + "/clip.srt");
      break;
  }
}

class ChangedEntries : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedEntries, ReadingDecides) {
  const ChangeCase& c = GetParam();
  TempTree tree;
  tree.files({"lib/A/a.mp4", "lib/B/clip.mp4", "lib/B/clip.srt"});
  bool changed = false;

  ScanOutcome o = scanRoot(tree.path("lib"), "P", 1, [&] {
    changeGroup(c.change, tree.path("lib/B"));
    changed = true;
  });
  ASSERT_FALSE(o.err);
  EXPECT_TRUE(changed);
  EXPECT_EQ(namesOf(o.groups), c.groups);
  EXPECT_EQ(o.found.itemCount, c.items);
  EXPECT_EQ(o.found.subtitleCount, c.subtitles);
}

INSTANTIATE_TEST_SUITE_P(
    MidRun, ChangedEntries,
    ::testing::Values(
        ChangeCase{"media file turned into a directory", Change::fileToDir, {"A", "B"}, 2, 1},
        ChangeCase{"group directory turned into a file", Change::dirToFile, {"A", "B"}, 2, 1},
        ChangeCase{"group directory replaced by one holding a directory named like media",
                   Change::dirReplaced,
                   {"A", "B"},
                   2,
                   1},
        ChangeCase{"companion turned into a directory", Change::companionToDir, {"A", "B"}, 2, 1}),
    ::qj::testing::CaseName());

// What the system lists first decides nothing: a mark listed after the folder's media files and
// its subfolders leaves them out all the same; and a folder mounted below itself is named as a
// loop, unread, while the rest is read. One reader, and several.
TEST(ScanTest, MarksAndLoopsWhateverTheListingOrder) {
  for (unsigned readers : {1u, 4u}) {
    testing::FakeSystem fs;
    fs.file("/lib/Kids/a.mp4");
    fs.file("/lib/Kids/Sub/b.mp4");
    fs.file("/lib/Kids/.nomedia");
    fs.file("/lib/Kids/Sub/.nomedia");
    fs.file("/lib/Movies/c.mp4");
    fs.mountFolder("/lib/Movies/Mirror", "/lib");
    scanner s;
    s.root = "/lib";
    s.prefix = "P";
    s.walkThreads = WalkReaders{readers, readers};
    s.folders = &fs;
    std::optional<std::vector<Group>> groups;
    ScanResult found;
    ASSERT_FALSE(testing::scanGroups(s, groups, found));
    EXPECT_EQ(namesOf(groups), std::vector<std::string>{"Movies"}) << readers;
    ASSERT_EQ(found.skipped.size(), 1u);
    EXPECT_EQ(found.skipped[0].path, "/lib/Movies/Mirror");
    EXPECT_EQ(found.skipped[0].reason, "file system loop");
  }
}

TEST(ScanTest, UnreadableDirectoryContributesNothingAndTheWalkGoesOn) {
  TempTree tree;
  tree.files({"lib/A/a.mp4", "lib/B/a.mp4", "lib/B/C/a.mp4", "lib/C/a.mp4", "lib/D/E/a.mp4",
              "lib/D/E/F/a.mp4", "lib/D/F/a.mp4", "lib/.hidden/a.mp4"});
  ASSERT_EQ(::chmod(tree.path("lib/B").c_str(), 0), 0);
  ASSERT_EQ(::chmod(tree.path("lib/D/E").c_str(), 0), 0);
  ASSERT_EQ(::chmod(tree.path("lib/.hidden").c_str(), 0), 0);

  // Neither B/C nor D/E/F is found, so C and F keep their plain names. Both unread directories
  // are named, in path order; the hidden one is never read, so not named either.
  EXPECT_EQ(scanUnprivileged(tree.path("lib")),
            (std::vector<std::string>{"ok", "3", "list", "A", "C", "F",
                                      "skipped " + tree.path("lib/B") + ": permission denied",
                                      "skipped " + tree.path("lib/D/E") + ": permission denied"}));
}

TEST(ScanTest, UnreadableRootFailsTheScan) {
  TempTree tree;
  tree.files({"lib/a.mp4", "lib/Kids/a.mp4"});
  ASSERT_EQ(::chmod(tree.path("lib").c_str(), 0), 0);

  EXPECT_EQ(scanUnprivileged(tree.path("lib")),
            (std::vector<std::string>{
                "walk root dir: open " + tree.path("lib") + ": permission denied", "0", "none"}));
}

// A chain of directories "d" far deeper than any path the system takes in one call, built and
// removed relative to open parents. Side branches "e" with media hang off some levels.
class DeepChain {
 public:
  DeepChain(const std::string& top, int depth, std::vector<int> branchesAt) : top_(top) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) throw std::runtime_error("open top");
    for (int level = 1; level <= depth; ++level) {
      if (::mkdirat(fd, "d", 0755) != 0) throw std::runtime_error("mkdirat");
      int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      if (next < 0) throw std::runtime_error("openat");
      fd = next;
      for (int b : branchesAt) {
        if (b != level) continue;
        if (::mkdirat(fd, "e", 0755) != 0) throw std::runtime_error("mkdirat e");
        int e = ::openat(fd, "e", O_RDONLY | O_DIRECTORY);
        touch(e, "clip.mp4");
        ::close(e);
      }
    }
    touch(fd, "clip.mp4");
    ::close(fd);
  }

  // Removes the chain from the bottom up, climbing through "..", so no long path is ever used.
  ~DeepChain() {
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY);
    std::vector<std::string> names;  // the path below top, one element per level
    while (fd >= 0) {
      std::string sub = emptyFilesAndFindSubdir(fd);
      if (!sub.empty()) {
        int next = ::openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        names.push_back(sub);
        continue;
      }
      if (names.empty()) break;
      int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = up;
      if (fd >= 0) ::unlinkat(fd, names.back().c_str(), AT_REMOVEDIR);
      names.pop_back();
    }
    if (fd >= 0) ::close(fd);
  }

 private:
  static void touch(int dirFd, const char* name) {
    int f = ::openat(dirFd, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f < 0) throw std::runtime_error("create file");
    ::close(f);
  }

  // Unlinks the plain files of the directory and returns one subdirectory's name, if any.
  static std::string emptyFilesAndFindSubdir(int fd) {
    DIR* d = ::fdopendir(::dup(fd));
    if (d == nullptr) return {};
    std::string sub;
    std::vector<std::string> files;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        sub = n;
      } else {
        files.push_back(n);
      }
    }
    ::closedir(d);
    for (const std::string& f : files) ::unlinkat(fd, f.c_str(), 0);
    return sub;
  }

  std::string top_;
};

TEST(SlowScanTest, TreeFarDeeperThanThePathLimitIsWalkedToTheBottom) {
  constexpr int kDepth = 5000;
  TempTree tree;
  tree.dir("deep");
  // Branches below the depth where the walk keeps its directories open, and past the path limit.
  DeepChain chain(tree.path("deep"), kDepth, {100, 3000});

  // One reader, and several, which share the directories kept open.
  for (unsigned readers : {1U, 2U, 16U}) {
    SCOPED_TRACE(std::to_string(readers) + " readers");
    ScanOutcome o = scanRoot(tree.path("deep"), "P", readers);
    ASSERT_FALSE(o.err);
    ASSERT_TRUE(o.groups.has_value());
    // By path bytes "d" goes before "e", so the deepest directory comes first.
    EXPECT_EQ(namesOf(o.groups), (std::vector<std::string>{"d", "d/e", "d/e (2)"}));
    ASSERT_EQ(o.groups->size(), 3u);
    const std::string bottomUrl = "P/" + repeat("d/", kDepth) + "clip.mp4";
    ASSERT_EQ(o.groups->at(0).Items.size(), 1u);
    EXPECT_GT(bottomUrl.size(), 4096u * 2);
    EXPECT_EQ(o.groups->at(0).Items[0].URL, bottomUrl);
    EXPECT_EQ(o.groups->at(1).Items.at(0).URL, "P/" + repeat("d/", 3000) + "e/clip.mp4");
    EXPECT_EQ(o.groups->at(2).Items.at(0).URL, "P/" + repeat("d/", 100) + "e/clip.mp4");
    EXPECT_EQ(o.found.groupCount, 3);
    EXPECT_EQ(o.found.itemCount, 3);

    // Reached through a link above the root, the long paths still lead to the same directories:
    // the elements above the last one are looked up as a normal path look-up would.
    if (readers == 1) tree.symlink(tree.root(), "via");
    ScanOutcome linked = scanRoot(tree.path("via/deep"), "P", readers);
    ASSERT_FALSE(linked.err);
    EXPECT_EQ(namesOf(linked.groups), namesOf(o.groups));
    EXPECT_EQ(linked.found.itemCount, 3);
  }
}

// A root past the path limit whose last element is a link: opened a few elements at a time, it is
// still resolved like a short one, both for the walk and for the listing of its own group.
TEST(ScanTest, LinkedRootPastThePathLimitIsWalkedAsItsDirectory) {
  TempTree tree;
  tree.files({"Real/a.mp4", "Real/Kids/b.mp4", "Other/c.mp4"});
  tree.symlink(tree.path("Other"), "Real/Elsewhere");
  LongPath chain(tree.root(), 80);  // about 4,900 bytes
  ASSERT_TRUE(chain.made());
  ASSERT_EQ(::symlinkat(tree.path("Real").c_str(), chain.fd(), "lib"), 0);
  const std::string root = chain.path() + "/lib";
  ASSERT_GT(root.size(), static_cast<std::size_t>(PATH_MAX));

  for (unsigned readers : {1U, 2U, 16U}) {
    SCOPED_TRACE(std::to_string(readers) + " readers");
    ScanOutcome o = scanRoot(root, "P", readers);
    ASSERT_FALSE(o.err);
    EXPECT_EQ(namesOf(o.groups), (std::vector<std::string>{"lib", "Kids"}));
    ASSERT_EQ(o.groups.value_or(std::vector<Group>{}).size(), 2u);
    EXPECT_EQ(o.groups->at(0).Items.at(0).URL, "P/a.mp4");
    EXPECT_EQ(o.groups->at(1).Items.at(0).URL, "P/Kids/b.mp4");
    EXPECT_EQ(o.found.itemCount, 2);
  }
}

}  // namespace
}  // namespace qj

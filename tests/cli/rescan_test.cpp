// A watch's rescan of the folders its notices named, over the fake system layer: the playlist it
// writes is the one a whole scan of the tree writes, the groups it did not build keep their bytes,
// and where only a whole scan can tell, it says so.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "cli/kept.h"
#include "cli/run.h"
#include "tests/support/fake_system.h"
#include "tests/support/json_check.h"
#include "tests/support/names.h"

namespace qj {
namespace {

using testing::FakeSystem;
using testing::Step;
using testing::withoutIds;

// The root both the partial and the whole scans walk.
constexpr const char* kRoot = "/srv/lib";
// Given as -out, in /srv/out outside the library root; the comparison scan writes beside it as
// whole.json.
constexpr const char* kPlaylist = "/srv/out/playlist.json";

// The groups of a document by name, each as its bytes from its opening brace to its closing one.
std::map<std::string, std::string> groupsOf(const std::string& doc) {
  // Keyed by the group's name; the value runs from the group's opening brace to its closing one.
  std::map<std::string, std::string> groups;
  // Matches a group only at this exact layout: a newline, four spaces, a brace, then an id
  // beginning "g_" six spaces in.
  const std::string open = "\n    {\n      \"id\": \"g_";
  const std::string nameAt = "\n      \"name\": \"";
  // Each search starts one past the last match, so every group is visited once, in document order.
  for (std::size_t at = doc.find(open); at != std::string::npos; at = doc.find(open, at + 1)) {
    const std::size_t end = doc.find("\n    }", at);
    // The start of the name's value, just past its opening quote.
    const std::size_t n = doc.find(nameAt, at) + nameAt.size();
    // at points at the newline, so at + 5 skips it and four spaces to the brace; "\n    }" is six
    // bytes, so end + 6 stops past the closing brace: at 100 and end 200 give bytes 105 to 205,
    // 101 long.
    groups[doc.substr(n, doc.find('"', n) - n)] = doc.substr(at + 5, end + 6 - (at + 5));
  }
  return groups;
}

// One change to the tree after a first scan, the notices heard of it, and what the partial pass is
// to do.
struct RescanCase {
  const char* what;
  // Applied after the first scan and before the partial pass.
  std::function<void(FakeSystem&)> change;
  // What the notices told: for each folder, the names in it that changed.
  std::map<std::string, std::set<std::string>> heard;
  // When false, partialPass returns no result and the kept library is no longer trusted.
  bool partial = true;  // a rescan of the folders heard of can tell; else only a whole one
  PassOutcome outcome = PassOutcome::written;
  // Names as groupsOf reads them from the document, such as "B/Extras" where two folders share a
  // name.
  std::set<std::string> built = {};  // groups built anew; every other one keeps its bytes
  // Compared with the partial pass's changedFolders.
  std::size_t folders = 1;           // media folders changed
  // Added to the tree before the first scan, so that the change has something to undo.
  std::function<void(FakeSystem&)> before = {};  // the tree of the first scan, beside the rest
  friend void PrintTo(const RescanCase& c, std::ostream* os) { *os << c.what; }
};

class PartialRescan : public ::testing::TestWithParam<RescanCase> {};

TEST_P(PartialRescan, WritesWhatAWholeScanWritesAndKeepsTheRest) {
  const RescanCase& c = GetParam();
  FakeSystem fs;
  // Seven files in Kids, Films, B/Extras, Deep/Sub/Inner and the root itself.
  fs.file("/srv/lib/Kids/Ep 1.mp4");
  fs.file("/srv/lib/Kids/Ep 1.srt");
  fs.file("/srv/lib/Films/Big.mkv");
  fs.file("/srv/lib/Films/Small.mp4");
  fs.file("/srv/lib/B/Extras/y.mp4");
  fs.file("/srv/lib/Deep/Sub/Inner/w.mp4");
  fs.file("/srv/lib/top.mp4");
  fs.dir("/srv/out");
  if (c.before) c.before(fs);
  const RunSettings settings{kRoot, "http://h:8000",   outputTarget(kRoot, kPlaylist),
                             "T",   WalkReaders{1, 1}, 1};
  // Filled by the first scan; the partial pass reads from it and updates it in turn.
  KeptLibrary keep;
  const PassResult first =
      scanPass(settings, fs.system(), {.progress = false, .digest = true, .keep = &keep});
  ASSERT_EQ(first.outcome, PassOutcome::written) << first.error.message();
  ASSERT_TRUE(keep.trusted);
  // The first document, to which an unchanged pass and every group not built again are compared.
  const std::string before = fs.content(kPlaylist);

  c.change(fs);
  HeardChanges heard;
  for (const auto& [folder, names] : c.heard) heard.folders[folder] = names;
  // With the first scan's names as unchangedIf, a rescan that ends with the same names writes
  // nothing.
  const std::optional<PassResult> r =
      partialPass(settings, fs.system(), keep, heard,
                  {.progress = false, .digest = true, .unchangedIf = &first.names, .keep = &keep});
  ASSERT_EQ(r.has_value(), c.partial) << (r ? r->error.message() : "");
  // A refused rescan has to leave the kept library untrusted, so the watch's next pass is a whole
  // one.
  if (!r) {
    EXPECT_FALSE(keep.trusted);
    return;
  }
  ASSERT_EQ(r->outcome, c.outcome) << r->error.message();
  EXPECT_TRUE(keep.trusted);
  EXPECT_EQ(r->changedFolders, c.folders);

  // The same as a whole scan's, of the tree as it is now.
  const RunSettings elsewhere{kRoot, "http://h:8000",   outputTarget(kRoot, "/srv/out/whole.json"),
                              "T",   WalkReaders{1, 1}, 1};
  // A scan of the tree as it is now, with no kept library, to a file of its own, so it changes
  // neither keep nor the playlist under test.
  const PassResult whole = scanPass(elsewhere, fs.system(), {.progress = false, .digest = true});
  ASSERT_EQ(whole.outcome, PassOutcome::written);
  EXPECT_EQ(r->names, whole.names);
  EXPECT_EQ(r->found.skipped, whole.found.skipped);
  const std::string doc = fs.content(kPlaylist);
  // An unchanged pass has to leave the playlist's bytes as the first scan wrote them.
  if (c.outcome == PassOutcome::unchanged) {
    EXPECT_EQ(doc, before);
    return;
  }
  EXPECT_EQ(r->found.groupCount, whole.found.groupCount);
  EXPECT_EQ(r->found.itemCount, whole.found.itemCount);
  EXPECT_EQ(r->found.subtitleCount, whole.found.subtitleCount);
  // The two documents have to match with ids set aside.
  EXPECT_EQ(withoutIds(doc), withoutIds(fs.content("/srv/out/whole.json")));

  const std::map<std::string, std::string> was = groupsOf(before);
  for (const auto& [name, bytes] : groupsOf(doc)) {
    const auto old = was.find(name);
    // A group either is among those built or is new to the document; a new one has to be listed as
    // built.
    if (c.built.count(name) != 0 || old == was.end()) {
      EXPECT_TRUE(c.built.count(name) != 0) << name << " is new, and not among those built";
      continue;
    }
    // Every other group has to keep the exact bytes it had in the first document.
    EXPECT_EQ(bytes, old->second) << name << " was not to be built again";
  }

  // And the next rescan, from what this one kept: nothing more changed.
  const std::optional<PassResult> again =
      partialPass(settings, fs.system(), keep, HeardChanges(),
                  {.progress = false, .digest = true, .unchangedIf = &r->names, .keep = &keep});
  // From what this rescan kept, one with no notices has to find nothing changed.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->outcome, PassOutcome::unchanged);
}

const RescanCase kRescanCases[] = {
    {.what = "a new media file",
     .change = [](FakeSystem& fs) { fs.file("/srv/lib/Kids/Ep 2.mp4"); },
     .heard = {{"/srv/lib/Kids", {"Ep 2.mp4"}}},
     .built = {"Kids"}},
    {.what = "a new companion",
     .change = [](FakeSystem& fs) { fs.file("/srv/lib/Kids/Ep 1.en.vtt"); },
     .heard = {{"/srv/lib/Kids", {"Ep 1.en.vtt"}}},
     .built = {"Kids"}},
    {.what = "a file removed",
     .change = [](FakeSystem& fs) { fs.remove("/srv/lib/Films/Small.mp4"); },
     .heard = {{"/srv/lib/Films", {"Small.mp4"}}},
     .built = {"Films"}},
    {.what = "a new file in the root",
     .change = [](FakeSystem& fs) { fs.file("/srv/lib/more.mkv"); },
     .heard = {{"/srv/lib", {"more.mkv"}}},
     .built = {"lib"}},
    {.what = "a new folder, with one inside",
     .change = [](FakeSystem& fs) { fs.file("/srv/lib/New/Inner/n.mp4"); },
     .heard = {{"/srv/lib", {"New"}}},
     .built = {"New/Inner", "Sub/Inner"}},
    {.what = "a folder whose name a group has: both are qualified",
     .change = [](FakeSystem& fs) { fs.file("/srv/lib/C/Extras/z.mp4"); },
     .heard = {{"/srv/lib", {"C"}}},
     .built = {"B/Extras", "C/Extras"},
     .folders = 1},
    {.what = "a folder removed",
     .change = [](FakeSystem& fs) { fs.remove("/srv/lib/Films"); },
     .heard = {{"/srv/lib", {"Films"}}}},
    {.what = "a folder renamed, heard with the notices inside it",
     .change =
         [](FakeSystem& fs) {
           // Deep becomes Deeper: the root's notice names both, and a notice inside Deep names a
           // folder that is gone; two folders changed and only Inner is built.
           fs.remove("/srv/lib/Deep");
           fs.file("/srv/lib/Deeper/Sub/Inner/w.mp4");
         },
     .heard = {{"/srv/lib", {"Deep", "Deeper"}}, {"/srv/lib/Deep/Sub", {"x"}}},
     .built = {"Inner"},
     .folders = 2},
    {.what = "a folder removed beside one whose name begins with its own",
     .change = [](FakeSystem& fs) { fs.remove("/srv/lib/Deep"); },
     .heard = {{"/srv/lib", {"Deep"}}},
     .before = [](FakeSystem& fs) { fs.file("/srv/lib/Deep Two/v.mp4"); }},
    {.what = "a folder gone that only its own notice names",
     .change = [](FakeSystem& fs) { fs.remove("/srv/lib/Deep/Sub"); },
     .heard = {{"/srv/lib/Deep/Sub/Inner", {"w.mp4"}}, {"/srv/lib/Deep", {"Sub"}}}},
    {.what = "a mark that leaves a folder out with all below it",
     .change = [](FakeSystem& fs) { fs.file("/srv/lib/Deep/.nomedia"); },
     .heard = {{"/srv/lib/Deep", {".nomedia"}}}},
    {.what = "the mark removed again",
     .change = [](FakeSystem& fs) { fs.remove("/srv/lib/Films/.nomedia"); },
     .heard = {{"/srv/lib/Films", {".nomedia"}}},
     .built = {"Films", "Sub"},
     .folders = 2,
     .before =
         [](FakeSystem& fs) {
           // Films holds the mark from the start, so the first scan leaves out Films and
           // Films/Sub; removing the mark brings in both, two folders built.
           fs.file("/srv/lib/Films/.nomedia");
           fs.file("/srv/lib/Films/Sub/s.mp4");
         }},
    {.what = "a folder that a system makes for itself",
     .change = [](FakeSystem& fs) { fs.file("/srv/lib/Kids/@eaDir/Ep 1.mp4"); },
     .heard = {{"/srv/lib/Kids", {"@eaDir"}}},
     .outcome = PassOutcome::unchanged,
     .folders = 0},
    {.what = "a hidden file and a file of no kind that counts",
     .change =
         [](FakeSystem& fs) {
           // Only the Films notice is heard, so only Films is built; the hidden file in Kids comes
           // with no notice.
           fs.file("/srv/lib/Kids/.part");
           fs.file("/srv/lib/Films/notes.txt");
         },
     .heard = {{"/srv/lib/Films", {"notes.txt"}}},
     .built = {"Films"}},
    {.what = "a notice of a folder no scan read",
     .change = [](FakeSystem&) {},
     .heard = {{"/srv/lib/.hidden", {"a.mp4"}}, {"/srv/other", {"b.mp4"}}},
     .outcome = PassOutcome::unchanged,
     .folders = 0},
    {.what = "a loop mounted in a folder read whole",
     .change = [](FakeSystem& fs) { fs.mountFolder("/srv/lib/Loop/again", "/srv/lib"); },
     .heard = {{"/srv/lib", {"Loop"}}},
     .partial = false},
    {.what = "the playlist written over by another program",
     .change = [](FakeSystem& fs) { fs.file(kPlaylist, "{}"); },
     .heard = {{"/srv/lib/Kids", {"Ep 2.mp4"}}},
     .partial = false},
    {.what = "the playlist removed",
     .change = [](FakeSystem& fs) { fs.remove(kPlaylist); },
     .heard = {},
     .partial = false},
    {.what = "the playlist written last cannot be read",
     .change =
         [](FakeSystem& fs) {
           // A failing readAt leaves the last playlist unreadable, so only a whole scan can tell.
           fs.file("/srv/lib/Kids/Ep 2.mp4");
           fs.fail(Step::readAt, EIO);
         },
     .heard = {{"/srv/lib/Kids", {"Ep 2.mp4"}}},
     .partial = false},
};

// Each case is named after its what.
INSTANTIATE_TEST_SUITE_P(Changes, PartialRescan, ::testing::ValuesIn(kRescanCases),
                         ::qj::testing::CaseName());

// Where what is kept is in doubt, a rescan of some folders refuses, and says so once.
TEST(PartialRescan, RefusesWhenTheNoticesLostCountOrNothingIsKept) {
  FakeSystem fs;
  fs.file("/srv/lib/Kids/Ep 1.mp4");
  fs.dir("/srv/out");
  const RunSettings settings{kRoot, "http://h:8000",   outputTarget(kRoot, kPlaylist),
                             "T",   WalkReaders{1, 1}, 1};
  KeptLibrary keep;
  // Before any scan has filled keep, a partial pass refuses even with no notices.
  EXPECT_FALSE(partialPass(settings, fs.system(), keep, HeardChanges(), {.digest = true}));
  const PassResult first =
      scanPass(settings, fs.system(), {.progress = false, .digest = true, .keep = &keep});
  ASSERT_TRUE(keep.trusted);
  HeardChanges lost;
  // Notices that lost count make the pass refuse and distrust keep.
  lost.everything = true;
  EXPECT_FALSE(partialPass(settings, fs.system(), keep, lost, {.digest = true}));
  EXPECT_FALSE(keep.trusted);
  // Once keep is distrusted, even an empty set of notices is refused.
  EXPECT_FALSE(partialPass(settings, fs.system(), keep, HeardChanges(), {.digest = true}));
  // A whole scan that finds the names unchanged trusts what it keeps again.
  const PassResult again =
      scanPass(settings, fs.system(),
               {.progress = false, .digest = true, .unchangedIf = &first.names, .keep = &keep});
  // The whole scan finds the names of the first one, writes nothing, and trusts keep again.
  EXPECT_EQ(again.outcome, PassOutcome::unchanged);
  EXPECT_TRUE(keep.trusted);
}

// A failed write keeps the old playlist, and the next rescan is a whole one.
TEST(PartialRescan, AFailedWriteLeavesTheNextToAWholeScan) {
  FakeSystem fs;
  fs.file("/srv/lib/Kids/Ep 1.mp4");
  fs.dir("/srv/out");
  const RunSettings settings{kRoot, "http://h:8000",   outputTarget(kRoot, kPlaylist),
                             "T",   WalkReaders{1, 1}, 1};
  KeptLibrary keep;
  const PassResult first =
      scanPass(settings, fs.system(), {.progress = false, .digest = true, .keep = &keep});
  const std::string before = fs.content(kPlaylist);
  fs.file("/srv/lib/Kids/Ep 2.mp4");
  // /srv/out takes new files, so a failed create is told with the user's path and nothing is
  // written in place.
  fs.fail(Step::createNew, ENOSPC);
  HeardChanges heard;
  heard.folders["/srv/lib/Kids"] = {"Ep 2.mp4"};
  const std::optional<PassResult> r =
      partialPass(settings, fs.system(), keep, heard,
                  {.progress = false, .digest = true, .unchangedIf = &first.names, .keep = &keep});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, PassOutcome::writeFailed);
  EXPECT_EQ(r->error.message(), "open /srv/out/playlist.json: no space left on device");
  // The old playlist keeps its bytes.
  EXPECT_EQ(fs.content(kPlaylist), before);
  // After the failed write keep is distrusted, so the next rescan is a whole one.
  EXPECT_FALSE(keep.trusted);
}

}  // namespace
}  // namespace qj

// Group assembly from a directory's listing: which entries become items, and what each item holds.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "scanner/group.h"
#include "scanner/ids.h"
#include "scanner/scanner.h"
#include "tests/support/crafted_names.h"
#include "tests/support/groups.h"

namespace qj {
namespace {

using testing::FakeTree;

// The first eight hex digits of the MD5 digests of a few display names, as md5sum gives them.
constexpr const char* kMd5Kids = "eb73ee66";       // "Kids"
constexpr const char* kMd5ShowAKids = "a7e48ec1";  // "Show A/Kids"

// Gives each test a fake tree and a scanner rooted at it with prefix "P". It also holds one
// ScanResult that adds up the counts of every group a test builds.
class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.root = tree.root();
    s.prefix = "P";
  }
  // Clears any scripted draw so that it cannot reach the next test.
  void TearDown() override { setDrawForTesting(nullptr); }

  // rel names the directory whose listing is built. name is the display name, which becomes the
  // group's name and feeds its identifiers' digest.
  Group build(const std::string& rel, const std::string& name) {
    return testing::buildGroup(s, tree.listing(rel), name, found);
  }

  // The items' names in the order the group holds them.
  static std::vector<std::string> itemNames(const Group& g) {
    std::vector<std::string> n;
    for (const Item& it : g.Items) n.push_back(it.Name);
    return n;
  }

  FakeTree tree;
  scanner s;
  ScanResult found;  // the counts of the groups built
};

TEST_F(GroupTest, OnlyPlainVisibleMediaFilesBecomeItemsInNameOrder) {
  // Only "Ep 1.mp4" and "Ep 2.mp4" become items: names starting with '.' are skipped even with a
  // media extension, and Extras is a directory whose contents are not in this listing's items.
  tree.files({"Kids/Ep 2.mp4", "Kids/notes.txt", "Kids/Ep 1.srt", "Kids/.hidden",
              "Kids/Extras/x.mp4", "Kids/Ep 1.mp4", "Kids/.secret.mp4"});
  Group g = build("Kids", "Kids");

  EXPECT_EQ(g.Name, "Kids");
  EXPECT_TRUE(g.Expanded);
  EXPECT_EQ(itemNames(g), (std::vector<std::string>{"Ep 1", "Ep 2"}));
  ASSERT_EQ(g.Items.size(), 2u);
  const Item& first = g.Items[0];
  const Item& second = g.Items[1];
  // Each item ID ends with its 1-based position, padded to three digits.
  EXPECT_EQ(first.ID.substr(first.ID.size() - 4), "_001");
  EXPECT_EQ(second.ID.substr(second.ID.size() - 4), "_002");
  EXPECT_EQ(first.URL, "P/Kids/Ep%201.mp4");
  EXPECT_EQ(second.URL, "P/Kids/Ep%202.mp4");
  EXPECT_EQ(first.Subtitle, (std::vector<std::string>{"P/Kids/Ep%201.srt"}));
  EXPECT_TRUE(second.Subtitle.empty());
  // The one .srt next to a media file counts once; "notes.txt" counts for nothing.
  EXPECT_EQ(found.itemCount, 2);
  EXPECT_EQ(found.subtitleCount, 1);
}

TEST_F(GroupTest, ItemStartsWithOnlyItsOwnFieldsSet) {
  tree.files({"Kids/Solo.mkv"});
  Group g = build("Kids", "Kids");
  ASSERT_EQ(g.Items.size(), 1u);
  const Item& it = g.Items[0];
  EXPECT_EQ(it.Name, "Solo");
  EXPECT_EQ(it.URL, "P/Kids/Solo.mkv");
  // An .mkv file still gets type "mp4".
  EXPECT_EQ(it.Type, "mp4");
  EXPECT_FALSE(it.IsLive);
  EXPECT_EQ(it.Poster, "");
  EXPECT_TRUE(it.Subtitle.empty());
  EXPECT_TRUE(it.AudioTracks.empty());
  EXPECT_EQ(it.Chapter, "");
  EXPECT_EQ(it.Annotation, "");
  EXPECT_EQ(it.Thumbnail, "");
  EXPECT_EQ(it.Watermark, "");
}

TEST_F(GroupTest, ItemsAreOrderedByBytesNotByLetters) {
  tree.files({"Kids/apple.mp4", "Kids/Zoo.mp4", "Kids/banana.mp4", "Kids/Ant.mp4"});
  // Upper-case letters (0x41 to 0x5A) sort before all lower-case ones, so "Zoo" precedes "apple".
  EXPECT_EQ(itemNames(build("Kids", "Kids")),
            (std::vector<std::string>{"Ant", "Zoo", "apple", "banana"}));
}

// Enough names, with long shared prefixes, prefixes of each other, case and non-ASCII bytes, for
// the sort to go through its partitioning as well as its small-run path.
TEST_F(GroupTest, LargeDirectoryIsInPlainByteOrder) {
  // The 16 stems, each with 0 to 3 zeros added, make 64 names. "Ep 1" and "Ep 10" yield "Ep 10",
  // "Ep 100" and "Ep 1000" twice each, so 61 distinct names remain.
  std::vector<std::string> files;
  const char* stems[] = {
      "Ep",   "Ep 1",        "Ep 10",           "Ep 1-",   "Ep-1",      "Ep.1", "Ep_1", "EP 1",
      "ep 1", "Ep \xC3\xA9", "Ep \xE2\x80\xA8", "Episode", "Episode 0", "E",    "Zulu", "alpha"};
  for (const char* stem : stems) {
    for (int i = 0; i < 4; ++i)
      files.push_back(std::string(stem) + std::string(static_cast<std::size_t>(i), '0') + ".mp4");
  }
  for (const std::string& f : files) tree.file("Big/" + f);
  Group g = build("Big", "Big");

  std::vector<std::string> want;
  for (const std::string& f : files) want.push_back(f);
  // std::string compares its chars as unsigned bytes, so names with bytes from 0x80 up sort after
  // every ASCII name, as plain byte order requires.
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());  // "Ep 1" + "0" is "Ep 10"
  std::vector<std::string> got;
  // Drops "P/Big/" so only each URL's escaped file name is compared.
  for (const Item& it : g.Items) got.push_back(it.URL.substr(std::string("P/Big/").size()));
  // The order is that of the names; their URLs have the space and every byte from 0x80 up
  // escaped.
  for (std::string& w : want) {
    // The same escaping the scanner applies to a URL: a space and every byte from 0x80 up become
    // "%XX".
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string url;
    for (char c : w) {
      const auto b = static_cast<unsigned char>(c);
      if (c == ' ' || b >= 0x80) {
        url += '%';
        url += kHex[b >> 4];
        url += kHex[b & 0xF];
      } else {
        url += c;
      }
    }
    w = url;
  }
  EXPECT_EQ(got, want);
}

TEST_F(GroupTest, SameBaseWithTwoExtensionsGivesTwoItemsOfOneName) {
  tree.files({"Kids/Talk.mp4", "Kids/Talk.mkv"});
  Group g = build("Kids", "Kids");
  ASSERT_EQ(g.Items.size(), 2u);
  EXPECT_EQ(g.Items[0].Name, "Talk");
  EXPECT_EQ(g.Items[1].Name, "Talk");
  // "Talk.mkv" comes first because 'k' < 'p'. The two items share a name but must not share an ID.
  EXPECT_EQ(g.Items[0].URL, "P/Kids/Talk.mkv");
  EXPECT_EQ(g.Items[1].URL, "P/Kids/Talk.mp4");
  EXPECT_NE(g.Items[0].ID, g.Items[1].ID);
}

TEST_F(GroupTest, ItemNameKeepsTheFileNamesCase) {
  tree.files({"Kids/Movie.MP4"});
  Group g = build("Kids", "Kids");
  ASSERT_EQ(g.Items.size(), 1u);
  EXPECT_EQ(g.Items[0].Name, "Movie");
  EXPECT_EQ(g.Items[0].URL, "P/Kids/Movie.MP4");
  // The extension's case does not matter for the type: ".MP4" gives "mp4". The name and URL keep
  // the file's own case.
  EXPECT_EQ(g.Items[0].Type, "mp4");
}

TEST_F(GroupTest, ItemTypeComesFromTheExtension) {
  tree.files({"Kids/a.m3u8", "Kids/b.mpd", "Kids/c.flv", "Kids/d.mp3", "Kids/e.WAV", "Kids/f.webm",
              "Kids/g.Show.M3U8"});
  Group g = build("Kids", "Kids");
  std::vector<std::string> types;
  for (const Item& it : g.Items) types.push_back(it.Name + ":" + it.Type);
  // Only the last extension is removed, so "g.Show" keeps its inner dot. ".M3U8" in upper case is
  // still "hls", and ".mp3", ".WAV" and ".webm" all give "mp4".
  EXPECT_EQ(types, (std::vector<std::string>{"a:hls", "b:dash", "c:flv", "d:mp4", "e:mp4", "f:mp4",
                                             "g.Show:hls"}));
}

// Links count as files whatever they point to: "Linked.mp4", a link to a directory, becomes an
// item, and "Linked.srt" attaches as its subtitle. The real directory "Trailer.mp4" gives no item.
TEST_F(GroupTest, LinksCountAsFilesAndDirectoriesNeverAsMedia) {
  tree.files({"store/readme.txt", "Kids/Trailer.mp4/inner.mp4"});
  tree.symlink(tree.path("store"), "Kids/Linked.mp4");
  tree.symlink(tree.path("store/readme.txt"), "Kids/Linked.srt");
  Group g = build("Kids", "Kids");
  ASSERT_EQ(g.Items.size(), 1u);
  EXPECT_EQ(g.Items[0].Name, "Linked");
  EXPECT_EQ(g.Items[0].Subtitle, (std::vector<std::string>{"P/Kids/Linked.srt"}));
}

TEST_F(GroupTest, ItemNumbersArePaddedToThreeDigitsAndGrowPastThem) {
  char name[32];
  for (int i = 1; i <= 1000; ++i) {
    // Zero-padded to four digits ("e0001" to "e1000"), so byte order matches numeric order.
    std::snprintf(name, sizeof name, "Big/e%04d.mp4", i);
    tree.file(name);
  }
  Group g = build("Big", "Big");
  ASSERT_EQ(g.Items.size(), 1000u);
  // An 8-hex-digit digest, a three-digit draw from 100 to 999, then the item number of three or
  // four digits.
  const std::regex shape("[0-9a-f]{8}_[1-9][0-9]{2}_[0-9]{3,4}");
  // The number starts at offset 13: 8 digest digits, '_', 3 draw digits and '_'.
  auto numberOf = [](const Item& it) { return it.ID.substr(13); };
  EXPECT_EQ(numberOf(g.Items[0]), "001");
  EXPECT_EQ(numberOf(g.Items[9]), "010");
  EXPECT_EQ(numberOf(g.Items[99]), "100");
  EXPECT_EQ(numberOf(g.Items[998]), "999");
  EXPECT_EQ(numberOf(g.Items[999]), "1000");
  EXPECT_EQ(g.Items[999].Name, "e1000");
  for (const Item& it : g.Items) ASSERT_TRUE(std::regex_match(it.ID, shape)) << it.ID;
  EXPECT_EQ(found.itemCount, 1000);
}

TEST_F(GroupTest, BuildItemNumbersByIndexPlusOne) {
  const ListedFile media{"Ep 1.mp4", "Ep 1"};
  const std::vector<ListedFile> companions{{"Ep 1.srt", "Ep 1"}};
  ItemBuilder b(s);
  // Index 0 gives "_001" and index 999 gives "_1000". substr(12) keeps the underscore before the
  // number.
  Item first = b.buildItem("Kids", "Kids", media, 0, companions);
  Item thousandth = b.buildItem("Kids", "Kids", media, 999, companions);
  EXPECT_EQ(first.ID.substr(12), "_001");
  EXPECT_EQ(thousandth.ID.substr(12), "_1000");
  EXPECT_EQ(thousandth.Name, "Ep 1");
  EXPECT_EQ(thousandth.URL, "P/Kids/Ep%201.mp4");
  EXPECT_EQ(thousandth.Subtitle, (std::vector<std::string>{"P/Kids/Ep%201.srt"}));
  // buildItem itself leaves the item count to the group assembly.
  EXPECT_EQ(b.counts.itemCount, 0);
  // Each buildItem call counts its subtitle, so two calls with one companion each make 2.
  EXPECT_EQ(b.counts.subtitleCount, 2);
}

TEST_F(GroupTest, IdentifiersShareTheDigestOfTheDisplayName) {
  tree.files({"Kids/a.mp4", "Kids/b.mp4"});
  Group g = build("Kids", "Kids");
  // A group ID is "g_" followed by the same digest-and-draw shape as an item ID, without the item
  // number.
  const std::regex groupShape("g_([0-9a-f]{8})_[1-9][0-9]{2}");
  const std::regex itemShape("([0-9a-f]{8})_[1-9][0-9]{2}_00[12]");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(g.ID, m, groupShape)) << g.ID;
  EXPECT_EQ(m[1], kMd5Kids);
  ASSERT_EQ(g.Items.size(), 2u);
  for (const Item& it : g.Items) {
    ASSERT_TRUE(std::regex_match(it.ID, m, itemShape)) << it.ID;
    EXPECT_EQ(m[1], kMd5Kids);
  }
}

TEST_F(GroupTest, IdentifiersHashTheDisplayNameNotTheDirectory) {
  tree.files({"Kids/a.mp4"});
  Group g = build("Kids", "Show A/Kids");
  EXPECT_EQ(g.Name, "Show A/Kids");
  // The first 11 characters are "g_", the 8 digest digits and '_'.
  EXPECT_EQ(g.ID.substr(0, 11), std::string("g_") + kMd5ShowAKids + "_");
  ASSERT_EQ(g.Items.size(), 1u);
  EXPECT_EQ(g.Items[0].ID.substr(0, 9), std::string(kMd5ShowAKids) + "_");
  EXPECT_EQ(g.Items[0].URL, "P/Kids/a.mp4");
}

// Draws are handed out in this order, over and over. The IDs below show each draw plus 100: 0
// gives "100", 899 gives "999".
const int kDraws[] = {0, 899, 5, 42};
int nextDraw = 0;
int scriptedDraw() { return kDraws[nextDraw++ % 4]; }

TEST_F(GroupTest, GroupAndEachItemDrawTheirOwnNumbers) {
  tree.files({"Kids/a.mp4", "Kids/b.mp4", "Kids/c.mp4"});
  nextDraw = 0;
  setDrawForTesting(scriptedDraw);
  Group g = build("Kids", "Kids");
  const std::string h = kMd5Kids;
  EXPECT_EQ(g.ID, "g_" + h + "_100");
  ASSERT_EQ(g.Items.size(), 3u);
  EXPECT_EQ(g.Items[0].ID, h + "_999_001");
  EXPECT_EQ(g.Items[1].ID, h + "_105_002");
  EXPECT_EQ(g.Items[2].ID, h + "_142_003");
  // One draw per identifier: the group's first, then each item's in item order, four in all.
  EXPECT_EQ(nextDraw, 4);
}

TEST_F(GroupTest, RootLevelMediaGetUrlsWithoutADirectory) {
  tree.files({"Intro Clip.mp4", "Intro Clip.srt", "Kids/a.mp4"});
  // rel "" is the tree's root, so the URLs have no directory part. "Kids/a.mp4" lies in a
  // subdirectory and gives no item here.
  Group g = build("", "lib");
  ASSERT_EQ(g.Items.size(), 1u);
  EXPECT_EQ(g.Items[0].URL, "P/Intro%20Clip.mp4");
  EXPECT_EQ(g.Items[0].Subtitle, (std::vector<std::string>{"P/Intro%20Clip.srt"}));
}

TEST_F(GroupTest, NestedDirectoryUrlsUseSlashes) {
  tree.files({"Kids/Cartoons/Ep 1.mp4"});
  // The prefix's trailing "//" still yields a single slash before "Kids".
  s.prefix = "http://192.168.1.20:8000//";
  Group g = build("Kids/Cartoons", "Cartoons");
  ASSERT_EQ(g.Items.size(), 1u);
  // The URL follows rel, "Kids/Cartoons"; the display name "Cartoons" plays no part in it.
  EXPECT_EQ(g.Items[0].URL, "http://192.168.1.20:8000/Kids/Cartoons/Ep%201.mp4");
}

TEST_F(GroupTest, DirectoryWithoutMediaGivesNoItems) {
  tree.files({"Docs/readme.txt", "Docs/Ep 1.srt"});
  EXPECT_TRUE(build("Docs", "Docs").Items.empty());
  // A subtitle with no media file of its base is not counted.
  EXPECT_EQ(found.subtitleCount, 0);
}

TEST_F(GroupTest, ItemCountAddsUpOverGroups) {
  tree.files({"A/a.mp4", "A/b.mp4", "B/c.mp4"});
  build("A", "A");
  build("B", "B");
  EXPECT_EQ(found.itemCount, 3);
  // Group assembly adds to the item count but leaves groupCount untouched.
  EXPECT_EQ(found.groupCount, 0);  // the scan's to set
}

// A listing crafted against the sort's pivot, sorted on a thread whose stack holds a few hundred
// calls at most: the sort's depth must not follow the names.
struct SortJob {
  const MediaDir* dir;
  PreparedGroup* out;
};

// Matches the void*(void*) shape pthread_create needs, and runs prepareGroup on the thread with
// the small stack.
void* prepareOnSmallStack(void* arg) {
  auto* job = static_cast<SortJob*>(arg);
  prepareGroup(*job->dir, *job->out);
  return nullptr;
}

TEST(SlowGroupSort, CraftedListingSortsInASmallStack) {
  const std::vector<std::string> names = testing::craftedNames(30000);
  MediaDir dir;
  for (const std::string& n : names) {
    // dir.fileCount and dir.mediaCount are raised with each name, so the counts agree with the
    // names appended.
    ASSERT_TRUE(appendListed(dir.names, n, true));
    ++dir.fileCount;
    ++dir.mediaCount;
  }
  PreparedGroup g;
  SortJob job{&dir, &g};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // A 256 KiB stack. A sort whose recursion depth followed the crafted names would overflow it and
  // crash the test.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, prepareOnSmallStack, &job), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);

  // The prepared media must come out in plain byte order, the order std::sort gives std::string.
  std::vector<std::string> want = names;
  std::sort(want.begin(), want.end());
  ASSERT_EQ(g.media.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(g.media[i].name, want[i]) << "at " << i;
  }
}

}  // namespace
}  // namespace qj

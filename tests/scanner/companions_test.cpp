// Companion matching: which files beside a media file attach to it, in which field, and what is
// counted.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "scanner/scanner.h"
#include "tests/support/groups.h"
#include "tests/support/names.h"

namespace qj {
namespace {

// What one item should hold; companions are given by file name, "" for an empty field.
struct ItemWant {
  // The expected item name, which the test compares with Item::Name: the media file's name without
  // its extension.
  std::string name;
  std::vector<std::string> subtitleFiles;
  // Each companion field holds a bare file name that the test turns into a URL with url(). The
  // default "" means the item's field must be empty.
  std::string chapterFile, annotationFile, thumbnailFile, watermarkFile, posterFile;

  // Replaces the whole list rather than appending to it. The names must be in the order the item
  // holds them, e.g. "Lesson.en.vtt" before "Lesson.srt".
  ItemWant& subtitles(std::vector<std::string> files) {
    subtitleFiles = std::move(files);
    return *this;
  }
  // Every setter returns *this, so a case can chain them: item("Lesson").chapter(...).poster(...).
  ItemWant& chapter(std::string f) { return set(chapterFile, std::move(f)); }
  ItemWant& annotation(std::string f) { return set(annotationFile, std::move(f)); }
  ItemWant& thumbnail(std::string f) { return set(thumbnailFile, std::move(f)); }
  ItemWant& watermark(std::string f) { return set(watermarkFile, std::move(f)); }
  ItemWant& poster(std::string f) { return set(posterFile, std::move(f)); }

 private:
  // Shared by the setters; it moves the new name into whichever field the caller passes.
  ItemWant& set(std::string& field, std::string f) {
    field = std::move(f);
    return *this;
  }
};

// Starts an expectation with only the name set, so nothing may attach to the item unless a chained
// setter says so.
ItemWant item(std::string name) {
  ItemWant w;
  w.name = std::move(name);
  return w;
}

// How far each counter rose.
struct Counts {
  // Every counter starts at zero, so a case written with counts() or {} expects no companion to be
  // counted at all.
  int subtitleN = 0, chapterN = 0, annotationN = 0, thumbnailN = 0, watermarkN = 0;

  Counts& subtitles(int n) { return set(subtitleN, n); }
  Counts& chapters(int n) { return set(chapterN, n); }
  Counts& annotations(int n) { return set(annotationN, n); }
  Counts& thumbnails(int n) { return set(thumbnailN, n); }
  Counts& watermarks(int n) { return set(watermarkN, n); }

 private:
  // Writes the chosen counter and returns *this for chaining, as ItemWant::set does.
  Counts& set(int& field, int n) {
    field = n;
    return *this;
  }
};

// The empty start of a chain such as counts().subtitles(2).chapters(1).
Counts counts() { return {}; }

struct CompanionCase {
  const char* what;
  std::vector<std::string> files;  // the names in the group directory
  std::vector<ItemWant> items;     // every item, in order
  // How far each ScanResult counter must rise over building this one group.
  Counts counts;
  // The directory that holds the files. A case may override it, e.g. "My Course", to check that
  // the directory part of each URL is escaped too.
  const char* dir = "Course";
};

// Lets gtest print a failing case by its label.
std::ostream& operator<<(std::ostream& os, const CompanionCase& c) { return os << c.what; }

// A name as its URL holds it: these names need only the space and the bytes from 0x80 up escaped.
std::string escaped(std::string_view s) {
  // Upper-case hex digits, so a space becomes "%20" and never "%2a"-style lower case.
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // The cast makes bytes above 0x7F compare as 128..255; a plain char may be negative and would
    // miss the b >= 0x80 test.
    const auto b = static_cast<unsigned char>(ch);
    // A space or a high byte becomes '%' plus its two hex digits, e.g. 0xC3: b >> 4 is 12, giving
    // 'C', and b & 0xF is 3, giving "%C3".
    if (ch == ' ' || b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

class CompanionTable : public ::testing::TestWithParam<CompanionCase> {};

// Puts only the case's files under c.dir in a fake tree and builds one group from that directory's
// listing. It then checks every item field, in order, and every counter.
TEST_P(CompanionTable, AttachesByName) {
  const CompanionCase& c = GetParam();
  testing::FakeTree tree;
  // Each file lands under the case's directory, e.g. "Course/Lesson.mp4".
  for (const std::string& f : c.files) tree.file(std::string(c.dir) + "/" + f);
  scanner s;
  s.root = tree.root();
  // With prefix "P", every expected URL begins "P/".
  s.prefix = "P";
  ScanResult found;
  Group g = testing::buildGroup(s, tree.listing(c.dir), c.dir, found);

  // For example "P/My%20Course/" when the case's directory is "My Course".
  const std::string base = "P/" + escaped(c.dir) + "/";
  // An empty name stays empty, so an unset field expects "" rather than the bare base URL.
  auto url = [&](const std::string& file) { return file.empty() ? file : base + escaped(file); };

  // ASSERT, not EXPECT: the loop below indexes both vectors and must not run if their sizes
  // differ.
  ASSERT_EQ(g.Items.size(), c.items.size());
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    const ItemWant& want = c.items[i];
    const Item& got = g.Items[i];
    SCOPED_TRACE("item " + want.name);
    EXPECT_EQ(got.Name, want.name);
    // Every media extension in these cases (.mp4, .mkv, .m4a, .aac, .mp3) is expected to give type
    // "mp4".
    EXPECT_EQ(got.Type, "mp4");
    std::vector<std::string> subs;
    for (const std::string& f : want.subtitleFiles) subs.push_back(url(f));
    EXPECT_EQ(got.Subtitle, subs);
    EXPECT_EQ(got.Chapter, url(want.chapterFile));
    EXPECT_EQ(got.Annotation, url(want.annotationFile));
    EXPECT_EQ(got.Thumbnail, url(want.thumbnailFile));
    EXPECT_EQ(got.Watermark, url(want.watermarkFile));
    EXPECT_EQ(got.Poster, url(want.posterFile));
    // No companion fills AudioTracks, even the audio files of the audio case; those become items
    // of their own.
    EXPECT_TRUE(got.AudioTracks.empty());
  }
  EXPECT_EQ(found.subtitleCount, c.counts.subtitleN);
  EXPECT_EQ(found.chapterCount, c.counts.chapterN);
  EXPECT_EQ(found.annotationCount, c.counts.annotationN);
  EXPECT_EQ(found.thumbnailCount, c.counts.thumbnailN);
  EXPECT_EQ(found.watermarkCount, c.counts.watermarkN);
  EXPECT_EQ(found.audioTrackCount, 0);
  // The cast matches the counter's 64-bit type, so both sides of the comparison have the same
  // type.
  EXPECT_EQ(found.itemCount, static_cast<std::int64_t>(c.items.size()));
}

// Names with non-ASCII letters, as the plain bytes a listing gives.
std::string utf8(std::u8string_view s) {
  // u8 literals are char8_t in C++20; this reinterprets their bytes as char, the form a directory
  // listing gives.
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// Items come out in byte order of their file names, e.g. "Lesson-intro.mp4" before "Lesson.mp4"
// because '-' (0x2D) is below '.' (0x2E). That same order makes "Lesson-thumbnail.png" the later
// of the two thumbnails, since '.' sorts below 'n'.
INSTANTIATE_TEST_SUITE_P(
    Names, CompanionTable,
    ::testing::Values(
        CompanionCase{"the lesson set",
                      {"Lesson.mp4", "Lesson-Chapter.txt", "Lesson-thumbnail.png", "Lesson.en.vtt",
                       "Lesson.jpg", "Lesson.srt", "Lesson_poster.png", "lesson-thumb.jpg"},
                      {item("Lesson")
                           .subtitles({"Lesson.en.vtt", "Lesson.srt"})
                           .chapter("Lesson-Chapter.txt")
                           .thumbnail("Lesson-thumbnail.png")
                           .poster("Lesson_poster.png")},
                      counts().subtitles(2).chapters(1).thumbnails(1)},
        CompanionCase{"a subtitle extension goes before a keyword",
                      {"Lesson.mp4", "Lesson-chapter.srt"},
                      {item("Lesson").subtitles({"Lesson-chapter.srt"})},
                      counts().subtitles(1)},
        CompanionCase{"a suffixed media file is an item of its own",
                      {"Lesson.mp4", "Lesson-intro.mp4"},
                      {item("Lesson-intro"), item("Lesson")},
                      {}},
        CompanionCase{"the whole suffix must be a keyword",
                      {"Lesson.mp4", "Lesson-chapters.txt", "Lesson-thumbs.jpg", "Lesson-cover.jpg",
                       "Lesson-my-chapter.txt"},
                      {item("Lesson")},
                      {}},
        CompanionCase{"keywords compare lower-cased, any extension",
                      {"Lesson.mp4", "Lesson-POSTER.TXT"},
                      {item("Lesson").poster("Lesson-POSTER.TXT")},
                      {}},
        CompanionCase{"an empty suffix still carries a subtitle",
                      {"Lesson.mp4", "Lesson-.srt", "Lesson_.jpg"},
                      {item("Lesson").subtitles({"Lesson-.srt"})},
                      counts().subtitles(1)},
        CompanionCase{"only dash, dot, underscore separate a suffix",
                      {"Lesson.mp4", "Lessons.srt", "Lesson chapter.txt", "Lesson~thumb.jpg"},
                      {item("Lesson")},
                      {}},
        CompanionCase{"of two thumbnails the later wins; both count",
                      {"Lesson.mp4", "Lesson-thumb.jpg", "Lesson-thumbnail.png"},
                      {item("Lesson").thumbnail("Lesson-thumbnail.png")},
                      counts().thumbnails(2)},
        CompanionCase{"one subtitle attaches to two items of a base",
                      {"Talk.mp4", "Talk.mkv", "Talk.srt"},
                      {item("Talk").subtitles({"Talk.srt"}), item("Talk").subtitles({"Talk.srt"})},
                      counts().subtitles(2)},
        CompanionCase{"subtitle: one item exact, another by prefix",
                      {"Ep.mp4", "Ep-1.mp4", "Ep-1.srt"},
                      {item("Ep-1").subtitles({"Ep-1.srt"}), item("Ep").subtitles({"Ep-1.srt"})},
                      counts().subtitles(2)},
        CompanionCase{"audio files are items, never audio tracks",
                      {"Lesson.mp4", "Lesson-audio.m4a", "Lesson.en.aac", "Lesson_fr.mp3"},
                      {item("Lesson-audio"), item("Lesson.en"), item("Lesson"), item("Lesson_fr")},
                      {}},
        CompanionCase{
            "annotation and watermark keywords",
            {"Lesson.mp4", "Lesson-annotation.json", "Lesson.Watermark.png"},
            {item("Lesson").annotation("Lesson-annotation.json").watermark("Lesson.Watermark.png")},
            counts().annotations(1).watermarks(1)},
        CompanionCase{
            "a same-base file attaches only as a subtitle",
            {"Lesson.mp4", "Lesson.SRT", "Lesson.ass", "Lesson.ssa", "Lesson.png", "Lesson"},
            {item("Lesson").subtitles({"Lesson.SRT", "Lesson.ass", "Lesson.ssa"})},
            counts().subtitles(3)},
        CompanionCase{"bases compare with case",
                      {"Lesson.mp4", "lesson.srt", "LESSON-chapter.txt"},
                      {item("Lesson")},
                      {}},
        CompanionCase{"a suffix lower-cases beyond ASCII",
                      {"Lesson.mp4", utf8(u8"Lesson-THUMBNA\u0130L.png")},
                      {item("Lesson").thumbnail(utf8(u8"Lesson-THUMBNA\u0130L.png"))},
                      counts().thumbnails(1)},
        CompanionCase{
            "companion urls escape spaces",
            {"My Lesson.mp4", "My Lesson.en.srt", "My Lesson-thumb.jpg"},
            {item("My Lesson").subtitles({"My Lesson.en.srt"}).thumbnail("My Lesson-thumb.jpg")},
            counts().subtitles(1).thumbnails(1),
            "My Course"},
        CompanionCase{
            "in-between names do not stop later matches",
            {"Lesson.mp4", "Lesson+x.srt", "Lesson-chapter.txt", "Lesson0.srt", "LessonZ.srt",
             "Lesson_poster.png", utf8(u8"Lesson\u00e9.srt"), utf8(u8"Lesson.\u00e9.srt")},
            {item("Lesson")
                 .subtitles({utf8(u8"Lesson.\u00e9.srt")})
                 .chapter("Lesson-chapter.txt")
                 .poster("Lesson_poster.png")},
            counts().subtitles(1).chapters(1)},
        CompanionCase{
            "companions never leak to a neighbouring item",
            {"A.mp4", "A-thumb.jpg", "A.srt", "AB.mp4", "AB-thumb.jpg", "B.mp4", "B_poster.png"},
            {item("A").subtitles({"A.srt"}).thumbnail("A-thumb.jpg"),
             item("AB").thumbnail("AB-thumb.jpg"), item("B").poster("B_poster.png")},
            counts().subtitles(1).thumbnails(2)}),
    ::qj::testing::CaseName());

// Calls attachSuffixed directly with a directory, a file name, its extension and its suffix. The
// .srt extension makes the file a subtitle even though "thumb" is a thumbnail keyword, and only
// the subtitle counter rises.
TEST(AttachSuffixedTest, SubtitleExtensionWinsOverTheKeyword) {
  scanner s;
  s.prefix = "P";
  ItemBuilder b(s);
  Item it;
  b.attachSuffixed(it, "Kids", "Ep-thumb.srt", ".srt", "thumb");
  EXPECT_EQ(it.Subtitle, (std::vector<std::string>{"P/Kids/Ep-thumb.srt"}));
  EXPECT_EQ(it.Thumbnail, "");
  EXPECT_EQ(b.counts.subtitleCount, 1);
  EXPECT_EQ(b.counts.thumbnailCount, 0);
}

TEST(AttachSuffixedTest, KeywordFillsItsFieldAndCounts) {
  scanner s;
  // A trailing slash in the prefix plus the directory "." still gives "P/Ep-Chapter.txt", with no
  // doubled slash and no "./" part.
  s.prefix = "P/";
  ItemBuilder b(s);
  Item it;
  // Keywords may arrive in mixed case ("Chapter", "WaterMark") and still pick their field.
  b.attachSuffixed(it, ".", "Ep-Chapter.txt", ".txt", "Chapter");
  b.attachSuffixed(it, ".", "Ep_WaterMark.png", ".png", "WaterMark");
  b.attachSuffixed(it, ".", "Ep-poster.jpg", ".jpg", "poster");
  // The "audio" suffix fills no field and no counter: a companion never becomes an audio track.
  b.attachSuffixed(it, ".", "Ep-audio.ogg", ".ogg", "audio");
  EXPECT_EQ(it.Chapter, "P/Ep-Chapter.txt");
  EXPECT_EQ(it.Watermark, "P/Ep_WaterMark.png");
  EXPECT_EQ(it.Poster, "P/Ep-poster.jpg");
  EXPECT_TRUE(it.AudioTracks.empty());
  const qj::Counts& c = b.counts;
  EXPECT_EQ(c.chapterCount, 1);
  EXPECT_EQ(c.watermarkCount, 1);
  EXPECT_EQ(c.audioTrackCount, 0);
  // Summed so that one check covers three counters that must all stay zero.
  EXPECT_EQ(c.subtitleCount + c.annotationCount + c.thumbnailCount, 0);
}

}  // namespace
}  // namespace qj

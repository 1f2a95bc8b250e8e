// The playlist's exact bytes: a scanned library of two items, the empty library and the
// escaping rules.
#include "playlist/json.h"

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "scanner/ids.h"
#include "scanner/md5.h"
#include "scanner/scanner.h"
#include "tests/support/groups.h"
#include "tests/support/json_reader.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

// Puts a newline between lines and none after the last. A separator goes in only once s is
// non-empty, so an empty first line is lost: {"", "a"} gives "a", not "\na".
std::string joinLines(std::initializer_list<std::string> lines) {
  std::string s;
  for (const std::string& l : lines) {
    if (!s.empty()) s += '\n';
    s += l;
  }
  return s;
}

// The first five lines every document starts with, with no trailing newline, so each expectation
// adds "\n" before the lines that follow.
const std::string kHeader = joinLines({
    "{",
    "  \"qjp_protocol\": \"QJOVA/1.0\",",
    "  \"qjp_type\": \"playlist\",",
    "  \"qjp_version\": \"1.0\",",
    "  \"id\": \"\",",
});

// Groups is left unset, so the document writes "groups": null rather than an empty array. With the
// five header lines that makes ten lines in all.
TEST(JsonTest, EmptyLibraryIsTenLines) {
  Playlist p = playlistTemplate;
  p.Title = "Local Library";
  const std::string out = testing::documentOf(p);
  EXPECT_EQ(out, kHeader + "\n" +
                     joinLines({
                         "  \"title\": \"Local Library\",",
                         "  \"autoPlayNext\": true,",
                         "  \"player_min_version\": \"\",",
                         "  \"groups\": null",
                         "}",
                     }));
}

// Draws 116, 117, 118, ... so that R1, R2 and R3 are known.
int nextDraw() {
  // n is static, so every call advances one count shared for the life of the process, and a second
  // scan would see later draws.
  static int n = 16;
  return n++;
}

TEST(JsonTest, WorkedExampleFromAScan) {
  testing::TempTree tree;
  tree.files({"Cartoons/Ep 1.mp4", "Cartoons/Ep 1-poster.jpg", "Cartoons/Ep 1.chapter.json",
              "Cartoons/Ep 1.en.srt", "Cartoons/Ep 1.srt", "Cartoons/Ep 2.mkv"});
  // The fixed draws are installed only around the scan and removed before the document is written,
  // so the ids are known and other tests keep the normal draw.
  setDrawForTesting(nextDraw);
  scanner s;
  s.root = tree.root();
  s.prefix = "PREFIX";
  Playlist p = playlistTemplate;
  p.Title = "Local Library";
  ScanResult found;
  // scanGroups reports success with a false error. It fills p.Groups, which the document then
  // writes.
  ASSERT_FALSE(testing::scanGroups(s, p.Groups, found));
  setDrawForTesting(nullptr);
  const std::string out = testing::documentOf(p);

  // Each expected id embeds h, the first eight hex digits of the MD5 of the folder name. The group
  // gets "g_<h>_116" from the first draw, and the items get "<h>_117_001" and "<h>_118_002": the
  // next draw, then a three-digit position.
  const std::string h = md5Hex("Cartoons").substr(0, 8);
  // Ep 1 collects its poster, both subtitles and its chapter file from the names sharing its stem,
  // and spaces become %20 after the prefix. Ep 2 has no companions, so its fields stay empty. Both
  // items carry type mp4, the .mkv one included.
  const std::string want = kHeader + "\n" +
                           joinLines({
                               "  \"title\": \"Local Library\",",
                               "  \"autoPlayNext\": true,",
                               "  \"player_min_version\": \"\",",
                               "  \"groups\": [",
                               "    {",
                               "      \"id\": \"g_" + h + "_116\",",
                               "      \"name\": \"Cartoons\",",
                               "      \"expanded\": true,",
                               "      \"items\": [",
                               "        {",
                               "          \"id\": \"" + h + "_117_001\",",
                               "          \"name\": \"Ep 1\",",
                               "          \"url\": \"PREFIX/Cartoons/Ep%201.mp4\",",
                               "          \"type\": \"mp4\",",
                               "          \"isLive\": false,",
                               "          \"poster\": \"PREFIX/Cartoons/Ep%201-poster.jpg\",",
                               "          \"subtitle\": [",
                               "            \"PREFIX/Cartoons/Ep%201.en.srt\",",
                               "            \"PREFIX/Cartoons/Ep%201.srt\"",
                               "          ],",
                               "          \"audioTracks\": [],",
                               "          \"chapter\": \"PREFIX/Cartoons/Ep%201.chapter.json\",",
                               "          \"annotation\": \"\",",
                               "          \"thumbnail\": \"\",",
                               "          \"watermark\": \"\"",
                               "        },",
                               "        {",
                               "          \"id\": \"" + h + "_118_002\",",
                               "          \"name\": \"Ep 2\",",
                               "          \"url\": \"PREFIX/Cartoons/Ep%202.mkv\",",
                               "          \"type\": \"mp4\",",
                               "          \"isLive\": false,",
                               "          \"poster\": \"\",",
                               "          \"subtitle\": [],",
                               "          \"audioTracks\": [],",
                               "          \"chapter\": \"\",",
                               "          \"annotation\": \"\",",
                               "          \"thumbnail\": \"\",",
                               "          \"watermark\": \"\"",
                               "        }",
                               "      ]",
                               "    }",
                               "  ]",
                               "}",
                           });
  EXPECT_EQ(out, want);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 48);  // 49 lines, none after the last brace
}

// A single subtitle is written as an opened array, one indented element and a closing "]," line,
// while the empty audioTracks array stays "[]" on one line.
TEST(JsonTest, OneSubtitleTakesThreeLines) {
  Playlist p = playlistTemplate;
  Item it;
  it.Subtitle = {"u"};
  p.Groups = std::vector<Group>{Group{"g", "n", true, {it}}};
  const std::string out = testing::documentOf(p);
  EXPECT_NE(out.find("          \"poster\": \"\",\n"
                     "          \"subtitle\": [\n"
                     "            \"u\"\n"
                     "          ],\n"
                     "          \"audioTracks\": [],\n"),
            std::string::npos)
      << out;
}

// written and decoded differ only where invalid input bytes are replaced, so every case is checked
// both as bytes and after a parse.
struct EscapeCase {
  const char* what;
  std::string in;
  std::string written;  // between the quotation marks
  std::string decoded;  // what a JSON parser reads back
  // Lets gtest name a failing case by what instead of printing raw bytes.
  friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.what; }
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, WritesAndParsesBack) {
  const EscapeCase& c = GetParam();
  std::string out;
  appendJsonString(out, c.in);
  EXPECT_EQ(out, "\"" + c.written + "\"");
  // The reader returns an empty optional for anything that is not exactly one JSON string, so a
  // malformed write fails here as well as above.
  EXPECT_EQ(testing::readJsonString(out), c.decoded);
}

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(JsonTest, LoneSurrogateOfAWindowsNameIsThreeReplacementCharacters) {
  // As the Windows directory listing converts a name holding an unpaired UTF-16 surrogate.
  const std::u16string name = {u'E', u'p', 0xD83C, u' ', u'1', 0xDC00};
  std::string out;
  appendJsonString(out, utf16ToUtf8(name));
  EXPECT_EQ(out, "\"Ep\\ufffd\\ufffd\\ufffd 1\\ufffd\\ufffd\\ufffd\"");
}

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeTest,
    ::testing::Values(
        EscapeCase{"plain", "Local Library", "Local Library", "Local Library"},
        EscapeCase{"html", "Rock & Roll <Live>", "Rock \\u0026 Roll \\u003cLive\\u003e",
                   "Rock & Roll <Live>"},
        EscapeCase{"quote", "say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
        EscapeCase{"backslash", "a\\b", "a\\\\b", "a\\b"},
        EscapeCase{"named_controls", "\b\t\n\f\r", "\\b\\t\\n\\f\\r", "\b\t\n\f\r"},
        EscapeCase{"other_controls", std::string("\x00\x01\x1b\x1f", 4),
                   "\\u0000\\u0001\\u001b\\u001f", std::string("\x00\x01\x1b\x1f", 4)},
        EscapeCase{"del_and_slash_raw", "\x7f/x", "\x7f/x", "\x7f/x"},
        EscapeCase{"accented_raw", "Caf\xC3\xA9", "Caf\xC3\xA9", "Caf\xC3\xA9"},
        EscapeCase{"four_byte_raw", "\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC"},
        EscapeCase{"line_separators",
                   "a\xE2\x80\xA8"
                   "b\xE2\x80\xA9",
                   "a\\u2028b\\u2029",
                   "a\xE2\x80\xA8"
                   "b\xE2\x80\xA9"},
        EscapeCase{"replacement_char_raw", kFFFD, kFFFD, kFFFD},
        EscapeCase{"lone_ff",
                   "a\xFF"
                   "b",
                   "a\\ufffdb", "a" + kFFFD + "b"},
        EscapeCase{"stray_continuation", "\x80", "\\ufffd", kFFFD},
        EscapeCase{"truncated_then_ascii",
                   "\xE2\x82"
                   "A",
                   "\\ufffd\\ufffdA", kFFFD + kFFFD + "A"},
        EscapeCase{"truncated_at_end", "\xF0\x9F\x8E", "\\ufffd\\ufffd\\ufffd",
                   kFFFD + kFFFD + kFFFD},
        EscapeCase{"overlong", "\xC0\xAF", "\\ufffd\\ufffd", kFFFD + kFFFD},
        EscapeCase{"encoded_surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd",
                   kFFFD + kFFFD + kFFFD},
        EscapeCase{"above_10ffff", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd",
                   kFFFD + kFFFD + kFFFD + kFFFD},
        EscapeCase{"invalid_before_valid", "\xC3\xC3\xA9", "\\ufffd\xC3\xA9", kFFFD + "\xC3\xA9"},
        EscapeCase{"empty", "", "", ""}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.what); });

// The reader the table above relies on must refuse what a conforming parser refuses, or the
// table would accept a serializer that writes broken strings.
TEST(JsonReaderTest, RefusesWhatIsNotOneJsonString) {
  for (std::string_view bad : {"", "\"", "abc", "\"a\"b", "\"a\nb\"", "\"\\x41\"", "\"\\u12\"",
                               "\"\\ud800\"", "\"\\udc00\"", "\"\xff\"", "\"\xc3\"", "\"\\\""}) {
    EXPECT_EQ(testing::readJsonString(bad), std::nullopt) << bad;
  }
  // The accepting side: a paired surrogate escape joins into one four-byte sequence, and \/ reads
  // back as '/'.
  EXPECT_EQ(testing::readJsonString("\"\\ud83c\\udfac\\/\\u00e9\""), "\xF0\x9F\x8E\xAC/\xC3\xA9");
}

}  // namespace
}  // namespace qj

// Tests for UTF-8 decoding and Unicode simple lower-casing.
#include "base/unicode.h"

#include <gtest/gtest.h>

#include "tests/support/names.h"

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

namespace {

// Shows bytes in hex so a failure on ill-formed input is readable.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char b : s) {
    // Four bytes hold two hex digits, the space and the NUL that snprintf writes.
    char buf[4];
    // Iterating as unsigned char keeps bytes from 0x80 up positive when they are promoted for
    // %02X.
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  return out;
}

// One toLower row: a label that names the case on failure, the input bytes and the exact expected
// bytes. string_view lets rows carry an embedded NUL when its length is given explicitly.
struct LowerCase {
  const char* what;
  std::string_view input;
  std::string_view expected;
};

// gtest picks this overload when it prints a parameter, so a failure shows the label instead of
// raw bytes.
void PrintTo(const LowerCase& c, std::ostream* os) { *os << c.what; }

// u8 literals are char8_t in C++20; the API takes plain bytes.
std::string_view bytes(std::u8string_view s) {
  // The view points into a string literal, which lasts for the whole program, so the table rows
  // never dangle.
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// Ill-formed rows split their literals ("\xFF" "A") because a hex escape would otherwise swallow
// the following letter as another digit. In those rows the bad bytes are copied through unchanged,
// while the ASCII or valid sequence right after them is still lowered. So decoding resumes at the
// next byte, and a failed lead byte never consumes a valid sequence behind it. The Greek row shows
// lowering works per code point: a final capital sigma gives σ, not ς.
const LowerCase kLowerCases[] = {
    {"empty", "", ""},
    {"ascii mixed", "Hello World_09", "hello world_09"},
    {"ascii around letters", "@AZ[`az{", "@az[`az{"},
    {"file name", "CLIP.MP4", "clip.mp4"},
    {"nul kept", std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
    {"latin-1", bytes(u8"CAFÉ ÀÖØÞ"), bytes(u8"café àöøþ")},
    {"latin-1 multiplication sign has no case", bytes(u8"×÷"), bytes(u8"×÷")},
    {"sharp s unchanged", bytes(u8"STRAßE"), bytes(u8"straße")},
    {"greek", bytes(u8"ΣΊΣΥΦΟΣ"), bytes(u8"σίσυφοσ")},
    {"cyrillic", bytes(u8"МОСКВА Ё"), bytes(u8"москва ё")},
    {"kelvin sign becomes ascii k", bytes(u8".M\u212AV"), ".mkv"},
    {"dotted capital i becomes ascii i", bytes(u8"THUMBNA\u0130L"), "thumbnail"},
    {"ohm sign becomes omega", bytes(u8"10\u2126"), bytes(u8"10\u03C9")},
    {"stride-2 upper maps", bytes(u8"\u0100\u012E"), bytes(u8"\u0101\u012F")},
    {"stride-2 lower unchanged", bytes(u8"\u0101\u012F"), bytes(u8"\u0101\u012F")},
    {"odd-aligned stride-2 run", bytes(u8"\u0139\u013A\u0147"), bytes(u8"\u013A\u013A\u0148")},
    {"y with diaeresis leaves latin-1", bytes(u8"\u0178"), bytes(u8"\u00FF")},
    {"grows from two to three bytes", bytes(u8"\u023A"), bytes(u8"\u2C65")},
    {"georgian", bytes(u8"\u10A0\u10C5\u1C90"), bytes(u8"\u2D00\u2D25\u10D0")},
    {"deseret four-byte", bytes(u8"\U00010400\U00010427"), bytes(u8"\U00010428\U0001044F")},
    {"adlam near top of table", bytes(u8"\U0001E900\U0001E921"), bytes(u8"\U0001E922\U0001E943")},
    {"fullwidth", bytes(u8"\uFF21\uFF3A"), bytes(u8"\uFF41\uFF5A")},
    {"cjk unchanged", bytes(u8"動画"), bytes(u8"動画")},
    {"emoji unchanged", bytes(u8"\U0001F600X"), bytes(u8"\U0001F600x")},
    {"highest scalar unchanged", bytes(u8"\U0010FFFF"), bytes(u8"\U0010FFFF")},
    {"lone FF",
     "\xFF"
     "A",
     "\xFF"
     "a"},
    {"lone continuation",
     "\x80"
     "A",
     "\x80"
     "a"},
    {"truncated two-byte at end", "A\xC3", "a\xC3"},
    {"truncated two-byte before ascii",
     "\xC3"
     "A",
     "\xC3"
     "a"},
    {"truncated three-byte",
     "\xE2\x84"
     "A",
     "\xE2\x84"
     "a"},
    {"truncated four-byte then valid",
     "\xF0\x90\x90"
     "\xC3\x89",
     "\xF0\x90\x90"
     "\xC3\xA9"},
    {"overlong slash",
     "\xC0\xAF"
     "A",
     "\xC0\xAF"
     "a"},
    {"overlong three-byte",
     "\xE0\x80\xAF"
     "A",
     "\xE0\x80\xAF"
     "a"},
    {"overlong four-byte",
     "\xF0\x80\x80\xAF"
     "A",
     "\xF0\x80\x80\xAF"
     "a"},
    {"encoded surrogate",
     "\xED\xA0\x80"
     "A",
     "\xED\xA0\x80"
     "a"},
    {"above 10FFFF",
     "\xF4\x90\x80\x80"
     "A",
     "\xF4\x90\x80\x80"
     "a"},
    {"F5 lead",
     "\xF5\x80\x80\x80"
     "A",
     "\xF5\x80\x80\x80"
     "a"},
    {"continuation byte hides a valid sequence", "\x80\xC3\x89", "\x80\xC3\xA9"},
    {"lead byte swallowed nothing",
     "\xE2"
     "\xC3\x89",
     "\xE2"
     "\xC3\xA9"},
};

class ToLowerTest : public ::testing::TestWithParam<LowerCase> {};

TEST_P(ToLowerTest, Lowers) {
  const LowerCase& c = GetParam();
  // toLower takes a view of the bytes and its result is held in a new std::string.
  const std::string got = qj::toLower(c.input);
  // The input, the result and the expectation are printed one per line in hex, so the first
  // differing byte stands out.
  EXPECT_EQ(got, c.expected) << "input " << hex(c.input) << "\n got " << hex(got) << "\nwant "
                             << hex(c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToLowerTest, ::testing::ValuesIn(kLowerCases),
                         ::qj::testing::CaseName());

struct CodePointCase {
  char32_t in;
  char32_t out;
};

TEST(LowerCodePoint, SpotValues) {
  // The rows mix table edges with values outside every table. 0x7F, the surrogate 0xD800, 0x110000
  // and 0xFFFFFFFF come back unchanged, so callers need not range-check. 0x1E921 maps to 0x1E943,
  // while 0x1E922, one past it, stays. 0x130 lowers to 'i' here, and 0x3C2 is already lower.
  const CodePointCase cases[] = {
      {0, 0},           {U'@', U'@'},         {U'A', U'a'},         {U'Z', U'z'},
      {U'[', U'['},     {U'a', U'a'},         {0x7F, 0x7F},         {0xC0, 0xE0},
      {0xD7, 0xD7},     {0xDF, 0xDF},         {0x130, U'i'},        {0x212A, U'k'},
      {0x212B, 0xE5},   {0x2126, 0x3C9},      {0x1E9E, 0xDF},       {0x3A3, 0x3C3},
      {0x3C2, 0x3C2},   {0x10400, 0x10428},   {0x1E921, 0x1E943},   {0x1E922, 0x1E922},
      {0xD800, 0xD800}, {0x10FFFF, 0x10FFFF}, {0x110000, 0x110000}, {0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(qj::lowerCodePoint(c.in)),
              static_cast<std::uint32_t>(c.out))
        << "U+" << std::hex << static_cast<std::uint32_t>(c.in);
  }
}

// Folding differs from lower-casing where a letter has several lower-case forms or none.
TEST(FoldCodePoint, MapsCaseVariantsToOneCodePoint) {
  // The rows show where folding and lowering differ. 0x17F folds to 's'. 0x3C2 folds to 0x3C3,
  // which lowerCodePoint leaves alone. 0x130 folds to itself, where lowerCodePoint gives 'i'.
  // 0xAB70 folds down to 0x13A0, and 0x13F8 to 0x13F0, so a fold can move to a lower code point.
  const struct {
    char32_t in, out;
  } cases[] = {
      {U'A', U'a'},     {U'a', U'a'},       {0xC9, 0xE9},     {0x17F, U's'},  // long s
      {0x3C2, 0x3C3},   {0x3A3, 0x3C3},     {0x130, 0x130},  // dotted I folds to itself
      {0x212A, U'k'},   {0x1E9E, 0xDF},     {0x345, 0x3B9},   {0x13F8, 0x13F0},
      {0xAB70, 0x13A0}, {0x10400, 0x10428}, {0xD800, 0xD800}, {0x110000, 0x110000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(qj::foldCodePoint(c.in)),
              static_cast<std::uint32_t>(c.out))
        << "U+" << std::hex << static_cast<std::uint32_t>(c.in);
  }
}

// The rows show that strings compare one code point at a time after simple folding, with no
// length-changing full folding, so "straße" does not match "STRASSE". Bytes that are not valid
// UTF-8 compare as themselves: "a\xff" matches "A\xff" but not "a\xfe". Strings of different
// length never match.
TEST(EqualFold, ComparesRegardlessOfCase) {
  const struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"Season 1", "SEASON 1", true},
      {"M\xc3\xbasica", "M\xc3\x9aSICA", true},
      {"Ma\xc5\xbf", "MAS", true},  // long s
      {"\xce\xbf\xce\xb4\xcf\x8c\xcf\x82", "\xce\x9f\xce\x94\xce\x8c\xce\xa3",
       true},                       // final sigma
      {"\xc4\xb0", "i", false},     // dotted capital I
      {"\xe2\x84\xaa", "k", true},  // Kelvin sign
      {"stra\xc3\x9f"
       "e",
       "STRASSE", false},  // no full folding
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"a\xff", "a", false},
      {"ab", "a", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qj::equalFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    // Each row is also checked with its arguments swapped, which catches a comparison that stops
    // as soon as one side runs out.
    EXPECT_EQ(qj::equalFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

// Each range must start after the previous one ends. Every code point inside a range must then
// fold as the range says: by delta where its offset from first is a multiple of stride, and to
// itself where a stride-2 run steps over it.
TEST(FoldTable, RangesAreSortedAndReachable) {
  const auto ranges = qj::detail::foldRanges();
  ASSERT_FALSE(ranges.empty());
  // The count starts at 1 so each range is compared with its predecessor; a single range passes
  // trivially.
  for (std::size_t k = 1; k < ranges.size(); ++k) EXPECT_GT(ranges[k].first, ranges[k - 1].last);
  for (const auto& r : ranges) {
    for (char32_t c = r.first; c <= r.last; ++c) {
      const bool covered = (c - r.first) % r.stride == 0;
      // The delta is signed, so the sum goes through int32_t; a negative delta maps downward, as
      // 0xAB70 to 0x13A0 does.
      const char32_t want =
          covered ? static_cast<char32_t>(static_cast<std::int32_t>(c) + r.delta) : c;
      // ASSERT stops at the first wrong code point rather than flooding the log for the rest of a
      // range.
      ASSERT_EQ(static_cast<std::uint32_t>(qj::foldCodePoint(c)), static_cast<std::uint32_t>(want))
          << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
  }
}

// Each row is converted both ways and must round-trip exactly. An unpaired surrogate is written as
// its own three-byte sequence, and a low surrogate followed by a high one is not combined into a
// pair. So a UTF-16 name that is not valid Unicode still comes back unit for unit.
TEST(Utf16, ConvertsBothWaysAndKeepsLoneSurrogates) {
  const struct {
    const char* what;
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {"ascii", u"Ep 1.mp4", "Ep 1.mp4"},
      {"two and three bytes", u"M\u00fasica \u2192", "M\xc3\xbasica \xe2\x86\x92"},
      {"a pair", u"\U0001F3B5", "\xf0\x9f\x8e\xb5"},
      {"lone high surrogate", std::u16string{u'a', 0xD83C, u'b'},
       "a\xed\xa0\xbc"
       "b"},
      {"lone low surrogate at the end", std::u16string{u'a', 0xDFB5}, "a\xed\xbe\xb5"},
      {"pair written backwards", std::u16string{0xDFB5, 0xD83C}, "\xed\xbe\xb5\xed\xa0\xbc"},
      {"empty", u"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qj::utf16ToUtf8(c.utf16), c.utf8) << c.what;
    EXPECT_TRUE(qj::utf8ToUtf16(c.utf8) == c.utf16) << c.what;
  }
  // Bytes that no UTF-16 name gives become U+FFFD.
  EXPECT_TRUE(qj::utf8ToUtf16("a\xff\xc3") == (std::u16string{u'a', 0xFFFD, 0xFFFD}));
}

// Every entry must be reachable through the binary search, and code points that
// a stride-2 run steps over must stay unmapped, or the lookup is wrong even
// though the table itself is right.
TEST(LowerCodePoint, AgreesWithEveryTableEntry) {
  const auto ranges = qj::detail::lowerRanges();
  ASSERT_FALSE(ranges.empty());
  for (const auto& r : ranges) {
    for (char32_t c = r.first; c <= r.last; ++c) {
      // With first 0x100 and stride 2, 0x102 is covered while 0x101 must map to itself, as the
      // "stride-2 lower unchanged" row of kLowerCases also requires.
      const bool covered = (c - r.first) % r.stride == 0;
      const char32_t want =
          covered ? static_cast<char32_t>(static_cast<std::int32_t>(c) + r.delta) : c;
      ASSERT_EQ(static_cast<std::uint32_t>(qj::lowerCodePoint(c)), static_cast<std::uint32_t>(want))
          << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
  }
}

// Every range must meet these conditions: a stride of 1 or 2, a last reachable from first in whole
// strides, a delta that is not zero (a zero delta would make the entry do nothing), and a start
// after the previous range's end.
TEST(LowerTable, RangesAreSortedDisjointAndProduceScalars) {
  const auto ranges = qj::detail::lowerRanges();
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const auto& r = ranges[k];
    SCOPED_TRACE(::testing::Message() << "range " << k << " starting U+" << std::hex
                                      << static_cast<std::uint32_t>(r.first));
    EXPECT_TRUE(r.stride == 1 || r.stride == 2);
    EXPECT_LE(r.first, r.last);
    // With first 0x100 and stride 2, a last of 0x12E passes, because the difference 0x2E is even,
    // while 0x12F would fail.
    EXPECT_EQ((r.last - r.first) % r.stride, 0u);
    EXPECT_NE(r.delta, 0);
    if (k > 0) {
      EXPECT_GT(r.first, ranges[k - 1].last);
    }
    // toLower re-encodes the results, which only works for scalar values.
    for (char32_t c = r.first; c <= r.last; c += r.stride) {
      // Widening to int64_t lets a sum that goes below zero or past 0x10FFFF be seen before any
      // wrap-around.
      const std::int64_t target = static_cast<std::int64_t>(c) + r.delta;
      EXPECT_GE(target, 0);
      EXPECT_LE(target, 0x10FFFF);
      EXPECT_FALSE(target >= 0xD800 && target <= 0xDFFF);
    }
  }
}

// value and used are read only when ok is true; failing rows leave them zero.
struct DecodeCase {
  const char* name;
  std::string_view input;
  bool ok;
  char32_t value;    // only when ok
  std::size_t used;  // only when ok
};

// Each valid row sits on a limit of its sequence length, and each invalid row lies just past one.
// The invalid rows cover overlong forms, surrogates, values above 0x10FFFF, bytes that should be
// continuations and are not, and sequences cut short by the end of the input.
TEST(DecodeUtf8, BoundariesOfEachForm) {
  const DecodeCase cases[] = {
      {"ascii", "A", true, U'A', 1},
      {"nul", std::string_view("\0", 1), true, 0, 1},
      {"smallest two-byte", "\xC2\x80", true, 0x80, 2},
      {"largest two-byte", "\xDF\xBF", true, 0x7FF, 2},
      {"smallest three-byte", "\xE0\xA0\x80", true, 0x800, 3},
      {"last before surrogates", "\xED\x9F\xBF", true, 0xD7FF, 3},
      {"first after surrogates", "\xEE\x80\x80", true, 0xE000, 3},
      {"largest three-byte", "\xEF\xBF\xBF", true, 0xFFFF, 3},
      {"smallest four-byte", "\xF0\x90\x80\x80", true, 0x10000, 4},
      {"largest scalar", "\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
      {"trailing bytes ignored", "\xC3\xA9Z", true, 0xE9, 2},
      {"empty", "", false, 0, 0},
      {"continuation", "\xBF", false, 0, 0},
      {"C0 overlong", "\xC0\x80", false, 0, 0},
      {"C1 overlong", "\xC1\xBF", false, 0, 0},
      {"E0 overlong", "\xE0\x9F\xBF", false, 0, 0},
      {"F0 overlong", "\xF0\x8F\xBF\xBF", false, 0, 0},
      {"first surrogate", "\xED\xA0\x80", false, 0, 0},
      {"last surrogate", "\xED\xBF\xBF", false, 0, 0},
      {"just above 10FFFF", "\xF4\x90\x80\x80", false, 0, 0},
      {"F5 lead", "\xF5\x80\x80\x80", false, 0, 0},
      {"FF", "\xFF", false, 0, 0},
      {"second byte not continuation",
       "\xC3"
       "A",
       false, 0, 0},
      {"third byte not continuation",
       "\xE2\x82"
       "A",
       false, 0, 0},
      {"fourth byte not continuation",
       "\xF0\x9F\x98"
       "A",
       false, 0, 0},
      {"cut after lead", "\xE2", false, 0, 0},
      {"cut before last", "\xF0\x9F\x98", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t i = 0;
    // out starts as '?' so the failure branch can check that decodeUtf8 left it untouched.
    char32_t out = U'?';
    const bool ok = qj::decodeUtf8(c.input, i, out);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(static_cast<std::uint32_t>(out), static_cast<std::uint32_t>(c.value));
      EXPECT_EQ(i, c.used);
    } else {
      // On failure both i and out must be unchanged, which leaves the caller to decide how far to
      // skip.
      EXPECT_EQ(i, 0u);
      EXPECT_EQ(static_cast<std::uint32_t>(out), static_cast<std::uint32_t>(U'?'));
    }
  }
}

// Callers decode in the middle of a buffer, so the start offset and the
// end-of-buffer check must be relative to i, not to the start of the string.
TEST(DecodeUtf8, StartsAtOffsetAndStopsAtEnd) {
  // The bytes are 'a' at offset 0, a two-byte sequence at offsets 1 and 2, and a three-byte
  // sequence cut after its second byte at offsets 3 and 4.
  const std::string_view s = "a\xC3\xA9\xE2\x82";
  std::size_t i = 1;
  char32_t out = 0;
  ASSERT_TRUE(qj::decodeUtf8(s, i, out));
  EXPECT_EQ(static_cast<std::uint32_t>(out), 0xE9u);
  EXPECT_EQ(i, 3u);
  // From i = 3 a three-byte sequence needs offsets 3 to 5, but the string has only five bytes, 0
  // to 4.
  EXPECT_FALSE(qj::decodeUtf8(s, i, out));
  EXPECT_EQ(i, 3u);
  // At i equal to the size there is nothing to decode; the call must fail without reading past the
  // end.
  i = s.size();
  EXPECT_FALSE(qj::decodeUtf8(s, i, out));
  EXPECT_EQ(i, s.size());
}

}  // namespace

// UTF-8 decoding, Unicode simple lower-casing and simple case folding for text such as file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qj {

// Decodes the well-formed UTF-8 sequence starting at s[i] into out and moves i past it.
// Returns false, leaving i and out untouched, when s[i] does not start a well-formed
// sequence: a stray continuation byte, a truncated sequence, an overlong form, an
// encoded surrogate, or a value above U+10FFFF. Callers that pass such bytes through
// verbatim and resume at i + 1 all share this one notion of validity.
inline bool decodeUtf8(std::string_view s, std::size_t& i, char32_t& out) {
  const std::size_t n = s.size();
  if (i >= n) return false;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = at(i);
  if (b0 < 0x80) {
    out = b0;
    ++i;
    return true;
  }
  // The permitted range of the second byte is narrower for some lead bytes; that is
  // what rules out overlong forms, surrogates and values above U+10FFFF without
  // decoding first.
  unsigned len;
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;  // continuation byte, C0/C1, or F5..FF
  }
  if (n - i < len) return false;
  const unsigned b1 = at(i + 1);
  if (b1 < lo || b1 > hi) return false;
  char32_t cp = ((b0 & (0xFFu >> (len + 1))) << 6) | (b1 & 0x3Fu);
  for (unsigned k = 2; k < len; ++k) {
    const unsigned b = at(i + k);
    if ((b & 0xC0u) != 0x80u) return false;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  out = cp;
  i += len;
  return true;
}

// Simple (one-to-one) lower-case mapping; code points without one, and values
// outside the code space, are returned unchanged.
char32_t lowerCodePoint(char32_t c);

// Simple case folding (the common and simple mappings of the Unicode case folding data): two
// code points are the same letter regardless of case exactly when they fold to one code point.
// Differs from lower-casing for some letters: long s and final sigma fold to s and sigma, while
// the capital I with dot above, which lower-cases to i, folds to itself.
char32_t foldCodePoint(char32_t c);

// Whether two UTF-8 texts are equal regardless of case, code point by code point under simple
// case folding. Ill-formed bytes match only themselves.
bool equalFold(std::string_view a, std::string_view b);

// UTF-16 (as Windows names files) as UTF-8. A surrogate without its partner is written as the
// three bytes its value would take, which are no valid UTF-8 (each shows as a replacement
// character in the playlist) but convert back to the same name.
std::string utf16ToUtf8(std::u16string_view s);

// UTF-8 as UTF-16, the inverse of utf16ToUtf8: the three-byte form of a lone surrogate becomes
// that surrogate again. Any other byte that begins no well-formed sequence becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view s);

// Lower-cases UTF-8 text code point by code point. Ill-formed bytes are kept as
// they are, one at a time, so file names that are not valid UTF-8 survive intact.
std::string toLower(std::string_view utf8);

namespace detail {

// One run of the generated mapping: first, first + stride, ..., last map to
// themselves plus delta. Exposed so tests can check the table's invariants.
struct LowerRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint32_t stride;
};

std::span<const LowerRange> lowerRanges();
std::span<const LowerRange> foldRanges();

}  // namespace detail

}  // namespace qj

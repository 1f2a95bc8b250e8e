// Unicode simple lower-casing and simple case folding of code points and UTF-8 strings, driven by
// the generated range tables.
#include "base/unicode.h"

#include <algorithm>
#include <iterator>

namespace qj {
namespace {

constexpr detail::LowerRange kLowerRanges[] = {
#include "base/unicode_lower_table.inc"
};

constexpr detail::LowerRange kFoldRanges[] = {
#include "base/unicode_fold_table.inc"
};

// The lookup relies on these; a regenerated table that broke them would give
// silently wrong answers rather than a crash, so refuse to build instead.
template <std::size_t N>
constexpr bool tableIsWellFormed(const detail::LowerRange (&table)[N]) {
  char32_t previousLast = 0;
  bool first = true;
  for (const auto& r : table) {
    if (r.stride == 0 || r.last < r.first || (r.last - r.first) % r.stride != 0) return false;
    if (!first && r.first <= previousLast) return false;
    previousLast = r.last;
    first = false;
  }
  return true;
}
static_assert(tableIsWellFormed(kLowerRanges),
              "unicode_lower_table.inc must hold sorted, disjoint runs");
static_assert(tableIsWellFormed(kFoldRanges),
              "unicode_fold_table.inc must hold sorted, disjoint runs");

constexpr char32_t kMaxCodePoint = 0x10FFFF;

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

constexpr char asciiLower(char ch) {
  return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}

template <std::size_t N>
char32_t mapCodePoint(const detail::LowerRange (&table)[N], char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 0x20 : c;
  if (c > kMaxCodePoint) return c;
  // The last range starting at or below c is the only one that can hold it,
  // because the ranges' intervals are disjoint.
  const auto* next =
      std::upper_bound(std::begin(table), std::end(table), c,
                       [](char32_t v, const detail::LowerRange& r) { return v < r.first; });
  if (next == std::begin(table)) return c;
  const detail::LowerRange& r = *(next - 1);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + r.delta);
}

}  // namespace

char32_t lowerCodePoint(char32_t c) { return mapCodePoint(kLowerRanges, c); }

char32_t foldCodePoint(char32_t c) { return mapCodePoint(kFoldRanges, c); }

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x, y;
    const bool okA = decodeUtf8(a, i, x);
    const bool okB = decodeUtf8(b, j, y);
    if (!okA || !okB) {
      // A byte outside any well-formed sequence matches only the same byte.
      if (okA || okB || a[i] != b[j]) return false;
      ++i;
      ++j;
      continue;
    }
    if (x != y && foldCodePoint(x) != foldCodePoint(y)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string toLower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const char ch = utf8[i];
    if (static_cast<unsigned char>(ch) < 0x80) {
      out.push_back(asciiLower(ch));
      ++i;
      continue;
    }
    const std::size_t start = i;
    char32_t c;
    if (!decodeUtf8(utf8, i, c)) {
      out.push_back(ch);
      ++i;
      continue;
    }
    const char32_t lower = lowerCodePoint(c);
    if (lower == c) {
      // Most non-ASCII text has no mapping; copying the bytes skips re-encoding.
      out.append(utf8.substr(start, i - start));
    } else {
      appendUtf8(out, lower);
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    appendUtf8(out, c);  // a lone surrogate too, as the three bytes of its value
  }
  return out;
}

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    if (decodeUtf8(s, i, c)) {
      // decodeUtf8 moved i past the sequence.
    } else if (at(i) == 0xED && i + 2 < s.size() && at(i + 1) >= 0xA0 && at(i + 1) <= 0xBF &&
               (at(i + 2) & 0xC0) == 0x80) {
      c = 0xD000 | ((at(i + 1) & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu);  // a lone surrogate
      i += 3;
    } else {
      c = 0xFFFD;
      ++i;
    }
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

namespace detail {

std::span<const LowerRange> lowerRanges() { return kLowerRanges; }
std::span<const LowerRange> foldRanges() { return kFoldRanges; }

}  // namespace detail

}  // namespace qj

// Unicode simple lower-casing of code points and UTF-8 strings, driven by the generated range
// table.
#include "base/unicode.h"

#include <algorithm>
#include <iterator>

namespace qj {
namespace {

constexpr detail::LowerRange kLowerRanges[] = {
#include "base/unicode_lower_table.inc"
};

// The lookup relies on these; a regenerated table that broke them would give
// silently wrong answers rather than a crash, so refuse to build instead.
constexpr bool tableIsWellFormed() {
  char32_t previousLast = 0;
  bool first = true;
  for (const auto& r : kLowerRanges) {
    if (r.stride == 0 || r.last < r.first || (r.last - r.first) % r.stride != 0) return false;
    if (!first && r.first <= previousLast) return false;
    previousLast = r.last;
    first = false;
  }
  return true;
}
static_assert(tableIsWellFormed(), "unicode_lower_table.inc must hold sorted, disjoint runs");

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

}  // namespace

char32_t lowerCodePoint(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 0x20 : c;
  if (c > kMaxCodePoint) return c;
  // The last range starting at or below c is the only one that can hold it,
  // because the ranges' intervals are disjoint.
  const auto* next =
      std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), c,
                       [](char32_t v, const detail::LowerRange& r) { return v < r.first; });
  if (next == std::begin(kLowerRanges)) return c;
  const detail::LowerRange& r = *(next - 1);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + r.delta);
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

namespace detail {

std::span<const LowerRange> lowerRanges() { return kLowerRanges; }

}  // namespace detail

}  // namespace qj

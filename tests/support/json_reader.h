// Test support: a strict reader of one JSON string literal that shares no code with the
// serializer, so that a fault in the serializer cannot cancel out when its output is read back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qj::testing {

namespace detail {

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at s[i], or 0 when there is none (the table of
// well-formed byte sequences in the Unicode standard, chapter 3).
inline std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  const unsigned c = b(i);
  const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return b(k) >= lo && b(k) <= hi;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

inline std::optional<char32_t> readHex4(std::string_view s, std::size_t& i) {
  if (i + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hexValue(s[i + k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(h);
  }
  i += 4;
  return v;
}

}  // namespace detail

// Decodes text, which must be exactly one JSON string literal (quotation marks included), as a
// conforming JSON parser would: raw text must be valid UTF-8 without control characters, every
// escape must be one JSON defines, and \u escapes of surrogates must come in pairs. Returns no
// value for anything else.
inline std::optional<std::string> readJsonString(std::string_view text) {
  using namespace detail;
  if (text.size() < 2 || text.front() != '"') return std::nullopt;
  std::string out;
  std::size_t i = 1;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1 == text.size() ? std::optional<std::string>(out) : std::nullopt;
    if (c < 0x20) return std::nullopt;
    if (c != '\\') {
      const std::size_t n = utf8Length(text, i);
      if (n == 0) return std::nullopt;
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    const char e = text[i++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::optional<char32_t> cp = readHex4(text, i);
        if (!cp) return std::nullopt;
        if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (text.substr(i, 2) != "\\u") return std::nullopt;
          i += 2;
          std::optional<char32_t> low = readHex4(text, i);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        appendUtf8(out, *cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace qj::testing

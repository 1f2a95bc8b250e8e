// Fuzz target: any byte string serializes to a JSON string that a strict reader of its own
// accepts and decodes back to the input, each byte that does not begin a valid UTF-8 sequence
// replaced by U+FFFD; and lower-casing never grows a name by more than the table allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "playlist/json.h"

namespace {

// The input as the serializer promises to keep it, worked out from the encoding's definition
// rather than with the library's decoder: a sequence is taken when its length matches its lead
// byte, its continuation bytes are 10xxxxxx, and its value is neither overlong, a surrogate nor
// above U+10FFFF; any other byte becomes U+FFFD alone.
std::string expectedText(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned b = static_cast<unsigned char>(in[i]);
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xE  ? 3
                      : (b >> 3) == 0x1E ? 4
                                         : 0;
    bool ok = len != 0 && i + len <= in.size();
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

void putUtf8(std::string& out, std::uint32_t cp) {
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

// A strict reader of one JSON string token (RFC 8259), which must also hold to the serializer's
// own promises: no raw "<", ">", "&", U+2028 or U+2029, and lower-case hexadecimal digits.
// Returns the decoded text, or nothing when the token is not such a string.
std::optional<std::string> readJsonString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  std::size_t i = 1;
  const std::size_t end = s.size() - 1;
  auto hex4 = [&](std::size_t at, std::uint32_t& v) {
    if (at + 4 > end) return false;
    v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = s[k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  };
  while (i < end) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '<' || c == '>' || c == '&') return std::nullopt;
    if (c != '\\') {
      std::size_t j = i;
      char32_t cp;
      if (!qj::decodeUtf8(s.substr(0, end), j, cp)) return std::nullopt;  // raw bytes: UTF-8
      if (cp == 0x2028 || cp == 0x2029) return std::nullopt;
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (i + 1 >= end) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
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
        std::uint32_t v;
        if (!hex4(i, v)) return std::nullopt;
        i += 4;
        if (v >= 0xD800 && v <= 0xDBFF) {  // a pair, though the serializer never writes one
          std::uint32_t lo;
          if (i + 6 > end || s[i] != '\\' || s[i + 1] != 'u' || !hex4(i + 2, lo) || lo < 0xDC00 ||
              lo > 0xDFFF) {
            return std::nullopt;
          }
          i += 6;
          v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          return std::nullopt;
        }
        putUtf8(out, v);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = "x";  // appends, and leaves what was there alone
  qj::appendJsonString(out, in);
  if (out[0] != 'x') std::abort();
  std::optional<std::string> back = readJsonString(std::string_view(out).substr(1));
  if (!back) std::abort();                      // not a strict JSON string
  if (*back != expectedText(in)) std::abort();  // decodes to something else

  std::string lower = qj::toLower(in);
  if (lower.size() > in.size() * 3 / 2 + 3) std::abort();
  return 0;
}

// Fuzz target: any byte string serializes to a JSON string that the tests' strict reader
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
#include "tests/support/json_reader.h"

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

// What the serializer promises beyond JSON itself: "<", ">", "&", U+2028 and U+2029 are never
// written raw, and escapes use lower-case hexadecimal digits.
bool keepsPromises(std::string_view token) {
  if (token.find_first_of("<>&") != std::string_view::npos) return false;
  if (token.find("\xE2\x80\xA8") != std::string_view::npos) return false;
  if (token.find("\xE2\x80\xA9") != std::string_view::npos) return false;
  for (std::size_t i = 0; i + 1 < token.size(); ++i) {
    if (token[i] != '\\') continue;
    if (token[i + 1] == 'u') {
      for (std::size_t k = i + 2; k < i + 6 && k < token.size(); ++k) {
        if (token[k] >= 'A' && token[k] <= 'F') return false;
      }
    }
    ++i;  // the escaped character is not the start of another escape
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = "x";  // appends, and leaves what was there alone
  qj::appendJsonString(out, in);
  if (out[0] != 'x') std::abort();
  const std::string_view token = std::string_view(out).substr(1);
  std::optional<std::string> back = qj::testing::readJsonString(token);
  if (!back) std::abort();  // not a strict JSON string
  if (!keepsPromises(token)) std::abort();
  if (*back != expectedText(in)) std::abort();  // decodes to something else

  std::string lower = qj::toLower(in);
  if (lower.size() > in.size() * 3 / 2 + 3) std::abort();
  return 0;
}

// Fuzz target: any byte string must serialize to a JSON string that a strict reader accepts,
// and lower-casing must never grow a name by more than the Unicode table allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "playlist/json.h"
#include "base/paths.h"
#include "scanner/rules.h"
#include "base/unicode.h"

namespace {

// A minimal strict check of the serialized string: quoted, no raw control bytes, only known
// escapes, and valid UTF-8 throughout.
bool wellFormed(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  std::size_t i = 1;
  const std::size_t end = s.size() - 1;
  while (i < end) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '<' || c == '>' || c == '&') return false;
    if (c == '\\') {
      if (i + 1 >= end) return false;
      char e = s[i + 1];
      if (e == 'u') {
        if (i + 6 > end) return false;
        for (std::size_t k = i + 2; k < i + 6; ++k) {
          if (std::string_view("0123456789abcdef").find(s[k]) == std::string_view::npos)
            return false;
        }
        i += 6;
      } else if (std::string_view("\"\\btnfr").find(e) != std::string_view::npos) {
        i += 2;
      } else {
        return false;
      }
      continue;
    }
    char32_t cp;
    if (!qj::decodeUtf8(s, i, cp)) return false;
    if (cp == 0x2028 || cp == 0x2029) return false;
  }
  return i == end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  qj::appendJsonString(out, in);
  if (!wellFormed(out)) std::abort();

  std::string lower = qj::toLower(in);
  if (lower.size() > in.size() * 3 / 2 + 3) std::abort();
  (void)qj::isMediaName(in);

  std::string cleaned = qj::paths::clean(in);
  if (qj::paths::clean(cleaned) != cleaned) std::abort();  // cleaning is idempotent
  return 0;
}

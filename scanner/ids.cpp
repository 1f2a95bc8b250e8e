// Identifiers and playback URLs.
#include "scanner/ids.h"

#include <array>

#include "base/paths.h"
#include "base/random.h"
#include "platform/platform.h"
#include "scanner/md5.h"
#include "scanner/scanner.h"

namespace qj {
namespace {

DrawFn testDraw = nullptr;

// A number from 0 to 899, different from run to run.
int draw() {
  if (testDraw != nullptr) return testDraw();
  return static_cast<int>(randomBetween(0, 899));
}

// The ASCII bytes a URL path segment cannot hold as they stand: the space, "%" (an escape would
// begin), "#" (a fragment would begin), "?" (a query would begin), the control bytes, and the
// rest that RFC 3986 leaves out of a path (quotes, angle and square brackets, braces, the
// backslash, "^", "`" and "|"), which strict parsers refuse and some clients mangle.
constexpr std::array<bool, 128> kEscaped = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t[0x7F] = true;
  for (char c : std::string_view(" %#?\"<>[\\]^`{|}")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Appends s with every escaped byte, and every byte from 0x80 up, written as "%" and two
// upper-case hex digits and, when asked, every host separator as "/". A URL is ASCII: a name in
// UTF-8 reaches the server as its escaped bytes, which the server takes back to the same bytes, and
// a byte that is not part of valid UTF-8 names that very file in the same way.
void appendEscaped(std::string& out, std::string_view s, bool separators) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool separator = separators && c != '/' && paths::isHostSeparator(s[i]);
    if (c < 0x80 && !kEscaped[c] && !separator) continue;
    out.append(s.data() + run, i - run);
    if (separator) {
      out += '/';
    } else {
      const char esc[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 3);
    }
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace

void setDrawForTesting(DrawFn fn) { testDraw = fn; }

std::string safeID(std::string_view name) { return safeIDFromDigest(md5Hex(name).substr(0, 8)); }

std::string safeIDFromDigest(std::string_view digest8) {
  std::string id(digest8);
  int n = 100 + draw();
  id += '_';
  id += static_cast<char>('0' + n / 100);
  id += static_cast<char>('0' + n / 10 % 10);
  id += static_cast<char>('0' + n % 10);
  return id;
}

std::string_view trimmedPrefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix;
}

std::optional<std::string> playlistURL(const std::string& root, const std::string& prefix,
                                       const std::string& out) {
  // A relative output path is where the file system puts it: below the working directory, the
  // same one a relative root was made absolute against.
  std::string absOut, rel;
  if (platform::absolutePath(out, absOut) || paths::relative(root, absOut, rel)) {
    return std::nullopt;
  }
  // A server of the library answers for what lies below it, and for nothing above.
  if (rel == ".." ||
      (rel.size() > 2 && rel.compare(0, 2, "..") == 0 && paths::isHostSeparator(rel[2]))) {
    return std::nullopt;
  }
  // The folders with "/" between them and the file's name, each escaped as in an item's URL.
  std::string url(trimmedPrefix(prefix));
  url += '/';
  appendEscaped(url, rel, true);
  return url;
}

void scanner::urlOfDir(std::string& out, std::string_view relDir) const {
  out.clear();
  out += trimmedPrefix(prefix);
  out += '/';
  if (!relDir.empty() && relDir != ".") {
    appendEscaped(out, relDir, true);
    out += '/';
  }
}

void scanner::appendUrlName(std::string& out, std::string_view name) {
  appendEscaped(out, name, false);
}

std::string scanner::urlFor(std::string_view relDir, std::string_view name) const {
  std::string url;
  url.reserve(prefix.size() + relDir.size() + name.size() + 8);
  urlOfDir(url, relDir);
  appendUrlName(url, name);
  return url;
}

}  // namespace qj

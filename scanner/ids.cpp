// Identifiers and playback URLs.
#include "scanner/ids.h"

#include <random>

#include "scanner/md5.h"
#include "base/paths.h"
#include "scanner/scanner.h"

namespace qj {
namespace {

DrawFn testDraw = nullptr;

int draw() {
  if (testDraw != nullptr) return testDraw();
  // Seeded unpredictably at the first draw of every run, so identifiers change between runs.
  static std::mt19937 engine = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937(seq);
  }();
  std::uniform_int_distribution<int> dist(0, 899);
  return dist(engine);
}

// Appends s with every space written as "%20" and, when asked, every host separator as "/".
void appendEscaped(std::string& out, std::string_view s, bool separators) {
  for (;;) {
    std::size_t i = 0;
    while (i < s.size() && s[i] != ' ' &&
           !(separators && s[i] != '/' && paths::isHostSeparator(s[i]))) {
      ++i;
    }
    out.append(s.data(), i);
    if (i == s.size()) return;
    out += s[i] == ' ' ? "%20" : "/";
    s.remove_prefix(i + 1);
  }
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

std::string scanner::urlFor(std::string_view relDir, std::string_view name) const {
  const std::string_view p = trimmedPrefix(prefix);
  std::string url;
  url.reserve(p.size() + relDir.size() + name.size() + 8);
  url += p;
  url += '/';
  if (!relDir.empty() && relDir != ".") {
    appendEscaped(url, relDir, true);
    url += '/';
  }
  appendEscaped(url, name, false);
  return url;
}

}  // namespace qj

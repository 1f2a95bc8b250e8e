// What the tool prints, spelled out as literals rather than taken from its own constants and
// builders, so that a changed banner, header or summary shows in the end-to-end tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/tree.h"

namespace qj::expected {

using ::qj::testing::repeat;

// The tool's web domain, home page and example prefixes, as literals.
inline const std::string kDomain = "qjplayer.net";
inline const std::string kHome = "https://qjplayer.net";
inline const std::string kLan = "http://192.168.1.20:8000";
inline const std::string kLoopback = "http://localhost:8000";

inline const std::string kEsc = "\x1b";
inline const std::string kEmDash = "\xe2\x80\x94";  // U+2014
inline const std::string kArrow = "\xe2\x86\x92";   // U+2192
inline const std::string kBox = "\xe2\x94\x80";     // U+2500
inline const std::string kTagline = "local media " + kArrow + " QJOVA playlist scanner";

inline const std::string kPlainBanner = "\nQJScan " + kEmDash + " from " + kDomain + " (" +
                                        kTagline + ")\n" + std::string(49, '-') + "\n";

inline const std::string kColourBanner =
    "\n" + kEsc + "[1;36m" + "QJScan" + kEsc + "[0m" + " " + kEsc + "[90m" + kEmDash + " from" +
    kEsc + "[0m" + " " + kEsc + "[1;34m" + kDomain + kEsc + "[0m" + " " + kEsc + "[90m" + "(" +
    kTagline + ")" + kEsc + "[0m" + "\n" + kEsc + "[90m" + repeat(kBox, 49) + kEsc + "[0m" + "\n";

// The summary's playlist URL when no server of the library can reach the playlist.
inline const std::string kNotInside = "none (the playlist is not inside the library)";

struct Counts {
  long groups = 0, items = 0, subtitles = 0, chapters = 0, annotations = 0, thumbnails = 0,
       watermarks = 0, audio = 0;
};

inline std::string header(const std::string& root, const std::string& prefix) {
  return "scanning : " + root + "\n" + "prefix   : " + prefix + "\n" + "\n";
}

// The summary block and the closing hint.
inline std::string summary(const std::string& out, const std::string& url, const Counts& c) {
  std::string s = "[done] summary:\n";
  s += "  output         : " + out + "\n";
  s += "  playlist URL   : " + url + "\n";
  s += "  groups         : " + std::to_string(c.groups) + "\n";
  s += "  items          : " + std::to_string(c.items) + "\n";
  s += "  subtitles      : " + std::to_string(c.subtitles) + "\n";
  s += "  chapters       : " + std::to_string(c.chapters) + "\n";
  s += "  annotations    : " + std::to_string(c.annotations) + "\n";
  s += "  thumbnails     : " + std::to_string(c.thumbnails) + "\n";
  s += "  watermarks     : " + std::to_string(c.watermarks) + "\n";
  s += "  audio tracks   : " + std::to_string(c.audio) + "\n";
  s += "\n";
  s += "Next: serve with QJServe and open the playlist in QJPlayer " + kArrow + " " + kHome + "\n";
  return s;
}

// The playlist document, spelled out, with the random digits of identifiers written RRR: the
// fixed head, then the groups, or null when there are none.
inline std::string docHead(const std::string& title) {
  return "{\n"
         "  \"qjp_protocol\": \"QJOVA/1.0\",\n"
         "  \"qjp_type\": \"playlist\",\n"
         "  \"qjp_version\": \"1.0\",\n"
         "  \"id\": \"\",\n"
         "  \"title\": \"" +
         title +
         "\",\n"
         "  \"autoPlayNext\": true,\n"
         "  \"player_min_version\": \"\",\n";
}

inline std::string docOf(const std::vector<std::string>& groups,
                         const std::string& title = "Local Library") {
  std::string s = docHead(title);
  if (groups.empty()) return s + "  \"groups\": null\n}";
  s += "  \"groups\": [\n";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    s += groups[i] + (i + 1 < groups.size() ? ",\n" : "\n");
  }
  return s + "  ]\n}";
}

// JSON writes each backslash of a name twice.
inline std::string jsonText(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// An item with at most one subtitle and no other companion.
struct ItemForm {
  std::string name;
  std::string url;
  std::string subtitle = {};  // empty: none
};

// A group; hash is the first eight hex digits of the MD5 of its name.
inline std::string groupOf(const std::string& name, const std::string& hash,
                           const std::vector<ItemForm>& items) {
  std::string s = "    {\n      \"id\": \"g_" + hash + "_RRR\",\n      \"name\": \"" +
                  jsonText(name) + "\",\n      \"expanded\": true,\n      \"items\": [\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ItemForm& it = items[i];
    std::string number = std::to_string(i + 1);
    number.insert(0, 3 - number.size(), '0');
    s += "        {\n          \"id\": \"" + hash + "_RRR_" + number + "\",\n";
    s += "          \"name\": \"" + it.name + "\",\n";
    s += "          \"url\": \"" + it.url + "\",\n";
    s +=
        "          \"type\": \"mp4\",\n          \"isLive\": false,\n          \"poster\": \"\",\n";
    s += it.subtitle.empty()
             ? "          \"subtitle\": [],\n"
             : "          \"subtitle\": [\n            \"" + it.subtitle + "\"\n          ],\n";
    s += "          \"audioTracks\": [],\n          \"chapter\": \"\",\n";
    s += "          \"annotation\": \"\",\n          \"thumbnail\": \"\",\n";
    s += "          \"watermark\": \"\"\n        }";
    s += i + 1 < items.size() ? ",\n" : "\n";
  }
  return s + "      ]\n    }";
}

}  // namespace qj::expected

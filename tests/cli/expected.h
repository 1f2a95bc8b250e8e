// What the tool prints, spelled out as literals rather than taken from its own constants and
// builders, so that a changed banner, header or summary shows in the end-to-end tests.
#pragma once

#include <string>

namespace qj::expected {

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

inline std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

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

}  // namespace qj::expected

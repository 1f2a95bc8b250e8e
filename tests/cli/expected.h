// What the tool prints and writes, spelled out independently of the product's own constants and
// builders, for the end-to-end tests of the driver and of the run.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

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

// Checks the shape of every identifier, then replaces the random digits by RRR. An identifier of
// any other shape stays as it is and so also shows up in the comparison with the expected text.
inline std::string normaliseIds(const std::string& doc) {
  static const std::regex anyId("\n( *)\"id\": \"([^\"]*)\"");
  static const std::regex groupId("^g_[0-9a-f]{8}_[1-9][0-9]{2}$");
  static const std::regex itemId("^[0-9a-f]{8}_[1-9][0-9]{2}_[0-9]{3,}$");
  for (std::sregex_iterator it(doc.begin(), doc.end(), anyId), end; it != end; ++it) {
    const std::size_t indent = (*it)[1].length();
    const std::string id = (*it)[2].str();
    if (indent == 6) {
      EXPECT_TRUE(std::regex_match(id, groupId)) << "group id " << id;
    } else if (indent == 10) {
      EXPECT_TRUE(std::regex_match(id, itemId)) << "item id " << id;
    } else {
      EXPECT_EQ(id, "") << "the document's own id at indent " << indent;
    }
  }
  static const std::regex group("\"id\": \"g_([0-9a-f]{8})_[1-9][0-9]{2}\"");
  static const std::regex item("\"id\": \"([0-9a-f]{8})_[1-9][0-9]{2}_([0-9]{3,})\"");
  std::string s = std::regex_replace(doc, group, "\"id\": \"g_$1_RRR\"");
  return std::regex_replace(s, item, "\"id\": \"$1_RRR_$2\"");
}

inline std::string subst(std::string s, const std::string& root) {
  for (std::size_t at = s.find("{T}"); at != std::string::npos;
       at = s.find("{T}", at + root.size())) {
    s.replace(at, 3, root);
  }
  return s;
}

inline std::vector<std::string> subst(const std::vector<std::string>& args,
                                      const std::string& root) {
  std::vector<std::string> out;
  for (const std::string& a : args) out.push_back(subst(a, root));
  return out;
}

}  // namespace qj::expected

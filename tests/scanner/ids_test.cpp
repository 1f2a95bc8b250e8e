// MD5 against the RFC's test suite, identifiers, playback URLs and the playlist's own address.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>

#include "scanner/ids.h"
#include "scanner/md5.h"
#include "scanner/scanner.h"

namespace qj {
namespace {

TEST(Md5Test, RfcTestSuite) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(md5Hex(in), want) << '"' << in << '"';
}

TEST(Md5Test, PaddingBoundaries) {
  // Lengths around the 56- and 64-byte boundaries take the one- and two-block padding paths.
  const std::pair<std::size_t, const char*> cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(md5Hex(std::string(n, 'a')), want) << n;
}

TEST(SafeIdTest, ShapeAndStableDigestPart) {
  const std::regex shape("^[0-9a-f]{8}_[1-9][0-9]{2}$");
  for (const char* name : {"Cartoons", "", "Show A/Season 1 (2)", "\xFF\xFE"}) {
    std::string a = safeID(name);
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_EQ(a.substr(0, 8), md5Hex(name).substr(0, 8));
    EXPECT_EQ(safeID(name).substr(0, 9), a.substr(0, 9));
  }
}

TEST(SafeIdTest, DrawCoversTheWholeRange) {
  std::set<std::string> seen;
  for (int i = 0; i < 20000; ++i) seen.insert(safeID("x").substr(9));
  EXPECT_EQ(seen.size(), 900u);
  EXPECT_EQ(*seen.begin(), "100");
  EXPECT_EQ(*seen.rbegin(), "999");
}

TEST(SafeIdTest, TestDrawMakesIdentifiersPredictable) {
  setDrawForTesting([] { return 0; });
  EXPECT_EQ(safeID("abc"), "90015098_100");
  setDrawForTesting([] { return 899; });
  EXPECT_EQ(safeID("abc"), "90015098_999");
  setDrawForTesting(nullptr);
}

TEST(UrlForTest, Table) {
  using namespace std::string_literals;  // for names that hold a NUL byte
  struct Case {
    std::string prefix;
    std::string relDir;
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"http://h:8000", ".", "Intro Clip.mp4", "http://h:8000/Intro%20Clip.mp4"},
      {"http://h:8000", "", "a.mp4", "http://h:8000/a.mp4"},
      {"http://h:8000", "Kids/Cartoons", "Ep 1.mp4", "http://h:8000/Kids/Cartoons/Ep%201.mp4"},
      {"http://h:8000", "Kids/Cartoons", "Ep 1.en.srt",
       "http://h:8000/Kids/Cartoons/Ep%201.en.srt"},
      {"http://h:8000", "My Shows", "A#1 50%.mp4", "http://h:8000/My%20Shows/A%231%2050%25.mp4"},
      {"http://h:8000/", "Kids", "a.mp4", "http://h:8000/Kids/a.mp4"},
      {"http://h:8000///", "Kids", "a.mp4", "http://h:8000/Kids/a.mp4"},
      {"http://h:8000\\", "Kids", "a.mp4", "http://h:8000\\/Kids/a.mp4"},
      {"///", "Kids/Cartoons", "Ep 1.mp4", "/Kids/Cartoons/Ep%201.mp4"},
      // Each escaped byte, in the name and in the directory alike.
      {"P", "100%", "100%.webm", "P/100%25/100%25.webm"},
      {"P", "Hits #1", "Episode #1.mp4", "P/Hits%20%231/Episode%20%231.mp4"},
      {"P", "What?", "What If?.mkv", "P/What%3F/What%20If%3F.mkv"},
      {"P", ".", "50%20off.mp4", "P/50%2520off.mp4"},  // names another file unescaped
      {"P", "Tab\tDir", "line\nbreak\r.mp4", "P/Tab%09Dir/line%0Abreak%0D.mp4"},
      {"P", ".", "\x01\x1f\x7f.mp4", "P/%01%1F%7F.mp4"},
      {"P", ".", "nul\0.mp4"s, "P/nul%00.mp4"},
      {"P", "a b/c#d/e%f", "g?h.mp4", "P/a%20b/c%23d/e%25f/g%3Fh.mp4"},  // the separators stay
      {"P", "All % # ?\x01\x7f", "All % # ?\x01\x7f.mp4",
       "P/All%20%25%20%23%20%3F%01%7F/All%20%25%20%23%20%3F%01%7F.mp4"},
      // The rest of ASCII that a path segment cannot hold is escaped too.
      {"P", "[live] {1}", "a\"b<c>d\\e^f`g|h.mp4",
       "P/%5Blive%5D%20%7B1%7D/a%22b%3Cc%3Ed%5Ce%5Ef%60g%7Ch.mp4"},
      {"P", "back\\slash", "x.mp4", "P/back%5Cslash/x.mp4"},  // a name character here
      // What a path segment may hold is copied.
      {"P", "Rock & Roll", "A+B=C; 'x' (1),!$*@~-_.mp4",
       "P/Rock%20&%20Roll/A+B=C;%20'x'%20(1),!$*@~-_.mp4"},
      // Every byte from 0x80 up is escaped, valid UTF-8 (U+FFFD and C1 controls included) or
      // not, so that a URL is ASCII and each such name still has a URL of its own.
      {"P", "Caf\xC3\xA9", "\xC3\xA9t\xC3\xA9.mp4", "P/Caf%C3%A9/%C3%A9t%C3%A9.mp4"},
      {"P", ".", "Caf\xC3\xA9.mp4", "P/Caf%C3%A9.mp4"},
      {"P", ".", "\xEF\xBF\xBD\xC2\x9B\xF0\x9F\x8E\xAC.mp4", "P/%EF%BF%BD%C2%9B%F0%9F%8E%AC.mp4"},
      {"P", ".", "\xE6\x97\xA5 \xFF\x80.mp4", "P/%E6%97%A5%20%FF%80.mp4"},
      {"P", ".", "n\x80.mp4", "P/n%80.mp4"},
      {"P", ".", "n\xff.mp4", "P/n%FF.mp4"},
      {"P", "\xC3", "\xE6\x97.mp4", "P/%C3/%E6%97.mp4"},                // truncated sequences
      {"P", ".", "\xC0\xAF\xED\xA0\x80.mp4", "P/%C0%AF%ED%A0%80.mp4"},  // overlong, surrogate
      {"P", ".", "\xF4\x90\x80\x80\xE6\x97\xA5.mp4",
       "P/%F4%90%80%80%E6%97%A5.mp4"},  // past U+10FFFF
      // U+2028, which the document writes as an escape of its own, is three escaped bytes here.
      {"P", ".",
       "a\xE2\x80\xA8"
       "b.mp4",
       "P/a%E2%80%A8b.mp4"},
      // The prefix is never escaped.
      {"http://h/a b%20#?", "a b", "c d+e?&.srt", "http://h/a b%20#?/a%20b/c%20d+e%3F&.srt"},
  };
  for (const Case& c : cases) {
    scanner s;
    s.prefix = c.prefix;
    EXPECT_EQ(s.urlFor(c.relDir, c.name), c.want)
        << c.prefix << " | " << c.relDir << " | " << c.name;
  }
}

// The playlist's address is escaped as an item's URL is; one outside the root has none.
TEST(PlaylistUrlTest, Table) {
  struct Case {
    std::string prefix;
    std::string out;
    std::optional<std::string> want;
  };
  const std::string root = "/srv/media";
  const Case cases[] = {
      {"http://h:8000", "/srv/media/playlist.json", "http://h:8000/playlist.json"},
      {"http://h:8000", "/srv/media/lists/all.json", "http://h:8000/lists/all.json"},
      {"http://h:8000", "/srv/media/My Lists#1/all 50%.json",
       "http://h:8000/My%20Lists%231/all%2050%25.json"},
      {"http://h:8000", "/srv/media/What?/[new] {1}.json",
       "http://h:8000/What%3F/%5Bnew%5D%20%7B1%7D.json"},
      {"P", "/srv/media/Caf\xC3\xA9/\xC3\xBC ber.json", "P/Caf%C3%A9/%C3%BC%20ber.json"},
      {"P", "/srv/media/n\xff\tx.json", "P/n%FF%09x.json"},
      {"P", "/srv/media/back\\slash.json", "P/back%5Cslash.json"},  // a name character here
      // The path is taken cleaned; a name that merely begins with two dots stays inside.
      {"P", "/srv/media/lists/..//x/./all.json", "P/x/all.json"},
      {"P", "/srv/media/..hidden.json", "P/..hidden.json"},
      // The prefix loses its trailing slashes and is never escaped.
      {"http://h:8000///", "/srv/media/a b.json", "http://h:8000/a%20b.json"},
      {"http://h/a b%20#?", "/srv/media/a b.json", "http://h/a b%20#?/a%20b.json"},
      {"///", "/srv/media/a.json", "/a.json"},
      // No server of the library reaches a playlist outside it.
      {"P", "/srv/other/all.json", std::nullopt},
      {"P", "/srv/all.json", std::nullopt},
      {"P", "/srv/media/../all.json", std::nullopt},
      {"P", "/srv/media-lists/all.json", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(playlistURL(root, c.prefix, c.out), c.want) << c.prefix << " | " << c.out;
  }
}

}  // namespace
}  // namespace qj

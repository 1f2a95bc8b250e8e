// The extension tables and file-name rules.
#include "scanner/rules.h"

#include <gtest/gtest.h>

namespace qj {
namespace {

// Each case checks four functions on one name. The extension runs from the last dot and keeps its
// letter case, and the base is what comes before it. So ".mp4" has extension ".mp4" and an empty
// base, yet it is not media.
TEST(RulesTest, ExtensionBaseAndType) {
  struct Case {
    const char* name;
    const char* ext;
    const char* base;
    const char* type;  // "" when no media file
  };
  const Case cases[] = {
      {"Clip.MP4", ".MP4", "Clip", "mp4"},
      {"Show.M3U8", ".M3U8", "Show", "hls"},
      {"live.mpd", ".mpd", "live", "dash"},
      {"old.flv", ".flv", "old", "flv"},
      {"song.mp3", ".mp3", "song", "mp4"},
      {"a.m4v", ".m4v", "a", "mp4"},
      {"a.mkv", ".mkv", "a", "mp4"},
      {"a.mov", ".mov", "a", "mp4"},
      {"a.webm", ".webm", "a", "mp4"},
      {"a.ogg", ".ogg", "a", "mp4"},
      {"a.m4a", ".m4a", "a", "mp4"},
      {"a.aac", ".aac", "a", "mp4"},
      {"a.WaV", ".WaV", "a", "mp4"},
      {"Movie.Part1.mkv", ".mkv", "Movie.Part1", "mp4"},
      {"archive.tar.gz", ".gz", "archive.tar", ""},
      {"README", "", "README", ""},
      {"movie.", ".", "movie", ""},
      {"Subs.SRT", ".SRT", "Subs", ""},
      {"a.b\\c", ".b\\c", "a", ""},  // a backslash is an ordinary character here
      {"Ep-poster.a\\b", ".a\\b", "Ep-poster", ""},
      {"clip.\xE2\x84\xAA"
       "v",
       ".\xE2\x84\xAA"
       "v",
       "clip", ""},  // ".Kv": lowers to ".kv"
      {"clip.M\xE2\x84\xAA"
       "V",
       ".M\xE2\x84\xAA"
       "V",
       "clip", "mp4"},           // Kelvin sign lowers to "k"
      {".mp4", ".mp4", "", ""},  // hidden
      {".hidden.srt", ".srt", ".hidden", ""},
      {"mp4", "", "mp4", ""},
      {"clip.mp4x", ".mp4x", "clip", ""},
      {"clip.\xFF", ".\xFF", "clip", ""},
  };
  // The table doubles as the media list: isMediaName must be true exactly when a case gives a
  // non-empty type.
  for (const Case& c : cases) {
    EXPECT_EQ(extensionOf(c.name), c.ext) << c.name;
    EXPECT_EQ(baseOf(c.name), c.base) << c.name;
    EXPECT_EQ(isMediaName(c.name), *c.type != '\0') << c.name;
    if (*c.type != '\0') {
      // mediaTypeFor is given the lowered extension, so "Clip.MP4" is looked up as ".mp4" and
      // yields "mp4". It is checked only for media names, since the others have no type.
      EXPECT_EQ(mediaTypeFor(lowerExtensionOf(c.name)), c.type) << c.name;
    }
  }
}

// In windows style a backslash also ends the search for the extension. So "a.b\\c" has no
// extension there, while "dir\\Clip.MP4" still gives ".MP4".
TEST(RulesTest, WindowsExtensionEndsAtEitherSeparator) {
  struct Case {
    const char* name;
    const char* ext;
  };
  const Case cases[] = {
      {"a.b\\c", ""},           {"Ep-poster.a\\b", ""}, {"a.b/c", ""},  {"dir\\Clip.MP4", ".MP4"},
      {"x/y.z\\w.srt", ".srt"}, {"movie.", "."},        {"README", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extensionOf(c.name, paths::windowsStyle), c.ext) << c.name;
    // The one-argument form must behave as the posix style for every case.
    EXPECT_EQ(extensionOf(c.name, paths::posixStyle), extensionOf(c.name)) << c.name;
  }
}

// A leading dot makes a name hidden, "." included, while the empty name is not. A hidden name is
// never media, even with a media extension.
TEST(RulesTest, HiddenNames) {
  EXPECT_TRUE(isHidden(".mp4"));
  EXPECT_TRUE(isHidden(".hidden.srt"));
  EXPECT_TRUE(isHidden("."));
  EXPECT_FALSE(isHidden(""));
  EXPECT_FALSE(isHidden("a.mp4"));
  EXPECT_FALSE(isMediaName(".mp4"));
  EXPECT_FALSE(isMediaName(".clip.mp4"));
}

// The whole name must match, with ASCII case ignored. A trailing space, an added suffix or a
// missing prefix character each fails.
TEST(RulesTest, SystemFolders) {
  for (const char* n :
       {"@eaDir", "@EADIR", "#recycle", "#Recycle", "#snapshot", "@Recycle", "@Recently-Snapshot",
        "$RECYCLE.BIN", "$Recycle.Bin", "System Volume Information", "lost+found", "LOST+FOUND"}) {
    EXPECT_TRUE(isSystemFolder(n)) << n;
  }
  // Near misses are ordinary folders; letter case is ASCII's alone.
  for (const char* n : {"eaDir", "@eaDir2", "@ea", "recycle", "recycle bin", "#recycle ",
                        "Recycle Bin", "snapshot", "System Volume", "lost+found.d", "",
                        "@\xC3\x89"
                        "ADIR"}) {
    EXPECT_FALSE(isSystemFolder(n)) << n;
  }
}

// isSubtitleExt wants the dot and an already lowered extension, so ".SRT" and "srt" fail;
// lowerExtensionOf supplies that form. ".wav" names a media type but is not an audio extension.
TEST(RulesTest, SubtitleAndAudioExtensions) {
  for (const char* e : {".srt", ".vtt", ".ass", ".ssa"}) EXPECT_TRUE(isSubtitleExt(e)) << e;
  for (const char* e : {".SRT", "srt", ".sub", "", ".mp4"}) EXPECT_FALSE(isSubtitleExt(e)) << e;
  EXPECT_EQ(lowerExtensionOf("Subs.SRT"), ".srt");
  for (const char* e : {".m4a", ".aac", ".mp3"}) {
    EXPECT_TRUE(isAudioExt(e)) << e;
    EXPECT_FALSE(mediaTypeFor(e).empty()) << e << " is a media extension too";
  }
  EXPECT_FALSE(isAudioExt(".wav"));
}

}  // namespace
}  // namespace qj

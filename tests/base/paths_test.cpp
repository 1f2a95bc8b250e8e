// The lexical path operations, as tables of inputs and results.
#include "base/paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/platform.h"

namespace qj::paths {
namespace {

struct Pair {
  const char* in;
  const char* want;
};

// The table pins the lexical rules: an empty path becomes ".", repeated and trailing slashes
// collapse, and a backslash is an ordinary byte under the default style. A ".." above the root of
// an absolute path is dropped ("/../x" gives "/x"), while in a relative path it is kept ("a/../.."
// gives "..").
TEST(PathsTest, Clean) {
  const Pair cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/../x", "/x"},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"a/./b", "a/b"},
      {"a/b/../c", "a/c"},
      {"/a/..", "/"},
      {"../a/..", ".."},
      {"a/b/../../..", ".."},
      {"./", "."},
      {"a\\b", "a\\b"},
      {"/a/b/c/../../d", "/a/d"},
  };
  // One EXPECT serves the whole table, so the streamed text names the input that failed.
  for (const Pair& c : cases) EXPECT_EQ(clean(c.in), c.want) << "clean(\"" << c.in << "\")";
}

// The result is the last element once trailing slashes are stripped. A path made only of slashes
// gives "/" and an empty path gives ".". A final ".." is returned as an element and is not
// resolved against what comes before it, as "a/.." shows.
TEST(PathsTest, BaseName) {
  const Pair cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"///", "/"},
      {"/a/b", "b"},
      {"/a/b/", "b"},
      {"//a//b/", "b"},
      {"a", "a"},
      {"/../x", "x"},
      {"a/..", ".."},
      {"My Shows", "My Shows"},
      {"dir/a\\b", "a\\b"},
  };
  for (const Pair& c : cases) EXPECT_EQ(baseName(c.in), c.want) << "baseName(\"" << c.in << "\")";
}

// The rows fit this rule: take everything before the last slash, then clean it, keeping a lone
// root. "//a//b/" keeps "/a/b" because its last slash is the trailing one. "a/../.." cleans "a/.."
// to ".", and "/../x" cleans "/.." to "/".
TEST(PathsTest, ParentDir) {
  const Pair cases[] = {
      {"", "."},
      {".", "."},
      {"..", "."},
      {"/", "/"},
      {"/a", "/"},
      {"/a/b", "/a"},
      {"a", "."},
      {"a/b", "a"},
      {"//a//b/", "/a/b"},
      {"/../x", "/"},
      {"a/../..", "."},
      {"../../x", "../.."},
      {"/lib/Season 1", "/lib"},
  };
  for (const Pair& c : cases) EXPECT_EQ(parentDir(c.in), c.want) << "parentDir(\"" << c.in << "\")";
}

// The joined result is cleaned: "/lib/" with "./x/../y" gives "/lib/y". No second slash follows a
// root "/". Two empty parts give "", unlike clean, which turns "" into ".".
TEST(PathsTest, Join) {
  EXPECT_EQ(join("/lib", "playlist.json"), "/lib/playlist.json");
  EXPECT_EQ(join("/", "playlist.json"), "/playlist.json");
  EXPECT_EQ(join("/lib/", "./x/../y"), "/lib/y");
  EXPECT_EQ(join("", "a"), "a");
  EXPECT_EQ(join("", ""), "");
}

// Each row holds a base, a target, and either the path that leads from base to target or nullptr
// when relative must fail. Elements compare byte for byte under the default style. A relative base
// against an absolute target fails, and so does an absolute base against a relative target.
TEST(PathsTest, Relative) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: fails
  };
  const Case cases[] = {
      {"/lib", "/lib", "."},
      {"/lib", "/lib/", "."},
      {"/lib", "/lib/Kids/Cartoons", "Kids/Cartoons"},
      {"/lib", "/lib/playlist.json", "playlist.json"},
      {"/lib", "/other/all.json", "../other/all.json"},
      {"/lib/a/b", "/lib", "../.."},
      {"/", "/x/y", "x/y"},
      {"/lib", "/Lib/x", "../Lib/x"},  // elements compare byte for byte here
      {"a/b", "a/c", "../c"},
      {".", "a", "a"},
      {"..", "a", nullptr},  // would have to climb out of ".."
      {"/lib", "./library/playlist.json", nullptr},
      {"lib", "/lib/x", nullptr},
  };
  // Only the returned Error decides success; out is read only when no error came back.
  for (const Case& c : cases) {
    std::string out;
    Error e = relative(c.base, c.target, out);
    if (c.want == nullptr) {
      // An ASSERT failure returns from the whole test, so the rows after a failing one go
      // unchecked.
      ASSERT_TRUE(e) << c.base << " -> " << c.target;
      // The message quotes target and base as given, not cleaned, in that order: for "/lib" and
      // "./library/playlist.json" it reads "Rel: can't make ./library/playlist.json relative to
      // /lib".
      EXPECT_EQ(e.message(), std::string("Rel: can't make ") + c.target + " relative to " + c.base);
    } else {
      ASSERT_FALSE(e) << c.base << " -> " << c.target << ": " << e.message();
      EXPECT_EQ(out, c.want) << c.base << " -> " << c.target;
    }
  }
}

// Each relative input must come back as the working directory with the input appended, then
// cleaned. With a working directory of "/home/u", "./lib//x/" gives "/home/u/lib/x", and "." or
// "lib/.." gives "/home/u" itself.
TEST(PathsTest, AbsoluteResolvesAgainstWorkingDirectory) {
  char buf[4096];
  // getcwd returns nullptr when the directory name does not fit the 4096 bytes, and the ASSERT
  // turns that into a failure rather than reading an unset buffer.
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  // Each wanted suffix starts with "/" so that appending it to cwd makes a path that clean can
  // normalize. The empty suffix stands for the working directory itself.
  const Pair cases[] = {
      {"", ""}, {".", ""}, {"lib", "/lib"}, {"./lib//x/", "/lib/x"}, {"lib/..", ""}};
  for (const Pair& c : cases) {
    std::string out;
    // absolutePath returns an error value that tests false on success.
    ASSERT_FALSE(platform::absolutePath(c.in, out));
    EXPECT_EQ(out, clean(cwd + c.want)) << c.in;
  }
  std::string out;
  // An absolute input does not depend on the working directory; it only loses its ".." and its
  // trailing slash.
  ASSERT_FALSE(platform::absolutePath("/a/../b/", out));
  EXPECT_EQ(out, "/b");
}

TEST(PathsTest, ToSlashLeavesPosixPathsAlone) {
  // Under posixStyle a backslash is an ordinary byte, so toSlash leaves it where it is.
  EXPECT_EQ(toSlash("My Shows\\Season 1/x", posixStyle), "My Shows\\Season 1/x");
}

// The Windows rules, checked on every host: backslash written, "/" read as well, drive letters and
// network shares as volume names, elements compared regardless of case.

TEST(WindowsPathsTest, IsAbsolute) {
  struct Case {
    const char* path;
    bool want;
  };
  // The rows show what is absolute and what is not. A drive letter alone ("C:") or followed by a
  // relative path ("C:Lib") is not absolute, and neither is a path rooted without a drive ("\Lib"
  // or "/Lib"). A drive with a separator is absolute, as is a share written with either slash, or
  // a "\\?\" path.
  const Case cases[] = {
      {R"(C:\Lib)", true},     {"C:/Lib", true},      {R"(C:\)", true},
      {"C:Lib", false},        {"C:", false},         {R"(\Lib)", false},
      {"/Lib", false},         {"Lib", false},        {R"(\\nas\media)", true},
      {"//nas/media/x", true}, {R"(\\?\C:\x)", true}, {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAbsolute(c.path, windowsStyle), c.want) << "isAbsolute(\"" << c.path << "\")";
  }
}

// Every "/" becomes "\", and the volume name ("C:", "\\nas\media", "\\?\C:", "\\?\UNC\nas\media")
// is kept whole, so ".." never climbs above it. "C:\a\..\.." stops at "C:\", and "\\nas\media\.."
// stops at "\\nas\media\". A bare "C:" cleans to "C:." because its relative part is empty. A share
// root keeps whichever form it had, with or without the final separator.
TEST(WindowsPathsTest, Clean) {
  const Pair cases[] = {
      {"", "."},
      {"C:", "C:."},
      {R"(C:\)", R"(C:\)"},
      {"C:/", R"(C:\)"},
      {R"(C:\Lib\\A\)", R"(C:\Lib\A)"},
      {"c:/Lib/./A/../B", R"(c:\Lib\B)"},
      {R"(C:\a\..\..)", R"(C:\)"},
      {"C:a/b/../c", R"(C:a\c)"},
      {R"(C:..\x)", R"(C:..\x)"},
      {R"(\Lib\..\..)", R"(\)"},
      {R"(a\b/../c)", R"(a\c)"},
      {R"(..\..\x)", R"(..\..\x)"},
      {R"(\\nas\media)", R"(\\nas\media)"},
      {R"(\\nas\media\)", R"(\\nas\media\)"},
      {"//nas/media/x/../y/", R"(\\nas\media\y)"},
      {R"(\\nas\media\..)", R"(\\nas\media\)"},
      {R"(\\?\C:\x\.\y)", R"(\\?\C:\x\y)"},
      {R"(\\?\UNC\nas\media\x\..)", R"(\\?\UNC\nas\media\)"},
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(clean(c.in, windowsStyle), c.want) << "clean(\"" << c.in << "\")";
  }
}

// A volume root, with or without its separator, is named "\", and so are a bare drive and a bare
// share. The volume name never counts as an element, so "C:A" gives "A".
TEST(WindowsPathsTest, BaseName) {
  const Pair cases[] = {
      {"", "."},
      {R"(C:\)", R"(\)"},  // the top of a drive is named by a backslash
      {"C:", R"(\)"},
      {"C:/", R"(\)"},
      {R"(\)", R"(\)"},
      {R"(C:\Lib\A)", "A"},
      {R"(C:\Lib\A\)", "A"},
      {"C:/Lib/A//", "A"},
      {"C:A", "A"},
      {R"(\\nas\media)", R"(\)"},
      {R"(\\nas\media\)", R"(\)"},
      {R"(\\nas\media\Movies)", "Movies"},
      {R"(D:\lib\My Shows)", "My Shows"},
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(baseName(c.in, windowsStyle), c.want) << "baseName(\"" << c.in << "\")";
  }
}

// The parent never leaves the volume. "C:\Lib" gives "C:\". A bare share "\\nas\media" is its own
// parent, with no separator added, while "\\nas\media\A" gives "\\nas\media\" with one. A
// drive-relative path falls back to "C:.", as in Clean.
TEST(WindowsPathsTest, ParentDir) {
  const Pair cases[] = {
      {R"(C:\Lib\A)", R"(C:\Lib)"},
      {R"(C:\Lib)", R"(C:\)"},
      {R"(C:\)", R"(C:\)"},  // the top of a drive keeps its separator
      {"C:/Movies", R"(C:\)"},
      {"C:", "C:."},
      {"C:Lib", "C:."},
      {"Lib", "."},
      {R"(Lib\A)", "Lib"},
      {R"(\\nas\media\A)", R"(\\nas\media\)"},
      {R"(\\nas\media)", R"(\\nas\media)"},
      {"//nas/media/A/B", R"(\\nas\media\A)"},
      {R"(D:\lib\Season 1)", R"(D:\lib)"},
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(parentDir(c.in, windowsStyle), c.want) << "parentDir(\"" << c.in << "\")";
  }
}

// The joined result is cleaned, so slashes from either side come out as backslashes, and no second
// separator follows "C:\".
TEST(WindowsPathsTest, Join) {
  EXPECT_EQ(join(R"(C:\Lib)", "playlist.json", windowsStyle), R"(C:\Lib\playlist.json)");
  EXPECT_EQ(join(R"(C:\)", "playlist.json", windowsStyle), R"(C:\playlist.json)");
  EXPECT_EQ(join("C:/Lib/", "x/../y", windowsStyle), R"(C:\Lib\y)");
  EXPECT_EQ(join(R"(\\nas\media)", "playlist.json", windowsStyle), R"(\\nas\media\playlist.json)");
}

TEST(WindowsPathsTest, Relative) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: fails
  };
  const Case cases[] = {
      {R"(C:\Lib)", R"(C:\Lib)", "."},
      {R"(C:\Lib)", R"(c:\LIB\)", "."},
      {R"(C:\Lib)", R"(c:\lib\Kids\Cartoons)", R"(Kids\Cartoons)"},  // the target's own case
      {R"(C:\Lib)", "C:/Lib/lists/all.json", R"(lists\all.json)"},
      {R"(C:\Lib)", R"(C:\Other\all.json)", R"(..\Other\all.json)"},
      {R"(C:\)", R"(C:\x\y)", R"(x\y)"},
      // Unicode simple case folding, which is not lower-casing.
      {"C:\\M\xc3\xbasica", "C:\\M\xc3\x9aSICA\\x", "x"},  // u and U acute
      {"C:\\\xce\x9f\xce\xb4\xcf\x8c\xcf\x82", "C:\\\xce\x9f\xce\x94\xce\x8c\xce\xa3\\x",
       "x"},                                     // final sigma
      {"C:\\Ma\xc5\xbf", "C:\\MAS\\x", "x"},     // long s folds to s
      {"C:\\\xc4\xb0", "C:\\i\\x", "..\\i\\x"},  // capital I with dot does not fold to i
      {R"(\\nas\media\Lib)", R"(\\NAS\Media\lib\a.json)", "a.json"},
      {R"(\\nas\media)", R"(\\nas\media\x)", "x"},
      // Another volume, or exactly one path absolute.
      {R"(C:\Lib)", R"(D:\Lib\all.json)", nullptr},
      {R"(C:\Lib)", R"(\\nas\media\Lib\all.json)", nullptr},
      {R"(\\nas\media\Lib)", R"(\\nas\other\Lib\a.json)", nullptr},
      {R"(C:\Lib)", R"(.\library\playlist.json)", nullptr},
      {"C:", R"(C:\x)", nullptr},
      {"..", "a", nullptr},
  };
  for (const Case& c : cases) {
    std::string out;
    Error e = relative(c.base, c.target, out, windowsStyle);
    if (c.want == nullptr) {
      ASSERT_TRUE(e) << c.base << " -> " << c.target;
      // The failure message quotes both paths as typed, so "/" in an input is not rewritten to "\"
      // there.
      EXPECT_EQ(e.message(), std::string("Rel: can't make ") + c.target + " relative to " + c.base);
    } else {
      ASSERT_FALSE(e) << c.base << " -> " << c.target << ": " << e.message();
      EXPECT_EQ(out, c.want) << c.base << " -> " << c.target;
    }
  }
}

TEST(WindowsPathsTest, ToSlashTurnsBackslashes) {
  // Under windowsStyle the backslash is a separator, and toSlash rewrites each one to "/", the
  // opposite of Clean's rewrite.
  EXPECT_EQ(toSlash(R"(My Shows\Season 1)", windowsStyle), "My Shows/Season 1");
}

}  // namespace
}  // namespace qj::paths

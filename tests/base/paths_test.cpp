// The lexical path operations, as tables of inputs and results.
#include "base/paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qj::paths {
namespace {

struct Pair {
  const char* in;
  const char* want;
};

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
  for (const Pair& c : cases) EXPECT_EQ(clean(c.in), c.want) << "clean(\"" << c.in << "\")";
}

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

TEST(PathsTest, Join) {
  EXPECT_EQ(join("/lib", "playlist.json"), "/lib/playlist.json");
  EXPECT_EQ(join("/", "playlist.json"), "/playlist.json");
  EXPECT_EQ(join("/lib/", "./x/../y"), "/lib/y");
  EXPECT_EQ(join("", "a"), "a");
  EXPECT_EQ(join("", ""), "");
}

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
  for (const Case& c : cases) {
    std::string out;
    Error e = relative(c.base, c.target, out);
    if (c.want == nullptr) {
      ASSERT_TRUE(e) << c.base << " -> " << c.target;
      EXPECT_EQ(e.message(), std::string("Rel: can't make ") + c.target + " relative to " + c.base);
    } else {
      ASSERT_FALSE(e) << c.base << " -> " << c.target << ": " << e.message();
      EXPECT_EQ(out, c.want) << c.base << " -> " << c.target;
    }
  }
}

TEST(PathsTest, AbsoluteResolvesAgainstWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  const Pair cases[] = {
      {"", ""}, {".", ""}, {"lib", "/lib"}, {"./lib//x/", "/lib/x"}, {"lib/..", ""}};
  for (const Pair& c : cases) {
    std::string out;
    ASSERT_FALSE(absolute(c.in, out));
    EXPECT_EQ(out, clean(cwd + c.want)) << c.in;
  }
  std::string out;
  ASSERT_FALSE(absolute("/a/../b/", out));
  EXPECT_EQ(out, "/b");
}

TEST(PathsTest, ToSlashLeavesPosixPathsAlone) {
  EXPECT_EQ(toSlash("My Shows\\Season 1/x"), "My Shows\\Season 1/x");
}

}  // namespace
}  // namespace qj::paths

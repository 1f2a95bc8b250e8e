// Writing the playlist file: truncation in place, and the errors with their messages.
#include "playlist/output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

TEST(OutputTest, NewFileGetsMode0644LessUmask) {
  testing::TempTree tree;
  const std::string p = tree.path("playlist.json");
  mode_t old = ::umask(027);
  Error e = writePlaylistFile(p, "{}");
  ::umask(old);
  ASSERT_FALSE(e) << e.message();
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(testing::readFile(p), "{}");
}

TEST(OutputTest, LongerOldFileIsCutInPlace) {
  testing::TempTree tree;
  const std::string p = tree.path("playlist.json");
  tree.file("playlist.json", std::string(10000, 'x'));
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  ASSERT_EQ(::link(p.c_str(), tree.path("other-name").c_str()), 0);
  ASSERT_FALSE(writePlaylistFile(p, "{\n}"));
  EXPECT_EQ(testing::readFile(p), "{\n}");
  EXPECT_EQ(testing::readFile(tree.path("other-name")), "{\n}");  // same file, not a new one
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OutputTest, Failures) {
  testing::TempTree tree;
  tree.dir("adir");
  tree.file("adir/keep", "k");
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {tree.path("missing/playlist.json"),
       "open " + tree.path("missing/playlist.json") + ": no such file or directory"},
      {tree.path("adir"), "open " + tree.path("adir") + ": is a directory"},
  };
  for (const Case& c : cases) {
    Error e = writePlaylistFile(c.path, "{}");
    ASSERT_TRUE(e) << c.path;
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(tree.path("missing")));
  EXPECT_EQ(testing::readFile(tree.path("adir/keep")), "k");
}

TEST(OutputTest, ReadOnlyFileIsRefusedAndKept) {
  testing::TempTree tree;
  static std::string path;
  path = tree.path("playlist.json");
  tree.file("playlist.json", "old content");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  auto attempt = [](void*) -> int {
    Error e = writePlaylistFile(path, "{}");
    return e && e.message() == "open " + path + ": permission denied" ? 0 : 1;
  };
  int status = testing::isRoot() ? testing::runAsNobody(attempt, nullptr) : attempt(nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testing::readFile(path), "old content");
}

}  // namespace
}  // namespace qj

// Writing the playlist file: truncation in place, and the errors with their messages.
#include "playlist/output.h"

#include "playlist/json.h"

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

namespace qj {
namespace {

// A playlist several pieces long, written group by group, must be the same bytes as the
// whole document serialized at once.
Playlist manyGroups() {
  Playlist p = playlistTemplate;
  p.Title = "Big";
  std::vector<Group> groups;
  for (int g = 0; g < 300; ++g) {
    Group gr{"g_" + std::to_string(g), "Group " + std::to_string(g), true, {}};
    for (int i = 0; i < 20; ++i) {
      Item it;
      it.ID = std::to_string(g) + "_" + std::to_string(i);
      it.Name = "Episode \xC3\xA9 <" + std::to_string(i) + ">";
      it.URL = "http://h/Group%20" + std::to_string(g) + "/Episode%20" + std::to_string(i) + ".mp4";
      it.Type = "mp4";
      if (i % 3 == 0) it.Subtitle = {it.URL + ".srt"};
      gr.Items.push_back(std::move(it));
    }
    groups.push_back(std::move(gr));
  }
  p.Groups = std::move(groups);
  return p;
}

// Streams the playlist group by group, as a run does, and finishes the file.
Error streamAll(const Playlist& p, PlaylistOutput& out) {
  PlaylistWriter w(out.buffer());
  w.begin(p);
  for (const Group& g : *p.Groups) {
    w.group(g);
    if (Error e = out.flushIfFull()) return e;
  }
  w.end();
  return out.finish();
}

TEST(PlaylistOutputTest, PiecesMakeTheWholeDocument) {
  testing::TempTree tree;
  const Playlist p = manyGroups();
  std::string whole;
  ASSERT_FALSE(serializePlaylist(p, whole));
  ASSERT_GT(whole.size(), 2 * PlaylistOutput::kPiece);

  tree.file("playlist.json", std::string(whole.size() + 5000, 'x'));  // longer old content
  PlaylistOutput out(tree.path("playlist.json"));
  ASSERT_FALSE(streamAll(p, out));
  EXPECT_EQ(testing::readFile(tree.path("playlist.json")), whole);
}

// The file is opened only once the document is complete: until then an existing playlist
// stays as it was, and a new one does not appear in the directories still to be listed.
TEST(PlaylistOutputTest, FileIsTouchedOnlyWhenTheDocumentIsComplete) {
  testing::TempTree tree;
  const Playlist p = manyGroups();
  tree.file("playlist.json", "old");
  PlaylistOutput out(tree.path("playlist.json"));
  PlaylistWriter w(out.buffer());
  w.begin(p);
  for (const Group& g : *p.Groups) {
    w.group(g);
    ASSERT_FALSE(out.flushIfFull());
  }
  w.end();
  EXPECT_EQ(testing::readFile(tree.path("playlist.json")), "old");
  ASSERT_FALSE(out.finish());
  EXPECT_GT(testing::readFile(tree.path("playlist.json")).size(), 2 * PlaylistOutput::kPiece);
}

TEST(PlaylistOutputTest, OpenFailureAfterManyPieces) {
  testing::TempTree tree;
  const Playlist p = manyGroups();
  const std::string path = tree.path("missing/playlist.json");
  PlaylistOutput out(path);
  Error e = streamAll(p, out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "open " + path + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(tree.path("missing")));
}

}  // namespace
}  // namespace qj

// Writing the playlist file: a new file put in the old one's place, the cases written in place,
// and the errors with their messages.
#include "playlist/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "playlist/document.h"
#include "playlist/json.h"
#include "tests/support/groups.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

namespace fs = std::filesystem;
using testing::kNobody;
using testing::kNogroup;
using testing::namesIn;
using testing::statOf;

// Opens, writes the document in two runs of bytes and finishes, as a run does.
Error writeWhole(const std::string& path, std::string_view doc,
                 platform::OutputKind kind = platform::OutputKind::anyFile) {
  PlaylistOutput out(path, kind);
  if (Error e = out.open()) return e;
  out.buffer() += doc.substr(0, doc.size() / 2);
  if (Error e = out.add(doc.substr(doc.size() / 2))) return e;
  return out.finish();
}

TEST(OutputTest, NewFileGetsMode0644LessUmask) {
  testing::TempTree tree;
  const std::string p = tree.path("playlist.json");
  mode_t old = ::umask(027);
  Error e = writeWhole(p, "{}");
  ::umask(old);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(statOf(p).st_mode & 0777, 0640u);
  EXPECT_EQ(testing::readFile(p), "{}");
  EXPECT_EQ(namesIn(tree.root()), std::vector<std::string>{"playlist.json"});
}

// The old file is replaced, not rewritten: its other names keep the old document, and the new
// file has the old one's mode.
TEST(OutputTest, OldFileIsReplacedWithItsMode) {
  testing::TempTree tree;
  const std::string p = tree.path("playlist.json");
  tree.file("playlist.json", std::string(10000, 'x'));
  ASSERT_EQ(::chmod(p.c_str(), 0604), 0);
  ASSERT_EQ(::link(p.c_str(), tree.path("other-name").c_str()), 0);
  const struct stat before = statOf(p);
  ASSERT_FALSE(writeWhole(p, "{\n}"));
  EXPECT_EQ(testing::readFile(p), "{\n}");
  EXPECT_EQ(testing::readFile(tree.path("other-name")), std::string(10000, 'x'));
  const struct stat after = statOf(p);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  EXPECT_EQ(namesIn(tree.root()), (std::vector<std::string>{"other-name", "playlist.json"}));
}

TEST(OutputTest, OwnerAndGroupAreKept) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to give a file to another user";
  testing::TempTree tree;
  const std::string p = tree.path("playlist.json");
  tree.file("playlist.json", "old");
  ASSERT_EQ(::chown(p.c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_FALSE(writeWhole(p, "{}"));
  const struct stat st = statOf(p);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNogroup);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(testing::readFile(p), "{}");
}

// Until the document is finished, the old playlist is all a reader finds; a document that is
// never finished leaves nothing behind.
TEST(OutputTest, OldPlaylistStaysUntilTheNewOneIsWhole) {
  testing::TempTree tree;
  const std::string p = tree.path("playlist.json");
  tree.file("playlist.json", "old");
  {
    PlaylistOutput out(p);
    ASSERT_FALSE(out.open());
    ASSERT_FALSE(out.add(std::string(3 * PlaylistOutput::kBuffer, 'n')));
    EXPECT_EQ(testing::readFile(p), "old");
    const std::vector<std::string> names = namesIn(tree.root());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind(".playlist.json.", 0), 0u) << names[0];
    EXPECT_EQ(testing::readFile(tree.path(names[0])),
              std::string(3 * PlaylistOutput::kBuffer, 'n'));
  }
  EXPECT_EQ(testing::readFile(p), "old");
  EXPECT_EQ(namesIn(tree.root()), std::vector<std::string>{"playlist.json"});
}

// The user's own link is followed: the file it leads to is replaced, and the link stays.
TEST(OutputTest, LinkGivenByTheUserStaysALink) {
  testing::TempTree tree;
  tree.file("data/real.json", "old");
  tree.symlink("data/real.json", "link.json");
  tree.symlink("link.json", "link2.json");
  ASSERT_FALSE(writeWhole(tree.path("link2.json"), "{}"));
  EXPECT_TRUE(fs::is_symlink(tree.path("link.json")));
  EXPECT_TRUE(fs::is_symlink(tree.path("link2.json")));
  EXPECT_EQ(testing::readFile(tree.path("data/real.json")), "{}");
  EXPECT_EQ(namesIn(tree.path("data")), std::vector<std::string>{"real.json"});
}

TEST(OutputTest, Failures) {
  testing::TempTree tree;
  tree.dir("adir");
  tree.file("adir/keep", "k");
  tree.file("real", "r");
  tree.symlink("real", "link");
  ::mkfifo(tree.path("fifo").c_str(), 0644);
  struct Case {
    std::string path;
    platform::OutputKind kind;
    std::string message;
  };
  const auto any = platform::OutputKind::anyFile;
  const auto regular = platform::OutputKind::regularOnly;
  const Case cases[] = {
      {tree.path("missing/playlist.json"), any,
       "open " + tree.path("missing/playlist.json") + ": no such file or directory"},
      {tree.path("adir"), any, "open " + tree.path("adir") + ": is a directory"},
      {tree.path("adir/"), any, "open " + tree.path("adir/") + ": is a directory"},
      {tree.path("link"), regular, "open " + tree.path("link") + ": is a symbolic link"},
      {tree.path("fifo"), regular, "open " + tree.path("fifo") + ": is a named pipe"},
  };
  for (const Case& c : cases) {
    Error e = writeWhole(c.path, "{}", c.kind);
    ASSERT_TRUE(e) << c.path;
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_FALSE(fs::exists(tree.path("missing")));
  EXPECT_EQ(testing::readFile(tree.path("adir/keep")), "k");
  EXPECT_EQ(testing::readFile(tree.path("real")), "r");
  EXPECT_EQ(namesIn(tree.root()), (std::vector<std::string>{"adir", "fifo", "link", "real"}));
}

// ---------------------------------------------------------------------------------------------
// As an unprivileged user, where the rules of access count.

struct NobodyCase {
  const char* name;
  mode_t folderMode;  // of the folder, owned by root
  mode_t fileMode;    // of the old playlist
  uid_t fileOwner;
  bool secondLink = false;  // the old playlist has another name
  const char* message;      // empty: the write succeeds; else what follows "<op> <path>: "
  bool sameFile = false;    // after success: the old file was written in place
  friend void PrintTo(const NobodyCase& c, std::ostream* os) { *os << c.name; }
};

class OutputAsNobody : public ::testing::TestWithParam<NobodyCase> {};

TEST_P(OutputAsNobody, WritesOrRefuses) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root to make another user's files";
  const NobodyCase& c = GetParam();
  testing::TempTree tree;
  const std::string folder = tree.path("lib");
  const std::string path = tree.path("lib/playlist.json");
  tree.file("lib/playlist.json", "old content");
  if (c.secondLink) {
    ASSERT_EQ(::link(path.c_str(), tree.path("lib/other").c_str()), 0);
  }
  ASSERT_EQ(::chown(path.c_str(), c.fileOwner, kNogroup), 0);
  ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
  ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
  const struct stat before = statOf(path);
  const std::string message = c.message;
  auto attempt = [&]() -> int {
    Error e = writeWhole(path, "{}");
    if (message.empty()) return e ? 1 : 0;
    return e && e.message() == "open " + path + ": " + message ? 0 : 2;
  };
  EXPECT_EQ(testing::runAsNobody(attempt), 0);
  const struct stat after = statOf(path);
  if (c.message[0] != '\0') {
    EXPECT_EQ(testing::readFile(path), "old content");
    EXPECT_EQ(after.st_ino, before.st_ino);
  } else {
    EXPECT_EQ(testing::readFile(path), "{}");
    EXPECT_EQ(after.st_ino == before.st_ino, c.sameFile);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  ::chmod(folder.c_str(), 0755);
  EXPECT_LE(namesIn(folder).size(), c.secondLink ? 2u : 1u);
}

// clang-format off
const NobodyCase kNobodyCases[] = {
    {.name = "ReadOnlyFile", .folderMode = 0777, .fileMode = 0444, .fileOwner = kNobody,
     .message = "permission denied"},
    {.name = "OwnFileInOpenFolder", .folderMode = 0777, .fileMode = 0644, .fileOwner = kNobody,
     .message = "", .sameFile = false},
    // The folder takes no new file: the playlist is written in place.
    {.name = "ReadOnlyFolder", .folderMode = 0755, .fileMode = 0644, .fileOwner = kNobody,
     .message = "", .sameFile = true},
    {.name = "ReadOnlyFolderHardLinked", .folderMode = 0755, .fileMode = 0644, .fileOwner = kNobody,
     .secondLink = true, .message = "too many links"},
    // A new file of nobody's could not be given to root: written in place.
    {.name = "GroupWritableFileOfAnother", .folderMode = 0777, .fileMode = 0664, .fileOwner = 0,
     .message = "", .sameFile = true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Access, OutputAsNobody, ::testing::ValuesIn(kNobodyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The content held for a write in place, and the write itself, on files of the tree.

// A file-size limit for the process while it lives, with the signal of a write past it ignored
// so that the write fails instead.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit rl = saved_;
    rl.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &rl), 0);
    signal_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, signal_);
  }

 private:
  struct rlimit saved_ {};
  void (*signal_)(int) = SIG_DFL;
};

// An open descriptor of a file of the tree, as the system layer's handle.
platform::File openFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  return platform::File(platform::host().files, fd);
}

// Where the in-memory file refuses more bytes (a file-size limit applies to it), the content goes
// on in the heap with every byte it held, in order.
TEST(HeldContentTest, RefusedInMemoryFileKeepsEveryByte) {
  testing::TempTree tree;
  std::string whole;
  HeldContent held(platform::host().files);
  {
    FileSizeLimit limit(64 * 1024);
    for (int i = 0; i < 6; ++i) {
      const std::string chunk(50 * 1024 + i, static_cast<char>('a' + i));
      ASSERT_FALSE(held.append(chunk));
      whole += chunk;
    }
  }
  ASSERT_EQ(held.size(), whole.size());
  tree.file("out", "");
  const platform::File out = openFile(tree.path("out"));
  ASSERT_FALSE(held.copyTo(out, 0, held.size()));
  EXPECT_TRUE(testing::readFile(tree.path("out")) == whole);
}

struct OverCase {
  const char* name;
  std::size_t oldSize;
  bool sparse = false;  // the old file is all holes
  std::size_t newSize;
  std::size_t limit = 0;  // a file-size limit; 0: none
  friend void PrintTo(const OverCase& c, std::ostream* os) { *os << c.name; }
};

class WriteOver : public ::testing::TestWithParam<OverCase> {};

// The file holds the new content alone, or on a failure the old content whole.
TEST_P(WriteOver, LeavesTheNewContentOrTheOld) {
  const OverCase& c = GetParam();
  testing::TempTree tree;
  const std::string p = tree.path("playlist.json");
  tree.file("playlist.json", c.sparse ? "" : std::string(c.oldSize, 'o'));
  if (c.sparse) {
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(c.oldSize)), 0);
  }
  const std::string old = testing::readFile(p);
  std::string doc;
  for (std::size_t i = 0; i < c.newSize; ++i) doc += static_cast<char>('a' + i % 26);
  platform::FileSteps& files = platform::host().files;
  HeldContent held(files);
  ASSERT_FALSE(held.append(doc));

  const platform::File file = openFile(p);
  platform::FileStatus status;
  ASSERT_FALSE(files.status(file, status));
  platform::Fault f;
  {
    std::optional<FileSizeLimit> limit;
    if (c.limit != 0) limit.emplace(c.limit);
    f = writeOver(files, file, status, held);
  }
  if (c.limit != 0 && c.limit < c.newSize) {
    ASSERT_TRUE(f);
    EXPECT_EQ(platform::stepError("write", p, f).message(), "write " + p + ": file too large");
    EXPECT_TRUE(testing::readFile(p) == old);
  } else {
    ASSERT_FALSE(f) << platform::stepError("write", p, f).message();
    EXPECT_TRUE(testing::readFile(p) == doc);
  }
}

const OverCase kOverCases[] = {
    {.name = "LongerOverShorter", .oldSize = 30, .newSize = 300000},
    {.name = "ShorterOverLonger", .oldSize = 300000, .newSize = 1000},
    {.name = "EmptyOverLonger", .oldSize = 5000, .newSize = 0},
    {.name = "ShorterOverSparse", .oldSize = 4 << 20, .sparse = true, .newSize = 1 << 20},
    {.name = "PastTheFileSizeLimit", .oldSize = 1000, .newSize = 300000, .limit = 100000},
    {.name = "WithinTheFileSizeLimit", .oldSize = 1000, .newSize = 30000, .limit = 100000},
};

INSTANTIATE_TEST_SUITE_P(InPlace, WriteOver, ::testing::ValuesIn(kOverCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The document in parts, built by several threads.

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

// Writes part `part` of manyGroups(), up to `items` of its items: part i holds group i / 2's
// head and the first half of its items when i is even, the rest and its end when i is odd.
void writePart(PlaylistDocument& doc, const std::vector<Group>& groups, std::size_t part,
               std::size_t items = SIZE_MAX) {
  const Group& g = groups[part / 2];
  const bool second = part % 2 == 1;
  const std::size_t half = g.Items.size() / 2;
  GroupSink* sink = doc.open(part, PartStart{part / 2, second ? half : 0});
  ASSERT_NE(sink, nullptr);
  if (!second) {
    EXPECT_FALSE(sink->beginGroup(g));
  }
  const std::size_t end = second ? g.Items.size() : half;
  for (std::size_t i = second ? half : 0; i < end && items > 0; ++i, --items) {
    Item it = g.Items[i];
    EXPECT_FALSE(sink->item(it));
  }
  if (second && items > 0) {
    EXPECT_FALSE(sink->endGroup());
  }
}

// Parts built on several threads, some several at once and finished out of order, make the
// same bytes as the document written in one go: the document puts them in order.
TEST(PlaylistDocumentTest, PartsFromManyBuildersMakeTheWholeDocument) {
  testing::TempTree tree;
  const Playlist p = manyGroups();
  const std::string whole = testing::documentOf(p);
  ASSERT_GT(whole.size(), 4 * PlaylistOutput::kBuffer);

  tree.file("playlist.json", std::string(whole.size() + 5000, 'x'));  // longer old content
  PlaylistOutput out(tree.path("playlist.json"));
  ASSERT_FALSE(out.open());
  Playlist head = p;
  head.Groups.reset();
  PlaylistDocument doc(out, head, 4);
  const std::vector<Group>& groups = *p.Groups;
  std::atomic<std::size_t> next{0};
  auto build = [&] {
    for (std::size_t part; (part = next.fetch_add(1)) < 2 * groups.size();) {
      writePart(doc, groups, part);
      ASSERT_FALSE(doc.close(part));
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(build);
  for (std::thread& t : threads) t.join();
  ASSERT_FALSE(doc.finish());
  EXPECT_TRUE(testing::readFile(tree.path("playlist.json")) == whole);
}

// Builders that stopped on an exception leave parts cut short, some written into and one
// closed behind them: after resume() the cut ones are built again from their start, by another
// number of builders, and the document is whole, each part once.
TEST(PlaylistDocumentTest, PartsCutShortAreBuiltAgainAfterResume) {
  testing::TempTree tree;
  const Playlist p = manyGroups();
  const std::string whole = testing::documentOf(p);
  PlaylistOutput out(tree.path("playlist.json"));
  ASSERT_FALSE(out.open());
  Playlist head = p;
  head.Groups.reset();
  PlaylistDocument doc(out, head, 4);
  const std::vector<Group>& groups = *p.Groups;
  for (int b = 0; b < 3; ++b) doc.joined();
  writePart(doc, groups, 0);
  ASSERT_FALSE(doc.close(0));
  writePart(doc, groups, 1, 4);  // cut short
  writePart(doc, groups, 2);
  ASSERT_FALSE(doc.close(2));  // waits for part 1
  writePart(doc, groups, 3);   // whole, never closed
  writePart(doc, groups, 4, 0);
  doc.cancel();
  EXPECT_EQ(doc.open(5, PartStart{2, 1}), nullptr);

  ASSERT_TRUE(doc.resume());
  doc.joined();
  for (std::size_t part = 1; part < 2 * groups.size(); ++part) {
    if (part == 2) continue;
    writePart(doc, groups, part);
    ASSERT_FALSE(doc.close(part));
  }
  ASSERT_FALSE(doc.finish());
  EXPECT_TRUE(testing::readFile(tree.path("playlist.json")) == whole);
}

// Once the output failed, the parts cannot go on.
TEST(PlaylistDocumentTest, NoResumeAfterTheOutputFailed) {
  PlaylistOutput out("/dev/full");
  ASSERT_FALSE(out.open());
  const Playlist p = manyGroups();
  Playlist head = p;
  head.Groups.reset();
  PlaylistDocument doc(out, head, 2);
  doc.joined();
  Error failure;
  for (std::size_t part = 0; part < 2 * p.Groups->size() && !failure; ++part) {
    writePart(doc, *p.Groups, part);
    failure = doc.close(part);
  }
  ASSERT_TRUE(failure);
  EXPECT_TRUE(doc.error());
  EXPECT_FALSE(doc.resume());
}

// With no group, "groups" is null.
TEST(PlaylistDocumentTest, NoGroupGivesNullGroups) {
  testing::TempTree tree;
  PlaylistOutput out(tree.path("playlist.json"));
  ASSERT_FALSE(out.open());
  Playlist head = playlistTemplate;
  head.Title = "T";
  PlaylistDocument doc(out, head, 1);
  ASSERT_FALSE(doc.finish());
  EXPECT_EQ(testing::readFile(tree.path("playlist.json")), testing::documentOf(head));
}

}  // namespace
}  // namespace qj

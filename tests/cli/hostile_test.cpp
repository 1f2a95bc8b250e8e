// End-to-end tests on trees that others fill: something planted where the playlist goes, names
// with control bytes, a tree that changes during the run, a scan under valgrind, and a run that
// writes nothing but its one file.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/expected.h"
#include "tests/support/crafted_names.h"
#include "tests/support/json_check.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

namespace fs = std::filesystem;
using ::qj::testing::ProcessOptions;
using ::qj::testing::ProcessResult;
using ::qj::testing::readFile;
using ::qj::testing::runTool;
using ::qj::testing::snapshot;
using ::qj::testing::TempTree;
using namespace ::qj::expected;

// ---------------------------------------------------------------------------------------------
// Planted at the default output path: only a regular file is written there, and anything else
// is refused without being opened, followed or waited on.

enum class Plant { linkToFile, danglingLink, fifo, fifoWithReader, socket, device, directory };

struct PlantCase {
  const char* what;
  Plant plant;
  const char* reason;
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.what; }

class PlantedOutput : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantedOutput, IsRefusedAndLeftAlone) {
  const PlantCase& c = GetParam();
  TempTree t;
  t.file("lib/Show/a.mp4");
  t.file("elsewhere.txt", "someone else's file\n");
  const std::string at = t.path("lib/playlist.json");
  int reader = -1;
  switch (c.plant) {
    case Plant::linkToFile:
      t.symlink(t.path("elsewhere.txt"), "lib/playlist.json");
      break;
    case Plant::danglingLink:
      t.symlink(t.path("created-through-the-link"), "lib/playlist.json");
      break;
    case Plant::fifo:
    case Plant::fifoWithReader:
      ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
      if (c.plant == Plant::fifoWithReader) reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK);
      break;
    case Plant::socket: {
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(at.size(), sizeof addr.sun_path);
      at.copy(addr.sun_path, at.size());
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(s);
      break;
    }
    case Plant::device:
      if (!testing::isRoot()) GTEST_SKIP() << "making a device node needs root";
      ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);  // a null device
      break;
    case Plant::directory:
      t.file("lib/playlist.json/keep", "k");
      break;
  }
  const fs::file_status before = fs::symlink_status(at);

  ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "P"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "write failed: open " + at + ": " + c.reason + "\n");
  EXPECT_EQ(r.out, kPlainBanner + header(t.path("lib"), "P"));
  EXPECT_EQ(fs::symlink_status(at).type(), before.type());
  EXPECT_EQ(readFile(t.path("elsewhere.txt")), "someone else's file\n");
  EXPECT_FALSE(fs::exists(t.path("created-through-the-link")));
  if (reader >= 0) {
    char buf[16];
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);  // nothing was written into the pipe
    ::close(reader);
  }
  if (c.plant == Plant::directory) {
    EXPECT_EQ(readFile(t.path("lib/playlist.json/keep")), "k");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedOutput,
    ::testing::Values(PlantCase{"link to another file", Plant::linkToFile, "is a symbolic link"},
                      PlantCase{"dangling link", Plant::danglingLink, "is a symbolic link"},
                      PlantCase{"named pipe without a reader", Plant::fifo, "is a named pipe"},
                      PlantCase{"named pipe with a reader", Plant::fifoWithReader,
                                "is a named pipe"},
                      PlantCase{"socket", Plant::socket, "is a socket"},
                      PlantCase{"device", Plant::device, "is a device"},
                      PlantCase{"directory", Plant::directory, "is a directory"}),
    ::qj::testing::CaseName());

// A hard link planted at the default output, to a file the scanning user may write but the
// planter may not: the playlist's name gets a new file, and the linked file stays as it was.
TEST(PlantedHardLink, KeepsTheFileItLinksTo) {
  TempTree t;
  t.file("lib/Show/a.mp4");
  t.file("private/secret", "secret");
  ASSERT_EQ(::chmod(t.path("private/secret").c_str(), 0600), 0);
  ASSERT_EQ(::link(t.path("private/secret").c_str(), t.path("lib/playlist.json").c_str()), 0);

  ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "P"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(t.path("private/secret")), "secret");
  EXPECT_TRUE(testing::isWellFormedJson(readFile(t.path("lib/playlist.json"))));
  struct stat st {};
  ASSERT_EQ(::stat(t.path("private/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

// The user's own -out goes where it leads: through a link, and to a character device.
TEST(ExplicitOutput, FollowsLinksAndWritesToDevices) {
  TempTree t;
  t.file("lib/Show/a.mp4");
  t.file("target.json", std::string(5000, 'x'));
  t.symlink(t.path("target.json"), "lib/playlist.json");

  ProcessResult r =
      runTool({"-dir", t.path("lib"), "-prefix", "P", "-out", t.path("lib/playlist.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(t.path("lib/playlist.json")));
  const std::string doc = readFile(t.path("target.json"));
  EXPECT_TRUE(testing::isWellFormedJson(doc));
  EXPECT_NE(doc.find("\"url\": \"P/Show/a.mp4\""), std::string::npos);

  r = runTool({"-dir", t.path("lib"), "-prefix", "P", "-out", "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// ---------------------------------------------------------------------------------------------
// Control bytes in names: the console shows them as \xNN, so every line stays one line and no
// byte of a name reaches a terminal as a command; the document escapes them as JSON does.

TEST(ControlBytes, ConsoleAndDocumentStayWellFormed) {
  TempTree t;
  const std::string root = "lib\nroot\x1b[2J";
  const std::string group = "Bad\nName\t\x1b[31m\x01";
  const std::string media = "clip\x7f\xc2\x9b\xff.mp4";
  t.file(root + "/" + group + "/" + media);
  t.file(root + "/" + group + "/clip\x7f\xc2\x9b\xff.srt");
  const std::string shownRoot = t.path("lib\\x0aroot\\x1b[2J");

  ProcessResult r = runTool({"-dir", t.path(root), "-prefix", "P\tQ"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kPlainBanner + header(shownRoot, "P\\x09Q") +
                       summary(shownRoot + "/playlist.json", "P\\x09Q/playlist.json",
                               Counts{1, 1, 1, 0, 0, 0, 0, 0}));
  const std::string doc = readFile(t.path(root + "/playlist.json"));
  EXPECT_TRUE(testing::isWellFormedJson(doc));
  EXPECT_NE(doc.find("\"name\": \"Bad\\nName\\t\\u001b[31m\\u0001\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"name\": \"clip\x7f\xc2\x9b\\ufffd\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"url\": \"P\\tQ/Bad%0AName%09%1B%5B31m%01/clip%7F%C2%9B%FF.mp4\""),
            std::string::npos)
      << doc;

  // An error line that names such a path is still one line.
  r = runTool({"-dir", t.path(root), "-prefix", "P", "-out", t.path("no\ndir/x.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "write failed: open " + t.path("no\\x0adir/x.json") + ": no such file or directory\n");
}

// ---------------------------------------------------------------------------------------------
// A tree that changes while it is scanned: directories renamed away and back, a media file
// turned into a directory of the same name and back. Every run completes with a whole document;
// a directory that was gone when its turn came is named, and nothing else is said.

TEST(ChangingTree, EveryRunWritesAWholeDocument) {
  TempTree t;
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 20; ++f) {
      t.file("lib/Show " + std::to_string(d) + "/Ep " + std::to_string(f) + ".mp4");
    }
  }
  t.file("lib/Flip/clip.mp4");
  std::atomic<bool> stop{false};
  std::thread mischief([&] {
    const std::string show = t.path("lib/Show 7"), away = t.path("away");
    const std::string clip = t.path("lib/Flip/clip.mp4");
    while (!stop) {
      ::rename(show.c_str(), away.c_str());
      ::unlink(clip.c_str());
      ::mkdir(clip.c_str(), 0755);
      std::this_thread::yield();
      ::rename(away.c_str(), show.c_str());
      ::rmdir(clip.c_str());
      ::close(::open(clip.c_str(), O_WRONLY | O_CREAT, 0644));
      std::this_thread::yield();
    }
  });
  for (int run = 0; run < 15; ++run) {
    ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "P", "-out", t.path("out.json")});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::regex warnings("(warning: skipped folder " + t.path("lib/") +
                              "(Show 7|Flip/clip\\.mp4): [a-z ]+\n)*");
    EXPECT_TRUE(std::regex_match(r.err, warnings)) << r.err;
    EXPECT_TRUE(testing::isWellFormedJson(readFile(t.path("out.json")))) << "run " << run;
  }
  stop = true;
  mischief.join();
}

// ---------------------------------------------------------------------------------------------
// Nothing but the output file is written: every entry of the tree keeps its name, type, size,
// mode and modification time.

TEST(NothingElseWritten, OnlyTheOutputFileChanges) {
  TempTree t;
  t.files({"lib/Show/Ep 1.mp4", "lib/Show/Ep 1.srt", "lib/Show/Ep 1-poster.jpg",
           "lib/Show/notes.txt", "lib/Show/.hidden.mp4", "lib/.cache/x.mp4",
           "lib/Deep/er/still/clip.mkv", "lib/Bad\nName/a.mp4", "lib/readme.txt"});
  t.dir("lib/Empty");
  t.symlink("Show", "lib/link");
  t.symlink("nowhere", "lib/dangling");
  ASSERT_EQ(::mkfifo(t.path("lib/Show/pipe.mp4").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(t.path("lib/Show/notes.txt").c_str(), 0600), 0);
  t.file("lib/playlist.json", "old");
  // Every time stamp in the past, so that a change cannot hide within the clock's resolution.
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  for (auto it = fs::recursive_directory_iterator(t.path("lib"));
       it != fs::recursive_directory_iterator(); ++it) {
    ::utimensat(AT_FDCWD, it->path().c_str(), past, AT_SYMLINK_NOFOLLOW);
  }
  ::utimensat(AT_FDCWD, t.path("lib").c_str(), past, 0);
  const std::string playlist = t.path("lib/playlist.json");
  std::vector<std::string> before = snapshot(t.path("lib"));

  ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "P"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> after = snapshot(t.path("lib"));
  // The playlist changes, and so does the time stamp of its folder, where the new file took
  // the old one's place.
  auto dropPlaylist = [&](std::vector<std::string>& v) {
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const std::string& s) {
                             return s.starts_with(playlist + " ") ||
                                    s.starts_with(t.path("lib") + " mode ");
                           }),
            v.end());
  };
  ASSERT_EQ(before.size(), after.size());
  EXPECT_NE(before, after);  // the playlist itself changed
  dropPlaylist(before);
  dropPlaylist(after);
  EXPECT_EQ(before, after);
}

// ---------------------------------------------------------------------------------------------
// One scan of a tree with a bit of everything, under valgrind: no error of any kind.

#if defined(QJSCAN_VALGRIND)
TEST(Valgrind, ScanHasNoError) {
  TempTree t;
  t.files({"lib/Show/Ep 1.mp4", "lib/Show/Ep 1.en.srt", "lib/Show/Ep 1-thumb.png",
           "lib/Show/Ep 2.mkv", "lib/Show/Ep 2.chapter.json", "lib/x/Show/a.mp4",
           "lib/Bad\nName\x1b/clip\xff.mp4", "lib/.hidden/b.mp4", "lib/song.mp3"});
  t.symlink("Show", "lib/link.mp4");
  t.file("lib/playlist.json", std::string(100000, 'x'));
  ProcessResult r = testing::runProcess(
      QJSCAN_VALGRIND, {"--quiet", "--error-exitcode=99", "--leak-check=full",
                        "--errors-for-leak-kinds=definite,indirect", "--track-fds=no",
                        testing::toolPath(), "-dir", t.path("lib"), "-prefix", "P"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testing::isWellFormedJson(readFile(t.path("lib/playlist.json"))));
}
#endif

// ---------------------------------------------------------------------------------------------
// Names that no URL may hold as they stand: each one is escaped, and names that are not UTF-8
// each keep a URL of their own, the one that reaches that very file.

TEST(UrlBytes, EveryFileHasAnAddressOfItsOwn) {
  TempTree t;
  for (int b = 0x80; b <= 0xFF; ++b)
    t.file("lib/S/n" + std::string(1, static_cast<char>(b)) + ".mp4");
  t.file("lib/[x] {y}/a\"b<c>d\\e^f`g|h.mp4");
  t.file("lib/S/\xC3\xA9t\xC3\xA9.mp4");
  t.file("lib/S/\xC3\xA9t\xC3\xA9.\xF0\x9F\x8E\xAC.srt");
  t.dir("lib/Caf\xC3\xA9");
  const std::string out = t.path("lib/Caf\xC3\xA9/all.json");
  ProcessResult r = runTool({"-dir", t.path("lib"), "-prefix", "http://h:8000/", "-out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string doc = readFile(out);
  EXPECT_TRUE(testing::isWellFormedJson(doc));
  constexpr char kHex[] = "0123456789ABCDEF";
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string url =
        std::string("\"url\": \"http://h:8000/S/n%") + kHex[b >> 4] + kHex[b & 0xF] + ".mp4\"";
    EXPECT_NE(doc.find(url), std::string::npos) << url;
  }
  EXPECT_NE(
      doc.find("\"url\": \"http://h:8000/%5Bx%5D%20%7By%7D/a%22b%3Cc%3Ed%5Ce%5Ef%60g%7Ch.mp4\""),
      std::string::npos)
      << doc;
  // UTF-8 names too, in the item's URL and its companion's.
  EXPECT_NE(doc.find("\"url\": \"http://h:8000/S/%C3%A9t%C3%A9.mp4\""), std::string::npos);
  EXPECT_NE(doc.find("\"http://h:8000/S/%C3%A9t%C3%A9.%F0%9F%8E%AC.srt\""), std::string::npos)
      << doc;
  EXPECT_EQ(doc.find("\\ufffd.mp4\""), std::string::npos);
  // Every address in the document is ASCII, and so is the playlist's own.
  for (std::size_t at = doc.find("\"http://"); at != std::string::npos;
       at = doc.find("\"http://", at + 1)) {
    const std::string url = doc.substr(at + 1, doc.find('"', at + 1) - at - 1);
    EXPECT_TRUE(std::all_of(url.begin(), url.end(), [](char c) { return c > 0; })) << url;
  }
  EXPECT_NE(r.out.find("  playlist URL   : http://h:8000/Caf%C3%A9/all.json\n"), std::string::npos)
      << r.out;
}

// ---------------------------------------------------------------------------------------------
// A folder whose names and listing order are crafted against the name sort, scanned on one
// thread with a small stack. Needs a file system that lists in creation order (tmpfs does) or
// its reverse.

TEST(SlowCraftedNames, ListingSortsInASmallStack) {
  const std::vector<std::string> names = testing::craftedNames(45000);
  std::string top = "/dev/shm/qjscan-crafted-XXXXXX";
  if (::mkdtemp(top.data()) == nullptr) GTEST_SKIP() << "no /dev/shm to build the listing in";
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{top};
  const std::string show = top + "/lib/Show";
  std::filesystem::create_directories(show);
  auto make = [&](bool reversed) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& n = names[reversed ? names.size() - 1 - i : i];
      ::close(::open((show + "/" + n).c_str(), O_WRONLY | O_CREAT, 0644));
    }
  };
  auto listed = [&] {
    std::vector<std::string> got;
    DIR* d = ::opendir(show.c_str());
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') got.emplace_back(e->d_name);
    }
    ::closedir(d);
    return got;
  };
  make(false);
  if (listed() != names) {
    for (const std::string& n : names) ::unlink((show + "/" + n).c_str());
    make(true);
    if (listed() != names) GTEST_SKIP() << "the file system of /dev/shm reorders its listings";
  }

  ProcessOptions o;
  o.env = {"QJSCAN_THREADS=1"};
  o.stackLimit = 512 * 1024;
  ProcessResult r = runTool({"-dir", top + "/lib", "-prefix", "P", "-out", "/dev/null"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  items          : 45000\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qj

// End-to-end tests of the run's threads: QJSCAN_THREADS, the same document at every thread
// count, and the progress line a terminal's standard error shows.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/progress.h"
#include "playlist/document.h"
#include "playlist/output.h"
#include "scanner/scanner.h"
#include "tests/support/json_check.h"
#include "tests/support/names.h"
#include "tests/support/process.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

using ::qj::testing::ProcessOptions;
using ::qj::testing::ProcessResult;
using ::qj::testing::readFile;
using ::qj::testing::runTool;
using ::qj::testing::TempTree;
using ::qj::testing::withoutIds;

// A library of many small groups and one large one whose items fill many parts of the document.
class Threads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempTree;
    for (int show = 0; show < 300; ++show) {
      const std::string d = "lib/Show " + std::to_string(show) + "/Season 1/";
      tree_->files({d + "Ep 1.mp4", d + "Ep 2.mkv", d + "Ep 1.srt", d + "Ep 2-poster.jpg"});
    }
    for (int ep = 0; ep < 2000; ++ep) {
      const std::string b = "lib/Big/Ep " + std::to_string(10000 + ep).substr(1);
      tree_->files({b + ".mp4", b + ".en.vtt", b + "_thumb.jpg"});
    }
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  static ProcessResult run(const std::string& threads, ProcessOptions o = {}) {
    o.env.push_back(threads.empty() ? "QJSCAN_THREADS" : "QJSCAN_THREADS=" + threads);
    return runTool({"-dir", tree_->path("lib"), "-prefix", "P", "-out", tree_->path("out.json")},
                   o);
  }

  static TempTree* tree_;
};
TempTree* Threads::tree_ = nullptr;

TEST_F(Threads, EveryCountWritesTheDocumentAndSummaryOfOne) {
  const ProcessResult one = run("1");
  ASSERT_EQ(one.status, 0) << one.err;
  const std::string doc = withoutIds(readFile(tree_->path("out.json")));
  for (const char* threads : {"", "2", "7", "64"}) {
    SCOPED_TRACE(std::string("QJSCAN_THREADS=") + threads);
    const ProcessResult many = run(threads);
    ASSERT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.err, "");
    // Not EXPECT_EQ: a diff of two documents of megabytes takes gtest minutes.
    EXPECT_TRUE(withoutIds(readFile(tree_->path("out.json"))) == doc);
  }
}

struct ThreadsCase {
  const char* what;
  const char* value;
  bool valid;
  friend void PrintTo(const ThreadsCase& c, std::ostream* os) { *os << c.what; }
};

// Whether the value is taken does not depend on the library: a small one serves.
class ThreadsValue : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(ThreadsValue, IsTakenOrRefusedInOneLine) {
  const ThreadsCase& c = GetParam();
  TempTree t;
  t.files({"lib/A/Ep 1.mp4", "lib/A/Ep 1.srt", "lib/B/Ep 2.mkv"});
  t.file("out.json", "old");
  ProcessOptions o;
  o.env.push_back(std::string("QJSCAN_THREADS=") + c.value);
  const ProcessResult r =
      runTool({"-dir", t.path("lib"), "-prefix", "P", "-out", t.path("out.json")}, o);
  if (c.valid) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // refused before the banner
    EXPECT_EQ(r.err, std::string("invalid QJSCAN_THREADS: \"") + c.value +
                         "\" is not a whole number from 1 to 256\n");
    EXPECT_EQ(readFile(t.path("out.json")), "old");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThreadsValue,
    ::testing::Values(ThreadsCase{"one", "1", true}, ThreadsCase{"the most", "256", true},
                      ThreadsCase{"leading zeros", "008", true}, ThreadsCase{"zero", "0", false},
                      ThreadsCase{"too many", "257", false},
                      ThreadsCase{"far too many", "99999999999999999999", false},
                      ThreadsCase{"negative", "-1", false}, ThreadsCase{"a word", "many", false},
                      ThreadsCase{"a fraction", "1.5", false},
                      ThreadsCase{"a blank before", " 4", false},
                      ThreadsCase{"a blank after", "4 ", false},
                      ThreadsCase{"a plus sign", "+4", false}),
    ::qj::testing::CaseName());

// What a terminal shows of a text drawn with carriage returns: each return goes back to the
// start of the line, and what follows overwrites it.
std::string shownOnTerminal(const std::string& drawn) {
  std::string screen, line;
  std::size_t column = 0;
  for (char ch : drawn) {
    if (ch == '\r') {
      column = 0;
    } else if (ch == '\n') {
      screen += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
      line.clear();
      column = 0;
    } else {
      if (column < line.size()) {
        line[column] = ch;
      } else {
        line += ch;
      }
      ++column;
    }
  }
  return screen + line.substr(0, line.find_last_not_of(' ') + 1);
}

// At least one line drawn, then blanked out.
const std::regex kDrawn(
    "(\\r\\d+ directories, \\d+ files read(, \\d+ of \\d+ groups, \\d+ of \\d+ items written)? *)+"
    "\\r *\\r");

// On a terminal, with the run held up once the scan has begun for longer than the line waits
// before its first drawing: however fast the machine, the line is drawn.
ProcessOptions onTerminal() {
  ProcessOptions o;
  o.stderrTerminal = true;
  o.pauseAfter = "prefix   : P\n\n";
  o.pauseMs = 600;
  return o;
}

TEST_F(Threads, TerminalGetsNothingElseAndIsLeftClean) {
  const ProcessResult piped = run("2");
  ASSERT_EQ(piped.status, 0) << piped.err;
  const ProcessResult shown = run("2", onTerminal());
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, piped.out);
  EXPECT_TRUE(std::regex_match(shown.err, kDrawn)) << shown.err;
  EXPECT_EQ(shownOnTerminal(shown.err), "");
}

TEST_F(Threads, ErrorAfterProgressIsOneLineOnACleanTerminal) {
  // The document outgrows the file-size limit with its last bytes, once every group is built.
  const std::string out = tree_->path("out.json");
  ASSERT_EQ(runTool({"-dir", tree_->path("lib"), "-prefix", "P", "-out", out}).status, 0);
  ProcessOptions o = onTerminal();
  o.fileSizeLimit = static_cast<long>(readFile(out).size()) - 1;
  const ProcessResult r = runTool({"-dir", tree_->path("lib"), "-prefix", "P", "-out", out}, o);
  EXPECT_EQ(r.status, 1);
  const std::string line = "write failed: write " + out + ": file too large\n";
  ASSERT_GE(r.err.size(), line.size());
  EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line);
  EXPECT_TRUE(std::regex_match(r.err.substr(0, r.err.size() - line.size()), kDrawn)) << r.err;
  EXPECT_EQ(shownOnTerminal(r.err), line);
}

// What the line draws, kept by its writer as it comes from the line's own thread.
class Drawn {
 public:
  ProgressLine::Writer writer() {
    return [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += s;
    };
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // Waits, within reason, for the text to hold part.
  void waitFor(const std::string& part) {
    for (int i = 0; i < 10000 && text().find(part) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The line itself, drawn every few milliseconds.
TEST(ProgressLine, RedrawsOverItselfAndErasesItselfWhenStopped) {
  ScanProgress p;
  p.directories = 12000;
  p.files = 400000;
  Drawn drawn;
  ProgressLine line(p, std::chrono::milliseconds(5), drawn.writer());
  drawn.waitFor("12000 directories, 400000 files read");
  p.groups = 10;
  p.groupsBuilt = 3;
  p.items = 500;
  p.itemsBuilt = 256;
  p.counted = true;
  line.building();
  drawn.waitFor("3 of 10 groups, 256 of 500 items written");
  // Shorter than the line before: the rest of that one is blanked.
  p.directories = 1;
  p.files = 2;
  p.groupsBuilt = 4;
  drawn.waitFor("4 of 10");
  line.stop();
  const std::string all = drawn.text();
  EXPECT_EQ(shownOnTerminal(all.substr(0, all.rfind('\r', all.size() - 2))),
            "1 directories, 2 files read, 4 of 10 groups, 256 of 500 items written");
  EXPECT_TRUE(std::regex_match(all, kDrawn)) << all;
  EXPECT_EQ(shownOnTerminal(all), "");
  line.stop();  // once is enough
  EXPECT_EQ(drawn.text(), all);
}

TEST(ProgressLine, IsCutToTheTerminalsWidth) {
  ScanProgress p;
  p.directories = 12000;
  p.files = 400000;
  Drawn drawn;
  {
    ProgressLine line(p, std::chrono::milliseconds(5), drawn.writer(), 20);
    drawn.waitFor("\r");
  }
  // Every line fits in 19 columns, so the carriage return takes each one back whole.
  const std::string all = drawn.text();
  ASSERT_FALSE(all.empty());
  for (std::size_t at = 0; (at = all.find('\r', at)) != std::string::npos; ++at) {
    const std::size_t end = std::min(all.find('\r', at + 1), all.size());
    EXPECT_LE(end - at - 1, 19u) << all;
  }
  EXPECT_NE(all.find("\r12000 directories"), std::string::npos) << all;
  EXPECT_EQ(shownOnTerminal(all), "");
}

TEST(ProgressText, SaysWhatWasReadThenWhatWasWritten) {
  ScanProgress p;
  p.directories = 12;
  p.files = 345;
  p.groups = 10;
  p.groupsBuilt = 3;
  p.items = 40;
  p.itemsBuilt = 7;
  EXPECT_EQ(progressText(p, false), "12 directories, 345 files read");
  // Building, but the walk's totals are not both in yet.
  EXPECT_EQ(progressText(p, true), "12 directories, 345 files read");
  p.counted = true;
  EXPECT_EQ(progressText(p, false), "12 directories, 345 files read");
  EXPECT_EQ(progressText(p, true),
            "12 directories, 345 files read, 3 of 10 groups, 7 of 40 items written");
}

// One directory of many entries, scanned for real with the line drawn every millisecond: the
// counts move while the directory is read (no directory is done yet, some files are counted)
// and while its one group is built (some items are written, the group is not).
TEST(SlowProgressLine, MovesInsideOneHugeDirectory) {
  constexpr int kEpisodes = 25000;  // four entries each
  TempTree tree;
  for (int ep = 0; ep < kEpisodes; ++ep) {
    const std::string b = "Ep " + std::to_string(100000 + ep).substr(1);
    tree.files({b + ".mp4", b + ".srt", b + "-poster.jpg", b + ".chapter.json"});
  }
  scanner s;
  s.root = tree.root();
  s.prefix = "P";
  s.walkThreads = WalkReaders{1, 1};
  ScanProgress p;
  s.progress = &p;
  TempTree out;
  PlaylistOutput output(out.path("playlist.json"));
  ASSERT_FALSE(output.open());
  PlaylistDocument document(output, playlistTemplate, 2);
  Drawn drawn;
  ProgressLine line(p, std::chrono::milliseconds(1), drawn.writer());
  MediaDirsFound walked = s.findMediaDirs();
  ASSERT_FALSE(walked.error);
  line.building();
  const GroupsBuilt built = s.buildGroups(walked.dirs, document);
  ASSERT_FALSE(built.error);
  line.stop();
  ASSERT_FALSE(document.finish());
  ASSERT_EQ(built.counts.itemCount, kEpisodes);

  const std::regex drawnLine(
      "(\\d+) directories, (\\d+) files read(, (\\d+) of 1 groups, (\\d+) of (\\d+) items "
      "written)?");
  bool whileRead = false, whileBuilt = false;
  const std::string all = drawn.text();
  for (std::size_t at = 0; (at = all.find('\r', at)) != std::string::npos;) {
    const std::size_t end = std::min(all.find('\r', at + 1), all.size());
    const std::string text = all.substr(at + 1, end - at - 1);
    at = end;
    std::smatch m;
    if (!std::regex_search(text, m, drawnLine)) continue;
    const unsigned long files = std::stoul(m[2]);
    whileRead = whileRead || (m[1] == "0" && files > 0 && files < 4UL * kEpisodes);
    if (m[3].matched) {
      EXPECT_EQ(m[6], std::to_string(kEpisodes)) << text;
      const unsigned long items = std::stoul(m[5]);
      whileBuilt = whileBuilt || (m[4] == "0" && items > 0 && items < kEpisodes);
    }
  }
  EXPECT_TRUE(whileRead) << all.substr(0, 2000);
  EXPECT_TRUE(whileBuilt) << all.substr(0, 2000);
}

}  // namespace
}  // namespace qj

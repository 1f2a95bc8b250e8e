// The walk: every directory read once whatever the number of readers, never more readers than
// the most allowed, under descriptor limits and past file system loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "scanner/walk.h"
#include "tests/support/fake_system.h"
#include "tests/support/names.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

using testing::TempTree;

// Notes every directory read, as often as it is, and which reader threads (by number) read.
class ReaderVisitor final : public WalkVisitor {
 public:
  bool enter(unsigned, std::string_view) override { return true; }
  void file(unsigned, std::string_view) override {}
  bool listed(unsigned reader, const std::string& path, bool) override {
    std::lock_guard<std::mutex> lock(mu_);
    readers.insert(reader);
    paths.push_back(path);
    return true;
  }
  void unread(unsigned, const std::string&, const Error&) override {}

  std::set<unsigned> readers;
  std::vector<std::string> paths;

 private:
  std::mutex mu_;
};

struct ReadersCase {
  const char* what;
  WalkReaders readers;
};

std::ostream& operator<<(std::ostream& os, const ReadersCase& c) { return os << c.what; }

class Readers : public ::testing::TestWithParam<ReadersCase> {};

// When more readers start is the read queue's rule, tested on its own with the listing times as
// data; here, a real tree read by real threads.
TEST_P(Readers, EveryDirectoryIsReadOnceByReadersBelowTheMost) {
  const ReadersCase& c = GetParam();
  TempTree t;
  constexpr int kDirs = 300;
  for (int d = 0; d < kDirs; ++d) t.file("lib/d" + std::to_string(d) + "/a.mp4");
  ReaderVisitor v;
  ASSERT_FALSE(walkTree(t.path("lib"), c.readers, v));
  EXPECT_EQ(v.paths.size(), kDirs + 1u);
  EXPECT_EQ(std::set<std::string>(v.paths.begin(), v.paths.end()).size(), v.paths.size());
  ASSERT_FALSE(v.readers.empty());
  EXPECT_LT(*v.readers.rbegin(), c.readers.most);
}

INSTANTIATE_TEST_SUITE_P(Walk, Readers,
                         ::testing::Values(ReadersCase{"one may grow to eight", {1, 8}},
                                           ReadersCase{"two may grow to sixteen", {2, 16}},
                                           ReadersCase{"one stays one", {1, 1}},
                                           ReadersCase{"three stay three", {3, 3}}),
                         ::qj::testing::CaseName());

// Notes every directory read and every one that could not be.
class NotingVisitor final : public WalkVisitor {
 public:
  bool enter(unsigned, std::string_view) override { return true; }
  void file(unsigned, std::string_view) override {}
  bool listed(unsigned, const std::string& path, bool) override {
    std::lock_guard<std::mutex> lock(mu_);
    paths.insert(path);
    return true;
  }
  void unread(unsigned, const std::string& path, const Error& why) override {
    std::lock_guard<std::mutex> lock(mu_);
    skipped.push_back(path + ": " + why.message());
  }

  std::set<std::string> paths;
  std::vector<std::string> skipped;

 private:
  std::mutex mu_;
};

struct LimitCase {
  const char* what;
  std::size_t descriptors;  // the most the process may have open at once
  WalkReaders readers;
};

std::ostream& operator<<(std::ostream& os, const LimitCase& c) { return os << c.what; }

class DescriptorLimit : public ::testing::TestWithParam<LimitCase> {};

// Out of descriptors, the walk keeps fewer directories open, down to one at a time, and still
// reads every directory once; it never holds more than the system gives.
TEST_P(DescriptorLimit, EveryDirectoryIsReadOnce) {
  const LimitCase& c = GetParam();
  testing::FakeSystem fs;
  std::set<std::string> want{"/lib"};
  // Deep enough that a walk holding every parent open would need more than the limit.
  for (int a = 0; a < 4; ++a) {
    std::string path = "/lib/a" + std::to_string(a);
    for (int depth = 0; depth < 6; ++depth) {
      want.insert(path);
      fs.file(path + "/x.mp4");
      path += "/d" + std::to_string(depth);
    }
  }
  fs.limitDescriptors(c.descriptors);
  NotingVisitor v;
  const Error e = walkTree("/lib", c.readers, v, fs);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(v.paths, want);
  EXPECT_TRUE(v.skipped.empty()) << v.skipped.front();
  EXPECT_LE(fs.mostOpenHandles(), c.descriptors);
  EXPECT_EQ(fs.openHandles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Walk, DescriptorLimit,
                         ::testing::Values(LimitCase{"one at a time", 1, {1, 1}},
                                           LimitCase{"two", 2, {1, 1}},
                                           LimitCase{"three on four readers", 3, {4, 4}},
                                           LimitCase{"five on four readers", 5, {4, 4}},
                                           LimitCase{"plenty", 1000, {2, 2}}),
                         ::qj::testing::CaseName());

struct LoopCase {
  const char* what;
  std::vector<const char*> files;
  std::vector<std::pair<const char*, const char*>> mounts;  // where, and which folder
  std::set<std::string> read;
  std::vector<std::string> skipped;
};

std::ostream& operator<<(std::ostream& os, const LoopCase& c) { return os << c.what; }

// The folders of each case, read with one reader and with several, with descriptors to spare and
// with one at a time (every folder then reached again by its path).
class Loops : public ::testing::TestWithParam<std::tuple<LoopCase, unsigned, std::size_t>> {};

// A folder that is one of those on its own path from the root, mounted again below itself, is
// not read: it would read them again, once more for each turn of the loop.
TEST_P(Loops, AFolderAboveItselfIsNotReadAgain) {
  const auto& [c, readers, descriptors] = GetParam();
  testing::FakeSystem fs;
  for (const char* f : c.files) fs.file(f);
  for (const auto& [at, folder] : c.mounts) fs.mountFolder(at, folder);
  fs.limitDescriptors(descriptors);
  NotingVisitor v;
  const Error e = walkTree("/lib", WalkReaders{readers, readers}, v, fs);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(v.paths, c.read);
  std::sort(v.skipped.begin(), v.skipped.end());
  EXPECT_EQ(v.skipped, c.skipped);
  EXPECT_EQ(fs.openHandles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Walk, Loops,
    ::testing::Combine(
        ::testing::Values(
            LoopCase{"a folder mounted in its own subfolder",
                     {"/lib/a/x.mp4", "/lib/a/b/y.mp4"},
                     {{"/lib/a/b/loop", "/lib/a"}},
                     {"/lib", "/lib/a", "/lib/a/b"},
                     {"/lib/a/b/loop: file system loop"}},
            LoopCase{"the root mounted below itself, twice",
                     {"/lib/a/x.mp4"},
                     {{"/lib/a/top", "/lib"}, {"/lib/again", "/lib"}},
                     {"/lib", "/lib/a"},
                     {"/lib/a/top: file system loop", "/lib/again: file system loop"}},
            // Not a loop: the folder is not on its own path, and is read once more, as it is met.
            LoopCase{"a folder mounted beside itself",
                     {"/lib/a/x.mp4", "/lib/c/y.mp4"},
                     {{"/lib/c/also", "/lib/a"}},
                     {"/lib", "/lib/a", "/lib/c", "/lib/c/also"},
                     {}}),
        ::testing::Values(1u, 2u, 16u), ::testing::Values(std::size_t{1000}, std::size_t{1})),
    [](const auto& info) {
      return testing::testName(std::get<0>(info.param).what) + "_" +
             std::to_string(std::get<1>(info.param)) + "_readers_" +
             std::to_string(std::get<2>(info.param)) + "_descriptors";
    });

// A share without inode numbers gives every folder the same id: that tells nothing, and no
// folder is taken for one above it.
TEST(Loops, FoldersWithoutInodeNumbersAreAllRead) {
  for (const auto& [readers, descriptors] :
       {std::pair{1u, std::size_t{1000}}, std::pair{16u, std::size_t{1000}},
        std::pair{1u, std::size_t{1}}}) {
    testing::FakeSystem fs;
    fs.file("/lib/a/b/x.mp4");
    fs.file("/lib/c/y.mp4");
    fs.inodeNumbers(false);
    fs.limitDescriptors(descriptors);
    NotingVisitor v;
    const Error e = walkTree("/lib", WalkReaders{readers, readers}, v, fs);
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(v.paths, (std::set<std::string>{"/lib", "/lib/a", "/lib/a/b", "/lib/c"}));
    EXPECT_TRUE(v.skipped.empty()) << v.skipped.front();
  }
}

// With no descriptor at all, the walk fails rather than leave directories out.
TEST(DescriptorLimit, NoneFailsTheWalk) {
  testing::FakeSystem fs;
  fs.file("/lib/a/x.mp4");
  fs.limitDescriptors(0);
  NotingVisitor v;
  const Error e = walkTree("/lib", WalkReaders{1, 1}, v, fs);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.kind(), Error::Kind::noDescriptors);
  EXPECT_EQ(e.message(), "open /lib: too many open files");
}

}  // namespace
}  // namespace qj

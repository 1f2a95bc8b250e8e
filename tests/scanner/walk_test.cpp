// The walk's readers: more of them while listings wait, never more than the most allowed, and
// every directory read once whatever their number.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scanner/walk.h"
#include "tests/support/names.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

using testing::TempTree;

// Waits a little in every listing, as a reader does on a cold disk or a network share, and
// notes which lanes read and which directories.
class WaitingVisitor final : public WalkVisitor {
 public:
  bool enter(std::string_view) override { return true; }
  void file(unsigned, std::string_view) override {}
  void listed(unsigned lane, const std::string& path, bool) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(mu_);
    lanes.insert(lane);
    paths.push_back(path);
  }
  void unread(unsigned, const std::string&, const Error&) override {}

  std::set<unsigned> lanes;
  std::vector<std::string> paths;

 private:
  std::mutex mu_;
};

struct ReadersCase {
  const char* what;
  WalkReaders readers;
  bool grows;  // more lanes read than the walk began with
};

std::ostream& operator<<(std::ostream& os, const ReadersCase& c) { return os << c.what; }

class Readers : public ::testing::TestWithParam<ReadersCase> {};

TEST_P(Readers, FollowTheWaiting) {
  const ReadersCase& c = GetParam();
  TempTree t;
  constexpr int kDirs = 300;
  for (int d = 0; d < kDirs; ++d) t.file("lib/d" + std::to_string(d) + "/a.mp4");
  WaitingVisitor v;
  ASSERT_FALSE(walkTree(t.path("lib"), c.readers, v));
  EXPECT_EQ(v.paths.size(), kDirs + 1u);
  EXPECT_EQ(std::set<std::string>(v.paths.begin(), v.paths.end()).size(), v.paths.size());
  ASSERT_FALSE(v.lanes.empty());
  EXPECT_LT(*v.lanes.rbegin(), c.readers.most);
  if (c.grows) {
    EXPECT_GT(v.lanes.size(), c.readers.first);
  }
}

INSTANTIATE_TEST_SUITE_P(Walk, Readers,
                         ::testing::Values(ReadersCase{"one may grow to eight", {1, 8}, true},
                                           ReadersCase{"two may grow to sixteen", {2, 16}, true},
                                           ReadersCase{"one stays one", {1, 1}, false},
                                           ReadersCase{"three stay three", {3, 3}, false}),
                         ::qj::testing::CaseName());

}  // namespace
}  // namespace qj

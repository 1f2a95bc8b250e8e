// The claim a watch holds on its playlist: two claims meet exactly when they name one file, and
// the claim goes with its holder.
#include "platform/watch_claim.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/names.h"

namespace qj {
namespace {

using platform::claimPlaylist;
using platform::DirId;

struct ClaimPair {
  const char* what;
  DirId folderA;
  std::string nameA;
  DirId folderB;
  std::string nameB;
  bool meet;  // the second claim finds the first's
};

void PrintTo(const ClaimPair& c, std::ostream* os) { *os << c.what; }

// Folders no file system of the test's own has, so that no watch running meanwhile meets them.
constexpr DirId kFolder{0xfeedfacecafe, 0x1234567890abcdef};
constexpr DirId kOtherInode{0xfeedfacecafe, 0x1234567890abcdee};
constexpr DirId kOtherDevice{0xfeedfacecaff, 0x1234567890abcdef};

const std::string kLong(200, 'n');

class ClaimPairs : public ::testing::TestWithParam<ClaimPair> {};

TEST_P(ClaimPairs, MeetOnlyForOneFile) {
  const ClaimPair& c = GetParam();
  platform::ClaimResult a = claimPlaylist(c.folderA, c.nameA);
  ASSERT_FALSE(a.error) << a.error.message();
  ASSERT_FALSE(a.taken);
  EXPECT_EQ(a.claim.descriptors(), 1U);
  platform::ClaimResult b = claimPlaylist(c.folderB, c.nameB);
  EXPECT_FALSE(b.error) << b.error.message();
  EXPECT_EQ(b.taken, c.meet);
  EXPECT_EQ(b.claim.descriptors(), c.meet ? 0U : 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ClaimPairs,
    ::testing::Values(
        ClaimPair{"the same file", kFolder, "playlist.json", kFolder, "playlist.json", true},
        ClaimPair{"another name", kFolder, "playlist.json", kFolder, "other.json", false},
        ClaimPair{"another folder", kFolder, "playlist.json", kOtherInode, "playlist.json", false},
        ClaimPair{"another device", kFolder, "playlist.json", kOtherDevice, "playlist.json", false},
        ClaimPair{"the same long name", kFolder, kLong, kFolder, kLong, true},
        ClaimPair{"long names apart in their last byte", kFolder, kLong + "a", kFolder, kLong + "b",
                  false}),
    testing::CaseName());

TEST(PlaylistClaim, GoesWithItsHolder) {
  {
    platform::ClaimResult first = claimPlaylist(kFolder, "gone.json");
    ASSERT_FALSE(first.error) << first.error.message();
    platform::WatchClaim moved = std::move(first.claim);
    EXPECT_EQ(first.claim.descriptors(), 0U);
    EXPECT_TRUE(claimPlaylist(kFolder, "gone.json").taken);
  }
  platform::ClaimResult again = claimPlaylist(kFolder, "gone.json");
  EXPECT_FALSE(again.taken);
  EXPECT_EQ(again.claim.descriptors(), 1U);
}

// The key keeps to its room, and a name that does not fit is told apart by its hash.
TEST(PlaylistClaim, KeyKeepsToItsRoom) {
  const std::string fits = platform::claimKey(kFolder, "playlist.json", 107);
  EXPECT_EQ(fits, "qjscan-watch-feedfacecafe-1234567890abcdef/playlist.json");
  for (const std::size_t room : {0UL, 64UL, 107UL}) {
    SCOPED_TRACE(room);
    const std::string key = platform::claimKey(kFolder, kLong, room);
    EXPECT_LE(key.size(), 64U);
    EXPECT_NE(key, platform::claimKey(kFolder, kLong + "x", room));
  }
}

}  // namespace
}  // namespace qj

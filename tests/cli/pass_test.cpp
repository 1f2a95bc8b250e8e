// What one scan pass returns, over the fake system layer: its outcome, its error, whether it read
// the tree, what it found, and that it prints nothing itself, which the run and the watch rely on.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>

#include "cli/run.h"
#include "tests/support/fake_system.h"
#include "tests/support/names.h"

namespace qj {
namespace {

using testing::FakeSystem;
using testing::Step;

// The library's root; with no -out the output is the playlist inside it, kPlaylist, and the errors
// below name that path.
constexpr const char* kRoot = "/srv/lib";
constexpr const char* kPlaylist = "/srv/lib/playlist.json";
// Ends the error only when the default output's own folder takes no new file; an -out folder that
// takes none, or a read-only playlist in a folder that takes a file, gets the bare error.
constexpr const char* kHint =
    " (the library's folder takes no new file: give -out a path you may write)";

struct PassCase {
  const char* what;
  std::function<void(FakeSystem&)> setUp = {};
  const char* out = "";            // -out; "" for the default output
  // When true, a first pass runs before setUp and its digest is handed to the second pass as
  // unchangedIf.
  bool sameNamesAsBefore = false;  // unchangedIf holds the digest of the library as it is
  PassOutcome outcome = PassOutcome::written;
  std::string error = "";  // the error's message
  // False only where the walk itself failed, as in the scanFailed case.
  bool walked = true;
  std::int64_t groups = 2;
  std::int64_t items = 3;
  // Each skipped folder as one "path: reason" line ending in "\n", the form the loop below builds.
  std::string skipped = "";  // "path: reason" of each folder not read
  friend void PrintTo(const PassCase& c, std::ostream* os) { *os << c.what; }
};

class Pass : public ::testing::TestWithParam<PassCase> {};

TEST_P(Pass, ReturnsWhatItDidAndPrintsNothing) {
  const PassCase& c = GetParam();
  FakeSystem fs;
  fs.file("/srv/lib/Kids/Ep 1.mp4");
  fs.file("/srv/lib/Kids/Ep 1.srt");
  fs.file("/srv/lib/Films/Big.mkv");
  fs.file("/srv/lib/Films/Small.mp4");
  fs.dir("/srv/out");
  const RunSettings settings{kRoot, "http://h:8000",   outputTarget(kRoot, c.out),
                             "T",   WalkReaders{1, 1}, 1};
  // Stays zeroed unless a first pass fills it, and is only passed on when sameNamesAsBefore is
  // set.
  NamesDigest before{};
  if (c.sameNamesAsBefore) {
    // The first pass has to write, or its digest would not stand for the library as the second
    // pass sees it.
    const PassResult first = scanPass(settings, fs.system(), {.progress = false, .digest = true});
    ASSERT_EQ(first.outcome, PassOutcome::written) << first.error.message();
    before = first.names;
  }
  // Counted before setUp and the second pass, so an unchanged outcome can be checked to have
  // created no file at all.
  const std::size_t created = fs.calls(Step::createNew);
  // Runs after the first pass, so "a name added" changes the tree away from the digest it is
  // compared with.
  if (c.setUp) c.setUp(fs);

  // With no digest given, unchangedIf is null and the pass writes whatever it finds.
  const PassResult r = scanPass(
      settings, fs.system(),
      {.progress = false, .digest = true, .unchangedIf = c.sameNamesAsBefore ? &before : nullptr});
  EXPECT_EQ(r.outcome, c.outcome);
  EXPECT_EQ(r.error.message(), c.error);
  EXPECT_EQ(r.walked, c.walked);
  // The counts are compared only for a written pass.
  if (r.outcome == PassOutcome::written) {
    EXPECT_EQ(r.found.groupCount, c.groups);
    EXPECT_EQ(r.found.itemCount, c.items);
  }
  std::string skipped;
  // For example, openBelow failing once with EACCES leaves Films unread: one group, one item, and
  // "/srv/lib/Films: permission denied\n".
  for (const SkippedDir& d : r.found.skipped) skipped += d.path + ": " + d.reason + "\n";
  EXPECT_EQ(skipped, c.skipped);
  if (r.outcome == PassOutcome::unchanged) {
    EXPECT_EQ(fs.calls(Step::createNew), created) << "an unchanged library writes no file";
  }
  // 1 for a failed scan or write, 0 for a written or unchanged pass.
  EXPECT_EQ(exitStatus(r),
            r.outcome == PassOutcome::scanFailed || r.outcome == PassOutcome::writeFailed ? 1 : 0);
  // The pass prints nothing to either stream; a failure reaches the caller only through r.error.
  EXPECT_EQ(fs.out(), "");
  EXPECT_EQ(fs.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Pass,
    ::testing::Values(
        PassCase{.what = "a new library is written"},
        PassCase{.what = "the same names write nothing",
                 .sameNamesAsBefore = true,
                 .outcome = PassOutcome::unchanged},
        PassCase{.what = "a name added is written though a digest was given",
                 .setUp = [](FakeSystem& fs) { fs.file("/srv/lib/Kids/Ep 2.mp4"); },
                 .sameNamesAsBefore = true,
                 .items = 4},
        PassCase{.what = "a folder not read is told, not warned of",
                 .setUp = [](FakeSystem& fs) { fs.failOnce(Step::openBelow, EACCES); },
                 .groups = 1,
                 .items = 1,
                 .skipped = "/srv/lib/Films: permission denied\n"},
        PassCase{.what = "a failed walk is a failed scan, not walked",
                 .setUp = [](FakeSystem& fs) { fs.fail(Step::readDir, EIO); },
                 .outcome = PassOutcome::scanFailed,
                 .error = "walk root dir: read /srv/lib: input/output error",
                 .walked = false},
        PassCase{.what = "a library folder that takes no file points to -out",
                 .setUp = [](FakeSystem& fs) { fs.readOnlyFolder(kRoot); },
                 .outcome = PassOutcome::writeFailed,
                 .error = std::string("open ") + kPlaylist + ": permission denied" + kHint},
        PassCase{
            .what = "a library folder that takes no file points to -out past a read-only playlist",
            .setUp =
                [](FakeSystem& fs) {
                  // A playlist with mode 0444 in a folder that takes no new file still gets the
                  // hint, unlike the next case, where the folder takes a file.
                  fs.file(kPlaylist, "old", 0444);
                  fs.readOnlyFolder(kRoot);
                },
            .outcome = PassOutcome::writeFailed,
            .error = std::string("open ") + kPlaylist + ": permission denied" + kHint},
        PassCase{.what = "a read-only playlist in a folder that takes a file is only refused",
                 .setUp = [](FakeSystem& fs) { fs.file(kPlaylist, "old", 0444); },
                 .outcome = PassOutcome::writeFailed,
                 .error = std::string("open ") + kPlaylist + ": permission denied"},
        PassCase{.what = "an -out folder that takes no file is only refused",
                 .setUp = [](FakeSystem& fs) { fs.readOnlyFolder("/srv/out"); },
                 .out = "/srv/out/p.json",
                 .outcome = PassOutcome::writeFailed,
                 .error = "open /srv/out/p.json: permission denied"},
        PassCase{.what = "a write that fails in the document is a failed write",
                 .setUp = [](FakeSystem& fs) { fs.fail(Step::write, ENOSPC); },
                 .outcome = PassOutcome::writeFailed,
                 .error = std::string("write ") + kPlaylist + ": no space left on device"}),
    ::qj::testing::CaseName());

}  // namespace
}  // namespace qj

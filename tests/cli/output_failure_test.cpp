// Every failing step of the playlist's write, over the fake system layer: the run's status, its
// one line naming the user's path, the old playlist kept byte for byte and no new file left, for
// the default output and for the same path given as -out.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cli/run.h"
#include "scanner/ids.h"
#include "tests/support/fake_system.h"

namespace qj {
namespace {

using testing::FakeSystem;
using testing::Step;

constexpr const char* kRoot = "/srv/lib";
constexpr const char* kPlaylist = "/srv/lib/playlist.json";
// Longer than the new document, so that a write in place has old bytes to keep past its end.
const std::string kOld = "{\"old\": \"" + std::string(4000, 'o') + "\"}\n";

// What the run is to leave behind.
enum class Left { oldPlaylist, newPlaylist, nothing };

struct Injected {
  Step step;
  int error;
  std::size_t afterCalls = 0;
  std::uint64_t afterBytes = 0;  // for a write: fails once this many bytes went through
};

struct FailureCase {
  const char* what;
  bool inPlace = false;                 // the folder takes no new file: the old one is written over
  bool oldExists = true;                // a playlist is there already
  std::vector<Injected> failures = {};  // none, with interruptAll alone
  bool interruptAll = false;            // every step is broken off by a signal once
  int status;
  const char* message = "";  // the one line on standard error, after "write failed: "; "" for none
  Left left;
  // The folder takes no new file, so that the playlist cannot be written there whatever the
  // rest: for the default output, the line ends in the hint to give -out.
  bool hint = false;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }
};

// A small library of one group: the document is a few hundred bytes, written in one go.
void buildLibrary(FakeSystem& fs) {
  fs.file("/srv/lib/Kids/Ep 1.mp4");
  fs.file("/srv/lib/Kids/Ep 1.srt");
  fs.file("/srv/lib/Kids/Ep 2.mkv");
}

int fixedDraw() { return 7; }

// Runs the tool's scan and write over fs, on one thread of each kind; out is -out, "" for the
// default output.
int runOver(FakeSystem& fs, const std::string& out = "") {
  RunSettings settings{kRoot, "http://h:8000", outputTarget(kRoot, out), "", WalkReaders{1, 1}, 1};
  return runScan(settings, fs.system());
}

constexpr const char* kHint =
    " (the library's folder takes no new file: give -out a path you may write)";

class OutputFailure : public ::testing::TestWithParam<FailureCase> {
 protected:
  void SetUp() override { setDrawForTesting(fixedDraw); }
  void TearDown() override { setDrawForTesting(nullptr); }

  // One run of the case, with -out or (empty) the default output.
  static void check(const FailureCase& c, const std::string& fresh, const std::string& out);

  // The document a run writes when nothing fails.
  static std::string cleanDocument() {
    FakeSystem fs;
    buildLibrary(fs);
    EXPECT_EQ(runOver(fs), 0) << fs.err();
    return fs.content(kPlaylist);
  }
};

TEST_P(OutputFailure, KeepsTheOldPlaylistAndLeavesNoNewFile) {
  const FailureCase& c = GetParam();
  const std::string fresh = cleanDocument();
  ASSERT_FALSE(fresh.empty());
  for (const char* out : {"", kPlaylist}) {
    SCOPED_TRACE(*out == '\0' ? std::string("default output") : std::string("-out ") + out);
    check(c, fresh, out);
  }
}

void OutputFailure::check(const FailureCase& c, const std::string& fresh, const std::string& out) {
  FakeSystem fs;
  buildLibrary(fs);
  if (c.oldExists) fs.file(kPlaylist, kOld);
  if (c.inPlace) fs.readOnlyFolder(kRoot);
  for (const Injected& f : c.failures) {
    if (f.afterBytes > 0) {
      fs.failAfterBytes(f.step, f.error, f.afterBytes);
    } else {
      fs.fail(f.step, f.error, f.afterCalls);
    }
  }
  if (c.interruptAll) fs.interruptEveryStepOnce();

  EXPECT_EQ(runOver(fs, out), c.status);
  std::string line;
  if (*c.message != '\0') {
    line = "write failed: " + std::string(c.message) + (c.hint && out.empty() ? kHint : "") + "\n";
  }
  EXPECT_EQ(fs.err(), line);
  // The folder holds what it held, and the playlist if it was there or has been written.
  std::vector<std::string> names{"Kids"};
  if (c.left != Left::nothing) names.push_back("playlist.json");
  EXPECT_EQ(fs.names(kRoot), names);
  switch (c.left) {
    case Left::oldPlaylist:
      EXPECT_TRUE(fs.content(kPlaylist) == kOld) << fs.content(kPlaylist);
      break;
    case Left::newPlaylist:
      EXPECT_TRUE(fs.content(kPlaylist) == fresh) << fs.content(kPlaylist);
      break;
    case Left::nothing:
      break;
  }
  // Every handle the run opened is closed, on the failure paths too.
  EXPECT_EQ(fs.openHandles(), 0u);
  EXPECT_FALSE(fs.removalArmed());
  EXPECT_FALSE(fs.stopRequestsHeld());
}

// "<op> /srv/lib/playlist.json: <reason>", the user's path and never the new file's.
#define AT_PLAYLIST(op, reason) op " /srv/lib/playlist.json: " reason

// One row a line or two, as a table reads.
// clang-format off
const FailureCase kReplaceCases[] = {
    {.what = "NothingFails", .status = 0, .left = Left::newPlaylist},
    {.what = "NothingFailsWithoutOld", .oldExists = false, .status = 0, .left = Left::newPlaylist},
    {.what = "EveryStepInterruptedOnce", .interruptAll = true, .status = 0,
     .left = Left::newPlaylist},
    {.what = "CreateDeniedWithoutOld", .oldExists = false, .failures = {{Step::createNew, EACCES}},
     .status = 1, .message = AT_PLAYLIST("open", "permission denied"), .left = Left::nothing,
     .hint = true},
    {.what = "CreateNotPermittedWithoutOld", .oldExists = false,
     .failures = {{Step::createNew, EPERM}}, .status = 1,
     .message = AT_PLAYLIST("open", "operation not permitted"), .left = Left::nothing,
     .hint = true},
    // A folder that takes no new file: the old one is written over instead.
    {.what = "CreateDeniedWritesInPlace", .failures = {{Step::createNew, EACCES}}, .status = 0,
     .left = Left::newPlaylist},
    {.what = "CreateDeniedInPlaceOnReadOnlyFileSystem",
     .failures = {{Step::createNew, EACCES}, {Step::openInPlace, EROFS}}, .status = 1,
     .message = AT_PLAYLIST("open", "read-only file system"), .left = Left::oldPlaylist,
     .hint = true},
    // Any other failure of the open in place is told as it is, after a folder that took no new
    // file.
    {.what = "CreateDeniedInPlaceOpenFails",
     .failures = {{Step::createNew, EACCES}, {Step::openInPlace, EIO}}, .status = 1,
     .message = AT_PLAYLIST("open", "input/output error"), .left = Left::oldPlaylist,
     .hint = true},
    // A read-only file system takes no write in place either.
    {.what = "CreateOnReadOnlyFileSystem", .failures = {{Step::createNew, EROFS}}, .status = 1,
     .message = AT_PLAYLIST("open", "read-only file system"), .left = Left::oldPlaylist,
     .hint = true},
    {.what = "CreateOnReadOnlyFileSystemWithoutOld", .oldExists = false,
     .failures = {{Step::createNew, EROFS}}, .status = 1,
     .message = AT_PLAYLIST("open", "read-only file system"), .left = Left::nothing, .hint = true},
    {.what = "CreateOnFullDisk", .failures = {{Step::createNew, ENOSPC}}, .status = 1,
     .message = AT_PLAYLIST("open", "no space left on device"), .left = Left::oldPlaylist},
    {.what = "CreateOnFullDiskWithoutOld", .oldExists = false,
     .failures = {{Step::createNew, ENOSPC}}, .status = 1,
     .message = AT_PLAYLIST("open", "no space left on device"), .left = Left::nothing},
    {.what = "WriteFillsTheDisk",
     .failures = {{.step = Step::write, .error = ENOSPC, .afterBytes = 100}}, .status = 1,
     .message = AT_PLAYLIST("write", "no space left on device"), .left = Left::oldPlaylist},
    {.what = "WriteFillsTheDiskWithoutOld", .oldExists = false,
     .failures = {{.step = Step::write, .error = ENOSPC, .afterBytes = 100}}, .status = 1,
     .message = AT_PLAYLIST("write", "no space left on device"), .left = Left::nothing},
    {.what = "FlushFails", .failures = {{Step::flush, EIO}}, .status = 1,
     .message = AT_PLAYLIST("write", "input/output error"), .left = Left::oldPlaylist},
    {.what = "CloseFails", .failures = {{Step::close, EIO}}, .status = 1,
     .message = AT_PLAYLIST("close", "input/output error"), .left = Left::oldPlaylist},
    {.what = "RenameAcrossDevices", .failures = {{Step::rename, EXDEV}}, .status = 1,
     .message = AT_PLAYLIST("rename", "invalid cross-device link"), .left = Left::oldPlaylist},
    {.what = "RenameDenied", .failures = {{Step::rename, EACCES}}, .status = 1,
     .message = AT_PLAYLIST("rename", "permission denied"), .left = Left::oldPlaylist},
    // A rename broken off by a signal may have taken effect: it is not made again.
    {.what = "RenameInterrupted", .failures = {{Step::rename, EINTR}}, .status = 1,
     .message = AT_PLAYLIST("rename", "interrupted system call"), .left = Left::oldPlaylist},
    {.what = "RenameDeniedWithoutOld", .oldExists = false, .failures = {{Step::rename, EACCES}},
     .status = 1, .message = AT_PLAYLIST("rename", "permission denied"), .left = Left::nothing},
    // The new playlist has its name by then; the folder's entry reaches the device soon enough.
    {.what = "FolderFlushFails", .failures = {{Step::flushFolder, EIO}}, .status = 0,
     .left = Left::newPlaylist},
    {.what = "OwnerCannotBeGivenWritesInPlace", .failures = {{Step::giveOldOwner, EPERM}},
     .status = 0, .left = Left::newPlaylist},
    {.what = "OwnerStepFails", .failures = {{Step::giveOldOwner, EIO}}, .status = 1,
     .message = AT_PLAYLIST("open", "input/output error"), .left = Left::oldPlaylist},
};

const FailureCase kInPlaceCases[] = {
    {.what = "NothingFails", .inPlace = true, .status = 0, .left = Left::newPlaylist},
    {.what = "EveryStepInterruptedOnce", .inPlace = true, .interruptAll = true, .status = 0,
     .left = Left::newPlaylist},
    {.what = "OpenDenied", .inPlace = true, .failures = {{Step::openInPlace, EACCES}}, .status = 1,
     .message = AT_PLAYLIST("open", "permission denied"), .left = Left::oldPlaylist, .hint = true},
    {.what = "HeldContentRefused", .inPlace = true, .failures = {{Step::write, ENOSPC}},
     .status = 0, .left = Left::newPlaylist},
    {.what = "StatusFails", .inPlace = true, .failures = {{Step::status, EIO}}, .status = 1,
     .message = AT_PLAYLIST("write", "input/output error"), .left = Left::oldPlaylist},
    {.what = "ReserveFindsTheDiskFull", .inPlace = true, .failures = {{Step::reserve, ENOSPC}},
     .status = 1, .message = AT_PLAYLIST("write", "no space left on device"),
     .left = Left::oldPlaylist},
    {.what = "CopyFails", .inPlace = true, .failures = {{Step::sendRange, EIO}}, .status = 1,
     .message = AT_PLAYLIST("write", "input/output error"), .left = Left::oldPlaylist},
    {.what = "LockFails", .inPlace = true, .failures = {{Step::lock, ENOLCK}}, .status = 1,
     .message = AT_PLAYLIST("open", "no locks available"), .left = Left::oldPlaylist,
     .hint = true},
    // The bytes are in place by then; the failures are told all the same.
    {.what = "FlushFails", .inPlace = true, .failures = {{Step::flush, EIO}}, .status = 1,
     .message = AT_PLAYLIST("write", "input/output error"), .left = Left::newPlaylist},
    {.what = "CloseFails", .inPlace = true, .failures = {{Step::close, EIO}}, .status = 1,
     .message = AT_PLAYLIST("close", "input/output error"), .left = Left::newPlaylist},
};

// clang-format on

INSTANTIATE_TEST_SUITE_P(Replace, OutputFailure, ::testing::ValuesIn(kReplaceCases),
                         [](const auto& info) { return std::string(info.param.what); });
INSTANTIATE_TEST_SUITE_P(InPlace, OutputFailure, ::testing::ValuesIn(kInPlaceCases),
                         [](const auto& info) { return std::string(info.param.what); });

struct ShortCase {
  const char* what;
  bool inPlace = false;
  std::size_t descriptors;  // beside the standard streams
  friend void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.what; }
};

class ShortOfDescriptors : public ::testing::TestWithParam<ShortCase> {};

// The output is opened once the walk is done: the walk has every descriptor, and the output
// what the walk gave back.
TEST_P(ShortOfDescriptors, TheWalkAndTheOutputTakeTurns) {
  const ShortCase& c = GetParam();
  FakeSystem fs;
  buildLibrary(fs);
  fs.file("/srv/lib/Kids/Extras/Ep 3.mp4");
  fs.file(kPlaylist, kOld);
  if (c.inPlace) fs.readOnlyFolder(kRoot);
  fs.limitDescriptors(c.descriptors);
  EXPECT_EQ(runOver(fs), 0) << fs.err();
  EXPECT_EQ(fs.err(), "");
  EXPECT_NE(fs.content(kPlaylist).find("Extras"), std::string::npos);
  EXPECT_LE(fs.mostOpenHandles(), c.descriptors);
}

INSTANTIATE_TEST_SUITE_P(
    Output, ShortOfDescriptors,
    ::testing::Values(ShortCase{.what = "ReplaceWithOne", .descriptors = 1},
                      ShortCase{.what = "ReplaceWithTwo", .descriptors = 2},
                      ShortCase{.what = "InPlaceWithOne", .inPlace = true, .descriptors = 1},
                      ShortCase{.what = "InPlaceWithTwo", .inPlace = true, .descriptors = 2}),
    [](const auto& info) { return std::string(info.param.what); });

// The run's scan and write over fs on a thread of its own, with the given title.
class RunThread {
 public:
  RunThread(FakeSystem& fs, std::string title) : title_(std::move(title)) {
    thread_ = std::thread([this, &fs] {
      RunSettings settings{kRoot,  "http://h:8000",   outputTarget(kRoot, ""),
                           title_, WalkReaders{1, 1}, 1};
      status_ = runScan(settings, fs.system());
    });
  }
  int join() {
    thread_.join();
    return status_;
  }

 private:
  std::string title_;
  int status_ = -1;
  std::thread thread_;
};

// Opens the playlist in place and takes its lock, as another run writing it does.
platform::File lockedPlaylist(FakeSystem& fs) {
  std::unique_ptr<platform::OutputPlace> place = fs.newPlace();
  platform::FileStatus st;
  EXPECT_FALSE(place->locate(kPlaylist, platform::OutputKind::regularOnly, st));
  platform::File f;
  EXPECT_FALSE(place->openInPlace(f, st));
  bool locked = false;
  EXPECT_FALSE(fs.lock(f, true, locked));
  EXPECT_TRUE(locked);
  return f;
}

class OutputInPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    setDrawForTesting(fixedDraw);
    buildLibrary(fs);
    fs.file(kPlaylist, kOld);
    fs.readOnlyFolder(kRoot);
  }
  void TearDown() override { setDrawForTesting(nullptr); }

  FakeSystem fs;
};

// Two runs that write in place one after the other leave the second one's document whole, in
// whichever order their walks end.
TEST_F(OutputInPlace, TwoRunsWriteOneAfterTheOther) {
  fs.block(Step::sendRange);
  RunThread first(fs, "first");
  fs.waitUntilBlocked(Step::sendRange);
  RunThread second(fs, "second");
  fs.waitUntilBlocked(Step::lock);
  fs.release(Step::sendRange);
  EXPECT_EQ(first.join(), 0);
  EXPECT_EQ(second.join(), 0);
  EXPECT_EQ(fs.err(), "");
  const std::string doc = fs.content(kPlaylist);
  EXPECT_NE(doc.find("\"title\": \"second\""), std::string::npos) << doc;
  EXPECT_EQ(doc.find("\"old\""), std::string::npos) << doc;
  EXPECT_EQ(doc.back(), '}');
}

// A run that waited for the lock while another replaced the playlist writes the file that has
// the name now, and leaves the one it waited on alone.
TEST_F(OutputInPlace, TheFileReplacedMeanwhileIsTheOneWritten) {
  platform::File held = lockedPlaylist(fs);
  RunThread run(fs, "mine");
  fs.waitUntilBlocked(Step::lock);
  fs.remove(kPlaylist);
  fs.file(kPlaylist, "{\"replaced\": true}\n");
  held.reset();
  EXPECT_EQ(run.join(), 0) << fs.err();
  EXPECT_NE(fs.content(kPlaylist).find("\"title\": \"mine\""), std::string::npos);
}

// A name the playlist gains while the scan runs would show the new document too: the old bytes
// stay, under every name.
TEST_F(OutputInPlace, ALinkMadeDuringTheScanIsRefused) {
  fs.block(Step::status);
  RunThread run(fs, "mine");
  fs.waitUntilBlocked(Step::status);
  fs.hardLink("/srv/lib/elsewhere.json", kPlaylist);
  fs.release(Step::status);
  EXPECT_EQ(run.join(), 1);
  EXPECT_EQ(fs.err(), "write failed: " AT_PLAYLIST("open", "too many links") "\n");
  EXPECT_TRUE(fs.content(kPlaylist) == kOld);
  EXPECT_TRUE(fs.content("/srv/lib/elsewhere.json") == kOld);
}

// A signal that would end the process waits while the old file's bytes change, and only then.
TEST_F(OutputInPlace, HoldsStopRequestsWhileTheOldBytesChange) {
  fs.block(Step::sendRange);
  RunThread run(fs, "mine");
  fs.waitUntilBlocked(Step::sendRange);
  EXPECT_TRUE(fs.stopRequestsHeld());
  fs.release(Step::sendRange);
  EXPECT_EQ(run.join(), 0) << fs.err();
  EXPECT_FALSE(fs.stopRequestsHeld());
}

}  // namespace
}  // namespace qj

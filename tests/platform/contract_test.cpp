// The system layer's contract: one table of rows, each a step and what it must do, run over the
// fake the other tests use and over the real layer on a temporary folder, so that the fake
// cannot drift from what the system does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_calls.h"
#include "tests/support/fake_system.h"
#include "tests/support/names.h"
#include "tests/support/tree.h"

namespace qj {
namespace {

using platform::Dir;
using platform::Fault;
using platform::File;
using platform::FileStatus;
using platform::OutputKind;
using platform::OutputPlace;
using Kind = platform::Fault::Kind;

// A layer to hold to the contract, on a folder of its own: the calls a row makes go to system(),
// and the rest sets the folder up and looks at it, as a test would from outside the layer.
class Subject {
 public:
  // Virtual so that a RealSubject's destructor, which puts the system's close back, runs however
  // the subject is destroyed.
  virtual ~Subject() = default;
  virtual const platform::System& system() = 0;
  // The absolute path of the folder the row works in, without a closing separator.
  virtual std::string root() const = 0;
  // Paths below relative to root().
  virtual void dir(const std::string& rel) = 0;
  // The default mode lives only here: default arguments of a virtual call come from the static
  // type, so rows calling through Subject& get 0644 even though neither override declares one.
  virtual void file(const std::string& rel, const std::string& content, unsigned mode = 0644) = 0;
  // rel is the new name and existing the file it joins, the reverse of the order ::link takes.
  virtual void hardLink(const std::string& rel, const std::string& existing) = 0;
  // target is stored as written and not passed through path(), so the rows' relative targets
  // resolve from the link's own folder.
  virtual void symlink(const std::string& rel, const std::string& target) = 0;
  // The real subject asks lstat, so a link counts by itself, whether or not its target exists.
  virtual bool exists(const std::string& rel) const = 0;
  virtual std::string content(const std::string& rel) const = 0;
  // Permission bits only; the real subject masks st_mode with 07777 so the file type does not
  // enter the comparison.
  virtual unsigned mode(const std::string& rel) const = 0;
  // An empty rel lists root() itself.
  virtual std::vector<std::string> names(const std::string& rel) const = 0;
  // The next close of a file is broken off by a signal, as the system reports that: EINTR, the
  // descriptor closed all the same.
  virtual void interruptNextClose() = 0;
  // handle is what File::value() gave; this asks the layer under the subject, not the File,
  // whether it is still open.
  virtual bool isOpen(std::intptr_t handle) const = 0;

  platform::FileSteps& files() { return system().files; }
  platform::FolderSource& folders() { return system().folders; }
  // Since root() has no closing separator, this yields exactly one slash; path("") would end in a
  // slash, which is why both names() overrides test for the empty rel.
  std::string path(const std::string& rel) const { return root() + "/" + rel; }
};

// Holds the whole tree in memory under a fixed absolute root, so rows run over it touch no real
// folder.
class FakeSubject final : public Subject {
 public:
  // The root is made first so that every path(rel) a row builds has a parent.
  FakeSubject() { fs_.dir(kRoot); }
  const platform::System& system() override { return fs_.system(); }
  std::string root() const override { return kRoot; }
  void dir(const std::string& rel) override { fs_.dir(path(rel)); }
  void file(const std::string& rel, const std::string& content, unsigned mode) override {
    fs_.file(path(rel), content, mode);
  }
  void hardLink(const std::string& rel, const std::string& existing) override {
    fs_.hardLink(path(rel), path(existing));
  }
  void symlink(const std::string& rel, const std::string& target) override {
    fs_.link(path(rel), target);
  }
  bool exists(const std::string& rel) const override { return fs_.exists(path(rel)); }
  std::string content(const std::string& rel) const override { return fs_.content(path(rel)); }
  unsigned mode(const std::string& rel) const override { return fs_.mode(path(rel)); }
  std::vector<std::string> names(const std::string& rel) const override {
    return fs_.names(rel.empty() ? root() : path(rel));
  }
  // Arms one EINTR on the fake's next close; the row that uses it expects the descriptor closed
  // all the same, as the Subject contract above says.
  void interruptNextClose() override { fs_.failOnce(testing::Step::close, EINTR); }
  bool isOpen(std::intptr_t handle) const override { return fs_.isOpen(handle); }

 private:
  static constexpr const char* kRoot = "/srv/contract";
  testing::FakeSystem fs_;
};

// Closes fd as Linux does when a signal breaks the close off: the descriptor is gone, and the
// call says EINTR.
int closeInterrupted(int fd) {
  (void)::close(fd);
  // errno is set after close so that whatever close itself left there does not decide what the
  // layer sees: -1 with EINTR, on a descriptor that is really gone.
  errno = EINTR;
  return -1;
}

// The next close through the system layer is broken off; the ones after it are the system's.
int closeOnceInterrupted(int fd) {
  (void)platform::replaceCloseForTesting(nullptr);
  // The hook was already removed before this call, so only one close is broken off and every later
  // close goes straight to the system.
  return closeInterrupted(fd);
}

// Runs the rows over platform::host() on a TempTree folder; the only thing it changes in the real
// layer is the close hook.
class RealSubject final : public Subject {
 public:
  // A row may arm the hook and never close a file; resetting it here keeps the next row's closes
  // from being broken off.
  ~RealSubject() override { (void)platform::replaceCloseForTesting(nullptr); }
  const platform::System& system() override { return platform::host(); }
  std::string root() const override { return tree_.root(); }
  void dir(const std::string& rel) override { tree_.dir(rel); }
  void file(const std::string& rel, const std::string& content, unsigned mode) override {
    // chmod after creating gives the exact mode, since chmod is not filtered by the umask the way
    // creation is.
    tree_.file(rel, content);
    EXPECT_EQ(::chmod(path(rel).c_str(), mode), 0);
  }
  void hardLink(const std::string& rel, const std::string& existing) override {
    // ::link takes the existing file first and the new name second.
    EXPECT_EQ(::link(path(existing).c_str(), path(rel).c_str()), 0);
  }
  void symlink(const std::string& rel, const std::string& target) override {
    tree_.symlink(target, rel);
  }
  bool exists(const std::string& rel) const override {
    struct stat st;
    return ::lstat(path(rel).c_str(), &st) == 0;
  }
  std::string content(const std::string& rel) const override {
    return testing::readFile(path(rel));
  }
  unsigned mode(const std::string& rel) const override {
    // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the type bits, so
    // 0640 compares as 0640.
    return testing::statOf(path(rel)).st_mode & 07777;
  }
  std::vector<std::string> names(const std::string& rel) const override {
    return testing::namesIn(rel.empty() ? root() : path(rel));
  }
  void interruptNextClose() override {
    (void)platform::replaceCloseForTesting(closeOnceInterrupted);
  }
  bool isOpen(std::intptr_t handle) const override {
    // F_GETFD fails with -1 on a descriptor that is not open.
    return ::fcntl(static_cast<int>(handle), F_GETFD) != -1;
  }

 private:
  testing::TempTree tree_;
};

// ---------------------------------------------------------------------------------------------
// Steps the rows share.

// The place of the file rel, found as the run finds its playlist.
std::unique_ptr<OutputPlace> placeOf(Subject& s, const std::string& rel, FileStatus& found,
                                     OutputKind kind = OutputKind::regularOnly) {
  std::unique_ptr<OutputPlace> place = s.files().newPlace();
  // Every EXPECT_FALSE and ASSERT_FALSE on a Fault or Error here means the step succeeded. A
  // refused kind is not a fault: locate succeeds and puts the refusal into found.refusal, which is
  // what the locate row reads.
  EXPECT_FALSE(place->locate(s.path(rel), kind, found));
  return place;
}

// The new file beside rel, created with mode and left open in out.
std::unique_ptr<OutputPlace> newFileBeside(Subject& s, const std::string& rel, File& out,
                                           unsigned mode = 0644) {
  FileStatus found;
  std::unique_ptr<OutputPlace> place = placeOf(s, rel, found);
  // With rel "list.json", the new file is named ".list.json.tail": a dot, the old name, a dot,
  // then this word, in the same folder.
  place->nameNew("tail");
  // The mode passes through the umask: the first row creates with 0666 under umask 022 and gets
  // 0644.
  EXPECT_FALSE(place->createNew(mode, out));
  return place;
}

// The file at rel, opened to be written over in place, in out.
std::unique_ptr<OutputPlace> openedInPlace(Subject& s, const std::string& rel, File& out) {
  // Neither status is looked at by callers; this helper only hands back the opened file in out.
  FileStatus found, status;
  std::unique_ptr<OutputPlace> place = placeOf(s, rel, found);
  EXPECT_FALSE(place->openInPlace(out, status));
  return place;
}

void writeAll(Subject& s, const File& f, std::string_view data) {
  // A write may take fewer bytes than offered, so the loop drops what was written and offers the
  // rest.
  while (!data.empty()) {
    std::size_t wrote = 0;
    ASSERT_FALSE(s.files().write(f, data, wrote));
    // A write reporting no fault but zero bytes would loop forever. A failed ASSERT in a helper
    // returns from the helper only, and the row then goes on with its next step.
    ASSERT_GT(wrote, 0u);
    data.remove_prefix(wrote);
  }
}

std::string readAll(Subject& s, const File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    std::size_t got = 0;
    // The offset is always the length read so far, so each call continues where the last ended; on
    // a fault got stays 0 and the loop ends with what it has.
    EXPECT_FALSE(s.files().readAt(f, buf, sizeof buf, out.size(), got));
    if (got == 0) return out;
    out.append(buf, got);
  }
}

std::vector<std::pair<std::string, bool>> listing(Subject& s, const std::string& rel) {
  Dir d;
  // false means a link in place of the folder is not followed, as the link row shows.
  EXPECT_FALSE(s.folders().open(s.path(rel), false, d));
  std::vector<char> buffer;
  std::vector<std::pair<std::string, bool>> entries;
  // buffer is scratch space handed to read, and the callback gets each entry's name and whether it
  // is a folder.
  EXPECT_FALSE(s.folders().read(d, buffer, [&](std::string_view name, bool isDir) {
    entries.emplace_back(std::string(name), isDir);
  }));
  // Pairs sort by name and then by the flag, so rows compare against a fixed order however the
  // system lists.
  std::sort(entries.begin(), entries.end());
  return entries;
}

using Entries = std::vector<std::pair<std::string, bool>>;
using Names = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// The rows.

struct ContractCase {
  const char* what;
  // A function pointer: the rows are lambdas with no captures, which convert to it.
  void (*check)(Subject& s);
  // GoogleTest calls PrintTo to show a parameter, so a failing row is named by its text rather
  // than its bytes.
  friend void PrintTo(const ContractCase& c, std::ostream* os) { *os << c.what; }
};

// Every row runs twice, once over each layer, through the two suites at the end.
const ContractCase kCases[] = {
    // Creating the new file.
    {"create makes the dotted name with the mode less the mask",
     [](Subject& s) {
       s.file("list.json", "old");
       // The umask is set only around the create and put back right after, so the result does not
       // hang on the runner's umask: 0666 & ~022 = 0644.
       const mode_t mask = ::umask(022);
       File f;
       std::unique_ptr<OutputPlace> place = newFileBeside(s, "list.json", f, 0666);
       ::umask(mask);
       EXPECT_EQ(s.names(""), (Names{".list.json.tail", "list.json"}));
       EXPECT_EQ(s.mode(".list.json.tail"), 0644u);
       EXPECT_EQ(s.content(".list.json.tail"), "");
     }},
    {"create of a name taken is nameTaken",
     [](Subject& s) {
       s.file("list.json", "old");
       s.file(".list.json.tail", "someone's");
       FileStatus found;
       std::unique_ptr<OutputPlace> place = placeOf(s, "list.json", found);
       place->nameNew("tail");
       File f;
       const Fault fault = place->createNew(0644, f);
       EXPECT_EQ(fault.kind, Kind::nameTaken);
       EXPECT_EQ(fault.code, static_cast<std::uint32_t>(EEXIST));
       // A create that meets a taken name neither overwrites it nor leaves a handle behind.
       EXPECT_FALSE(f.valid());
       EXPECT_EQ(s.content(".list.json.tail"), "someone's");
     }},
    {"create in a missing folder fails at the locate",
     [](Subject& s) {
       std::unique_ptr<OutputPlace> place = s.files().newPlace();
       FileStatus found;
       // The missing folder fails the locate itself, before any create, with the system's ENOENT.
       const Fault fault = place->locate(s.path("gone/list.json"), OutputKind::anyFile, found);
       EXPECT_EQ(fault.code, static_cast<std::uint32_t>(ENOENT));
       // stepError builds the message from the step, the path, and the system's words in lower
       // case.
       EXPECT_EQ(platform::stepError("open", "p", fault).message(),
                 "open p: no such file or directory");
     }},
    // Writing.
    {"write then writeAt put bytes at the position and at the offset",
     [](Subject& s) {
       File f;
       std::unique_ptr<OutputPlace> place = newFileBeside(s, "list.json", f);
       // The position is 6 afterwards. writeAt at 2 overwrites "cd" with "XY", giving "abXYef";
       // writeAt at 8 leaves offsets 6 and 7 as a hole read back as zeros, 9 bytes in all.
       writeAll(s, f, "abcdef");
       std::size_t wrote = 0;
       ASSERT_FALSE(s.files().writeAt(f, "XY", 2, wrote));
       EXPECT_EQ(wrote, 2u);
       ASSERT_FALSE(s.files().writeAt(f, "Z", 8, wrote));
       ASSERT_FALSE(f.close());
       EXPECT_EQ(s.content(".list.json.tail"), std::string("abXYef\0\0Z", 9));
     }},
    {"readAt reads from the offset and 0 at the end",
     [](Subject& s) {
       s.file("list.json", "0123456789");
       File f;
       std::unique_ptr<OutputPlace> place = openedInPlace(s, "list.json", f);
       ASSERT_TRUE(f.valid());
       char buf[4];
       std::size_t got = 0;
       // Four bytes asked at offset 7 of ten give the three that remain, "789"; at offset 10, the
       // length, the read gives 0 and no fault.
       ASSERT_FALSE(s.files().readAt(f, buf, sizeof buf, 7, got));
       EXPECT_EQ(std::string(buf, got), "789");
       ASSERT_FALSE(s.files().readAt(f, buf, sizeof buf, 10, got));
       EXPECT_EQ(got, 0u);
     }},
    {"setLength cuts and extends with zeros",
     [](Subject& s) {
       s.file("list.json", "0123456789");
       File f;
       std::unique_ptr<OutputPlace> place = openedInPlace(s, "list.json", f);
       ASSERT_TRUE(f.valid());
       ASSERT_FALSE(s.files().setLength(f, 3));
       // Read through the name while f stays open, so each change shows at once; growing from 3 to
       // 5 adds two zero bytes.
       EXPECT_EQ(s.content("list.json"), "012");
       ASSERT_FALSE(s.files().setLength(f, 5));
       EXPECT_EQ(s.content("list.json"), std::string("012\0\0", 5));
     }},
    // Flushing.
    {"flush of a new file and of its folder",
     [](Subject& s) {
       File f;
       std::unique_ptr<OutputPlace> place = newFileBeside(s, "list.json", f);
       writeAll(s, f, "data");
       // Asks for bytes 0 to 4 to start going out; the row only requires that each step, the
       // folder's flush included, reports no fault on both layers.
       s.files().startFlush(f, 0, 4);
       EXPECT_FALSE(s.files().flush(f));
       EXPECT_FALSE(f.close());
       EXPECT_FALSE(place->flushFolder());
     }},
    // Renaming the new file over the old one.
    {"rename puts the new file in the old one's place",
     [](Subject& s) {
       s.file("list.json", "old");
       // other.json shares the old file, so after the rename it still reads "old": the new file
       // took the name; the old file was not written into.
       s.hardLink("other.json", "list.json");
       File f;
       std::unique_ptr<OutputPlace> place = newFileBeside(s, "list.json", f);
       writeAll(s, f, "new");
       ASSERT_FALSE(f.close());
       ASSERT_FALSE(place->replaceWithNew());
       // Forgetting the name after the rename keeps the place from acting on a name that now
       // belongs to list.json.
       place->forgetNew();
       EXPECT_EQ(s.names(""), (Names{"list.json", "other.json"}));
       EXPECT_EQ(s.content("list.json"), "new");
       EXPECT_EQ(s.content("other.json"), "old");
     }},
    {"rename gives the name where there was none",
     [](Subject& s) {
       File f;
       // With no old file the locate still succeeds, so a first write has no old file to replace.
       std::unique_ptr<OutputPlace> place = newFileBeside(s, "list.json", f);
       writeAll(s, f, "new");
       ASSERT_FALSE(f.close());
       ASSERT_FALSE(place->replaceWithNew());
       EXPECT_EQ(s.names(""), Names{"list.json"});
       EXPECT_EQ(s.content("list.json"), "new");
     }},
    {"giveOldOwner gives the old mode",
     [](Subject& s) {
       s.file("list.json", "old", 0640);
       File f;
       std::unique_ptr<OutputPlace> place = newFileBeside(s, "list.json", f);
       // The new file was created 0644; this gives it the old file's 0640.
       ASSERT_FALSE(place->giveOldOwner(f));
       EXPECT_EQ(s.mode(".list.json.tail"), 0640u);
     }},
    {"openNewToRead reads the new file back",
     [](Subject& s) {
       File f;
       std::unique_ptr<OutputPlace> place = newFileBeside(s, "list.json", f);
       writeAll(s, f, "new bytes");
       ASSERT_FALSE(f.close());
       File in;
       ASSERT_FALSE(place->openNewToRead(in));
       EXPECT_EQ(readAll(s, in), "new bytes");
     }},
    // Removing it.
    {"removeNew removes the new file and forgets its name",
     [](Subject& s) {
       s.file("list.json", "old");
       File f;
       std::unique_ptr<OutputPlace> place = newFileBeside(s, "list.json", f);
       // The handle is let go before removing, and the second removeNew, with no name held,
       // changes nothing.
       f.reset();
       place->removeNew();
       EXPECT_EQ(s.names(""), Names{"list.json"});
       place->removeNew();  // nothing named now
       EXPECT_EQ(s.names(""), Names{"list.json"});
     }},
    {"removeNew after forgetNew leaves the file",
     [](Subject& s) {
       File f;
       std::unique_ptr<OutputPlace> place = newFileBeside(s, "list.json", f);
       f.reset();
       // Once the name is forgotten, removeNew has nothing to remove and the dotted file stays.
       place->forgetNew();
       place->removeNew();
       EXPECT_EQ(s.names(""), Names{".list.json.tail"});
     }},
    // The content held in memory for a write in place.
    {"sendRange copies from a memory file and fails past its end",
     [](Subject& s) {
       File memory = s.files().openMemoryFile();
       ASSERT_TRUE(memory.valid());
       writeAll(s, memory, "0123456789");
       File f;
       std::unique_ptr<OutputPlace> place = newFileBeside(s, "list.json", f);
       writeAll(s, f, "abc");
       std::size_t copied = 0;
       // The copy lands at the same offset in f as in the memory file: "abc" becomes "ab" followed
       // by bytes 2 to 9, "ab23456789". The count 100 is cut to the 8 bytes left.
       ASSERT_FALSE(s.files().sendRange(memory, f, 2, 100, copied));
       EXPECT_EQ(copied, 8u);
       EXPECT_EQ(s.content(".list.json.tail"), "ab23456789");
       // Starting at the end, offset 10 of 10, is a fault with EIO and nothing copied, not a quiet
       // end.
       const Fault past = s.files().sendRange(memory, f, 10, 5, copied);
       EXPECT_EQ(copied, 0u);
       EXPECT_EQ(past.code, static_cast<std::uint32_t>(EIO));
     }},
    {"reserve keeps the length",
     [](Subject& s) {
       File f;
       std::unique_ptr<OutputPlace> place = newFileBeside(s, "list.json", f);
       writeAll(s, f, "abc");
       bool reserved = false;
       // 1 << 20 is 1048576 bytes; the length must stay 3 either way.
       ASSERT_FALSE(s.files().reserve(f, 1 << 20, reserved));
       FileStatus st;
       ASSERT_FALSE(s.files().status(f, st));
       EXPECT_EQ(st.size, 3u);
       // reserved may come back false with no fault, so the space is checked only when it says it
       // reserved.
       if (reserved) {
         EXPECT_GE(st.allocated, 1u << 20);
       }
     }},
    // The lock of a write in place.
    {"lock is held by one open file until it closes",
     [](Subject& s) {
       s.file("list.json", "old");
       FileStatus found, status;
       // Two places open the same file separately in one process, so the row checks that the lock
       // belongs to an open file and not to the process.
       std::unique_ptr<OutputPlace> first = placeOf(s, "list.json", found);
       std::unique_ptr<OutputPlace> second = placeOf(s, "list.json", found);
       File a, b;
       ASSERT_FALSE(first->openInPlace(a, status));
       ASSERT_FALSE(second->openInPlace(b, status));
       bool locked = false;
       // locked reports whether the lock was had; being refused, as for b, is not a fault.
       ASSERT_FALSE(s.files().lock(a, false, locked));
       EXPECT_TRUE(locked);
       ASSERT_FALSE(s.files().lock(b, false, locked));
       EXPECT_FALSE(locked);
       // Closing a lets the lock go, and b can then have it.
       ASSERT_FALSE(a.close());
       ASSERT_FALSE(s.files().lock(b, false, locked));
       EXPECT_TRUE(locked);
     }},
    // Opening.
    {"openInPlace opens the old file and tells what it is",
     [](Subject& s) {
       s.file("list.json", "0123456789");
       FileStatus found;
       std::unique_ptr<OutputPlace> place = placeOf(s, "list.json", found);
       EXPECT_EQ(found.kind, FileStatus::Kind::regular);
       // The size from the locate and the status from the open agree: ten bytes and one link.
       EXPECT_EQ(found.size, 10u);
       EXPECT_EQ(found.refusal, nullptr);
       File f;
       FileStatus status;
       ASSERT_FALSE(place->openInPlace(f, status));
       EXPECT_EQ(status.kind, FileStatus::Kind::regular);
       EXPECT_EQ(status.size, 10u);
       EXPECT_EQ(status.links, 1u);
       bool same = false;
       ASSERT_FALSE(place->stillNames(f, same));
       EXPECT_TRUE(same);
     }},
    {"stillNames is false once another file has the name",
     [](Subject& s) {
       s.file("list.json", "old");
       File f;
       std::unique_ptr<OutputPlace> place = openedInPlace(s, "list.json", f);
       ASSERT_TRUE(f.valid());
       File n;
       std::unique_ptr<OutputPlace> other = newFileBeside(s, "list.json", n);
       ASSERT_FALSE(n.close());
       // The other place renames its new file over the name while f still holds the old file, so
       // stillNames sees a different file there.
       ASSERT_FALSE(other->replaceWithNew());
       bool same = true;
       ASSERT_FALSE(place->stillNames(f, same));
       EXPECT_FALSE(same);
     }},
    {"locate refuses a folder and for regularOnly a link",
     [](Subject& s) {
       s.dir("sub");
       s.file("list.json", "old");
       s.symlink("link.json", "list.json");
       FileStatus found;
       // A folder is refused even under anyFile, as a refusal text and not a fault.
       std::unique_ptr<OutputPlace> place = placeOf(s, "sub", found, OutputKind::anyFile);
       EXPECT_STREQ(found.refusal, "is a directory");
       place = placeOf(s, "link.json", found, OutputKind::regularOnly);
       EXPECT_STREQ(found.refusal, "is a symbolic link");
       // anyFile follows the link, so the size is the target's, 3 for "old".
       place = placeOf(s, "link.json", found, OutputKind::anyFile);
       EXPECT_EQ(found.refusal, nullptr);
       EXPECT_EQ(found.size, 3u);
     }},
    {"open of a missing folder is notFound in the system's words",
     [](Subject& s) {
       s.file("file", "");
       Dir d;
       Error e = s.folders().open(s.path("gone"), false, d);
       EXPECT_EQ(e.kind(), Error::Kind::notFound);
       EXPECT_EQ(e.message(), "open " + s.path("gone") + ": no such file or directory");
       // A plain file opened as a folder is notFound too, and d is left invalid.
       e = s.folders().open(s.path("file"), false, d);
       EXPECT_EQ(e.kind(), Error::Kind::notFound);
       EXPECT_FALSE(d.valid());
     }},
    {"open refuses a link unless told to follow it",
     [](Subject& s) {
       s.dir("real");
       s.symlink("link", "real");
       Dir d;
       // true is an error here: without following, a link is refused.
       EXPECT_TRUE(s.folders().open(s.path("link"), false, d));
       EXPECT_FALSE(s.folders().open(s.path("link"), true, d));
       Dir root, below;
       ASSERT_FALSE(s.folders().open(s.root(), false, root));
       // openBelow has no follow option and refuses the link while it opens the real folder.
       EXPECT_TRUE(s.folders().openBelow(root, "link", below));
       EXPECT_FALSE(s.folders().openBelow(root, "real", below));
     }},
    // Listing.
    {"read lists every entry but the dots and tells folders",
     [](Subject& s) {
       s.dir("lib/Show");
       s.file("lib/Ep 1.mp4", "");
       s.file("lib/.hidden", "");
       // A link to a folder lists as not a folder: the flag is taken from the entry itself, not
       // from its target.
       s.symlink("lib/link", "Show");
       EXPECT_EQ(
           listing(s, "lib"),
           (Entries{{".hidden", false}, {"Ep 1.mp4", false}, {"Show", true}, {"link", false}}));
       // An empty folder lists nothing, with no fault.
       EXPECT_EQ(listing(s, "lib/Show"), Entries{});
     }},
    // Identifying folders.
    {"identify tells a folder by either way to it",
     [](Subject& s) {
       s.dir("a");
       s.dir("b");
       Dir root, a, b;
       ASSERT_FALSE(s.folders().open(s.root(), false, root));
       ASSERT_FALSE(s.folders().openBelow(root, "a", a));
       ASSERT_FALSE(s.folders().open(s.path("b"), false, b));
       platform::DirId idA, entryA, idB;
       ASSERT_FALSE(s.folders().identify(a, idA));
       ASSERT_FALSE(s.folders().identifyEntry(root, "a", entryA));
       ASSERT_FALSE(s.folders().identify(b, idB));
       // The id from an open folder equals the id read through its parent's entry, and two folders
       // differ; a missing entry is an error.
       EXPECT_EQ(idA, entryA);
       EXPECT_FALSE(idA == idB);
       EXPECT_TRUE(s.folders().identifyEntry(root, "gone", entryA));
     }},
    // Status of open files.
    {"status tells the length and the links",
     [](Subject& s) {
       File f;
       std::unique_ptr<OutputPlace> place = newFileBeside(s, "list.json", f);
       writeAll(s, f, "12345");
       FileStatus st;
       ASSERT_FALSE(s.files().status(f, st));
       EXPECT_EQ(st.kind, FileStatus::Kind::regular);
       EXPECT_EQ(st.size, 5u);
       EXPECT_EQ(st.links, 1u);
       // The count is read afresh through the open handle and rises from 1 to 2 while f stays
       // open.
       s.hardLink("second", ".list.json.tail");
       ASSERT_FALSE(s.files().status(f, st));
       EXPECT_EQ(st.links, 2u);
     }},
    // Closing.
    {"close broken off by a signal has closed the file",
     [](Subject& s) {
       File f;
       std::unique_ptr<OutputPlace> place = newFileBeside(s, "list.json", f);
       const std::intptr_t handle = f.value();
       ASSERT_TRUE(s.isOpen(handle));
       s.interruptNextClose();
       // EINTR on close counts as closed: no fault, the File is invalid and the descriptor is
       // gone.
       EXPECT_FALSE(f.close());
       EXPECT_FALSE(f.valid());
       EXPECT_FALSE(s.isOpen(handle));
     }},
    {"close closes once, and a second is nothing",
     [](Subject& s) {
       File f;
       std::unique_ptr<OutputPlace> place = newFileBeside(s, "list.json", f);
       const std::intptr_t handle = f.value();
       EXPECT_FALSE(f.close());
       EXPECT_FALSE(s.isOpen(handle));
       // The File keeps that it was closed, so a second close reports no fault.
       EXPECT_FALSE(f.close());
     }},
};

// Two fixtures only to give the two runs of the table separate suite names.
class FakeLayer : public ::testing::TestWithParam<ContractCase> {};
class RealLayer : public ::testing::TestWithParam<ContractCase> {};

TEST_P(FakeLayer, KeepsTheContract) {
  // A fresh subject for each row, so no row sees another's files, umask, or close hook.
  FakeSubject s;
  GetParam().check(s);
}

TEST_P(RealLayer, KeepsTheContract) {
  RealSubject s;
  GetParam().check(s);
}

// ValuesIn runs every row of kCases in both suites.
INSTANTIATE_TEST_SUITE_P(Contract, FakeLayer, ::testing::ValuesIn(kCases), testing::CaseName());
INSTANTIATE_TEST_SUITE_P(Contract, RealLayer, ::testing::ValuesIn(kCases), testing::CaseName());

}  // namespace
}  // namespace qj

// A stand-in for the operating system in tests: a file tree in memory behind the system layer's
// interfaces, with failures, interruptions and waits made to happen at any step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace qj::testing {

// The calls the fake answers, each of which can be counted, made to fail or held.
enum class Step {
  // The folder source.
  openDir,
  openBelow,
  identify,
  identifyEntry,
  identifyPath,
  readDir,
  // An output place.
  locate,
  openStream,
  openInPlace,
  createNew,
  giveOldOwner,
  rename,  // replaceWithNew
  openNewToRead,
  removeNew,
  flushFolder,
  // Open files.
  write,
  writeAt,
  readAt,
  flush,
  close,  // of a file; directory handles close without a step of their own
  status,
  setLength,
  reserve,
  sendRange,
  openMemoryFile,
  lock,  // a call that waits for another's lock counts as waiting (waitUntilBlocked)
  stillNames,
  startFlush,  // reports nothing, so it is counted and held but never fails
};

// The step's name as written in the enum ("createNew").
const char* stepName(Step step);

// The system as a test sets it up. Paths are absolute and '/'-separated ("/srv/lib/Kids/Ep 1.mp4");
// a relative one is taken from the root, the fake's working directory. Errors are errno values,
// and what each call reports is what POSIX reports, in the words the host's system layer uses. The
// user is not the superuser: a file without its owner-write bit cannot be written, one without
// owner-read cannot be read. Every call may come from any thread.
class FakeSystem final : public platform::FolderSource,
                         public platform::FileSteps,
                         public platform::Console,
                         public platform::StopHold {
 public:
  struct Owner {
    unsigned uid;
    unsigned gid;
    bool operator==(const Owner&) const = default;
  };
  // Who the run is, and who owns what it and the test make.
  static constexpr Owner kUser{1000, 1000};

  FakeSystem();
  ~FakeSystem();
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  // {folders = *this, files = *this, console = *this, stops = *this}
  const platform::System& system() { return system_; }

  // ---- The tree. Missing folders above a path are made; a misused call fails the test.

  void dir(std::string_view path);
  // A regular file; a second call for the same path gives the file new content and mode.
  void file(std::string_view path, std::string content = "", unsigned mode = 0644);
  // A symbolic link, taken literally: never a directory to the walk.
  void link(std::string_view path, std::string target);
  // A device or a pipe: whatever is written to it is kept, in order; it has no offsets to read
  // or write at (ESPIPE).
  void device(std::string_view path);
  // Another name for the file at existing, so that it has two links.
  void hardLink(std::string_view path, std::string_view existing);
  // The folder at existing shows at path too, as where it is mounted again below itself: the same
  // folder, with the same id, under a second name that a listing gives as a folder's.
  void mountFolder(std::string_view path, std::string_view existing);
  // Takes the entry (with all below it) out of its folder; an open handle keeps what it refers to.
  void remove(std::string_view path);
  void owner(std::string_view path, Owner who);
  // Tells that the file holds only this much storage, as a file with holes does.
  void sparse(std::string_view path, std::uint64_t allocated);
  // New files cannot be created in it (EACCES, as for a user without write access).
  void readOnlyFolder(std::string_view dirPath);
  // The folder is on another device than the rest (1), as the root of a file system mounted
  // there; the folders made in it later are not.
  void onDevice(std::string_view dirPath, std::uint64_t device);

  // Whether the entry exists; a link counts, wherever it leads.
  bool exists(std::string_view path) const;
  // A file's bytes, what a device was given, or a link's target: what the path itself names.
  std::string content(std::string_view path) const;
  unsigned mode(std::string_view path) const;
  Owner owner(std::string_view path) const;
  std::uint64_t links(std::string_view path) const;
  // The entries of a folder, sorted.
  std::vector<std::string> names(std::string_view dirPath) const;

  // ---- What the system allows.

  // false: every folder's id has the inode 0, as on a share that has no inode numbers to give.
  void inodeNumbers(bool have);
  // false: reserve succeeds without reserving, as on a file system that cannot.
  void canReserve(bool can);
  // false: sendRange copies nothing, as where the system cannot copy between the two files.
  void canSendRange(bool can);
  // At most n handles (directories, files, memory files) open at once; past it, opens fail with
  // EMFILE (directory opens with an Error of kind noDescriptors).
  void limitDescriptors(std::size_t n);

  // ---- Failures. Calls are counted from the moment a failure is asked for, and a call that
  // fails does nothing, except close, which always closes the handle as POSIX close does.

  // Every call after the next afterCalls fails.
  void fail(Step step, int error, std::size_t afterCalls = 0);
  // Only call number afterCalls + 1 from now fails.
  void failOnce(Step step, int error, std::size_t afterCalls = 0);
  // write and writeAt: the next `bytes` bytes, over all files, go through; the call that crosses
  // the mark writes up to it and reports the short count, and every call after it fails.
  void failAfterBytes(Step step, int error, std::uint64_t bytes);
  // The steps fail normally again.
  void stopFailing(Step step);
  // The next call of every file step that may be made again after a signal (the opens, write,
  // writeAt, readAt, flush, reserve, sendRange, lock and close) reports EINTR (Kind::interrupted)
  // without doing anything; close closes the handle first. EINTR injected into any other step is
  // its failure, as the system layer reports it. A call that an injected failure takes comes
  // first: the interruption waits for the next one.
  void interruptEveryStepOnce();

  // ---- Holding calls, to see what runs meanwhile.

  // Calls of step wait (without holding the fake's lock) until release(step).
  void block(Step step);
  void release(Step step);
  // Until n calls of step are waiting (a minute at most, then the test fails).
  void waitUntilBlocked(Step step, std::size_t n = 1);

  // ---- What the run did.

  std::size_t openHandles() const;
  bool isOpen(std::intptr_t handle) const;
  std::size_t mostOpenHandles() const;  // the most open at once so far
  std::size_t calls(Step step) const;   // a call held by block counts from when it came
  bool stopRequestsHeld() const;        // between hold() and release()
  bool removalArmed() const;            // between armRemoval and disarmRemoval
  std::string out() const;
  std::string err() const;

  // ---- The interfaces.

  platform::Fault closeHandle(std::intptr_t value) override;

  Error open(const std::string& path, bool followLink, platform::Dir& out) override;
  Error openBelow(const platform::Dir& parent, const std::string& name,
                  platform::Dir& out) override;
  Error identify(const platform::Dir& dir, platform::DirId& out) override;
  Error identifyPath(const std::string& path, platform::DirId& out, bool& isDir) override;
  Error identifyEntry(const platform::Dir& dir, const std::string& name,
                      platform::DirId& out) override;
  Error read(const platform::Dir& dir, std::vector<char>& buffer,
             FunctionRef<void(std::string_view name, bool isDir)> onEntry) override;

  std::unique_ptr<platform::OutputPlace> newPlace() override;
  platform::Fault write(const platform::File& file, std::string_view data,
                        std::size_t& wrote) override;
  platform::Fault writeAt(const platform::File& file, std::string_view data, std::uint64_t at,
                          std::size_t& wrote) override;
  platform::Fault readAt(const platform::File& file, char* buf, std::size_t size, std::uint64_t at,
                         std::size_t& got) override;
  platform::Fault flush(const platform::File& file) override;
  void startFlush(const platform::File& file, std::uint64_t at, std::uint64_t length) override;
  platform::Fault status(const platform::File& file, platform::FileStatus& out) override;
  platform::Fault setLength(const platform::File& file, std::uint64_t length) override;
  platform::Fault reserve(const platform::File& file, std::uint64_t length,
                          bool& reserved) override;
  platform::Fault sendRange(const platform::File& from, const platform::File& to, std::uint64_t at,
                            std::size_t length, std::size_t& copied) override;
  platform::Fault lock(const platform::File& file, bool wait, bool& locked) override;
  platform::File openMemoryFile() override;

  void out(std::string_view text) override;
  void err(std::string_view text) override;

  void hold() override;
  void release() override;

 private:
  struct State;
  class Place;

  std::unique_ptr<State> s_;
  platform::System system_;
};

}  // namespace qj::testing

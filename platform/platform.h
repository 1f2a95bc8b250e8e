// The interface to the operating system: the folder source the walk reads, the steps a file
// output is made of, the console, and the few facts of the process a run asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"
#include "platform/stop_signals.h"

namespace qj::platform {

// The current working directory.
Error currentDir(std::string& out);

// The path resolved against the current working directory and cleaned; "" counts as ".".
Error absolutePath(std::string_view path, std::string& out);

// A relative path made absolute by the system's rules, not cleaned: against the current working
// directory, and on Windows against the current directory of the drive it names ("C:lib") or the
// root of the current drive ("\\lib").
Error fullPath(const std::string& path, std::string& out);

// The command-line arguments after the program name, as UTF-8. On Windows they are read from
// the wide-character command line, since argv holds them in the local code page.
std::vector<std::string> arguments(int argc, char** argv);

// A failed step: the system's code, with the outcomes a caller acts on told apart. The kinds
// past heldOpen are made by the caller itself and worded in the system's terms.
struct [[nodiscard]] Fault {
  enum class Kind : unsigned char {
    none,
    other,         // what the code says
    interrupted,   // a signal broke the call off before it did anything: make it again
    nameTaken,     // a file of that name exists already
    refused,       // access to the folder or the file is denied
    readOnly,      // the file system (or the medium) takes no writing at all
    notPermitted,  // the file cannot be given the old one's owner and group
    heldOpen,      // another program holds the file open and lets it be written, not replaced
    tooManyLinks,
    tooLarge,  // past the file-size limit
    noMemory,
    cutShort,    // a file ended before the bytes it had a moment before
    noProgress,  // a write took no byte and told no reason
    gone,        // the file is no longer there
  };
  Kind kind = Kind::none;
  std::uint32_t code = 0;  // errno, or the Windows error code; 0 for the kinds made above

  static Fault of(Kind k) { return Fault{k, 0}; }
  explicit operator bool() const { return kind != Kind::none; }
};

// "op path: reason", with the system's words for the fault; of kind noDescriptors when the
// process or the system has no descriptor (handle) left.
Error stepError(std::string_view op, const std::string& path, Fault fault);

// ---------------------------------------------------------------------------------------------
// Owned handles.

// Whoever gives out handles closes them: the system, or a stand-in for it in a test.
class HandleCloser {
 public:
  virtual Fault closeHandle(std::intptr_t value) = 0;

 protected:
  ~HandleCloser() = default;
};

// A descriptor (a handle on Windows) that closes itself when it goes. Move-only.
template <class Tag>
class Owned {
 public:
  Owned() = default;
  Owned(HandleCloser& by, std::intptr_t value) : by_(&by), value_(value) {}
  Owned(Owned&& o) noexcept : by_(o.by_), value_(std::exchange(o.value_, -1)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      by_ = o.by_;
      value_ = std::exchange(o.value_, -1);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  bool valid() const { return value_ != -1; }
  std::intptr_t value() const { return value_; }

  // Closes it now and tells how that went; it is gone after a failure too, and a close broken
  // off by a signal has closed it all the same.
  Fault close() {
    if (!valid()) return {};
    const Fault f = by_->closeHandle(std::exchange(value_, -1));
    return f.kind == Fault::Kind::interrupted ? Fault{} : f;
  }
  void reset() { (void)close(); }

 private:
  HandleCloser* by_ = nullptr;
  std::intptr_t value_ = -1;
};

using File = Owned<struct FileTag>;
using Dir = Owned<struct DirTag>;

// ---------------------------------------------------------------------------------------------
// The folder source: what the walk reads the tree through.

// Which directory a handle stands for, so that one reached another way can be recognised.
struct DirId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DirId&) const = default;
};

// Directories are opened by name relative to an open parent, so that no path length limit
// applies. Errors name the step and the path or name ("open <path>: <reason>"); one of kind
// noDescriptors means the process or the system has no descriptor left. Its calls may come
// from several threads at once.
class FolderSource : public HandleCloser {
 public:
  // A link (or junction) at the path's last element is refused, unless followLink is set: a
  // library root given as a link is opened as the directory it leads to. Links on the way to the
  // last element are followed, as in any path look-up. Nothing at the path, or a file where a
  // directory must be, is an Error of kind notFound.
  virtual Error open(const std::string& path, bool followLink, Dir& out) = 0;
  // The directory name in parent; a link of that name is refused.
  virtual Error openBelow(const Dir& parent, const std::string& name, Dir& out) = 0;
  virtual Error identify(const Dir& dir, DirId& out) = 0;
  // What the path names, links followed, looked at without opening it (a directory that may be
  // searched but not listed is one): isDir, and which directory. Nothing there, or a file on the
  // way, is an Error of kind notFound.
  virtual Error identifyPath(const std::string& path, DirId& out, bool& isDir) = 0;
  // The same for the entry name of an open directory, itself and not what a link points to.
  virtual Error identifyEntry(const Dir& dir, const std::string& name, DirId& out) = 0;
  // Hands each entry of an open directory (without "." and "..") to onEntry, in the order the
  // system gives, reading through buffer (the caller's, reused from one call to the next). An
  // entry whose type the listing does not tell is looked up by name, and left out when that
  // fails too (it may be neither entered nor taken for a file). On an error, the entries read
  // before it have been handed over.
  virtual Error read(const Dir& dir, std::vector<char>& buffer,
                     FunctionRef<void(std::string_view name, bool isDir)> onEntry) = 0;
  // Whether a directory may be met again below itself without a link being followed, as where a
  // directory is mounted inside itself; identify then tells it by its device and inode.
  virtual bool mayLoop() const { return true; }

 protected:
  ~FolderSource() = default;
};

// ---------------------------------------------------------------------------------------------
// The steps a file output is made of. Which way a file is written, in what order, what is
// retried and what is undone on a failure is decided above this layer, once for every system.
// Each step is one call to the system. One that may simply be made again (an open, a transfer of
// bytes, a flush, a reservation) reports a signal that broke it off as Kind::interrupted; any
// other reports it as its failure, since it may have taken effect (a rename, say).

// Where a file write may go. The user's own choice of path is followed wherever it leads (a
// link, a character device such as /dev/null, a pipe); a path that others can plant something
// at is written only as a regular file that is the path's own entry, and nothing else there is
// opened, followed or waited on.
enum class OutputKind { anyFile, regularOnly };

// What a path to be written names, or an open file is.
struct FileStatus {
  enum class Kind { none, regular, stream };  // nothing yet, a regular file, a device or a pipe
  Kind kind = Kind::none;
  const char* refusal = nullptr;  // why it may not be written ("is a directory"), or null
  std::uint64_t size = 0;
  std::uint64_t links = 1;
  std::uint64_t allocated = UINT64_MAX;  // bytes of storage it holds; the most when not told
  // Which file it is, and when it was last written, in the system's own units: a file replaced
  // or written meanwhile differs in one of them.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t modified = 0;
};

// Where a file output goes: the file written (or the name for it) in its folder, and a new file
// beside it that takes its place. Names are kept in the system's own form; messages are the
// caller's.
class OutputPlace {
 public:
  virtual ~OutputPlace() = default;

  // Finds the file that path stands for. The user's own link (OutputKind::anyFile) is followed
  // to the file it leads to; a directory, and for OutputKind::regularOnly anything but a regular
  // file that is the path's own entry, is refused. A regular file the user may not write is a
  // fault, though its folder would take a new one.
  virtual Fault locate(const std::string& path, OutputKind kind, FileStatus& found) = 0;
  // Opens the device or pipe found, to write in order. A pipe may block until a reader comes.
  virtual Fault openStream(File& out) = 0;
  // Opens the regular file found to be written over, and tells what it is now. refused: the
  // user may not write it; readOnly: nor may anyone, on this file system.
  virtual Fault openInPlace(File& out, FileStatus& status) = 0;

  // The name of the new file: "." + the found file's name + "." + tail, the name cut to leave
  // room for the rest within the longest name a folder takes.
  virtual void nameNew(std::string_view tail) = 0;
  // From now until disarmRemoval(), a signal that ends the process removes the new file of that
  // name first.
  virtual void armRemoval() = 0;
  virtual void disarmRemoval() = 0;
  // Creates the new file exclusively, as a file of mode (less the file-creation mask; on Windows
  // only its owner-write bit counts, as the read-only attribute). nameTaken: a file of that name
  // is there; refused: the folder takes no new file from the user; readOnly: nor from anyone.
  virtual Fault createNew(unsigned mode, File& out) = 0;
  // Gives the new file the found one's owner, group and mode (on Windows, its attributes follow
  // in replaceWithNew). notPermitted: the owner and group cannot be given.
  virtual Fault giveOldOwner(const File& file) = 0;
  // Renames the new file over the found one (or to its name). heldOpen: on Windows, another
  // program still holds the old file after a second of retries.
  virtual Fault replaceWithNew() = 0;
  // Opens the new file to read it back.
  virtual Fault openNewToRead(File& out) = 0;
  // Opens the regular file found to read it.
  virtual Fault openToRead(File& out) = 0;
  // Removes the new file, if it was named, and forgets its name.
  virtual void removeNew() = 0;
  // Forgets the new file's name, once it has taken the old one's.
  virtual void forgetNew() = 0;
  // Flushes the folder's entries to the device, where that can be done.
  virtual Fault flushFolder() = 0;
  // Whether the path found still names the file open as file: another run may have renamed a
  // new file over it meanwhile.
  virtual Fault stillNames(const File& file, bool& same) = 0;
};

// The steps on open files, and the places they are made in.
class FileSteps : public HandleCloser {
 public:
  virtual std::unique_ptr<OutputPlace> newPlace() = 0;

  // Writes the start of data at the file's position; wrote tells how much.
  virtual Fault write(const File& file, std::string_view data, std::size_t& wrote) = 0;
  // The same at offset at.
  virtual Fault writeAt(const File& file, std::string_view data, std::uint64_t at,
                        std::size_t& wrote) = 0;
  // Reads up to size bytes at offset at; got is 0 at the end of the file.
  virtual Fault readAt(const File& file, char* buf, std::size_t size, std::uint64_t at,
                       std::size_t& got) = 0;
  // Flushes the file's data to the device (a file that cannot be flushed is no fault).
  virtual Fault flush(const File& file) = 0;
  // Starts writing the given range of the file to the device without waiting for it, where the
  // system allows, so that a flush of the whole file later has little left to wait for.
  virtual void startFlush(const File& file, std::uint64_t at, std::uint64_t length) = 0;
  // What the open file is now.
  virtual Fault status(const File& file, FileStatus& out) = 0;
  // Sets the file's length.
  virtual Fault setLength(const File& file, std::uint64_t length) = 0;
  // Allocates the storage of [0, length) without changing the file's length; reserved stays
  // false where the file system cannot do it.
  virtual Fault reserve(const File& file, std::uint64_t length, bool& reserved) = 0;
  // Copies the start of [at, at + length) of from to the same place of to by the system itself,
  // without the bytes passing through the process; copied tells how far, and is 0 where the
  // two files do not allow it.
  virtual Fault sendRange(const File& from, const File& to, std::uint64_t at, std::size_t length,
                          std::size_t& copied) = 0;
  // Takes the exclusive lock that every run writing the file in place takes: with wait, once
  // whoever holds it lets it go, else only when no one holds it (locked tells). It lasts until
  // the file is closed. Advisory: a program that takes none is not kept out, and on a network
  // share it may keep out the runs of this machine only.
  virtual Fault lock(const File& file, bool wait, bool& locked) = 0;
  // An anonymous file in memory, where the system has one; an invalid handle elsewhere.
  virtual File openMemoryFile() = 0;

 protected:
  ~FileSteps() = default;
};

// The console's two streams; failed writes are ignored.
class Console {
 public:
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;

 protected:
  ~Console() = default;
};

// What a run reaches the system through.
struct System {
  FolderSource& folders;
  FileSteps& files;
  Console& console;
  StopHold& stops;
};

// The operating system itself.
const System& host();

// Whether standard output is a character device (a terminal or a null device).
bool stdoutIsCharDevice();

// Whether standard error is a terminal (a console on Windows), where a progress line may be shown.
bool stderrIsTerminal();
// The width of that terminal in columns, or 0 when it cannot be told.
unsigned stderrColumns();

// Console writes; failures are ignored.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

// A closed pipe on standard output, or a file size limit, must not end the process before the
// playlist is written or its failure reported.
void ignoreWriteSignals();

// How many files the process may have open at once.
std::size_t openFileLimit();

// The longest file the process may write (ulimit -f); the most there is where no limit applies.
std::uint64_t fileSizeLimit();

// The processors this process may run on: those of its affinity mask where the system has one
// (taskset, a container's CPU set), else every online one; at least 1.
unsigned processorCount();

// What the calling thread has used so far: processor time in nanoseconds (0 where it cannot be
// told) and, where the system counts them, the times it gave up its processor to wait (for the
// device, say), which a thread merely made to make way for another does not count. Beside the
// time that passed, they tell whether and how long the thread waited for something.
struct ThreadUsage {
  std::uint64_t cpu = 0;
  std::uint64_t waits = 0;
  bool waitsCounted = false;
  // Whether cpu is counted to the nanosecond, rather than a clock tick at a time charged to
  // whichever thread runs then: right on average over many ticks only.
  bool cpuExact = false;
};
ThreadUsage threadUsage();

// The value of an environment variable, as UTF-8; false when it is not set.
bool environmentValue(const char* name, std::string& out);

}  // namespace qj::platform

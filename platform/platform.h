// The small interface to the operating system: file status, directory listing, console, file write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/function_ref.h"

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

// Status of a path, following links. Fails when the path does not exist or cannot be examined.
Error statIsDir(const std::string& path, bool& isDir);

// An open directory. Directories are opened by name relative to an open parent, so that no
// path length limit applies. Owned by the caller and closed with closeDir.
struct DirHandle {
  std::intptr_t value = -1;
  bool valid() const { return value != -1; }
};
// A link (or junction) at the path's last element is refused, unless followLink is set: a
// library root given as a link is opened as the directory it leads to. Links on the way to the
// last element are followed, as in any path look-up. An error of kind noDescriptors means the
// process or the system has no descriptor left.
Error openDir(const std::string& path, DirHandle& out, bool followLink = false);
// The directory name in parent; a link of that name is refused.
Error openDirAt(DirHandle parent, const std::string& name, DirHandle& out);
void closeDir(DirHandle dir);

// Which directory a handle stands for, so that one reached another way can be recognised.
struct DirId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DirId&) const = default;
};
Error identify(DirHandle dir, DirId& out);
// The same for the entry name of an open directory, itself and not what a link points to.
Error identifyEntry(DirHandle dir, const std::string& name, DirId& out);

// Reads directories through one reused buffer.
class DirReader {
 public:
  DirReader();
  // Hands each entry of an open directory (without "." and "..") to onEntry, in the order the
  // system gives; the handle stays open. An entry whose type the listing does not tell is
  // looked up by name, and left out when that fails too (it may be neither entered nor taken
  // for a file). On an error, the entries read before it have been handed over.
  Error read(DirHandle dir, FunctionRef<void(std::string_view name, bool isDir)> onEntry);

 private:
  std::vector<char> buf_;
};

// Where a file write may go. The user's own choice of path is followed wherever it leads (a
// link, a character device such as /dev/null, a pipe); a path that others can plant something
// at is written only as a regular file that is the path's own entry, and nothing else there is
// opened, followed or waited on.
enum class OutputKind { anyFile, regularOnly };

// ---------------------------------------------------------------------------------------------
// The steps a file output is made of. Which way a file is written, in what order, and what is
// undone on a failure is decided above this layer, once for every system.

// An open file: a descriptor, or a handle on Windows.
struct FileHandle {
  std::intptr_t value = -1;
  bool valid() const { return value != -1; }
};

// A failed step: the system's code, with the outcomes a caller acts on told apart. The kinds
// past heldOpen are made by the caller itself and worded in the system's terms.
struct Fault {
  enum class Kind : unsigned char {
    none,
    other,         // what the code says
    nameTaken,     // a file of that name exists already
    refused,       // access to the folder or the file is denied
    notPermitted,  // the file cannot be given the old one's owner and group
    heldOpen,      // another program holds the file open and lets it be written, not replaced
    tooManyLinks,
    tooLarge,      // past the file-size limit
    noMemory,
    cutShort,      // a file ended before the bytes it had a moment before
  };
  Kind kind = Kind::none;
  std::uint32_t code = 0;  // errno, or the Windows error code; 0 for the kinds made above

  static Fault of(Kind k) { return Fault{k, 0}; }
  explicit operator bool() const { return kind != Kind::none; }
};

// "op path: reason", with the system's words for the fault.
Error stepError(std::string_view op, const std::string& path, Fault fault);

// What a path to be written names, or an open file is.
struct FileStatus {
  enum class Kind { none, regular, stream };  // nothing yet, a regular file, a device or a pipe
  Kind kind = Kind::none;
  const char* refusal = nullptr;  // why it may not be written ("is a directory"), or null
  std::uint64_t size = 0;
  std::uint64_t links = 1;
  std::uint64_t allocated = UINT64_MAX;  // bytes of storage it holds; the most when not told
};

// Where a file output goes: the file written (or the name for it) in its folder, and a new file
// beside it that takes its place. Names are kept in the system's own form; messages are the
// caller's.
class OutputPlace {
 public:
  OutputPlace();
  OutputPlace(const OutputPlace&) = delete;
  OutputPlace& operator=(const OutputPlace&) = delete;
  ~OutputPlace();

  // Finds the file that path stands for. The user's own link (OutputKind::anyFile) is followed
  // to the file it leads to; a directory, and for OutputKind::regularOnly anything but a regular
  // file that is the path's own entry, is refused. A regular file the user may not write is a
  // fault, though its folder would take a new one.
  Fault locate(const std::string& path, OutputKind kind, FileStatus& found);
  // Opens the device or pipe found, to write in order. A pipe may block until a reader comes.
  Fault openStream(FileHandle& out);
  // Opens the regular file found to be written over, and tells what it is now.
  Fault openInPlace(FileHandle& out, FileStatus& status);

  // The name of the new file: "." + the found file's name + "." + tail, the name cut to leave
  // room for the rest within the longest name a folder takes.
  void nameNew(std::string_view tail);
  // From now until disarmRemoval(), a stop signal removes the new file of that name before it
  // ends the process.
  void armRemoval();
  // Creates the new file exclusively, as a file of mode (less the file-creation mask; on Windows
  // only its owner-write bit counts, as the read-only attribute).
  Fault createNew(unsigned mode, FileHandle& out);
  // Gives the new file the found one's owner, group and mode (on Windows, its attributes follow
  // in replaceWithNew). notPermitted: the owner and group cannot be given.
  Fault giveOldOwner(FileHandle file);
  // Renames the new file over the found one (or to its name). heldOpen: on Windows, another
  // program still holds the old file after a second of retries.
  Fault replaceWithNew();
  // Opens the new file to read it back.
  Fault openNewToRead(FileHandle& out);
  // Removes the new file, if it was named, and forgets its name.
  void removeNew();
  // Forgets the new file's name, once it has taken the old one's.
  void forgetNew();
  // Flushes the folder's entries to the device, where that can be done.
  void flushFolder();

  struct State;

 private:
  State* s_;
};

// The stop signal's removal of a new file ends.
void disarmRemoval();

// Writes all of data at the file's position.
Fault writeAll(FileHandle file, std::string_view data);
// Writes all of data at offset at.
Fault writeAt(FileHandle file, std::string_view data, std::uint64_t at);
// Reads up to size bytes at offset at; got is 0 at the end of the file.
Fault readAt(FileHandle file, char* buf, std::size_t size, std::uint64_t at, std::size_t& got);
// Flushes the file's data to the device (a file that cannot be flushed is no fault).
Fault flushFile(FileHandle file);
// Starts writing the given range of the file to the device without waiting for it, where the
// system allows, so that a flush of the whole file later has little left to wait for.
void startFlush(FileHandle file, std::uint64_t at, std::uint64_t length);
// Closes the file; the handle is gone after a failure too.
Fault closeFile(FileHandle& file);
// What the open file is now.
Fault fileStatus(FileHandle file, FileStatus& out);
// Sets the file's length.
Fault setLength(FileHandle file, std::uint64_t length);
// Allocates the storage of [0, length) without changing the file's length; reserved stays false
// where the file system cannot do it.
Fault reserve(FileHandle file, std::uint64_t length, bool& reserved);
// Whether a file of this length is within the process's file-size limit.
bool withinFileSizeLimit(std::uint64_t length);
// Copies [at, at + length) of from to the same place of to by the system itself, without the
// bytes passing through the process, as far as the two files allow; copied tells how far.
Fault sendRange(FileHandle from, FileHandle to, std::uint64_t at, std::size_t length,
                std::size_t& copied);
// An anonymous file in memory, where the system has one; an invalid handle elsewhere.
FileHandle openMemoryFile();

// Stop signals (console stop events on Windows) wait from holdStopRequests() until
// releaseStopRequests(), and then take effect.
void holdStopRequests();
void releaseStopRequests();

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

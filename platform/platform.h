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

// A file whose whole content is replaced, so that whoever reads it at any moment reads the whole
// old content or the whole new one.
//
// A path that names a regular file, or nothing yet, is written to a new file beside it, created
// exclusively under the hidden name "." + its name + "." + a random tail. It gets the old file's
// mode, owner and group (a file made anew gets mode less the process's file-creation mask), is
// flushed to the device, and then renamed over the path; on any failure, and when a signal ends
// the process meanwhile, it is removed. A device or a pipe the user named is written directly,
// in order, as the bytes come.
//
// Where no new file can take the old one's place (its folder takes no new file, or the new file
// cannot get the old owner and group), the content is collected in memory and written over the
// old file in place once complete: never through a file with more than one link, and only once
// its new length fits the file-size limit and is allocated, so that the old content stays whole
// on every failure; stop requests wait meanwhile.
//
// Messages name the path as given: "open <path>: <reason>", "write <path>: <reason>",
// "close <path>: <reason>", "rename <path>: <reason>".
class OutputFile {
 public:
  enum class Way { replace, direct, inPlace };

  OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes a new file that did not take the old one's place.
  ~OutputFile();

  // Decides the way, and creates the new file or opens the target. A pipe may block here until
  // a reader comes; a stop request still ends the process then.
  Error open(const std::string& path, unsigned mode, OutputKind kind = OutputKind::anyFile);
  // The next bytes of the content.
  Error write(std::string_view data);
  // Puts the content in place and closes the file; after a failure nothing of it is left.
  Error commit();

  struct State;

 private:
  State* s_;
};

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

// Whether the directory lies on a file system reached over the network, or served by a process
// (FUSE), where every directory read waits on a round trip: there more threads than cores pay.
bool onNetworkFileSystem(const std::string& dir);

// What the calling thread has used so far: processor time in nanoseconds (0 where it cannot be
// told) and, where the system counts them, the times it gave up its processor to wait (for the
// device, say), which a thread merely made to make way for another does not count. Beside the
// time that passed, they tell whether and how long the thread waited for something.
struct ThreadUsage {
  std::uint64_t cpu = 0;
  std::uint64_t waits = 0;
  bool waitsCounted = false;
};
ThreadUsage threadUsage();

// The value of an environment variable, as UTF-8; false when it is not set.
bool environmentValue(const char* name, std::string& out);

}  // namespace qj::platform

// The small interface to the operating system: file status, directory listing, console, file write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"

namespace qj::platform {

// One directory entry. isDir is the entry's own type: a symbolic link or junction is never a
// directory, whatever it points to.
struct DirEntry {
  std::string name;
  bool isDir = false;
};

// The current working directory.
Error currentDir(std::string& out);

// Status of a path, following links. Fails when the path does not exist or cannot be examined.
Error statIsDir(const std::string& path, bool& isDir);

// The path's own entry, without following a link at its last element.
Error lookup(const std::string& path, bool& isDir);

// Lists one directory without "." and "..", in the order the system gives. On a listing that
// breaks off, entries holds what was read before the error.
Error listDir(const std::string& path, std::vector<DirEntry>& entries);

// Walks directories by name relative to an open parent, so that no path length limit applies.
// A handle is owned by the caller and closed with closeDir.
struct DirHandle {
  std::intptr_t value = -1;
  bool valid() const { return value != -1; }
};
Error openDir(const std::string& path, DirHandle& out);
Error openDirAt(DirHandle parent, const std::string& name, DirHandle& out);
void closeDir(DirHandle dir);

// A non-owning reference to a callable, so that a listing can hand each entry to the caller
// without copying names it does not keep.
template <typename Sig>
class FunctionRef;
template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
  FunctionRef(F&& f)  // NOLINT: implicit on purpose, like a function pointer
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(a...); }) {}
  R operator()(Args... a) const { return call_(obj_, a...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

// Reads the entries of an open directory (without "." and ".."), handing each to onEntry in the
// order the system gives; the handle stays open. An entry whose type the listing does not tell is
// looked up by name. On an error, the entries read before it have been handed over.
Error readDir(DirHandle dir, FunctionRef<void(std::string_view name, bool isDir)> onEntry);

// Creates or truncates the file and writes all of data. Messages: "open <path>: <reason>",
// "write <path>: <reason>", "close <path>: <reason>".
Error writeFile(const std::string& path, std::string_view data, unsigned mode);

// Whether standard output is a character device (a terminal or a null device).
bool stdoutIsCharDevice();

// Console writes; failures are ignored.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

// A closed pipe on standard output must not end the process before the playlist is written.
void ignoreBrokenPipe();

}  // namespace qj::platform

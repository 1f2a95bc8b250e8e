// The tree walk: every directory below a root read once, never through a link below the root.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace qj {

// What the walk reads. Each call names the reader that makes it by its number, `reader`, from 0 up
// to the number of readers; the calls of one reader come one at a time, and those for one
// directory in a row: its enter() and file() calls in the order the system lists its entries,
// then listed(), then unread() when its listing broke off. Different readers call at the same
// time.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // Whether to enter the subdirectory called name of the directory this reader is reading.
  virtual bool enter(unsigned reader, std::string_view name) = 0;
  // This reader begins to list the directory at path: its enter() and file() calls follow.
  virtual void reading(unsigned reader, const std::string& path) {
    (void)reader;
    (void)path;
  }
  // A non-directory entry (a link to a directory included) of the directory this reader is
  // reading.
  virtual void file(unsigned reader, std::string_view name) = 0;
  // The directory at path was read: its entries are this reader's calls since its last listed().
  // Whether the subdirectories it was told to enter are entered after all; a directory left out
  // this way is not reported as unread either.
  virtual bool listed(unsigned reader, const std::string& path, bool complete) = 0;
  // A directory below the root that could not be opened, that is the same directory as one on
  // its own path from the root (a loop of mounts), or whose listing broke off (after its listed()
  // call), and why.
  virtual void unread(unsigned reader, const std::string& path, const Error& why) = 0;
};

// Why a directory is not read that is one of those on its own path from the walk's root.
inline constexpr char kFileSystemLoop[] = "file system loop";

// How many readers open and list directories: first at the start; more, up to most, once the
// listings are seen to wait on the device longer than they compute (a cold cache, a slow disk,
// a network share), where more listings in flight keep the processors busy.
struct WalkReaders {
  unsigned first = 1;
  unsigned most = 1;
};

// Walks root, read through source, with up to readers.most readers opening and listing
// directories. The root is a directory or a link to one, resolved once, when the walk begins; the
// paths handed to the visitor keep the root as given. A root that is missing or is not a
// directory fails the walk as one that cannot be opened does ("open <root>: <reason>").
// Directories below the root that cannot be opened contribute nothing, and so does one that is
// the same directory as one above it, where the source can tell (see FolderSource::mayLoop); a
// listing that breaks off contributes what it read; the visitor hears of each. The order of the
// directories is not fixed. A root that cannot be opened or read in full fails the walk.
//
// A reader is started only while the process has the room in memory a thread takes (see
// roomForThread); without it the walk goes on with those it has.
//
// Runs in constant stack space whatever the depth or path length, with a bounded number of
// directories open. When descriptors run out it keeps fewer open, down to one at a time, and
// fails (with an error of kind noDescriptors) only when not even one directory can be opened,
// since a walk that went on would leave directories out.
//
// With followRootLink false, a link at root is refused as one below it is: a walk of a part of
// the library, from a directory below the root, follows no link the root's walk would not.
Error walkTree(const std::string& root, WalkReaders readers, WalkVisitor& visitor,
               platform::FolderSource& source = platform::host().folders,
               bool followRootLink = true);

}  // namespace qj

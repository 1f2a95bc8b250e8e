// The tree walk: every directory below a root, each before its contents, never through a link
// below the root.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qj {

enum class Visit { proceed, skip };

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // A directory at path, before anything inside it; skip leaves its whole subtree out.
  virtual Visit directory(const std::string& path, std::string_view name) = 0;
  // A non-directory entry (a link to a directory included) listed in the directory at dirPath.
  // The files of a directory come right after its directory() call, before any other directory.
  virtual void file(const std::string& dirPath, std::string_view name) = 0;
  // After the last file() call of the directory at path; complete is false when its listing broke
  // off. A directory that could not be opened gets no such call.
  virtual void listed(const std::string& path, bool complete) {
    (void)path;
    (void)complete;
  }
  // A directory below the root that could not be opened, or whose listing broke off (after its
  // listed() call), and why.
  virtual void unread(const std::string& path, const Error& why) {
    (void)path;
    (void)why;
  }
};

// Walks root, which must be a directory or a link to one for anything to be visited. A root link
// is resolved once, when the walk begins, and the paths handed to the visitor keep the root as
// given. Directories below the root that cannot be opened contribute nothing; a listing that
// breaks off contributes what it read; the visitor hears of both. A root that cannot be opened
// or read in full fails the walk. Runs in constant stack space and a bounded number of open
// directories, whatever the depth or path length; when descriptors run out, it keeps fewer
// open, down to one at a time. Fails only when not even one directory can be opened then
// (an error of kind noDescriptors), since a walk that went on would leave directories out.
Error walkTree(const std::string& root, WalkVisitor& visitor);

// A visitor of the concurrent walk, called from several threads at once. Each thread is a lane
// (0, 1, ...); the calls of one lane come one at a time, and those for one directory in a row.
class ConcurrentWalkVisitor {
 public:
  virtual ~ConcurrentWalkVisitor() = default;
  // Whether to enter the subdirectory called name; asked of every directory but the root.
  virtual bool enter(std::string_view name) = 0;
  // A non-directory entry (a link to a directory included) of the directory lane is reading.
  virtual void file(unsigned lane, std::string_view name) = 0;
  // The directory at path was read: its entries are lane's file() calls since its last listed().
  virtual void listed(unsigned lane, const std::string& path, bool complete) = 0;
  // A directory below the root that could not be opened, or whose listing broke off (after its
  // listed() call), and why.
  virtual void unread(unsigned lane, const std::string& path, const Error& why) = 0;
};

// The same walk on up to threads threads, for trees where a directory read is a wait (a network
// share) or where there are cores to spare. Each directory is read once, opened through its
// open parent, never through a link below the root; the order of the directories is not fixed.
// Keeps a parent open only until its last subdirectory is opened. Fails as walkTree does when
// the root cannot be read, and with an error of kind
// noDescriptors when descriptors run out, and the calls made until then are then no complete
// account of the tree: walkTree, which can make do with one open directory, is the way on.
Error walkTreeConcurrently(const std::string& root, unsigned threads,
                           ConcurrentWalkVisitor& visitor);

}  // namespace qj

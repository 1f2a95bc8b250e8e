// The tree walk: every directory below a root, each before its contents, never through a link
// below the root.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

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
};

// Walks root, which must be a directory or a link to one for anything to be visited. A root link
// is resolved once, when the walk begins, and the paths handed to the visitor keep the root as
// given. Directories that cannot be opened contribute nothing; a listing that breaks off
// contributes what it read. Runs in constant stack space and a bounded number of open
// directories, whatever the depth or path length; when descriptors run out, it keeps fewer
// open, down to one at a time. Fails only when not even one directory can be opened then
// (an error of kind noDescriptors), since a walk that went on would leave directories out.
Error walkTree(const std::string& root, WalkVisitor& visitor);

}  // namespace qj

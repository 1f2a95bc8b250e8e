// The tree walk, iterative, reading each directory relative to its open parent.
#include "scanner/walk.h"

#include <algorithm>
#include <vector>

#include "platform/platform.h"
#include "base/paths.h"

namespace qj {
namespace {

// Directories kept open on the current path, at most. Deeper ones are closed and opened again
// when the walk comes back to them. Fewer under a low open-file limit, which leaves room for
// the listing of a group, the playlist and the standard streams.
std::size_t maxOpenDirs() {
  std::size_t limit = platform::openFileLimit();
  std::size_t room = limit > 16 ? (limit - 16) / 2 : 2;
  return std::clamp<std::size_t>(room, 2, 64);
}

struct Frame {
  std::string name;                  // the element below the parent frame
  platform::DirHandle dir;           // invalid while closed
  std::vector<std::string> subdirs;  // sorted by bytes
  std::size_t next = 0;              // next subdirectory to visit
  std::size_t pathLen = 0;           // length of this directory's path
  platform::DirId id;                // set when the handle is closed on the way down
};

class Walker {
 public:
  Walker(WalkVisitor& v, std::string root)
      : visitor_(v), path_(std::move(root)), maxOpen_(maxOpenDirs()) {}

  void run() {
    platform::DirHandle h;
    // The root alone is resolved when it is a link; below it no link is ever followed.
    if (platform::openDir(path_, h, /*followLink=*/true)) return;
    push(std::string(), h);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.subdirs.size()) {
        pop();
        continue;
      }
      std::string& name = top.subdirs[top.next++];
      std::size_t parentLen = top.pathLen;
      path_.resize(parentLen);
      if (path_.empty() || !paths::isHostSeparator(path_.back())) path_ += paths::hostSeparator;
      path_ += name;
      if (visitor_.directory(path_, name) == Visit::skip) continue;
      platform::DirHandle parent = handleOf(stack_.size() - 1);
      if (!parent.valid()) continue;
      platform::DirHandle child;
      if (platform::openDirAt(parent, name, child)) continue;  // contributes nothing
      push(std::move(name), child);
    }
  }

 private:
  void push(std::string name, platform::DirHandle h) {
    Frame f;
    f.name = std::move(name);
    f.dir = h;
    f.pathLen = path_.size();
    // The listing's errors are not reported: what was read before a break still counts.
    (void)reader_.read(h, [&](std::string_view entry, bool isDir) {
      if (isDir) {
        f.subdirs.emplace_back(entry);
      } else {
        visitor_.file(path_, entry);
      }
    });
    std::sort(f.subdirs.begin(), f.subdirs.end());
    if (f.subdirs.empty()) {
      platform::closeDir(h);
      return;
    }
    stack_.push_back(std::move(f));
    if (stack_.size() > maxOpen_) {
      Frame& old = stack_[stack_.size() - 1 - maxOpen_];
      if (stack_.size() - 1 - maxOpen_ > 0 && old.dir.valid()) {  // the root stays open
        // Remembered so that the directory can be recognised when it is reached again by "..".
        if (platform::identify(old.dir, old.id)) old.id = {};
        platform::closeDir(old.dir);
        old.dir = {};
      }
    }
  }

  void pop() {
    platform::DirHandle child = stack_.back().dir;
    stack_.pop_back();
    // Coming back up a deep tree, the parent was closed: its child still knows the way, as
    // long as the ".." found is the directory that was listed.
    if (!stack_.empty() && !stack_.back().dir.valid() && child.valid() &&
        stack_.back().id != platform::DirId{}) {
      platform::DirHandle up;
      platform::DirId id;
      if (!platform::openParentDir(child, up)) {
        if (!platform::identify(up, id) && id == stack_.back().id) {
          stack_.back().dir = up;
        } else {
          platform::closeDir(up);
        }
      }
    }
    platform::closeDir(child);
  }

  // The open directory of frame i, reopened from its nearest open ancestor if it was closed.
  platform::DirHandle handleOf(std::size_t i) {
    if (stack_[i].dir.valid()) return stack_[i].dir;
    std::size_t k = i;
    while (!stack_[k].dir.valid()) --k;  // the root frame is always open
    for (std::size_t j = k + 1; j <= i; ++j) {
      platform::DirHandle h;
      if (platform::openDirAt(stack_[j - 1].dir, stack_[j].name, h)) {
        h = {};
      }
      // Keep only the handles near the end of the chain open.
      if (j > k + 1 && j - 1 + maxOpen_ <= i) {
        platform::closeDir(stack_[j - 1].dir);
        stack_[j - 1].dir = {};
      }
      if (!h.valid()) return h;  // gone since it was listed
      stack_[j].dir = h;
    }
    return stack_[i].dir;
  }

  WalkVisitor& visitor_;
  platform::DirReader reader_;
  std::string path_;
  std::vector<Frame> stack_;
  const std::size_t maxOpen_;
};

}  // namespace

void walkTree(const std::string& root, WalkVisitor& visitor) {
  bool isDir = false;
  if (platform::statIsDir(root, isDir) || !isDir) return;
  if (visitor.directory(root, paths::baseName(root)) == Visit::skip) return;
  Walker(visitor, root).run();
}

}  // namespace qj

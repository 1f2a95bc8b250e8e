// The tree walk, iterative, reading each directory relative to its open parent.
#include "scanner/walk.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/parallel.h"
#include "base/paths.h"
#include "platform/platform.h"

namespace qj {
namespace {

using Kind = Error::Kind;

// Directories kept open on the current path, at most. Deeper ones are closed and opened again
// when the walk comes back to them. Fewer under a low open-file limit, which leaves room for
// the listing of a group, the playlist and the standard streams; fewer still, found as the walk
// goes, when descriptors the process inherited take part of the limit.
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
  platform::DirId id;                // set when the handle is closed
};

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Why a directory met again on the way is not taken: another one has its name now.
constexpr const char* kReplaced = "replaced since it was listed";

class Walker {
 public:
  Walker(WalkVisitor& v, std::string root)
      : visitor_(v), path_(std::move(root)), rootLen_(path_.size()), maxOpen_(maxOpenDirs()) {}

  Error run() {
    platform::DirHandle h;
    // The root alone is resolved when it is a link; below it no link is ever followed.
    if (Error e = openPath(path_.size(), nullptr, h)) return e;
    if (Error e = push(std::string(), h)) return e;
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
      platform::DirHandle child;
      // A directory that cannot be opened contributes nothing, unless the walk itself ran out
      // of descriptors: then nothing may be left out quietly.
      if (Error e = openBelow(stack_.size() - 1, name, path_.size(), nullptr, child)) {
        if (e.kind() == Kind::noDescriptors) return e;
        visitor_.unread(path_, e);
        continue;
      }
      (void)push(std::move(name), child);
    }
    return {};
  }

 private:
  // Lists the directory just opened at path_ and goes down into it next. What was read before
  // a break still counts; a break in the root's own listing fails the walk.
  Error push(std::string name, platform::DirHandle h) {
    Frame f;
    f.name = std::move(name);
    f.dir = h;
    f.pathLen = path_.size();
    Error e = reader_.read(h, [&](std::string_view entry, bool isDir) {
      if (isDir) {
        f.subdirs.emplace_back(entry);
      } else {
        visitor_.file(path_, entry);
      }
    });
    visitor_.listed(path_, !e);
    if (e) {
      if (stack_.empty()) {
        close(h);
        return Error("read " + path_ + ": " + e.reason(), e.reason(), e.kind());
      }
      visitor_.unread(path_, e);
    }
    std::sort(f.subdirs.begin(), f.subdirs.end());
    if (f.subdirs.empty()) {
      close(h);
      return {};
    }
    stack_.push_back(std::move(f));
    settle(stack_.size() - 1);
    return {};
  }

  void pop() {
    platform::DirHandle child = stack_.back().dir;
    stack_.pop_back();
    // Coming back up a deep tree, the parent was closed: its child still knows the way, as
    // long as the ".." found is the directory that was listed. Without a descriptor to spare,
    // the parent is opened again when it is needed.
    if (!stack_.empty() && !stack_.back().dir.valid() && child.valid() &&
        stack_.back().id != platform::DirId{}) {
      platform::DirHandle up;
      platform::DirId id;
      if (!platform::openParentDir(child, up)) {
        ++open_;
        if (!platform::identify(up, id) && id == stack_.back().id) {
          stack_.back().dir = up;
        } else {
          close(up);
        }
      }
    }
    close(child);
  }

  void close(platform::DirHandle h) {
    if (!h.valid()) return;
    platform::closeDir(h);
    --open_;
  }

  // Closes frame i's handle, remembering which directory it was, so that it can be recognised
  // when it is opened again.
  void closeFrame(std::size_t i) {
    Frame& f = stack_[i];
    if (platform::identify(f.dir, f.id)) f.id = {};
    close(f.dir);
    f.dir = {};
  }

  // Closes one open handle other than frame keep's: the one nearest the root, the root itself
  // last, since the deepest are the next ones needed. False when there is none.
  bool shed(std::size_t keep) {
    std::size_t pick = kNone;
    for (std::size_t i = 1; i < stack_.size() && pick == kNone; ++i) {
      if (i != keep && stack_[i].dir.valid()) pick = i;
    }
    if (pick == kNone && keep != 0 && !stack_.empty() && stack_[0].dir.valid()) pick = 0;
    if (pick == kNone) return false;
    closeFrame(pick);
    return true;
  }

  // After running out with open_ handles open, no more than that are ever kept at once.
  void outOfDescriptors() { maxOpen_ = std::max<std::size_t>(1, std::min(maxOpen_, open_)); }

  // Keeps the open handles within the limit, leaving room for the next one to open; frame keep
  // stays open.
  void settle(std::size_t keep) {
    while (open_ + 1 > maxOpen_ && shed(keep)) {
    }
  }

  // Opens the directory whose path is the first len bytes of path_. With expect, it must be
  // that directory still.
  Error openPath(std::size_t len, const platform::DirId* expect, platform::DirHandle& out) {
    const std::string path = path_.substr(0, len);
    for (;;) {
      Error e = platform::openDir(path, out, /*followLink=*/len == rootLen_);
      if (!e) break;
      if (e.kind() != Kind::noDescriptors) return e;
      outOfDescriptors();
      if (!shed(kNone)) return e;
    }
    ++open_;
    platform::DirId id;
    if (expect != nullptr && (platform::identify(out, id) || id != *expect)) {
      close(out);
      out = {};
      return Error("open " + path + ": " + kReplaced, kReplaced, Kind::other);
    }
    return {};
  }

  // Opens the entry name of frame p, whose path is the first len bytes of path_; with expect,
  // it must be that directory still. Out of descriptors, other handles are given back, and in
  // the end the parent's own: the entry is then opened by its path, and taken only when it is
  // the directory that the parent holds under that name.
  Error openBelow(std::size_t p, const std::string& name, std::size_t len,
                  const platform::DirId* expect, platform::DirHandle& out) {
    for (;;) {
      platform::DirHandle parent;
      Error e = handleOf(p, parent);
      if (!e) {
        e = platform::openDirAt(parent, name, out);
        if (!e) {
          ++open_;
          platform::DirId id;
          if (expect != nullptr && (platform::identify(out, id) || id != *expect)) {
            close(out);
            out = {};
            return Error("open " + name + ": " + kReplaced, kReplaced, Kind::other);
          }
          return {};
        }
      }
      if (e.kind() != Kind::noDescriptors) return e;
      outOfDescriptors();
      if (shed(p)) continue;
      if (!parent.valid()) return e;
      platform::DirId entry;
      if (Error le = platform::identifyEntry(parent, name, entry)) return le;
      if (expect != nullptr && entry != *expect) {
        return Error("open " + name + ": " + kReplaced, kReplaced, Kind::other);
      }
      closeFrame(p);
      return openPath(len, &entry, out);
    }
  }

  // The open directory of frame i, opened again from its nearest open ancestor if it was
  // closed, or by its own path when none is open.
  Error handleOf(std::size_t i, platform::DirHandle& out) {
    if (stack_[i].dir.valid()) {
      out = stack_[i].dir;
      return {};
    }
    std::size_t k = i;
    while (k > 0 && !stack_[k].dir.valid()) --k;
    if (!stack_[k].dir.valid()) {
      if (Error e = openPath(stack_[i].pathLen, &stack_[i].id, stack_[i].dir)) {
        stack_[i].dir = {};
        return e;
      }
      settle(i);
      out = stack_[i].dir;
      return {};
    }
    for (std::size_t j = k + 1; j <= i; ++j) {
      platform::DirHandle h;
      if (Error e = openBelow(j - 1, stack_[j].name, stack_[j].pathLen, &stack_[j].id, h)) {
        return e;  // gone or replaced since it was listed
      }
      stack_[j].dir = h;
      settle(j);
    }
    out = stack_[i].dir;
    return {};
  }

  WalkVisitor& visitor_;
  platform::DirReader reader_;
  std::string path_;
  std::size_t rootLen_;  // the root is the one directory opened through a link
  std::vector<Frame> stack_;
  std::size_t maxOpen_;
  std::size_t open_ = 0;  // directory handles the walk holds
};

// A directory kept open while its subdirectories wait to be opened through it.
struct OpenParent {
  explicit OpenParent(platform::DirHandle h) : dir(h) {}
  OpenParent(const OpenParent&) = delete;
  OpenParent& operator=(const OpenParent&) = delete;
  ~OpenParent() { platform::closeDir(dir); }
  platform::DirHandle dir;
};

struct Task {
  std::shared_ptr<OpenParent> parent;  // none for the root, which is opened by its path
  std::string path;
  std::size_t nameAt = 0;  // where the directory's own name begins in path
};

class ConcurrentWalker {
 public:
  ConcurrentWalker(const std::string& root, ConcurrentWalkVisitor& v) : visitor_(v) {
    tasks_.push_back(Task{nullptr, root, 0});
  }

  Error run(unsigned threads) {
    runOnThreads(threads, [this](unsigned lane) { work(lane); });
    return failed_;
  }

 private:
  void work(unsigned lane) {
    try {
      platform::DirReader reader;
      std::vector<std::string> subdirs;
      Task t;
      while (next(t)) visit(lane, t, reader, subdirs);
    } catch (...) {
      // The others stop too; runOnThreads hands the exception on.
      {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
      }
      wake_.notify_all();
      throw;
    }
  }

  // The next directory to read, the one found last (so the walk goes deep first and keeps few
  // parents open); false once there is none left and none being read, or the walk stopped.
  bool next(Task& t) {
    std::unique_lock<std::mutex> lock(mu_);
    wake_.wait(lock, [&] { return stopped_ || !tasks_.empty() || busy_ == 0; });
    if (stopped_ || tasks_.empty()) return false;
    t = std::move(tasks_.back());
    tasks_.pop_back();
    ++busy_;
    return true;
  }

  void visit(unsigned lane, Task& t, platform::DirReader& reader,
             std::vector<std::string>& subdirs) {
    const bool isRoot = !t.parent;
    platform::DirHandle h;
    Error e = t.parent ? platform::openDirAt(t.parent->dir, t.path.substr(t.nameAt), h)
                       : platform::openDir(t.path, h, /*followLink=*/true);
    t.parent.reset();
    subdirs.clear();
    std::vector<Task> found;
    if (!e) {
      // Owned here until the subdirectories share it, closed however this ends.
      std::shared_ptr<OpenParent> own;
      try {
        own = std::make_shared<OpenParent>(h);
      } catch (...) {
        platform::closeDir(h);
        throw;
      }
      // What was read before a break still counts, as in the one-thread walk; a listing that
      // needed a descriptor and got none is the walk running out like any failed open.
      Error re = reader.read(h, [&](std::string_view name, bool isDir) {
        if (!isDir) {
          visitor_.file(lane, name);
        } else if (visitor_.enter(name)) {
          subdirs.emplace_back(name);
        }
      });
      if (re && re.kind() == Kind::noDescriptors) {
        e = re;
      } else {
        visitor_.listed(lane, t.path, !re);
        if (re && isRoot) {
          e = Error("read " + t.path + ": " + re.reason(), re.reason(), re.kind());
        } else if (re) {
          visitor_.unread(lane, t.path, re);
        }
        found.reserve(subdirs.size());
        const bool sep = !t.path.empty() && paths::isHostSeparator(t.path.back());
        for (const std::string& name : subdirs) {
          Task c{own, t.path, 0};
          if (!sep) c.path += paths::hostSeparator;
          c.nameAt = c.path.size();
          c.path += name;
          found.push_back(std::move(c));
        }
      }
    }
    if (e && e.kind() != Kind::noDescriptors && !isRoot) visitor_.unread(lane, t.path, e);
    std::lock_guard<std::mutex> lock(mu_);
    --busy_;
    if (e && (e.kind() == Kind::noDescriptors || isRoot)) {
      // Going on would leave directories out; out of descriptors, the one-thread walk takes
      // over. A root that cannot be read ends the walk.
      if (!failed_) failed_ = e;
      stopped_ = true;
    }
    for (Task& c : found) tasks_.push_back(std::move(c));
    if (stopped_ || (tasks_.empty() && busy_ == 0) || found.size() > 1) {
      wake_.notify_all();
    } else if (found.size() == 1) {
      wake_.notify_one();
    }
  }

  ConcurrentWalkVisitor& visitor_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Task> tasks_;  // directories found and not yet being read
  std::size_t busy_ = 0;     // directories being read
  bool stopped_ = false;
  Error failed_;  // out of descriptors, or the root could not be read
};

}  // namespace

Error walkTreeConcurrently(const std::string& root, unsigned threads,
                           ConcurrentWalkVisitor& visitor) {
  bool isDir = false;
  if (platform::statIsDir(root, isDir) || !isDir) return {};
  return ConcurrentWalker(root, visitor).run(std::max(1U, threads));
}

Error walkTree(const std::string& root, WalkVisitor& visitor) {
  bool isDir = false;
  if (platform::statIsDir(root, isDir) || !isDir) return {};
  if (visitor.directory(root, paths::baseName(root)) == Visit::skip) return {};
  return Walker(visitor, root).run();
}

}  // namespace qj

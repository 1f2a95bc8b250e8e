// The tree walk: the traversal owns the tree of directories and a cache of open ones; the readers
// of its read queue only open and list the directories it hands them.
//
// The parts, in the order a directory meets them:
//   Node          a directory from when it is found until it and everything below it is read;
//                 nodes_ holds the tree, frontier_ the directories found and not yet handed out.
//   plan          picks the route to a directory that fits the descriptor budget (reserve).
//   ReadQueue     (read_queue.h) hands each Job to a reader thread; ReadDirectory opens and lists
//                 the directory, tells the visitor of its entries and returns an Answer.
//   takeAnswer    makes nodes of the answer's subdirectories and keeps its handle in the cache;
//   markRead      then gives back, up the tree, the nodes nothing below needs any more.
//   open_         the cache: directories held open so that their children open through them;
//                 one closes when no child waits for it (closeIfUnneeded) or, least recently
//                 used first, to make room (evict).
//
// The routes to a directory, from the cheapest:
//   Root              the root, by its path as given; a link there is followed.
//   FromOpenAncestor  name by name below the nearest ancestor the cache holds open.
//   ByParentPath      no ancestor open: the parent by its path (ParentByPath, taken only if it is
//                     the directory read there), then the directory below it; two descriptors.
//   OneAtATime        one descriptor: the directory is identified in its parent, the parent is
//                     closed, and the directory opened by its path is taken only if it matches.
// Below the root, names are opened without following links.
//
// The descriptor budget (cap_): directories in the cache and descriptors reserved for jobs out
// never exceed it, and jobs out number at most half of it. It starts from the open-file limit
// (initialBudget: 2 to 64). When an open fails for want of descriptors while the walk holds
// others, the budget shrinks to one fewer than were held then and the directory waits to be tried
// again; at a budget of one every directory is reached OneAtATime; with nothing held and still no
// descriptor to be had, the walk fails.
#include "scanner/walk.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <deque>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/paths.h"
#include "platform/platform.h"
#include "scanner/read_queue.h"

namespace qj {
namespace {

using Kind = Error::Kind;
using platform::Dir;
using platform::DirId;
using platform::FolderSource;

// Directories the walk holds open at first, counting those being opened. Fewer under a low
// open-file limit, which leaves room for the playlist and the standard streams; fewer still,
// found as the walk goes, when descriptors the process inherited take part of the limit.
std::size_t initialBudget() {
  std::size_t limit = platform::openFileLimit();
  std::size_t room = limit > 16 ? (limit - 16) / 2 : 2;
  return std::clamp<std::size_t>(room, 2, 64);
}

// Why a directory reached again by its path is not taken: another one has that path now.
constexpr const char* kReplaced = "replaced since it was listed";
// Why a directory is not read: it is one of those on its own path from the root, mounted again
// below itself, and reading it would read them again and again.
constexpr const char* kLoop = kFileSystemLoop;

constexpr std::uint32_t kNone = UINT32_MAX;

// Where the names below a directory begin in the paths under it.
std::size_t below(std::string_view path) {
  return path.size() + (path.empty() || !paths::isHostSeparator(path.back()) ? 1 : 0);
}

// A directory from the moment it is found until it and everything found below it is read.
struct Node {
  std::string path;
  std::uint32_t parent = kNone;
  const Node* up = nullptr;   // the parent, for a reader to look up the directories above
  std::uint32_t refs = 0;     // 1 until it is read, and 1 for each child not yet given back
  std::uint32_t waiting = 0;  // children not yet read
  std::uint32_t pins = 0;     // jobs out that open through handle
  Dir handle;                 // held in the cache, or closed
  // Which directory it is. Where loops are looked for, set once when it was read and before its
  // children exist (a reader reads the ids of the directories above the one it reads); else set
  // when handle is closed while children wait for it.
  DirId id;
  std::uint64_t used = 0;  // when handle last served, for the cache's order
};

// The ways a reader reaches a directory.

// The root: by its path as given, a link there followed.
struct Root {};

// From an ancestor the cache holds open, by the names below it.
struct FromOpenAncestor {
  const Dir* base;
  std::uint32_t baseNode;
  std::size_t from;  // where the names below it begin in the directory's path
};

// Without an open ancestor, the parent is opened by its path and taken only when it is the
// directory that was read there.
struct ParentByPath {
  std::size_t len;  // of the parent's path
  const DirId* id;  // what the parent was when it was read
  bool followLink;  // the parent is the root, which may be a link
};

// Through the parent opened by its path, two descriptors held for a moment.
struct ByParentPath {
  ParentByPath parent;
};

// With one descriptor: the directory is identified in its parent, which is closed before the
// directory is opened by its path; whatever the path then leads to is taken only if it is the
// entry identified.
struct OneAtATime {
  ParentByPath parent;
};

using Route = std::variant<Root, FromOpenAncestor, ByParentPath, OneAtATime>;

// What a reader is to read.
struct Job {
  std::uint32_t node = kNone;
  const std::string* path = nullptr;  // the directory's; stays put while the job is out
  const Node* parent = nullptr;       // and the directories above it, none for the root
  Route route;
  std::size_t need = 1;  // descriptors it may hold at once
};

// What a reader hands back for a job.
struct Answer {
  std::uint32_t node = kNone;
  std::uint32_t baseNode = kNone;  // the open ancestor it went through, if any
  std::size_t need = 0;
  Dir handle;           // open while there are subdirectories to enter
  std::string subdirs;  // their names, each ended by a 0 byte
  Error failed;         // out of descriptors (to be tried again), or the root unread
  DirId id;             // which directory it is, when loops are looked for
};

// Opens the directory at path, and with expect only when it is that directory.
Error openChecked(FolderSource& src, const std::string& path, bool followLink, const DirId* expect,
                  Dir& out) {
  if (Error e = src.open(path, followLink, out)) return e;
  DirId id;
  if (expect != nullptr && (src.identify(out, id) || id != *expect)) {
    out.reset();
    return Error("open " + path + ": " + kReplaced, kReplaced, Kind::other);
  }
  return {};
}

// Opens the directory of job j, one name at a time, so that no link below the root is followed.
Error reach(FolderSource& src, const Job& j, bool followRootLink, Dir& out) {
  const std::string& path = *j.path;
  if (std::holds_alternative<Root>(j.route)) return src.open(path, followRootLink, out);
  Dir own;  // the directory reached so far, when it is this reader's to close
  const Dir* cur = nullptr;
  std::size_t at = 0;
  const ParentByPath* start = nullptr;
  if (const auto* a = std::get_if<FromOpenAncestor>(&j.route)) {
    cur = a->base;
    at = a->from;
  } else if (const auto* b = std::get_if<ByParentPath>(&j.route)) {
    start = &b->parent;
  } else {
    start = &std::get<OneAtATime>(j.route).parent;
  }
  if (start != nullptr) {
    if (Error e = openChecked(src, path.substr(0, start->len), start->followLink, start->id, own)) {
      return e;
    }
    cur = &own;
    at = below(std::string_view(path).substr(0, start->len));
  }
  const bool oneAtATime = std::holds_alternative<OneAtATime>(j.route);
  while (at < path.size()) {
    std::size_t end = at;
    while (end < path.size() && !paths::isHostSeparator(path[end])) ++end;
    const std::string name = path.substr(at, end - at);
    Dir next;
    Error e;
    if (oneAtATime) {
      DirId id;
      e = src.identifyEntry(*cur, name, id);
      own.reset();
      if (!e) e = openChecked(src, path.substr(0, end), false, &id, next);
    } else {
      e = src.openBelow(*cur, name, next);
      own.reset();
    }
    if (e) return e;
    own = std::move(next);
    cur = &own;
    at = end + 1;
  }
  // Every job opens at least one name below its base; only a start opened by its path may be
  // the directory itself.
  out = std::move(own);
  return {};
}

// Opens and lists the directory of a job as reader number `reader`, telling the visitor of its
// files.
struct ReadDirectory {
  FolderSource& src;
  WalkVisitor& visitor;
  bool checkLoops;  // each directory is compared with those on its path from the root
  bool followRootLink;

  Answer operator()(const Job& j, unsigned reader, std::vector<char>& buffer) const {
    Answer answer;
    answer.node = j.node;
    if (const auto* a = std::get_if<FromOpenAncestor>(&j.route)) answer.baseNode = a->baseNode;
    answer.need = j.need;
    const bool isRoot = std::holds_alternative<Root>(j.route);
    const std::string& path = *j.path;
    Dir h;
    if (Error e = reach(src, j, followRootLink, h)) {
      if (e.kind() == Kind::noDescriptors || isRoot) {
        answer.failed = std::move(e);
      } else {
        visitor.unread(reader, path, e);
      }
      return answer;
    }
    if (checkLoops && !src.identify(h, answer.id) && answer.id.inode != 0) {
      // Without its id (a share that gives every file the inode 0 tells none) the directory is
      // read all the same: it may only be met once more.
      for (const Node* a = j.parent; a != nullptr; a = a->up) {
        if (a->id == answer.id) {
          visitor.unread(reader, path, Error(kLoop));
          return answer;
        }
      }
    }
    WalkVisitor& v = visitor;  // held by the listing's callback itself, not through this
    v.reading(reader, path);
    Error re = src.read(h, buffer, [&](std::string_view name, bool isDir) {
      if (!isDir) {
        v.file(reader, name);
      } else if (v.enter(reader, name)) {
        answer.subdirs.append(name);
        answer.subdirs.push_back('\0');
      }
    });
    if (re && re.kind() == Kind::noDescriptors) {
      // A listing that needs a descriptor of its own takes it before the first entry: nothing
      // was handed over, and the directory is read again once there is room.
      h.reset();
      answer.subdirs.clear();
      answer.failed = std::move(re);
      return answer;
    }
    if (!visitor.listed(reader, path, !re)) {
      // Left out whole: nothing below it is entered, and a break in its listing does not matter.
      answer.subdirs.clear();
    } else if (re && isRoot) {
      answer.failed = Error("read " + path + ": " + re.reason(), re.reason(), re.kind());
    } else if (re) {
      visitor.unread(reader, path, re);
    }
    if (!answer.subdirs.empty() && !answer.failed) answer.handle = std::move(h);
    return answer;
  }
};

class Walk {
 public:
  Walk(const std::string& root, WalkReaders readers, WalkVisitor& visitor, FolderSource& src,
       bool followRootLink)
      : src_(src),
        checkLoops_(src.mayLoop()),
        cap_(initialBudget()),
        queue_(readers, ReadDirectory{src, visitor, checkLoops_, followRootLink}) {
    std::uint32_t r = newNode(kNone);
    nodes_[r].path = root;
    frontier_.push_back(r);
  }

  Error run() {
    Error result;
    std::exception_ptr failure;
    try {
      result = traverse();
    } catch (...) {
      failure = std::current_exception();
    }
    if (std::exception_ptr readers = queue_.stop(); !failure) failure = readers;
    if (failure) std::rethrow_exception(failure);
    return result;
  }

 private:
  Error traverse() {
    Error failed;
    std::vector<Answer> batch;
    while (queue_.out() > 0 || (!failed && !frontier_.empty())) {
      if (!failed) dispatch();
      if (queue_.out() == 0) continue;
      if (!queue_.collect(batch)) return {};  // a reader failed; its exception is on its way
      for (Answer& answer : batch) {
        if (Error e = takeAnswer(answer); e && !failed) failed = std::move(e);
      }
      batch.clear();
      if (!failed) queue_.adapt();
    }
    assert(reserved_ == 0);
    assert(failed || free_.size() == nodes_.size());
    for (std::uint32_t i : open_) nodes_[i].handle.reset();
    open_.clear();
    return failed;
  }

  // Descriptors the walk holds: open in the cache, and reserved for jobs out.
  std::size_t held() const { return open_.size() + reserved_; }

  // Hands out the directories waiting, the one found last first (so that the walk goes deep and
  // few parents wait open), as far as descriptors and readers allow.
  void dispatch() {
    while (!frontier_.empty() &&
           queue_.out() < std::min(queue_.most(), std::max<std::size_t>(1, cap_ / 2))) {
      Job j;
      if (!plan(frontier_.back(), j)) break;
      frontier_.pop_back();
      queue_.push(j);
    }
  }

  // Where a directory without an open ancestor starts: its parent p, by its path.
  static ParentByPath parentByPath(const Node& p) {
    return ParentByPath{p.path.size(), &p.id, p.parent == kNone};
  }

  // The way to directory t that fits the descriptors left; false when none fits until a job
  // comes back.
  bool plan(std::uint32_t t, Job& j) {
    const Node& n = nodes_[t];
    j = Job{t, &n.path, n.up, Root{}, 1};
    if (n.parent == kNone) return reserve(j);
    const Node& p = nodes_[n.parent];
    if (cap_ >= 2) {
      std::uint32_t a = n.parent;
      while (a != kNone && !nodes_[a].handle.valid()) a = nodes_[a].parent;
      if (a != kNone) {
        j.route = FromOpenAncestor{&nodes_[a].handle, a, below(nodes_[a].path)};
        j.need = a == n.parent ? 1 : 2;
        if (reserve(j)) return true;
        if (queue_.out() > 0) return false;
      }
      // No ancestor open: the parent by its path, then the directory through it.
      j.route = ByParentPath{parentByPath(p)};
      j.need = 2;
      if (reserve(j)) return true;
      if (queue_.out() > 0) return false;
    }
    j.route = OneAtATime{parentByPath(p)};
    j.need = 1;
    return reserve(j);
  }

  // Makes room for job j's descriptors, closing cached directories other than the one it goes
  // through and those in use.
  bool reserve(const Job& j) {
    const auto* a = std::get_if<FromOpenAncestor>(&j.route);
    const std::uint32_t keep = a != nullptr ? a->baseNode : kNone;
    while (held() + j.need > cap_) {
      if (!evict(keep)) return false;
    }
    reserved_ += j.need;
    assert(held() <= cap_);
    if (a != nullptr) {
      ++nodes_[keep].pins;
      nodes_[keep].used = ++clock_;
    }
    return true;
  }

  // Closes the cached directory that served least recently, other than keep and those in use.
  bool evict(std::uint32_t keep) {
    std::size_t pick = open_.size();
    for (std::size_t k = 0; k < open_.size(); ++k) {
      const Node& n = nodes_[open_[k]];
      if (open_[k] == keep || n.pins > 0) continue;
      if (pick == open_.size() || n.used < nodes_[open_[pick]].used) pick = k;
    }
    if (pick == open_.size()) return false;
    closeHandle(open_[pick]);
    return true;
  }

  // Closes node i's handle; while children wait for it, it is remembered which directory it
  // was, so that it can be recognised when it is opened again by its path.
  void closeHandle(std::uint32_t i) {
    Node& n = nodes_[i];
    assert(n.handle.valid() && n.pins == 0);
    if (n.waiting > 0 && !checkLoops_) {
      assert(n.id == DirId{});
      if (src_.identify(n.handle, n.id)) n.id = {};
    }
    n.handle.reset();
    const auto at = std::find(open_.begin(), open_.end(), i);
    assert(at != open_.end());
    open_.erase(at);
  }

  // Closes node i's handle once no child waits to be opened through it and no job out goes
  // through it.
  void closeIfUnneeded(std::uint32_t i) {
    const Node& n = nodes_[i];
    if (n.handle.valid() && n.waiting == 0 && n.pins == 0) closeHandle(i);
  }

  // Makes room for more descriptors than the cache may hold now, as far as those in use allow;
  // the rest are closed as jobs come back.
  void shrinkToCap() {
    while (held() > cap_ && evict(kNone)) {
    }
  }

  // Takes a reader's answer into the tree: its subdirectories wait to be handed out, its handle
  // goes to the cache; a directory that found no descriptor waits to be tried again. An error when
  // the walk fails.
  Error takeAnswer(Answer& answer) {
    assert(reserved_ >= answer.need);
    reserved_ -= answer.need;
    if (answer.baseNode != kNone) {
      assert(nodes_[answer.baseNode].pins > 0);
      --nodes_[answer.baseNode].pins;
      closeIfUnneeded(answer.baseNode);
    }
    if (answer.failed) {
      // Out of descriptors with others held: fewer are kept from now on, and the directory is
      // tried again. With none held, not even one directory can be opened.
      if (answer.failed.kind() != Kind::noDescriptors || (answer.need == 1 && held() == 0)) {
        markRead(answer.node);
        return std::move(answer.failed);
      }
      cap_ = std::max<std::size_t>(1, std::min(cap_, held() + answer.need - 1));
      shrinkToCap();
      frontier_.push_back(answer.node);
      return {};
    }
    const std::uint32_t t = answer.node;
    if (!answer.subdirs.empty()) {
      assert(answer.handle.valid() && !nodes_[t].handle.valid() && nodes_[t].id == DirId{});
      // Before its children exist: the readers of those read it.
      nodes_[t].id = answer.id;
      std::uint32_t count = 0;
      for (std::size_t at = 0; at < answer.subdirs.size();) {
        const std::size_t end = answer.subdirs.find('\0', at);
        std::uint32_t c = newNode(t);
        std::string& path = nodes_[c].path;
        const std::string& parentPath = nodes_[t].path;
        path.assign(parentPath);
        paths::appendName(path, std::string_view(answer.subdirs).substr(at, end - at));
        frontier_.push_back(c);
        ++count;
        at = end + 1;
      }
      Node& n = nodes_[t];
      n.waiting = count;
      n.handle = std::move(answer.handle);
      n.used = ++clock_;
      open_.push_back(t);
      shrinkToCap();
    }
    markRead(t);
    return {};
  }

  std::uint32_t newNode(std::uint32_t parent) {
    std::uint32_t i;
    if (!free_.empty()) {
      i = free_.back();
      free_.pop_back();
    } else {
      i = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
    }
    Node& n = nodes_[i];
    assert(!n.handle.valid() && n.pins == 0);
    n.parent = parent;
    n.up = parent != kNone ? &nodes_[parent] : nullptr;
    n.refs = 1;
    n.waiting = 0;
    n.id = {};
    if (parent != kNone) ++nodes_[parent].refs;
    return i;
  }

  // Node t has been read, or given up: its parent waits for one child less, and nodes nothing
  // refers to any more are given back, up the tree.
  void markRead(std::uint32_t t) {
    if (const std::uint32_t p = nodes_[t].parent; p != kNone) {
      assert(nodes_[p].waiting > 0);
      --nodes_[p].waiting;
      closeIfUnneeded(p);
    }
    for (std::uint32_t i = t; i != kNone;) {
      Node& n = nodes_[i];
      assert(n.refs > 0);
      if (--n.refs > 0) break;
      const std::uint32_t up = n.parent;
      if (n.handle.valid()) closeHandle(i);
      free_.push_back(i);
      i = up;
    }
  }

  FolderSource& src_;
  const bool checkLoops_;  // each directory is compared with those on its path from the root
  // The traversal's own: the tree, the cache, the descriptor count.
  std::deque<Node> nodes_;  // a node stays put, so a reader may hold its path
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> frontier_;  // found, not yet handed out
  std::vector<std::uint32_t> open_;      // the cache: nodes whose handle is open
  std::size_t cap_;                      // descriptors the walk may hold at once
  std::size_t reserved_ = 0;             // descriptors reserved for jobs out
  std::uint64_t clock_ = 0;
  // Last, so that its readers stop before the tree they read goes.
  ReadQueue<Job, Answer, ReadDirectory> queue_;
};

}  // namespace

Error walkTree(const std::string& root, WalkReaders readers, WalkVisitor& visitor,
               FolderSource& source, bool followRootLink) {
  readers.first = std::max(1U, readers.first);
  readers.most = std::max(readers.first, readers.most);
  return Walk(root, readers, visitor, source, followRootLink).run();
}

}  // namespace qj

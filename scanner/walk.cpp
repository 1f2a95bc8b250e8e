// The tree walk: one traversal owns the tree and a cache of open directories; readers only open
// and list the directories it hands them.
#include "scanner/walk.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "base/paths.h"
#include "platform/platform.h"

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
constexpr const char* kLoop = "file system loop";

constexpr std::uint32_t kNone = UINT32_MAX;

// Where the names below a directory begin in the paths under it.
std::size_t below(const std::string& path) {
  return path.size() + (path.empty() || !paths::isHostSeparator(path.back()) ? 1 : 0);
}

// A directory from the moment it is found until it and everything found below it is read.
struct Node {
  std::string path;
  std::uint32_t parent = kNone;
  const Node* up = nullptr;   // the parent, for a reader to look up the directories above
  std::uint32_t refs = 0;     // 1 until it is read, and 1 for each child not yet done with
  std::uint32_t waiting = 0;  // children not yet opened
  std::uint32_t pins = 0;     // jobs out that open through handle
  Dir handle;                 // held in the cache, or closed
  // Which directory it is: where loops are looked for, from its reading on (a reader reads the
  // ids of the directories above the one it reads); else set when handle is closed while
  // children wait for it.
  DirId id;
  std::uint64_t used = 0;  // when handle last served, for the cache's order
};

// How a reader reaches one directory: from an open ancestor, or from a directory opened by its
// path and taken only when it is the one that was read there; then by the names below it.
struct Job {
  std::uint32_t node = kNone;
  const std::string* path = nullptr;  // the directory's; stays put while the job is out
  const Node* parent = nullptr;       // and the directories above it, none for the root
  std::size_t from = 0;               // where the names still to open begin in *path
  const Dir* base = nullptr;          // the open ancestor, or none: open *path's start first
  std::uint32_t baseNode = kNone;
  std::size_t startLen = 0;        // without base: the length of the start's path
  const DirId* startId = nullptr;  // without base: what the start must be, unless it is new
  bool followLink = false;         // the start is the root, which may be a link
  bool oneAtATime = false;         // no second descriptor: every step by its path
  bool isRoot = false;
  bool checkLoop = false;  // the directory is identified and compared with those above it
  bool timed = false;      // the reader tells how long it took, and how much of it computing
  std::size_t need = 1;    // descriptors it may hold at once
};

// What a reader hands back.
struct Done {
  std::uint32_t node = kNone;
  std::uint32_t baseNode = kNone;
  std::size_t need = 0;
  Dir handle;                // open while there are subdirectories to enter
  std::string subdirs;       // their names, each ended by a 0 byte
  std::uint32_t count = 0;   // how many
  Error failed;              // out of descriptors (to be tried again), or the root unread
  DirId id;                  // which directory it is, when the job checked for a loop
  std::uint64_t took = 0;    // when timed: nanoseconds from start to end
  std::uint64_t worked = 0;  // and of those, not waiting for the device
  bool roughly = false;      // worked is counted in clock ticks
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
Error reach(FolderSource& src, const Job& j, Dir& out) {
  const std::string& path = *j.path;
  Dir own;  // the directory reached so far, when it is this reader's to close
  const Dir* cur = j.base;
  if (cur == nullptr) {
    if (Error e = openChecked(src, path.substr(0, j.startLen), j.followLink, j.startId, own)) {
      return e;
    }
    cur = &own;
  }
  std::size_t at = j.from;
  while (at < path.size()) {
    std::size_t end = at;
    while (end < path.size() && !paths::isHostSeparator(path[end])) ++end;
    const std::string name = path.substr(at, end - at);
    Dir next;
    Error e;
    if (j.oneAtATime) {
      // The entry is identified in its parent, which is closed before the entry is opened by its
      // path: whatever the path then leads to is taken only if it is that entry.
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

// What a reader reads with: the folder source, and a buffer of its own for the listings.
struct Reader {
  FolderSource& src;
  std::vector<char> buffer;
};

Done readUntimed(const Job& j, unsigned lane, Reader& reader, WalkVisitor& visitor);

// Opens and lists the directory of job j on lane, telling the visitor of its files.
Done readOne(const Job& j, unsigned lane, Reader& reader, WalkVisitor& visitor) {
  if (!j.timed) return readUntimed(j, lane, reader, visitor);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const platform::ThreadUsage before = platform::threadUsage();
  Done d = readUntimed(j, lane, reader, visitor);
  const platform::ThreadUsage after = platform::threadUsage();
  d.took = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  d.worked = std::min(d.took, after.cpu - before.cpu);
  // Time off the processor without a wait of its own was time another thread had it.
  if (after.waitsCounted && after.waits == before.waits) d.worked = d.took;
  d.roughly = !after.cpuExact;
  return d;
}

Done readUntimed(const Job& j, unsigned lane, Reader& reader, WalkVisitor& visitor) {
  Done d;
  d.node = j.node;
  d.baseNode = j.baseNode;
  d.need = j.need;
  const std::string& path = *j.path;
  Dir h;
  if (Error e = reach(reader.src, j, h)) {
    if (e.kind() == Kind::noDescriptors || j.isRoot) {
      d.failed = std::move(e);
    } else {
      visitor.unread(lane, path, e);
    }
    return d;
  }
  if (j.checkLoop && !reader.src.identify(h, d.id) && d.id.inode != 0) {
    // Without its id (a share that gives every file the inode 0 tells none) the directory is
    // read all the same: it may only be met once more.
    for (const Node* a = j.parent; a != nullptr; a = a->up) {
      if (a->id == d.id) {
        visitor.unread(lane, path, Error(kLoop));
        return d;
      }
    }
  }
  Error re = reader.src.read(h, reader.buffer, [&](std::string_view name, bool isDir) {
    if (!isDir) {
      visitor.file(lane, name);
    } else if (visitor.enter(lane, name)) {
      d.subdirs.append(name);
      d.subdirs.push_back('\0');
      ++d.count;
    }
  });
  if (re && re.kind() == Kind::noDescriptors) {
    // A listing that needs a descriptor of its own takes it before the first entry: nothing was
    // handed over, and the directory is read again once there is room.
    h.reset();
    d.subdirs.clear();
    d.count = 0;
    d.failed = std::move(re);
    return d;
  }
  if (!visitor.listed(lane, path, !re)) {
    // Left out whole: nothing below it is entered, and a break in its listing does not matter.
    d.subdirs.clear();
    d.count = 0;
  } else if (re && j.isRoot) {
    d.failed = Error("read " + path + ": " + re.reason(), re.reason(), re.kind());
  } else if (re) {
    visitor.unread(lane, path, re);
  }
  if (d.count > 0 && !d.failed) d.handle = std::move(h);
  return d;
}

class Walk {
 public:
  Walk(const std::string& root, WalkReaders readers, WalkVisitor& visitor, FolderSource& src)
      : src_(src),
        visitor_(visitor),
        readers_(readers),
        checkLoops_(src.mayLoop()),
        cap_(initialBudget()),
        reader_{src, {}} {
    std::uint32_t r = newNode(kNone);
    nodes_[r].path = root;
    frontier_.push_back(r);
  }

  Error run() {
    // Readers on threads of their own, and the traversal reads too (on lane 0) while it has
    // nothing else to do; with no thread to spare, it reads alone. They are started here rather
    // than by runOnThreads, which may run work one after the other, since the traversal waits
    // for the readers; startThread starts each.
    addReaders(readers_.first);
    Error result;
    std::exception_ptr failure;
    try {
      result = traverse();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      if (!failure) failure = readerFailure_;
    }
    jobsReady_.notify_all();
    for (std::thread& t : pool_) t.join();
    if (!failure) failure = readerFailure_;
    if (failure) std::rethrow_exception(failure);
    return result;
  }

 private:
  Error traverse() {
    Error failed;
    std::vector<Done> batch;
    while (out_ > 0 || (!failed && !frontier_.empty())) {
      if (!failed) dispatch();
      if (out_ == 0) continue;
      if (!collect(batch)) return {};  // a reader failed; its exception is on its way
      for (Done& d : batch) {
        if (Error e = finish(d); e && !failed) failed = std::move(e);
      }
      batch.clear();
      if (!failed) adapt();
    }
    for (std::uint32_t i : open_) nodes_[i].handle.reset();
    open_.clear();
    return failed;
  }

  // Hands out the directories waiting, the one found last first (so that the walk goes deep and
  // few parents wait open), as far as descriptors and readers allow.
  void dispatch() {
    while (!frontier_.empty() && out_ < std::min(maxOut_, std::max<std::size_t>(1, cap_ / 2))) {
      Job j;
      if (!plan(frontier_.back(), j)) break;
      frontier_.pop_back();
      ++out_;
      // Timing a listing costs a few system calls: after the first stretch, one in eight is
      // timed, which tells as well whether listings wait.
      j.timed = readers() < readers_.most && (handedOut_++ < 64 || handedOut_ % 8 == 0);
      if (!threaded_) {
        done_.push_back(readOne(j, 0, reader_, visitor_));
      } else {
        outbox_.push_back(j);
      }
    }
    if (outbox_.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.insert(jobs_.end(), outbox_.begin(), outbox_.end());
    }
    if (outbox_.size() == 1) {
      jobsReady_.notify_one();
    } else {
      jobsReady_.notify_all();
    }
    outbox_.clear();
  }

  // Job j reaches its directory from the parent p opened by its path and checked by identity:
  // through it, or, one at a time, with p closed again before the directory is opened.
  static void fromParentPath(Job& j, const Node& p, bool oneAtATime) {
    j.base = nullptr;
    j.baseNode = kNone;
    j.startLen = p.path.size();
    j.startId = &p.id;
    j.followLink = p.parent == kNone;
    j.from = below(p.path);
    j.oneAtATime = oneAtATime;
    j.need = oneAtATime ? 1 : 2;
  }

  // The way to directory t that fits the descriptors left; false when none fits until a job
  // comes back.
  bool plan(std::uint32_t t, Job& j) {
    const Node& n = nodes_[t];
    j = Job{};
    j.node = t;
    j.path = &n.path;
    j.parent = n.up;
    j.checkLoop = checkLoops_;
    if (n.parent == kNone) {
      j.isRoot = j.followLink = true;
      j.startLen = j.from = n.path.size();
      return reserve(j, kNone);
    }
    const Node& p = nodes_[n.parent];
    if (cap_ >= 2) {
      std::uint32_t a = n.parent;
      while (a != kNone && !nodes_[a].handle.valid()) a = nodes_[a].parent;
      if (a != kNone) {
        j.base = &nodes_[a].handle;
        j.baseNode = a;
        j.from = below(nodes_[a].path);
        j.need = a == n.parent ? 1 : 2;
        if (reserve(j, a)) return true;
        if (out_ > 0) return false;
      }
      // No ancestor open: the parent by its path, then the directory through it.
      fromParentPath(j, p, false);
      if (reserve(j, kNone)) return true;
      if (out_ > 0) return false;
    }
    fromParentPath(j, p, true);
    return reserve(j, kNone);
  }

  // Makes room for job j's descriptors, closing cached directories other than keep.
  bool reserve(Job& j, std::uint32_t keep) {
    while (held_ + j.need > cap_) {
      if (!evict(keep)) return false;
    }
    held_ += j.need;
    if (j.baseNode != kNone) {
      ++nodes_[j.baseNode].pins;
      nodes_[j.baseNode].used = ++clock_;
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
    if (n.waiting > 0 && !checkLoops_ && src_.identify(n.handle, n.id)) n.id = {};
    n.handle.reset();
    --held_;
    open_.erase(std::find(open_.begin(), open_.end(), i));
  }

  // Closes a handle nothing needs any more.
  void settle(std::uint32_t i) {
    const Node& n = nodes_[i];
    if (n.handle.valid() && n.waiting == 0 && n.pins == 0) closeHandle(i);
  }

  // Readers as many as the traversal and the threads started.
  unsigned readers() const { return static_cast<unsigned>(pool_.size()) + 1; }

  // Starts threads until there are n readers, as far as the system gives threads and memory.
  void addReaders(unsigned n) {
    while (readers() < n && startThread(pool_, [this, lane = readers()] { readLoop(lane); })) {
    }
    threaded_ = !pool_.empty();
    // Enough jobs out that a reader rarely waits and the traversal takes several answers at a
    // time, few enough that the descriptors they may need leave room for the cache.
    maxOut_ = threaded_ ? 4 * std::size_t{readers()} : 1;
  }

  // Listings that wait on the device (a cold cache, a slow disk, a network share) longer than
  // they compute leave the processors idle: then the most readers allowed, since a disk's queue
  // and a file server answer many requests at once. Measured over a stretch of at least 16
  // listings and a few milliseconds, so that one slow directory decides nothing; where
  // processor time comes in clock ticks, over enough of them for their sum to be right.
  void adapt() {
    const std::uint64_t stretch = roughly_ ? 250'000'000 : 4'000'000;
    if (readers() >= readers_.most || seen_ < 16 || took_ < stretch) return;
    if (worked_ * 2 < took_) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        waiting_ = true;
      }
      addReaders(readers_.most);
    }
    seen_ = 0;
    took_ = worked_ = 0;
  }

  // One answer of a reader; an error when the walk fails.
  Error finish(Done& d) {
    --out_;
    if (d.took > 0) {
      ++seen_;
      took_ += d.took;
      worked_ += d.worked;
      roughly_ = roughly_ || d.roughly;
    }
    held_ -= d.need;
    if (d.baseNode != kNone) {
      --nodes_[d.baseNode].pins;
      settle(d.baseNode);
    }
    if (d.failed) {
      // Out of descriptors with others held: fewer are kept from now on, and the directory is
      // tried again. With none held, not even one directory can be opened.
      if (d.failed.kind() != Kind::noDescriptors || (d.need == 1 && held_ == 0)) {
        done(d.node);
        return std::move(d.failed);
      }
      cap_ = std::max<std::size_t>(1, std::min(cap_, held_ + d.need - 1));
      while (held_ > cap_ && evict(kNone)) {
      }
      frontier_.push_back(d.node);
      return {};
    }
    const std::uint32_t t = d.node;
    if (d.count > 0) {
      for (std::size_t at = 0; at < d.subdirs.size();) {
        const std::size_t end = d.subdirs.find('\0', at);
        std::uint32_t c = newNode(t);
        std::string& path = nodes_[c].path;
        const std::string& parentPath = nodes_[t].path;
        path.assign(parentPath);
        if (path.empty() || !paths::isHostSeparator(path.back())) path += paths::hostSeparator;
        path.append(d.subdirs, at, end - at);
        frontier_.push_back(c);
        at = end + 1;
      }
      Node& n = nodes_[t];
      n.id = d.id;
      n.waiting = d.count;
      n.handle = std::move(d.handle);
      n.used = ++clock_;
      ++held_;
      open_.push_back(t);
      while (held_ > cap_ && evict(kNone)) {
      }
    }
    done(t);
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
    n.parent = parent;
    n.up = parent != kNone ? &nodes_[parent] : nullptr;
    n.refs = 1;
    n.waiting = n.pins = 0;
    n.handle.reset();
    n.id = {};
    if (parent != kNone) ++nodes_[parent].refs;
    return i;
  }

  // Node t has been read: its parent waits for one child less, and nodes nothing refers to any
  // more are given back, up the tree.
  void done(std::uint32_t t) {
    if (const std::uint32_t p = nodes_[t].parent; p != kNone) {
      --nodes_[p].waiting;
      settle(p);
    }
    for (std::uint32_t i = t; i != kNone && --nodes_[i].refs == 0;) {
      const std::uint32_t up = nodes_[i].parent;
      if (nodes_[i].handle.valid()) closeHandle(i);
      free_.push_back(i);
      i = up;
    }
  }

  // Waits for answers, and takes them all.
  bool collect(std::vector<Done>& batch) {
    if (!threaded_) {
      batch.swap(done_);
      return true;
    }
    std::unique_lock<std::mutex> lock(mu_);
    // Nothing to do but wait: read one itself, unless listings wait on the device, where the
    // traversal would wait with them instead of handing out what the others found meanwhile.
    while (!stop_ && done_.empty() && !jobs_.empty() && !waiting_) {
      Job j = jobs_.back();
      jobs_.pop_back();
      lock.unlock();
      batch.push_back(readOne(j, 0, reader_, visitor_));
      lock.lock();
    }
    doneReady_.wait(lock, [&] { return stop_ || !done_.empty() || !batch.empty(); });
    if (stop_) return false;
    batch.insert(batch.end(), std::make_move_iterator(done_.begin()),
                 std::make_move_iterator(done_.end()));
    done_.clear();
    return true;
  }

  void readLoop(unsigned lane) {
    std::unique_lock<std::mutex> lock(mu_);
    try {
      Reader reader{src_, {}};
      for (;;) {
        jobsReady_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        Job j = jobs_.back();
        jobs_.pop_back();
        lock.unlock();
        Done d = readOne(j, lane, reader, visitor_);
        lock.lock();
        done_.push_back(std::move(d));
        // The traversal waits only once it has no job left to read itself.
        if (done_.size() == 1 && (jobs_.empty() || waiting_)) doneReady_.notify_one();
      }
    } catch (...) {
      // The walk stops; the exception goes on from the traversal's thread.
      if (!lock.owns_lock()) lock.lock();
      if (!readerFailure_) readerFailure_ = std::current_exception();
      stop_ = true;
      lock.unlock();
      doneReady_.notify_all();
    }
  }

  FolderSource& src_;
  WalkVisitor& visitor_;
  const WalkReaders readers_;
  const bool checkLoops_;  // each directory is compared with those on its path from the root
  std::vector<std::thread> pool_;
  // The traversal's own: the tree, the cache, the descriptor count.
  std::deque<Node> nodes_;  // a node stays put, so a reader may hold its path
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> frontier_;  // found, not yet handed out
  std::vector<std::uint32_t> open_;      // the cache: nodes whose handle is open
  std::size_t cap_;                      // descriptors the walk may hold at once
  std::size_t held_ = 0;                 // open in the cache, and reserved for jobs out
  std::size_t out_ = 0;                  // jobs handed out and not yet finished
  // Jobs queued beside those being read keep the readers busy while the traversal catches up.
  std::size_t maxOut_ = 1;
  bool threaded_ = false;
  std::uint64_t handedOut_ = 0;  // jobs handed out so far
  // Listings timed since the readers were last counted: how many, how long they took, and how
  // much of that on a processor.
  std::uint64_t seen_ = 0;
  std::uint64_t took_ = 0;
  std::uint64_t worked_ = 0;
  bool roughly_ = false;  // processor time is counted in clock ticks
  std::uint64_t clock_ = 0;
  std::vector<Job> outbox_;
  Reader reader_;  // the traversal's own, for the jobs it reads itself
  // Shared with the readers, under mu_.
  std::mutex mu_;
  std::condition_variable jobsReady_;
  std::condition_variable doneReady_;
  std::vector<Job> jobs_;
  std::vector<Done> done_;
  bool stop_ = false;
  bool waiting_ = false;  // listings were seen to wait on the device: the traversal reads none
  std::exception_ptr readerFailure_;
};

}  // namespace

Error walkTree(const std::string& root, WalkReaders readers, WalkVisitor& visitor,
               FolderSource& source) {
  bool isDir = false;
  if (source.isFolder(root, isDir) || !isDir) return {};
  readers.first = std::max(1U, readers.first);
  readers.most = std::max(readers.first, readers.most);
  return Walk(root, readers, visitor, source).run();
}

}  // namespace qj

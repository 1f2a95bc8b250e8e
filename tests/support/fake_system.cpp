// The system of the tests: a file tree in memory, its open handles, and the failures a test asks
// for.
#include "tests/support/fake_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qj::testing {

using platform::Dir;
using platform::Fault;
using platform::File;
using platform::FileStatus;
using Kind = platform::Fault::Kind;

namespace {

constexpr std::size_t kSteps = static_cast<std::size_t>(Step::startFlush) + 1;
constexpr std::size_t index(Step step) { return static_cast<std::size_t>(step); }

// The longest chain of links a look-up follows, as Linux allows.
constexpr int kMaxHops = 40;
// The longest name a folder takes, less room for the new file's dots and tail.
constexpr std::size_t kNewNameKeeps = 255 - 10;
// The mask taken off a new file's mode in createNew, clearing group and other write bits: a
// requested 0666 becomes 0644.
constexpr unsigned kUmask = 022;

// The file steps the system layer makes again when a signal broke them off: opens, transfers of
// bytes, flushes and reservations, and close, which has closed all the same. Any other step
// reports the signal as its failure.
constexpr Step kInterruptible[] = {
    Step::openStream, Step::openInPlace, Step::createNew, Step::openNewToRead,
    Step::write,      Step::writeAt,     Step::readAt,    Step::flush,
    Step::close,      Step::reserve,     Step::sendRange, Step::lock,
};

// Searches the table above in turn. Only a step found there turns an EINTR into Kind::interrupted;
// any other step reports EINTR as Kind::other.
bool interruptible(Step step) {
  for (Step s : kInterruptible) {
    if (s == step) return true;
  }
  return false;
}

// Wraps a bare errno as Kind::other. The kinds that carry a meaning come only through injected.
Fault faultOf(int err) { return Fault{Kind::other, static_cast<std::uint32_t>(err)}; }

// An injected error as the step's own code would report it, so that a test of EEXIST sees the
// same kind a real name clash gives.
Fault injected(Step step, int err) {
  // Example: EEXIST injected into createNew comes back as nameTaken, while the same EEXIST
  // injected into write stays Kind::other. Each rule is tied to particular steps, so the kind
  // depends on the step as well as the errno.
  const auto code = static_cast<std::uint32_t>(err);
  if (err == EINTR && interruptible(step)) return Fault{Kind::interrupted, code};
  if (step == Step::createNew && err == EEXIST) return Fault{Kind::nameTaken, code};
  // Only the two steps that open a file to write map EACCES/EPERM to refused and EROFS to
  // readOnly; openStream's errors stay Kind::other.
  const bool opensToWrite = step == Step::createNew || step == Step::openInPlace;
  if (opensToWrite && (err == EACCES || err == EPERM)) return Fault{Kind::refused, code};
  if (opensToWrite && err == EROFS) return Fault{Kind::readOnly, code};
  if (step == Step::giveOldOwner && err == EPERM) return Fault{Kind::notPermitted, code};
  return faultOf(err);
}

// Folder steps report an Error built by the platform layer from the operation, the path and the
// errno. With EMFILE on open, the walk test expects the message "open /lib: too many open files".
Error folderError(std::string_view op, const std::string& path, int err) {
  return platform::stepError(op, path, faultOf(err));
}

// The names along a path. A trailing separator adds ".", so that the path must name a folder and
// a link at its end is followed, as in a POSIX look-up.
std::vector<std::string> piecesOf(std::string_view path) {
  // Empty pieces from leading or doubled slashes are dropped: "/lib//a" gives {"lib", "a"}, and
  // "lib/" gives {"lib", "."}. Whether a path is absolute is lost here, so resolve reads it from
  // path[0].
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    if (end > i) pieces.emplace_back(path.substr(i, end - i));
    i = end + 1;
  }
  if (!path.empty() && path.back() == '/') pieces.emplace_back(".");
  return pieces;
}

// The folder and the name of a path, split as the host's output place splits them.
void splitPath(const std::string& path, std::string& folder, std::string& name) {
  // Examples: "/lib/a" gives "/lib" and "a"; "/x" gives "/" and "x"; "x" gives "." and "x";
  // "/lib/" gives "/lib" and an empty name, which callers refuse.
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

// A fixture used wrongly fails the running test through ADD_FAILURE but lets it go on; callers
// then return null or do nothing.
void misuse(std::string_view what, std::string_view path) {
  ADD_FAILURE() << "FakeSystem: " << what << ": " << path;
}

}  // namespace

// The names must follow the Step enumerators in their order, as the value of step indexes them
// directly. A value outside the table gives "?".
const char* stepName(Step step) {
  static constexpr const char* kNames[kSteps] = {
      "openDir",        "openBelow",  "identify",    "identifyEntry", "identifyPath", "readDir",
      "locate",         "openStream", "openInPlace", "createNew",     "giveOldOwner", "rename",
      "openNewToRead",  "removeNew",  "flushFolder", "write",         "writeAt",      "readAt",
      "flush",          "close",      "status",      "setLength",     "reserve",      "sendRange",
      "openMemoryFile", "lock",       "stillNames",  "startFlush",
  };
  const std::size_t i = index(step);
  return i < kSteps ? kNames[i] : "?";
}

// ---------------------------------------------------------------------------------------------
// The tree.

namespace {

// Declared ahead so that NodePtr can be named inside FakeNode's own members.
struct FakeNode;
using NodePtr = std::shared_ptr<FakeNode>;

// One node serves for every folder, file, link and device. Shared ownership lets a file have
// several names (hardLink) and a folder stand in more than one folder (mountFolder).
struct FakeNode {
  enum class Type { dir, file, link, stream };

  Type type = Type::file;
  // Unique per node, given by State::node. The identify calls report it, or 0 for every folder
  // once inodeNumbers(false) is set.
  std::uint64_t inode = 0;
  std::uint64_t device = 1;  // a folder's
  unsigned mode = 0644;
  FakeSystem::Owner owner = FakeSystem::kUser;
  // Only addEntry, dropEntry and replaceWithNew change it. mountFolder does not, so a mounted
  // folder keeps its count.
  std::uint64_t links = 0;  // the names it has in the tree
  std::string bytes;        // a file's content, what a device was given, a link's target
  std::uint64_t reserved = 0;
  // UINT64_MAX means fully allocated, since statusOf takes the smaller of it and the size.
  // Example: size 100 with allocated 40 reports 40, and with a reservation of 200 reports 200.
  std::uint64_t allocated = UINT64_MAX;  // below the size for a file with holes
  bool readOnly = false;                 // a folder the user cannot add names to
  // A folder's entries: the order they were made in, which a listing keeps, and by name.
  std::vector<std::string> order;
  std::unordered_map<std::string, NodePtr> entries;
  // Weak, so that a folder never owns the one above it. Only addEntry sets it.
  std::weak_ptr<FakeNode> parent;  // a folder's, for ".." from a handle
  // 0 means unlocked; handle values start at 3, so 0 never names a holder.
  std::intptr_t lockedBy = 0;      // the handle that holds its lock

  bool isDir() const { return type == Type::dir; }
  bool isFile() const { return type == Type::file; }

  // Matches the name exactly and does not follow a link; a missing name gives null.
  NodePtr find(const std::string& name) const {
    const auto it = entries.find(name);
    return it == entries.end() ? nullptr : it->second;
  }
};

// Callers check first that the name is free, since emplace leaves an existing entry in place while
// order would still gain the name.
void addEntry(const NodePtr& folder, const std::string& name, NodePtr node) {
  if (node->isDir()) node->parent = folder;
  ++node->links;
  folder->order.push_back(name);
  folder->entries.emplace(name, std::move(node));
}

// A missing name does nothing. The node lives on while an open handle or another name still holds
// it.
void dropEntry(FakeNode& folder, const std::string& name) {
  const auto it = folder.entries.find(name);
  if (it == folder.entries.end()) return;
  --it->second->links;
  folder.entries.erase(it);
  // order holds each name once, so removing the one found keeps order and entries in step.
  folder.order.erase(std::find(folder.order.begin(), folder.order.end(), name));
}

// Why an entry that is not a regular file may not be written as one, in the host's words.
const char* notRegular(const FakeNode& n) {
  switch (n.type) {
    case FakeNode::Type::link:
      return "is a symbolic link";
    case FakeNode::Type::dir:
      return "is a directory";
    case FakeNode::Type::stream:
      return "is a device";
    case FakeNode::Type::file:
      break;
  }
  return "is not a regular file";
}

// kind is regular only for a file; folders, links and devices report stream, with size 0. The
// inode reported is the node's address, not its inode field, so it is unaffected by
// inodeNumbers(false).
FileStatus statusOf(const FakeNode& n) {
  FileStatus s;
  s.kind = n.isFile() ? FileStatus::Kind::regular : FileStatus::Kind::stream;
  s.size = n.isFile() ? n.bytes.size() : 0;
  s.links = n.links;
  s.allocated = std::max(std::min<std::uint64_t>(n.allocated, s.size), n.reserved);
  s.inode = reinterpret_cast<std::uintptr_t>(&n);
  return s;
}

// Writes data at offset at, filling a gap before it with zeros; a device takes it in order.
void put(FakeNode& n, std::uint64_t at, std::string_view data) {
  if (data.empty()) return;
  if (n.type == FakeNode::Type::stream) {
    n.bytes += data;
    return;
  }
  const auto start = static_cast<std::size_t>(at);
  if (n.bytes.size() < start + data.size()) n.bytes.resize(start + data.size(), '\0');
  std::copy(data.begin(), data.end(), n.bytes.begin() + static_cast<std::ptrdiff_t>(start));
}

// Either the node reached, or the errno that stopped the look-up.
struct Lookup {
  NodePtr node;
  int error = 0;
};

// position moves only with write; writeAt, readAt and sendRange take their own offsets.
struct Handle {
  NodePtr node;
  std::uint64_t position = 0;
  bool dir = false;
  bool readable = false;
  bool writable = false;
};

// from counts calls before the rule, so after counts from there. Example: set when 3 calls were
// made, with after 2. With once, only call 6 fails; without it, calls 6, 7 and on all fail.
struct Rule {
  int error = 0;
  std::size_t from = 0;  // the calls made before the rule was set
  std::size_t after = 0;
  bool once = false;
};

// The counters and switches of one step. Every field is read and written only under State::mutex.
struct StepState {
  std::size_t calls = 0;
  std::vector<Rule> rules;
  bool interruptNext = false;
  bool byteLimited = false;
  int byteError = 0;
  std::uint64_t byteLimit = 0;
  std::uint64_t bytesThrough = 0;
  bool blocked = false;
  std::size_t waiting = 0;
};

}  // namespace

// Everything the fake holds sits behind one mutex. changed is notified when a step starts waiting,
// when a step is released, and when a file lock is freed.
struct FakeSystem::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;

  NodePtr root;
  std::uint64_t nextInode = 2;
  // Values are never used again, so that a handle kept past its close fails with EBADF instead
  // of reaching another file.
  std::map<std::intptr_t, Handle> handles;
  // Starts at 3, so 0 never names a handle and lockedBy can use 0 for none.
  std::intptr_t nextHandle = 3;
  // SIZE_MAX is no limit. Folder and file handles count alike against it.
  std::size_t handleLimit = SIZE_MAX;
  // The highest number of handles open at once, read by mostOpenHandles. The descriptor test
  // checks it against the limit.
  std::size_t mostOpen = 0;
  std::array<StepState, kSteps> steps;

  bool inodes = true;
  bool canReserve = true;
  bool canSend = true;
  bool stopsHeld = false;
  bool removalArmed = false;
  std::string out;
  std::string err;

  // The root has no folder entry to count it, so it is given its one link here.
  State() : root(node(FakeNode::Type::dir)) { root->links = 1; }
  // A folder mounted below itself holds itself: every folder's entries go first.
  ~State() {
    // Mounts make shared_ptr cycles: a folder mounted below itself holds itself. Clearing every
    // reachable folder's entries breaks them. The seen set visits each folder once even through a
    // loop, and parent is weak, so it makes no cycle.
    std::vector<NodePtr> todo{root};
    std::unordered_set<const FakeNode*> seen{root.get()};
    for (std::size_t i = 0; i < todo.size(); ++i) {
      for (const auto& [name, n] : todo[i]->entries) {
        if (n->isDir() && seen.insert(n.get()).second) todo.push_back(n);
      }
    }
    for (const NodePtr& n : todo) n->entries.clear();
  }

  // Numbers rise from 2 and are never reused.
  NodePtr node(FakeNode::Type type) {
    auto n = std::make_shared<FakeNode>();
    n->type = type;
    n->inode = nextInode++;
    return n;
  }

  // Counts a call of step, holds it while the step is blocked, and tells the error it is to
  // report, or 0.
  int enter(Step step, std::unique_lock<std::mutex>& lock) {
    // The call is counted before any wait, so calls() includes calls held at a block. Rules are
    // tried in the order set and the first match wins. The byte limit comes next, then the
    // one-shot EINTR.
    StepState& st = steps[index(step)];
    const std::size_t number = ++st.calls;
    if (st.blocked) {
      ++st.waiting;
      changed.notify_all();
      // The wait gives up the mutex, so release can take it and clear blocked.
      changed.wait(lock, [&] { return !st.blocked; });
      --st.waiting;
    }
    for (const Rule& r : st.rules) {
      const std::size_t since = number - r.from;
      if (r.once ? since == r.after + 1 : since > r.after) return r.error;
    }
    // Once the bytes through reach the limit, every later call fails, not only the next.
    if (st.byteLimited && st.bytesThrough >= st.byteLimit) return st.byteError;
    if (st.interruptNext) {
      st.interruptNext = false;
      return EINTR;
    }
    return 0;
  }

  // How much of n bytes the step lets through before its byte limit.
  std::size_t letThrough(Step step, std::size_t n) {
    // Example: with a limit of 10 and 7 bytes through, a write of 5 lets 3 through, bringing the
    // total to 10, and the next call fails in enter. Bytes are counted even with no limit, so a
    // later failAfterBytes measures from the current total.
    StepState& st = steps[index(step)];
    if (st.byteLimited) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, st.byteLimit - st.bytesThrough));
    }
    st.bytesThrough += n;
    return n;
  }

  // At the limit, opens fail with EMFILE; a limit of 0 makes even the first open fail.
  bool full() const { return handles.size() >= handleLimit; }

  std::intptr_t openHandle(NodePtr n, bool dir, bool readable, bool writable) {
    const std::intptr_t value = nextHandle++;
    handles.emplace(value, Handle{std::move(n), 0, dir, readable, writable});
    mostOpen = std::max(mostOpen, handles.size());
    return value;
  }

  Handle* handle(std::intptr_t value) {
    const auto it = handles.find(value);
    return it == handles.end() ? nullptr : &it->second;
  }

  // What path leads to from start (the root for an absolute path), following links on the way,
  // and the last one too when followLast.
  Lookup resolve(const NodePtr& start, std::string_view path, bool followLast) const {
    // Pieces wait in a queue. at is the stack of folders walked, so ".." steps back along the path
    // taken rather than through parent. Only at the bottom of the stack is the folder's own parent
    // used, and at the root ".." stays put. A link's target pieces go to the front of the queue. A
    // link at the end is returned as itself unless followLast or a trailing "." follows it.
    if (path.empty()) return {nullptr, ENOENT};
    std::vector<std::string> first = piecesOf(path);
    std::deque<std::string> todo(first.begin(), first.end());
    std::vector<NodePtr> at{path[0] == '/' ? root : start};
    int hops = 0;
    while (!todo.empty()) {
      std::string piece = std::move(todo.front());
      todo.pop_front();
      // Checked before every piece, so a file in the middle of a path, or before a trailing ".",
      // gives ENOTDIR.
      if (!at.back()->isDir()) return {nullptr, ENOTDIR};
      if (piece == ".") continue;
      if (piece == "..") {
        if (at.size() > 1) {
          at.pop_back();
        } else if (NodePtr up = at.back()->parent.lock()) {
          at.back() = std::move(up);
        }
        continue;
      }
      NodePtr child = at.back()->find(piece);
      if (!child) return {nullptr, ENOENT};
      if (child->type == FakeNode::Type::link && (!todo.empty() || followLast)) {
        // Counts links along the whole look-up, nested ones included; the 41st gives ELOOP.
        if (++hops > kMaxHops) return {nullptr, ELOOP};
        const std::string& target = child->bytes;
        if (target.empty()) return {nullptr, ENOENT};
        const std::vector<std::string> more = piecesOf(target);
        todo.insert(todo.begin(), more.begin(), more.end());
        // An absolute target starts again from the root. A relative one goes on from the folder
        // that holds the link.
        if (target[0] == '/') at.assign(1, root);
        continue;
      }
      at.push_back(std::move(child));
    }
    return {at.back(), 0};
  }

  Lookup resolve(std::string_view path, bool followLast) const {
    return resolve(root, path, followLast);
  }

  // The folder at path, made with every missing one above it; null (and the test failed) when
  // something else stands in the way.
  NodePtr makeFolders(std::string_view path) {
    // Each piece is made as a folder when missing. When it exists, the whole path so far is
    // resolved from the root, so a link to a folder is followed and a file in the way is misuse.
    // ".." is refused because a made folder has no stack to step back along.
    NodePtr at = root;
    std::string sofar;
    for (const std::string& piece : piecesOf(path)) {
      if (piece == ".") continue;
      if (piece == "..") {
        misuse("a fixture path is written without ..", path);
        return nullptr;
      }
      sofar += '/';
      sofar += piece;
      if (!at->find(piece)) {
        NodePtr made = node(FakeNode::Type::dir);
        addEntry(at, piece, made);
        at = std::move(made);
        continue;
      }
      const Lookup l = resolve(sofar, true);
      if (!l.node || !l.node->isDir()) {
        misuse("not a folder", sofar);
        return nullptr;
      }
      at = l.node;
    }
    return at;
  }

  // Where a new entry for path goes: its folder, made as needed, and its name, which must be
  // free unless replaceable.
  NodePtr placeFor(std::string_view path, std::string& name) {
    // Callers check on their own that the name is free, as each treats an existing entry
    // differently.
    std::string folder;
    splitPath(std::string(path), folder, name);
    if (name.empty() || name == "." || name == "..") {
      misuse("no entry name in", path);
      return nullptr;
    }
    return makeFolders(folder);
  }

  // The entry path names itself, links not followed at its end.
  NodePtr entry(std::string_view path) const {
    // Missing is misuse, so only paths the test made itself should reach here.
    Lookup l = resolve(path, false);
    if (!l.node) misuse("no such entry", path);
    return l.node;
  }

  NodePtr folder(std::string_view path) const {
    // Follows links to the end, and must end at a folder.
    Lookup l = resolve(path, true);
    if (!l.node || !l.node->isDir()) {
      misuse("no such folder", path);
      return nullptr;
    }
    return l.node;
  }
};

// ---------------------------------------------------------------------------------------------
// The output place: a file's folder and names in it, as the host keeps them.

class FakeSystem::Place final : public platform::OutputPlace {
 public:
  // A Place keeps the folder and name that locate found, and every later step acts on those.
  // locate comes first, and nameNew comes before createNew, openNewToRead, replaceWithNew and
  // removeNew. A step with no located folder fails with EBADF.
  explicit Place(FakeSystem& fake) : fake_(fake), s_(*fake.s_) {}

  // The path's own entry, or for the user's own path the end of its chain of links.
  Fault locate(const std::string& path, platform::OutputKind kind, FileStatus& found) override {
    // For a kind that follows links, each link's target is split again. "sub/g" looks in
    // folderPath + "/sub" for "g", "/x/y" looks in "/x" for "y", and a bare "g" stays in the same
    // folder. A missing entry is no failure: found is left empty and folder_ is kept, so a new
    // file can be made there.
    std::unique_lock lock(s_.mutex);
    if (int e = s_.enter(Step::locate, lock)) return injected(Step::locate, e);
    std::string folderPath;
    splitPath(path, folderPath, name_);
    folder_ = nullptr;
    NodePtr entry;
    for (int hops = 0;; ++hops) {
      // Also reached by a path ending in "/", whose name is empty.
      if (name_.empty() || name_ == "." || name_ == "..") {
        const Lookup l = s_.resolve(path, true);
        if (l.node && l.node->isDir()) {
          found = FileStatus{};
          found.refusal = "is a directory";
          return {};
        }
        return faultOf(ENOENT);
      }
      const Lookup f = s_.resolve(folderPath, true);
      if (!f.node) return faultOf(f.error);
      if (!f.node->isDir()) return faultOf(ENOTDIR);
      folder_ = f.node;
      entry = folder_->find(name_);
      if (!entry) {
        found = FileStatus{};
        return {};
      }
      if (entry->type != FakeNode::Type::link || kind == platform::OutputKind::regularOnly) break;
      // hops counts links followed, so 40 are followed and the 41st gives ELOOP.
      if (hops == kMaxHops) return faultOf(ELOOP);
      const std::string target = entry->bytes;
      std::string sub;
      splitPath(target, sub, name_);
      if (target.find('/') != std::string::npos) {
        folderPath = target[0] == '/' ? sub : folderPath + "/" + sub;
      }
    }
    found = statusOf(*entry);
    // Kept for giveOldOwner. An entry that is not found leaves the values from the last locate
    // that found one.
    foundOwner_ = entry->owner;
    foundMode_ = entry->mode;
    if (entry->isDir()) {
      found.refusal = "is a directory";
    } else if (kind == platform::OutputKind::regularOnly && !entry->isFile()) {
      found.refusal = notRegular(*entry);
    } else if (entry->isFile() && (entry->mode & 0200) == 0) {
      // A regular file without the owner's write bit (0200) cannot be written in place.
      return faultOf(EACCES);
    }
    return {};
  }

  Fault openStream(File& out) override {
    std::unique_lock lock(s_.mutex);
    if (int e = s_.enter(Step::openStream, lock)) return injected(Step::openStream, e);
    if (s_.full()) return faultOf(EMFILE);
    if (!folder_) return faultOf(EBADF);
    // Unlike openInPlace, the name is resolved from the located folder with links followed to the
    // end, and the handle only writes.
    const Lookup l = s_.resolve(folder_, name_, true);
    if (!l.node) return faultOf(l.error);
    if (l.node->isDir()) return faultOf(EISDIR);
    if (l.node->isFile() && (l.node->mode & 0200) == 0) return faultOf(EACCES);
    const std::intptr_t value = s_.openHandle(l.node, false, false, true);
    lock.unlock();
    out = File(static_cast<FileSteps&>(fake_), value);
    return {};
  }

  Fault openInPlace(File& out, FileStatus& status) override {
    std::unique_lock lock(s_.mutex);
    if (int e = s_.enter(Step::openInPlace, lock)) return injected(Step::openInPlace, e);
    if (s_.full()) return faultOf(EMFILE);
    if (!folder_) return faultOf(EBADF);
    const NodePtr n = folder_->find(name_);
    if (!n) return faultOf(ENOENT);
    // The entry itself is opened, so a link is refused rather than followed. Here EACCES comes
    // back as refused, while openStream gives Kind::other.
    if (n->type == FakeNode::Type::link) return faultOf(ELOOP);
    if (n->isDir()) return faultOf(EISDIR);
    if (n->isFile() && (n->mode & 0200) == 0) return Fault{Kind::refused, EACCES};
    // Read as well where the mode lets it, as the host opens it.
    const bool readable = !n->isFile() || (n->mode & 0400) != 0;
    const std::intptr_t value = s_.openHandle(n, false, readable, true);
    status = statusOf(*n);
    if (!n->isFile()) status.refusal = notRegular(*n);
    lock.unlock();
    out = File(static_cast<FileSteps&>(fake_), value);
    return {};
  }

  void nameNew(std::string_view tail) override {
    std::lock_guard lock(s_.mutex);
    // Example: name "a.mp4" with tail "x1" gives ".a.mp4.x1". The leading dot hides it, and the
    // name is cut to kNewNameKeeps bytes first.
    newName_ = "." + name_.substr(0, std::min(name_.size(), kNewNameKeeps)) + ".";
    newName_ += tail;
  }

  void armRemoval() override {
    std::lock_guard lock(s_.mutex);
    // Only sets a flag for removalArmed() to report; nothing is removed here.
    s_.removalArmed = true;
  }

  void disarmRemoval() override {
    std::lock_guard lock(s_.mutex);
    s_.removalArmed = false;
  }

  Fault createNew(unsigned mode, File& out) override {
    std::unique_lock lock(s_.mutex);
    if (int e = s_.enter(Step::createNew, lock)) return injected(Step::createNew, e);
    if (s_.full()) return faultOf(EMFILE);
    if (!folder_) return faultOf(EBADF);
    // Without nameNew first there is no name to make, and the step fails with ENOENT.
    if (newName_.empty()) return faultOf(ENOENT);
    // A name that is taken is told before the folder's access, as Linux does.
    if (folder_->find(newName_)) return Fault{Kind::nameTaken, EEXIST};
    if (folder_->readOnly) return Fault{Kind::refused, EACCES};
    NodePtr n = s_.node(FakeNode::Type::file);
    // Mode bits beyond 07777 are dropped, then the umask is applied.
    n->mode = mode & 07777 & ~kUmask;
    addEntry(folder_, newName_, n);
    const std::intptr_t value = s_.openHandle(std::move(n), false, false, true);
    lock.unlock();
    out = File(static_cast<FileSteps&>(fake_), value);
    return {};
  }

  Fault giveOldOwner(const File& file) override {
    std::unique_lock lock(s_.mutex);
    if (int e = s_.enter(Step::giveOldOwner, lock)) return injected(Step::giveOldOwner, e);
    Handle* h = s_.handle(file.value());
    if (!h) return faultOf(EBADF);
    // Copies what the last locate recorded: the owner as it is, and the mode cut to its permission
    // and special bits.
    h->node->owner = foundOwner_;
    h->node->mode = foundMode_ & 07777;
    return {};
  }

  // Counted and failed as Step::rename.
  Fault replaceWithNew() override {
    std::unique_lock lock(s_.mutex);
    if (int e = s_.enter(Step::rename, lock)) return injected(Step::rename, e);
    if (!folder_) return faultOf(EBADF);
    const NodePtr moved = folder_->find(newName_);
    if (!moved) return faultOf(ENOENT);
    if (folder_->readOnly) return faultOf(EACCES);
    if (const NodePtr old = folder_->find(name_)) {
      if (old->isDir()) return faultOf(EISDIR);
      // A file replaced by itself is left as it is.
      if (old == moved) return {};
      // The new file takes the old one's place in the listing.
      --old->links;
      folder_->entries[name_] = moved;
      ++moved->links;
      dropEntry(*folder_, newName_);
      return {};
    }
    *std::find(folder_->order.begin(), folder_->order.end(), newName_) = name_;
    folder_->entries.erase(newName_);
    folder_->entries.emplace(name_, moved);
    return {};
  }

  Fault openNewToRead(File& out) override {
    std::unique_lock lock(s_.mutex);
    if (int e = s_.enter(Step::openNewToRead, lock)) return injected(Step::openNewToRead, e);
    if (s_.full()) return faultOf(EMFILE);
    if (!folder_) return faultOf(EBADF);
    const NodePtr n = folder_->find(newName_);
    if (!n) return faultOf(ENOENT);
    if (n->type == FakeNode::Type::link) return faultOf(ELOOP);
    if (n->isFile() && (n->mode & 0400) == 0) return faultOf(EACCES);
    const std::intptr_t value = s_.openHandle(n, false, true, false);
    lock.unlock();
    out = File(static_cast<FileSteps&>(fake_), value);
    return {};
  }

  Fault openToRead(File& out) override {
    // Not a step: it is neither counted nor open to injected failures or blocks, though the handle
    // limit still applies.
    std::unique_lock lock(s_.mutex);
    if (s_.full()) return faultOf(EMFILE);
    if (!folder_) return faultOf(EBADF);
    const NodePtr n = folder_->find(name_);
    if (!n) return faultOf(ENOENT);
    if (n->isFile() && (n->mode & 0400) == 0) return faultOf(EACCES);
    const std::intptr_t value = s_.openHandle(n, false, true, false);
    lock.unlock();
    out = File(static_cast<FileSteps&>(fake_), value);
    return {};
  }

  // A removal that fails leaves the file behind, as the host's does.
  void removeNew() override {
    std::unique_lock lock(s_.mutex);
    // An injected error is swallowed and the file stays. The new name is cleared either way, so a
    // second removeNew does nothing.
    const int e = s_.enter(Step::removeNew, lock);
    if (e == 0 && folder_ && !newName_.empty() && !folder_->readOnly) {
      const NodePtr n = folder_->find(newName_);
      // A folder that happens to bear the new name is never removed.
      if (n && !n->isDir()) dropEntry(*folder_, newName_);
    }
    newName_.clear();
  }

  void forgetNew() override {
    std::lock_guard lock(s_.mutex);
    newName_.clear();
  }

  Fault flushFolder() override {
    std::unique_lock lock(s_.mutex);
    // Nothing to flush in memory; the step exists so that tests can count, fail or block it.
    if (int e = s_.enter(Step::flushFolder, lock)) return injected(Step::flushFolder, e);
    return {};
  }

  Fault stillNames(const File& file, bool& same) override {
    std::unique_lock lock(s_.mutex);
    // same stays false on any failure. It is true only while the located name still leads to the
    // node this handle has open, and false once another file has replaced it there.
    same = false;
    if (int e = s_.enter(Step::stillNames, lock)) return injected(Step::stillNames, e);
    const Handle* h = s_.handle(file.value());
    if (!h) return faultOf(EBADF);
    same = folder_ && folder_->find(name_) == h->node;
    return {};
  }

 private:
  FakeSystem& fake_;
  State& s_;
  // Null until locate finds the folder; the steps that need it fail with EBADF meanwhile.
  NodePtr folder_;
  std::string name_;
  std::string newName_;
  // The found file's, as they were when it was located.
  Owner foundOwner_ = kUser;
  unsigned foundMode_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Setting up.

FakeSystem::FakeSystem() : s_(std::make_unique<State>()), system_{*this, *this, *this, *this} {}

// Defined here, where State is complete, as its unique_ptr must be to destroy it.
FakeSystem::~FakeSystem() = default;

void FakeSystem::dir(std::string_view path) {
  std::lock_guard lock(s_->mutex);
  (void)s_->makeFolders(path);
}

// An existing file keeps its node, links and inode, and takes the new content and mode. Anything
// else already at the name is misuse.
void FakeSystem::file(std::string_view path, std::string content, unsigned mode) {
  std::lock_guard lock(s_->mutex);
  std::string name;
  const NodePtr folder = s_->placeFor(path, name);
  if (!folder) return;
  NodePtr n = folder->find(name);
  if (n && !n->isFile()) return misuse("not a file", path);
  if (!n) {
    n = s_->node(FakeNode::Type::file);
    addEntry(folder, name, n);
  }
  n->bytes = std::move(content);
  n->mode = mode;
}

// The target is stored as given, unchecked, so a link may lead nowhere.
void FakeSystem::link(std::string_view path, std::string target) {
  std::lock_guard lock(s_->mutex);
  std::string name;
  const NodePtr folder = s_->placeFor(path, name);
  if (!folder) return;
  if (folder->find(name)) return misuse("exists already", path);
  NodePtr n = s_->node(FakeNode::Type::link);
  n->bytes = std::move(target);
  n->mode = 0777;
  addEntry(folder, name, std::move(n));
}

void FakeSystem::device(std::string_view path) {
  std::lock_guard lock(s_->mutex);
  std::string name;
  const NodePtr folder = s_->placeFor(path, name);
  if (!folder) return;
  if (folder->find(name)) return misuse("exists already", path);
  NodePtr n = s_->node(FakeNode::Type::stream);
  n->mode = 0666;
  addEntry(folder, name, std::move(n));
}

void FakeSystem::hardLink(std::string_view path, std::string_view existing) {
  std::lock_guard lock(s_->mutex);
  // The existing entry is named without following a link at its end, so a second name for a link
  // names the link itself.
  const NodePtr n = s_->entry(existing);
  if (!n) return;
  if (n->isDir()) return misuse("a folder takes no second name", existing);
  std::string name;
  const NodePtr folder = s_->placeFor(path, name);
  if (!folder) return;
  if (folder->find(name)) return misuse("exists already", path);
  addEntry(folder, name, n);
}

// The same folder node stands in two folders, with its link count and parent unchanged. State's
// destructor breaks the cycle a loop makes.
void FakeSystem::mountFolder(std::string_view path, std::string_view existing) {
  std::lock_guard lock(s_->mutex);
  const NodePtr n = s_->entry(existing);
  if (!n) return;
  if (!n->isDir()) return misuse("not a folder", existing);
  std::string name;
  const NodePtr folder = s_->placeFor(path, name);
  if (!folder) return;
  if (folder->find(name)) return misuse("exists already", path);
  // Its parent stays the one it has: ".." from a mount leads where the folder itself lies.
  folder->order.push_back(name);
  folder->entries.emplace(name, n);
}

void FakeSystem::remove(std::string_view path) {
  std::lock_guard lock(s_->mutex);
  std::string folderPath, name;
  splitPath(std::string(path), folderPath, name);
  // The folder part follows links, but the last name does not, so removing a link removes the link
  // itself.
  const NodePtr folder = s_->folder(folderPath);
  if (!folder) return;
  if (!folder->find(name)) return misuse("no such entry", path);
  dropEntry(*folder, name);
}

void FakeSystem::owner(std::string_view path, Owner who) {
  std::lock_guard lock(s_->mutex);
  if (const NodePtr n = s_->entry(path)) n->owner = who;
}

void FakeSystem::sparse(std::string_view path, std::uint64_t allocated) {
  std::lock_guard lock(s_->mutex);
  if (const NodePtr n = s_->entry(path)) n->allocated = allocated;
}

void FakeSystem::readOnlyFolder(std::string_view dirPath) {
  std::lock_guard lock(s_->mutex);
  if (const NodePtr n = s_->folder(dirPath)) n->readOnly = true;
}

void FakeSystem::onDevice(std::string_view dirPath, std::uint64_t device) {
  std::lock_guard lock(s_->mutex);
  if (const NodePtr n = s_->folder(dirPath)) n->device = device;
}

bool FakeSystem::exists(std::string_view path) const {
  std::lock_guard lock(s_->mutex);
  // A link at the end is not followed, so a link that leads nowhere still exists.
  return s_->resolve(path, false).node != nullptr;
}

std::string FakeSystem::content(std::string_view path) const {
  std::lock_guard lock(s_->mutex);
  const NodePtr n = s_->entry(path);
  if (!n) return {};
  if (n->isDir()) {
    misuse("a folder has no content", path);
    return {};
  }
  // For a link this is its target; for a device, what it was given.
  return n->bytes;
}

unsigned FakeSystem::mode(std::string_view path) const {
  std::lock_guard lock(s_->mutex);
  const NodePtr n = s_->entry(path);
  return n ? n->mode : 0;
}

FakeSystem::Owner FakeSystem::owner(std::string_view path) const {
  std::lock_guard lock(s_->mutex);
  const NodePtr n = s_->entry(path);
  return n ? n->owner : Owner{};
}

std::uint64_t FakeSystem::links(std::string_view path) const {
  std::lock_guard lock(s_->mutex);
  const NodePtr n = s_->entry(path);
  return n ? n->links : 0;
}

std::vector<std::string> FakeSystem::names(std::string_view dirPath) const {
  std::lock_guard lock(s_->mutex);
  const NodePtr n = s_->folder(dirPath);
  if (!n) return {};
  // A sorted copy, unlike read, which hands entries over in the order they were made.
  std::vector<std::string> sorted = n->order;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

void FakeSystem::inodeNumbers(bool have) {
  std::lock_guard lock(s_->mutex);
  // Only the identify calls read this; statusOf reports the node's address as before.
  s_->inodes = have;
}

// When false, reserve still succeeds but reports reserved as false.
void FakeSystem::canReserve(bool can) {
  std::lock_guard lock(s_->mutex);
  s_->canReserve = can;
}

void FakeSystem::canSendRange(bool can) {
  std::lock_guard lock(s_->mutex);
  s_->canSend = can;
}

void FakeSystem::limitDescriptors(std::size_t n) {
  std::lock_guard lock(s_->mutex);
  // Handles already open count against it. A limit below the number open makes every open fail
  // until enough are closed.
  s_->handleLimit = n;
}

// ---------------------------------------------------------------------------------------------
// Failures and holds.

void FakeSystem::fail(Step step, int error, std::size_t afterCalls) {
  std::lock_guard lock(s_->mutex);
  StepState& st = s_->steps[index(step)];
  // The rule counts from the calls made so far, not from the first call. Rules add up, and the
  // first one that matches wins.
  st.rules.push_back(Rule{error, st.calls, afterCalls, false});
}

void FakeSystem::failOnce(Step step, int error, std::size_t afterCalls) {
  std::lock_guard lock(s_->mutex);
  StepState& st = s_->steps[index(step)];
  st.rules.push_back(Rule{error, st.calls, afterCalls, true});
}

void FakeSystem::failAfterBytes(Step step, int error, std::uint64_t bytes) {
  if (step != Step::write && step != Step::writeAt) {
    return misuse("only write and writeAt count bytes", stepName(step));
  }
  std::lock_guard lock(s_->mutex);
  StepState& st = s_->steps[index(step)];
  st.byteLimited = true;
  st.byteError = error;
  // Measured from the bytes already through. Example: 100 through and bytes 50 make the limit 150.
  st.byteLimit = st.bytesThrough + bytes;
}

void FakeSystem::stopFailing(Step step) {
  std::lock_guard lock(s_->mutex);
  StepState& st = s_->steps[index(step)];
  st.rules.clear();
  // Blocks are left as they are; release lifts them.
  st.byteLimited = false;
  st.interruptNext = false;
}

void FakeSystem::interruptEveryStepOnce() {
  std::lock_guard lock(s_->mutex);
  // Each interruptible step's next call alone fails with EINTR, and injected reports it as
  // Kind::interrupted.
  for (Step step : kInterruptible) s_->steps[index(step)].interruptNext = true;
}

void FakeSystem::block(Step step) {
  std::lock_guard lock(s_->mutex);
  // Later calls of the step wait inside enter until release. A call already past enter is not
  // held.
  s_->steps[index(step)].blocked = true;
}

void FakeSystem::release(Step step) {
  std::lock_guard lock(s_->mutex);
  s_->steps[index(step)].blocked = false;
  // Wakes every waiter, blocked steps and lock waiters alike. Each rechecks its own condition.
  s_->changed.notify_all();
}

void FakeSystem::waitUntilBlocked(Step step, std::size_t n) {
  std::unique_lock lock(s_->mutex);
  const StepState& st = s_->steps[index(step)];
  // Counts file lock waiters too, as lock shares the step's waiting counter. Waiting for a minute
  // fails the test instead of hanging it.
  if (!s_->changed.wait_for(lock, std::chrono::minutes(1), [&] { return st.waiting >= n; })) {
    ADD_FAILURE() << "FakeSystem: " << stepName(step) << " did not have " << n
                  << " calls waiting, but " << st.waiting;
  }
}

std::size_t FakeSystem::openHandles() const {
  std::lock_guard lock(s_->mutex);
  return s_->handles.size();
}

bool FakeSystem::isOpen(std::intptr_t handle) const {
  std::lock_guard lock(s_->mutex);
  return s_->handles.count(handle) != 0;
}

std::size_t FakeSystem::mostOpenHandles() const {
  std::lock_guard lock(s_->mutex);
  return s_->mostOpen;
}

std::size_t FakeSystem::calls(Step step) const {
  std::lock_guard lock(s_->mutex);
  return s_->steps[index(step)].calls;
}

bool FakeSystem::stopRequestsHeld() const {
  std::lock_guard lock(s_->mutex);
  return s_->stopsHeld;
}

bool FakeSystem::removalArmed() const {
  std::lock_guard lock(s_->mutex);
  return s_->removalArmed;
}

std::string FakeSystem::out() const {
  std::lock_guard lock(s_->mutex);
  return s_->out;
}

std::string FakeSystem::err() const {
  std::lock_guard lock(s_->mutex);
  return s_->err;
}

// ---------------------------------------------------------------------------------------------
// Handles and the folder source.

Fault FakeSystem::closeHandle(std::intptr_t value) {
  std::unique_lock lock(s_->mutex);
  const Handle* h = s_->handle(value);
  if (!h) return faultOf(EBADF);
  // Folder handles close without entering a step, so they are never counted, failed or blocked.
  if (h->dir) {
    s_->handles.erase(value);
    return {};
  }
  // A file handle closes even when an error is injected. Its lock is freed and the handle is
  // erased before the error is reported, so a retried close then gets EBADF.
  const int e = s_->enter(Step::close, lock);
  // A lock goes with the close of the handle that holds it.
  if (h->node->lockedBy == value) {
    h->node->lockedBy = 0;
    s_->changed.notify_all();
  }
  s_->handles.erase(value);
  return e != 0 ? injected(Step::close, e) : Fault{};
}

Error FakeSystem::open(const std::string& path, bool followLink, Dir& out) {
  std::unique_lock lock(s_->mutex);
  // The order counts: an injected error comes before the limit check, and the limit before the
  // look-up. With a limit of 0, opening "/lib" fails with EMFILE.
  if (int e = s_->enter(Step::openDir, lock)) return folderError("open", path, e);
  if (s_->full()) return folderError("open", path, EMFILE);
  const Lookup l = s_->resolve(path, followLink);
  // Nothing there, or a file where a folder must be, as the system layer tells them.
  auto missing = [&](int err) {
    const Error e = folderError("open", path, err);
    // ENOENT and ENOTDIR become Kind::notFound; any other errno keeps the kind the platform layer
    // gave.
    return err == ENOENT || err == ENOTDIR ? Error(e.message(), e.reason(), Error::Kind::notFound)
                                           : e;
  };
  if (!l.node) return missing(l.error);
  // Reached only when followLink is false and the path ends at a link.
  if (l.node->type == FakeNode::Type::link) return folderError("open", path, ELOOP);
  if (!l.node->isDir()) return missing(ENOTDIR);
  const std::intptr_t value = s_->openHandle(l.node, true, true, false);
  lock.unlock();
  out = Dir(static_cast<FolderSource&>(*this), value);
  return {};
}

Error FakeSystem::openBelow(const Dir& parent, const std::string& name, Dir& out) {
  std::unique_lock lock(s_->mutex);
  // Unlike open, a bad parent handle is reported before the limit. The name is resolved from the
  // parent's folder and may hold several pieces; a link at its end is refused with ELOOP.
  if (int e = s_->enter(Step::openBelow, lock)) return folderError("open", name, e);
  const Handle* p = s_->handle(parent.value());
  if (!p) return folderError("open", name, EBADF);
  if (!p->node->isDir()) return folderError("open", name, ENOTDIR);
  if (s_->full()) return folderError("open", name, EMFILE);
  const Lookup l = s_->resolve(p->node, name, false);
  if (!l.node) return folderError("open", name, l.error);
  if (l.node->type == FakeNode::Type::link) return folderError("open", name, ELOOP);
  if (!l.node->isDir()) return folderError("open", name, ENOTDIR);
  const std::intptr_t value = s_->openHandle(l.node, true, true, false);
  lock.unlock();
  out = Dir(static_cast<FolderSource&>(*this), value);
  return {};
}

Error FakeSystem::identify(const Dir& dir, platform::DirId& out) {
  std::unique_lock lock(s_->mutex);
  if (int e = s_->enter(Step::identify, lock)) return folderError("fstat", {}, e);
  const Handle* h = s_->handle(dir.value());
  if (!h) return folderError("fstat", {}, EBADF);
  // With inode numbers off, every folder on device 1 gives {1, 0}. The loop test then expects
  // every folder to be read, none taken for one above it.
  out = platform::DirId{h->node->device, s_->inodes ? h->node->inode : 0};
  return {};
}

Error FakeSystem::identifyPath(const std::string& path, platform::DirId& out, bool& isDir) {
  std::unique_lock lock(s_->mutex);
  if (int e = s_->enter(Step::identifyPath, lock)) return folderError("stat", path, e);
  // Follows links to the end, unlike identifyEntry.
  const Lookup l = s_->resolve(path, true);
  if (!l.node) {
    const Error e = folderError("stat", path, l.error);
    return l.error == ENOENT || l.error == ENOTDIR
               ? Error(e.message(), e.reason(), Error::Kind::notFound)
               : e;
  }
  isDir = l.node->isDir();
  out = platform::DirId{l.node->device, s_->inodes ? l.node->inode : 0};
  return {};
}

Error FakeSystem::identifyEntry(const Dir& dir, const std::string& name, platform::DirId& out) {
  std::unique_lock lock(s_->mutex);
  if (int e = s_->enter(Step::identifyEntry, lock)) return folderError("lstat", name, e);
  const Handle* h = s_->handle(dir.value());
  if (!h) return folderError("lstat", name, EBADF);
  if (!h->node->isDir()) return folderError("lstat", name, ENOTDIR);
  const Lookup l = s_->resolve(h->node, name, false);
  if (!l.node) return folderError("lstat", name, l.error);
  out = platform::DirId{l.node->device, s_->inodes ? l.node->inode : 0};
  return {};
}

// The buffer is unused: the whole listing comes in one call. A link lists as not a folder, and a
// mounted folder as one.
Error FakeSystem::read(const Dir& dir, std::vector<char>&,
                       FunctionRef<void(std::string_view name, bool isDir)> onEntry) {
  std::vector<std::pair<std::string, bool>> listed;
  {
    std::unique_lock lock(s_->mutex);
    if (int e = s_->enter(Step::readDir, lock)) return folderError("getdents", {}, e);
    const Handle* h = s_->handle(dir.value());
    if (!h) return folderError("getdents", {}, EBADF);
    if (!h->node->isDir()) return folderError("getdents", {}, ENOTDIR);
    listed.reserve(h->node->order.size());
    for (const std::string& name : h->node->order) {
      // at() relies on order and entries naming the same entries.
      listed.emplace_back(name, h->node->entries.at(name)->isDir());
    }
  }
  // Handed over outside the lock, so that the caller may look at the tree meanwhile.
  for (const auto& [name, isDir] : listed) onEntry(name, isDir);
  return {};
}

// ---------------------------------------------------------------------------------------------
// The file steps.

std::unique_ptr<platform::OutputPlace> FakeSystem::newPlace() {
  // Each Place keeps its own located folder and names, so two outputs do not share them.
  return std::make_unique<Place>(*this);
}

Fault FakeSystem::write(const File& file, std::string_view data, std::size_t& wrote) {
  wrote = 0;
  std::unique_lock lock(s_->mutex);
  if (int e = s_->enter(Step::write, lock)) return injected(Step::write, e);
  Handle* h = s_->handle(file.value());
  if (!h || !h->writable) return faultOf(EBADF);
  FakeNode& n = *h->node;
  // Under a byte limit the write may be short: wrote is below data.size() with no fault, and the
  // next call fails.
  const std::size_t size = s_->letThrough(Step::write, data.size());
  put(n, h->position, data.substr(0, size));
  h->position += size;
  wrote = size;
  return {};
}

Fault FakeSystem::writeAt(const File& file, std::string_view data, std::uint64_t at,
                          std::size_t& wrote) {
  wrote = 0;
  std::unique_lock lock(s_->mutex);
  if (int e = s_->enter(Step::writeAt, lock)) return injected(Step::writeAt, e);
  Handle* h = s_->handle(file.value());
  if (!h || !h->writable) return faultOf(EBADF);
  FakeNode& n = *h->node;
  // A device has no offsets to write at, so it gives ESPIPE; the handle's position is not moved.
  if (!n.isFile()) return faultOf(ESPIPE);
  const std::size_t size = s_->letThrough(Step::writeAt, data.size());
  put(n, at, data.substr(0, size));
  wrote = size;
  return {};
}

Fault FakeSystem::readAt(const File& file, char* buf, std::size_t size, std::uint64_t at,
                         std::size_t& got) {
  got = 0;
  std::unique_lock lock(s_->mutex);
  if (int e = s_->enter(Step::readAt, lock)) return injected(Step::readAt, e);
  const Handle* h = s_->handle(file.value());
  if (!h) return faultOf(EBADF);
  const FakeNode& n = *h->node;
  // A folder is reported as EISDIR before the handle's read right is checked.
  if (n.isDir()) return faultOf(EISDIR);
  if (!h->readable) return faultOf(EBADF);
  if (!n.isFile()) return faultOf(ESPIPE);
  // At or past the end, got stays 0 with no fault.
  if (at >= n.bytes.size()) return {};
  got = std::min(size, n.bytes.size() - static_cast<std::size_t>(at));
  std::copy_n(n.bytes.data() + at, got, buf);
  return {};
}

Fault FakeSystem::lock(const File& file, bool wait, bool& locked) {
  std::unique_lock lock(s_->mutex);
  locked = false;
  if (int e = s_->enter(Step::lock, lock)) return injected(Step::lock, e);
  Handle* h = s_->handle(file.value());
  if (!h || h->dir) return faultOf(EBADF);
  const NodePtr node = h->node;
  const std::intptr_t me = file.value();
  // The lock belongs to the node and is held by handle value, so the holding handle may take it
  // again. Another handle of the same file waits or is refused.
  auto free = [&] { return node->lockedBy == 0 || node->lockedBy == me; };
  if (!free()) {
    // Without waiting, a held lock gives locked false and no fault.
    if (!wait) return {};
    StepState& st = s_->steps[index(Step::lock)];
    // Counted as waiting, so waitUntilBlocked(Step::lock) can see a caller held here.
    ++st.waiting;
    s_->changed.notify_all();
    s_->changed.wait(lock, free);
    --st.waiting;
  }
  node->lockedBy = me;
  locked = true;
  return {};
}

Fault FakeSystem::flush(const File& file) {
  std::unique_lock lock(s_->mutex);
  if (int e = s_->enter(Step::flush, lock)) return injected(Step::flush, e);
  // Nothing to flush in memory; only the handle is checked.
  if (!s_->handle(file.value())) return faultOf(EBADF);
  return {};
}

void FakeSystem::startFlush(const File&, std::uint64_t, std::uint64_t) {
  std::unique_lock lock(s_->mutex);
  (void)s_->enter(Step::startFlush, lock);
}

Fault FakeSystem::status(const File& file, FileStatus& out) {
  std::unique_lock lock(s_->mutex);
  if (int e = s_->enter(Step::status, lock)) return injected(Step::status, e);
  const Handle* h = s_->handle(file.value());
  if (!h) return faultOf(EBADF);
  out = statusOf(*h->node);
  return {};
}

Fault FakeSystem::setLength(const File& file, std::uint64_t length) {
  std::unique_lock lock(s_->mutex);
  if (int e = s_->enter(Step::setLength, lock)) return injected(Step::setLength, e);
  const Handle* h = s_->handle(file.value());
  if (!h) return faultOf(EBADF);
  if (!h->writable || !h->node->isFile()) return faultOf(EINVAL);
  // Grows the file with zeros or cuts it.
  h->node->bytes.resize(static_cast<std::size_t>(length), '\0');
  return {};
}

Fault FakeSystem::reserve(const File& file, std::uint64_t length, bool& reserved) {
  reserved = false;
  std::unique_lock lock(s_->mutex);
  if (int e = s_->enter(Step::reserve, lock)) return injected(Step::reserve, e);
  const Handle* h = s_->handle(file.value());
  if (!h || !h->writable) return faultOf(EBADF);
  if (h->node->type == FakeNode::Type::stream) return faultOf(ESPIPE);
  if (!h->node->isFile()) return faultOf(ENODEV);
  if (!s_->canReserve) return {};
  // The reservation only grows; a shorter length leaves it as it was.
  h->node->reserved = std::max(h->node->reserved, length);
  reserved = true;
  return {};
}

Fault FakeSystem::sendRange(const File& from, const File& to, std::uint64_t at, std::size_t length,
                            std::size_t& copied) {
  copied = 0;
  std::unique_lock lock(s_->mutex);
  if (int e = s_->enter(Step::sendRange, lock)) return injected(Step::sendRange, e);
  const Handle* in = s_->handle(from.value());
  Handle* dest = s_->handle(to.value());
  if (!in || !dest) return faultOf(EBADF);
  // Where the system cannot copy between the two, nothing is copied and the caller goes on by
  // hand.
  if (!s_->canSend || !in->node->isFile() || dest->node->isDir()) return {};
  if (!in->readable || !dest->writable) return faultOf(EBADF);
  const std::string& bytes = in->node->bytes;
  // Example: with a 10-byte source, 5 bytes asked for at 8 copy 2, while at 10 none are copied and
  // EIO follows. The destination is written at the same offset, and its position is left just
  // after the copy.
  std::size_t n =
      at < bytes.size() ? std::min(length, bytes.size() - static_cast<std::size_t>(at)) : 0;
  // The bytes are taken before they are put, as the source and the destination may be one file.
  const std::string part =
      bytes.substr(std::min<std::size_t>(static_cast<std::size_t>(at), bytes.size()), n);
  put(*dest->node, at, part);
  dest->position = at + n;
  copied = n;
  // As the host's: a copy that reaches the end of the source copies what is there; one that
  // starts at the end, with more asked for, fails.
  if (n == 0 && length > 0) return faultOf(EIO);
  return {};
}

File FakeSystem::openMemoryFile() {
  std::unique_lock lock(s_->mutex);
  // A failure gives an empty File instead of a fault.
  if (s_->enter(Step::openMemoryFile, lock) != 0 || s_->full()) return File();
  NodePtr n = s_->node(FakeNode::Type::file);
  n->mode = 0600;
  n->links = 1;  // as a memory file counts its one name outside any folder
  const std::intptr_t value = s_->openHandle(std::move(n), false, true, true);
  lock.unlock();
  return File(static_cast<FileSteps&>(*this), value);
}

// ---------------------------------------------------------------------------------------------
// The console.

void FakeSystem::out(std::string_view text) {
  std::lock_guard lock(s_->mutex);
  // Appended under the lock, so text from several threads is not interleaved within one call.
  s_->out += text;
}

void FakeSystem::err(std::string_view text) {
  std::lock_guard lock(s_->mutex);
  s_->err += text;
}

// ---------------------------------------------------------------------------------------------
// Stop requests.

void FakeSystem::hold() {
  std::lock_guard lock(s_->mutex);
  // Only a flag for stopRequestsHeld to report.
  s_->stopsHeld = true;
}

void FakeSystem::release() {
  std::lock_guard lock(s_->mutex);
  s_->stopsHeld = false;
}

}  // namespace qj::testing

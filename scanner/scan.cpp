// scan: finds the media directories, orders and names them, and builds their groups.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/parallel.h"
#include "base/paths.h"
#include "scanner/group.h"
#include "scanner/names_digest.h"
#include "scanner/rules.h"
#include "scanner/scanner.h"
#include "scanner/walk.h"

namespace qj {
namespace {

// Keeps the listing of each directory that directly holds a media file, as the walk read it,
// apart for each reader thread, so that the readers never wait on one another.
class MediaDirCollector final : public WalkVisitor {
 public:
  // With top, a part of the library is walked from there: of top's own subdirectories, only
  // those enterTop says yes to are entered.
  MediaDirCollector(const scanner& s, unsigned readers, const std::string* top = nullptr,
                    FunctionRef<bool(std::string_view)>* enterTop = nullptr)
      : root_(s.root),
        belowRoot_(root_.size() + (root_.empty() || !paths::isHostSeparator(root_.back()) ? 1 : 0)),
        perReader_(readers),
        progress_(s.progress),
        digest_(s.digestFolders),
        record_(s.recordFolders),
        top_(top),
        enterTop_(enterTop) {}

  void reading(unsigned reader, const std::string& path) override {
    if (top_ != nullptr) perReader_[reader].atTop = path == *top_;
  }

  // Hidden directories and those that systems make for themselves are left out whole below the
  // root; the walk never asks of the root.
  bool enter(unsigned reader, std::string_view name) override {
    PerReader& l = perReader_[reader];
    if (isHidden(name)) {
      if (name == kNoMediaMark) l.marked = true;
      return false;
    }
    if (isSystemFolder(name)) return false;
    if (!l.atTop) return true;
    topSubdirs_.emplace_back(name);
    return (*enterTop_)(name);
  }
  void file(unsigned reader, std::string_view name) override { add(perReader_[reader], name); }
  bool listed(unsigned reader, const std::string& path, bool complete) override {
    return done(perReader_[reader], path, complete);
  }
  void unread(unsigned reader, const std::string& path, const Error& why) override {
    perReader_[reader].skipped.push_back(SkippedDir{path, why.reason()});
  }

  std::vector<std::string> takeTopSubdirs() { return std::move(topSubdirs_); }

  std::vector<FolderRead> takeFolders() {
    std::vector<FolderRead> all;
    for (PerReader& l : perReader_) {
      if (all.empty()) {
        all = std::move(l.folders);
      } else {
        all.insert(all.end(), std::make_move_iterator(l.folders.begin()),
                   std::make_move_iterator(l.folders.end()));
      }
      l.folders = {};
    }
    return all;
  }

  std::vector<MediaDir> take() {
    std::size_t n = 0;
    for (const PerReader& l : perReader_) n += l.dirs.size();
    std::vector<MediaDir> all;
    all.reserve(n);
    for (PerReader& l : perReader_) {
      for (MediaDir& d : l.dirs) all.push_back(std::move(d));
      l.dirs = {};
    }
    return all;
  }

  // The directories that could not be read, in byte order of their paths.
  std::vector<SkippedDir> takeSkipped() {
    std::vector<SkippedDir> all;
    for (PerReader& l : perReader_) {
      for (SkippedDir& d : l.skipped) all.push_back(std::move(d));
      l.skipped = {};
    }
    std::sort(all.begin(), all.end(),
              [](const SkippedDir& a, const SkippedDir& b) { return a.path < b.path; });
    return all;
  }

 private:
  // What one reader thread holds: the directory it is reading, and the media directories it
  // found. Each on a cache line of its own, so that the threads do not slow one another down.
  struct alignas(64) PerReader {
    Bytes names;
    std::size_t entries = 0;  // read and not yet counted in the progress
    std::size_t fileCount = 0;
    std::size_t mediaCount = 0;
    std::vector<MediaDir> dirs;
    std::vector<SkippedDir> skipped;
    std::vector<ListedName> order;  // the names of the directory, to be sorted
    std::vector<FolderRead> folders;
    bool marked = false;  // the directory holds a .nomedia entry
    bool atTop = false;   // the directory is the top of a walk of a part
    void clear() {
      names.clear();
      entries = fileCount = mediaCount = 0;
      marked = false;
    }
  };

  // Entries are counted as they come, so that the count moves while a huge directory is read.
  static constexpr std::size_t kCountEvery = 4096;

  void add(PerReader& l, std::string_view name) {
    if (++l.entries == kCountEvery) countRead(l);
    if (isHidden(name)) {
      if (name == kNoMediaMark) l.marked = true;
      return;
    }
    const bool media = isMediaName(name);
    if (!appendListed(l.names, name, media)) return;
    ++l.fileCount;
    if (media) ++l.mediaCount;
  }

  void countRead(PerReader& l) {
    if (progress_ != nullptr) progress_->files.fetch_add(l.entries, std::memory_order_relaxed);
    l.entries = 0;
  }

  // Keeps the directory's listing when it is a media directory; false when its owner marked it
  // as holding no media, which leaves it out with everything below it. The root's mark is not
  // taken: the user named that directory.
  bool done(PerReader& l, const std::string& path, bool complete) {
    countRead(l);
    if (progress_ != nullptr) progress_->directories.fetch_add(1, std::memory_order_relaxed);
    const bool marked = l.marked && path != root_;
    // A media directory is told by its listing: only the others are told as folders read.
    if (record_ && (marked || l.mediaCount == 0)) l.folders.push_back(FolderRead{path, marked});
    if (marked) {
      l.clear();
      return false;
    }
    if (l.mediaCount > 0) {
      // Only media directories are kept. A large listing is handed over whole, to be sorted on
      // every core once the walk is done; any other is sorted here, where a reader that waits
      // on the device has the processor to spare, into a copy of just its own size.
      MediaDir d{path,    path == root_ ? path.size() : belowRoot_, {}, l.fileCount, l.mediaCount,
                 complete};
      if (l.names.size() > kLargeListingBytes) {
        d.names = std::move(l.names);
      } else {
        l.order.clear();
        readListing(l.names, l.order);
        sortNames(l.names, l.order.data(), l.order.size());
        d.names.reserve(l.names.size());
        for (const ListedName& e : l.order) {
          appendListed(d.names, std::string_view(l.names.data() + e.offset, e.length), e.media);
        }
        d.sorted = true;
        // The reader has the processor to spare for its digest too; a large one is digested
        // once the walk is done.
        if (digest_) digestFolder(d);
      }
      l.dirs.push_back(std::move(d));
    }
    l.clear();
    return true;
  }

  const std::string& root_;
  const std::size_t belowRoot_;  // where the names below the root begin in the paths under it
  std::vector<PerReader> perReader_;
  ScanProgress* progress_;
  const bool digest_;
  const bool record_;
  const std::string* top_;
  FunctionRef<bool(std::string_view)>* enterTop_;
  // Only the reader at the top adds to them, one directory at a time.
  std::vector<std::string> topSubdirs_;
};

Counts difference(const Counts& after, const Counts& before) {
  Counts c;
  c.itemCount = after.itemCount - before.itemCount;
  c.subtitleCount = after.subtitleCount - before.subtitleCount;
  c.chapterCount = after.chapterCount - before.chapterCount;
  c.annotationCount = after.annotationCount - before.annotationCount;
  c.thumbnailCount = after.thumbnailCount - before.thumbnailCount;
  c.watermarkCount = after.watermarkCount - before.watermarkCount;
  c.audioTrackCount = after.audioTrackCount - before.audioTrackCount;
  return c;
}

// Items per part of the document that one thread builds (see PartSinks): small enough that every
// thread has several, large enough that handing one over costs nothing beside building it.
constexpr std::size_t kPartItems = 256;

// A builder keeps the arrays of the last group it prepared for the next one, unless they take
// more than this: one large group must not hold its memory on every thread to the end.
constexpr std::size_t kMostKept = std::size_t{1} << 20;

std::size_t heldBytes(const PreparedGroup& g) {
  return g.entries.capacity() * sizeof(ListedName) +
         (g.media.size() + g.companions.size()) * sizeof(ListedFile) +
         g.companionsBefore.size() * sizeof(std::size_t);
}

// A group whose items are shared out over several parts of the document. Whichever thread comes
// first reads and cuts its listing; then every thread that needs it takes ranges of the listing to
// sort until none is left, so that the threads waiting for a large group work on it instead of
// waiting.
struct SharedGroup {
  enum class State { idle, cutting, cut, ready, failed };
  std::mutex mu;
  std::condition_variable changed;
  State state = State::idle;  // under mu
  unsigned nextRange = 0;     // under mu
  unsigned rangesDone = 0;    // under mu
  PreparedGroup g;
  ListingRanges ranges;
  std::atomic<std::size_t> partsLeft{0};  // of the document, not yet closed, that hold the group
};

// Builds the parts of the document that hold the kept groups, on a pool of threads.
class GroupBuilder {
 public:
  GroupBuilder(const scanner& s, std::vector<MediaDir>& dirs, std::vector<std::size_t>& kept,
               std::vector<Group>& heads, PartSinks& sinks, std::vector<Counts>* groupCounts)
      : s_(s), dirs_(dirs), kept_(kept), heads_(heads), sinks_(sinks), groupCounts_(groupCounts) {
    plan();
  }

  // The counts of the parts closed, and the first error a sink returned, which stopped the build;
  // the group count is the caller's.
  GroupsBuilt run(unsigned threads) {
    threads = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, parts()));
    closed_.assign(parts(), 0);
    if (threads > 1) {
      try {
        return runOn(threads);
      } catch (const std::bad_alloc&) {
        // Memory ran out with several builders, each with its stack, its own pool of memory and
        // a part of the document on its way: all of that is given back, and one builder goes on
        // with the parts not yet closed, which may fit where they did not. The closed ones are in
        // the document already, counted, and their listings gone.
        if (started_ < 2 || failure_ || !sinks_.resume()) throw;
      }
      again();
    }
    return runOn(1);
  }

 private:
  std::size_t parts() const { return cuts_.size() - 1; }
  std::size_t mediaOf(std::size_t k) const { return dirs_[kept_[k]].mediaCount; }

  // Cuts the items of the kept groups, in order, into parts of the document of kPartItems
  // each; a large group is cut across several.
  void plan() {
    cuts_.push_back(PartStart{0, 0});
    shared_.resize(kept_.size());
    std::size_t filled = 0;
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      const std::size_t n = mediaOf(k);
      std::size_t at = 0;
      while (n - at >= kPartItems - filled) {
        at += kPartItems - filled;
        filled = 0;
        cuts_.push_back(at == n ? PartStart{k + 1, 0} : PartStart{k, at});
        if (at < n && !shared_[k]) shared_[k] = std::make_unique<SharedGroup>();
      }
      filled += n - at;
    }
    if (filled > 0 || cuts_.size() == 1) cuts_.push_back(PartStart{kept_.size(), 0});
    for (std::size_t p = 0; p + 1 < cuts_.size(); ++p) {
      for (std::size_t k = cuts_[p].group; k < lastGroup(p); ++k) {
        if (shared_[k]) ++shared_[k]->partsLeft;
      }
    }
  }

  // One past the last group that part p touches.
  std::size_t lastGroup(std::size_t p) const {
    const PartStart& b = cuts_[p + 1];
    return std::min(kept_.size(), b.item > 0 ? b.group + 1 : b.group);
  }

  // The counts are summed once the builders are done; those of the parts closed before a retry
  // stay in their builders' places.
  GroupsBuilt runOn(unsigned threads) {
    threads_ = threads;
    if (closedCounts_.size() < threads) closedCounts_.resize(threads);
    runOnThreads(threads, [this](unsigned i) { work(closedCounts_[i]); });
    GroupsBuilt built;
    for (const Counts& c : closedCounts_) built.counts += c;
    built.error = failure_;
    return built;
  }

  // After the builders stopped on an exception: the parts not closed are handed out again from
  // the first, and the shared groups that were not ready are cut again.
  void again() {
    for (const std::unique_ptr<SharedGroup>& sg : shared_) {
      if (!sg || sg->state == SharedGroup::State::ready) continue;
      sg->state = SharedGroup::State::idle;
      sg->nextRange = 0;
      sg->rangesDone = 0;
      sg->g = PreparedGroup();
      sg->ranges = ListingRanges();
    }
    next_ = 0;
    started_ = 0;
    stopped_ = false;
  }

  // A builder: its item and its prepared group are made on the thread that uses them, and only
  // by a builder that gets a part to build. closed gets the counts of the parts it closed.
  void work(Counts& closed) {
    std::optional<ItemBuilder> w;
    PreparedGroup local;
    try {
      for (;;) {
        if (stopped_.load(std::memory_order_relaxed)) break;
        const std::size_t p = next_.fetch_add(1, std::memory_order_relaxed);
        if (p >= parts()) break;
        if (closed_[p] != 0) continue;
        if (!w) {
          w.emplace(s_);
          ++started_;
          sinks_.joined();
        }
        w->counts = Counts();
        if (!buildPart(*w, p, local)) {
          stop();
          break;
        }
        closed += w->counts;
        if (heldBytes(local) > kMostKept) local = PreparedGroup();
      }
    } catch (...) {
      // The others stop too; runOnThreads hands the exception on.
      stop();
      throw;
    }
  }

  // Keeps the first error a sink returned: the build stops for it.
  void fail(Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failure_) failure_ = std::move(e);
  }

  void stop() {
    stopped_ = true;
    sinks_.cancel();
  }

  // The shared group, prepared; nullptr when the thread that cut it, or sorted a range of it,
  // failed.
  const PreparedGroup* prepareShared(SharedGroup& sg, const MediaDir& dir) {
    using State = SharedGroup::State;
    std::unique_lock<std::mutex> lock(sg.mu);
    // Marks the group failed for the threads that wait on it, and hands the failure on.
    auto failed = [&] {
      if (!lock.owns_lock()) lock.lock();
      sg.state = State::failed;
      sg.changed.notify_all();
    };
    if (sg.state == State::idle) {
      sg.state = State::cutting;
      lock.unlock();
      try {
        splitGroup(dir, sg.g, sg.ranges, threads_);
      } catch (...) {
        failed();
        throw;
      }
      lock.lock();
      sg.state = State::cut;
      sg.changed.notify_all();
    }
    sg.changed.wait(lock, [&] { return sg.state != State::cutting; });
    while (sg.state == State::cut && sg.nextRange < sg.ranges.count()) {
      const unsigned range = sg.nextRange++;
      lock.unlock();
      try {
        prepareRange(dir, sg.g, sg.ranges, range);
      } catch (...) {
        failed();
        throw;
      }
      lock.lock();
      if (++sg.rangesDone == sg.ranges.count() && sg.state == State::cut) {
        sg.state = State::ready;
        sg.changed.notify_all();
      }
    }
    sg.changed.wait(lock, [&] { return sg.state == State::ready || sg.state == State::failed; });
    return sg.state == State::ready ? &sg.g : nullptr;
  }

  // Builds part p of the document and closes it; false when the build stops, on an error of the
  // sink (kept by fail) or because the parts were cancelled. Only a closed part counts in the
  // progress and lets its listings go, so that a part cut short by an exception can be built
  // again.
  bool buildPart(ItemBuilder& w, std::size_t p, PreparedGroup& local) {
    const PartStart& a = cuts_[p];
    const PartStart& b = cuts_[p + 1];
    GroupSink* sink = sinks_.open(p, a);
    if (sink == nullptr) return false;
    std::size_t items = 0;
    std::size_t groupsEnded = 0;
    std::vector<std::pair<std::size_t, Counts>> perGroup;
    for (std::size_t k = a.group; k < lastGroup(p); ++k) {
      const MediaDir& dir = dirs_[kept_[k]];
      const std::size_t first = k == a.group ? a.item : 0;
      const std::size_t end = k == b.group ? b.item : dir.mediaCount;
      SharedGroup* sg = shared_[k].get();
      const PreparedGroup* g = &local;
      if (sg != nullptr) {
        g = prepareShared(*sg, dir);
        if (g == nullptr) return false;  // another thread failed on it
      } else {
        prepareGroup(dir, local);
      }
      const Counts before = w.counts;
      if (Error e = buildItems(w, heads_[k], *g, first, end, *sink)) {
        fail(std::move(e));
        return false;
      }
      if (groupCounts_ != nullptr) perGroup.emplace_back(k, difference(w.counts, before));
      items += end - first;
      if (end == dir.mediaCount) ++groupsEnded;
    }
    if (Error e = sinks_.close(p)) {
      fail(std::move(e));
      return false;
    }
    closed_[p] = 1;
    // A group's counts are those of the parts that hold it, once each is closed: a part built
    // again after a failure counts once.
    for (const auto& [k, c] : perGroup) {
      if (shared_[k]) {
        std::lock_guard<std::mutex> lock(shared_[k]->mu);
        (*groupCounts_)[kept_[k]] += c;
      } else {
        (*groupCounts_)[kept_[k]] += c;
      }
    }
    if (s_.progress != nullptr) {
      s_.progress->itemsBuilt.fetch_add(items, std::memory_order_relaxed);
      s_.progress->groupsBuilt.fetch_add(groupsEnded, std::memory_order_relaxed);
    }
    // The listings have served their groups: let them go, so that memory shrinks as the document
    // grows.
    for (std::size_t k = a.group; k < lastGroup(p); ++k) {
      SharedGroup* sg = shared_[k].get();
      if (sg == nullptr || --sg->partsLeft == 0) {
        dirs_[kept_[k]].names = Bytes();
        if (sg != nullptr) sg->g = PreparedGroup();
      }
    }
    return true;
  }

  const scanner& s_;
  std::vector<MediaDir>& dirs_;
  std::vector<std::size_t>& kept_;
  std::vector<Group>& heads_;
  PartSinks& sinks_;
  std::vector<Counts>* groupCounts_;  // by directory, when the caller keeps them
  // Where each part begins, and after them where one more would.
  std::vector<PartStart> cuts_;
  std::vector<std::unique_ptr<SharedGroup>> shared_;
  // For each part, whether it is closed: written by the builder of the part, and read by the
  // builder that takes it, which on several builders is the same one.
  std::vector<unsigned char> closed_;
  std::vector<Counts> closedCounts_;  // of the parts each builder closed, one place per builder
  unsigned threads_ = 1;
  std::atomic<std::size_t> next_{0};
  std::atomic<unsigned> started_{0};  // builders that got a part
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  Error failure_;  // the first error of a sink, under mu_
};

}  // namespace

std::vector<std::string> groupNames(std::vector<std::string>& dirs, const std::string& root,
                                    const paths::Style& st) {
  std::sort(dirs.begin(), dirs.end());
  const std::string rootBase = paths::baseName(root, st);
  std::vector<std::string> firstChoice;
  firstChoice.reserve(dirs.size());
  std::unordered_map<std::string, int> shared;
  for (const std::string& dir : dirs) {
    firstChoice.push_back(paths::baseName(dir, st));
    ++shared[firstChoice.back()];
  }
  // Names given out so far, kept or not, so that a dropped group's name still numbers a later one.
  std::unordered_set<std::string> usedNames;
  // For each candidate that needed a number, the next number to try. Names are never given
  // back, so every smaller number is still taken and the search can go on from there: many
  // directories sharing one candidate cost linear time, not quadratic.
  std::unordered_map<std::string, int> nextNumber;
  std::vector<std::string> names;
  names.reserve(dirs.size());
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const std::string& first = firstChoice[i];
    std::string candidate = first;
    if (shared[first] > 1) {
      // Names shared by several directories are qualified by their parent.
      std::string parent = paths::parentDir(dirs[i], st);
      std::string parentBase = paths::baseName(parent, st);
      if (!parentBase.empty() && parentBase != "." && parentBase != rootBase) {
        candidate = parentBase + "/" + first;
      } else {
        candidate = parent + "/" + first;
      }
    }
    std::string name = candidate;
    if (usedNames.count(name) != 0) {
      int& k = nextNumber.try_emplace(candidate, 2).first->second;
      do {
        name = candidate + " (" + std::to_string(k++) + ")";
      } while (usedNames.count(name) != 0);
    }
    usedNames.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

MediaDirsFound scanner::findMediaDirs() const {
  auto walk = [&](WalkReaders readers) {
    // Room for as many reader threads as the walk may start.
    MediaDirCollector collector(*this, std::max({1U, readers.first, readers.most}));
    MediaDirsFound found;
    if (Error e = walkTree(root, readers, collector, *folders)) {
      found.error = Error("walk root dir: " + e.message(), e.kind());
      return found;
    }
    found.dirs = collector.take();
    found.skipped = collector.takeSkipped();
    found.folders = collector.takeFolders();
    return found;
  };
  if (walkThreads.most <= 1) return walk(walkThreads);
  try {
    return walk(walkThreads);
  } catch (const std::bad_alloc&) {
    // Memory ran out with several readers, each with its stack and its own pool of memory: all
    // of it is given back, and one reader walks again, which may fit where they did not.
  }
  if (progress != nullptr) {
    progress->directories = 0;
    progress->files = 0;
  }
  return walk(WalkReaders{1, 1});
}

MediaDirsFound scanner::findMediaDirsIn(const std::string& top,
                                        FunctionRef<bool(std::string_view)> enterTop) const {
  const WalkReaders readers = walkThreads;
  MediaDirCollector collector(*this, std::max({1U, readers.first, readers.most}), &top, &enterTop);
  MediaDirsFound found;
  if (Error e = walkTree(top, readers, collector, *folders, top == root)) {
    found.error = std::move(e);
    return found;
  }
  found.dirs = collector.take();
  found.skipped = collector.takeSkipped();
  found.folders = collector.takeFolders();
  found.topSubdirs = collector.takeTopSubdirs();
  return found;
}

GroupsBuilt scanner::buildGroups(std::vector<MediaDir>& dirs, PartSinks& sinks,
                                 BuiltGroups* record) const {
  std::sort(dirs.begin(), dirs.end(),
            [](const MediaDir& a, const MediaDir& b) { return a.path < b.path; });
  std::vector<std::string> paths;
  paths.reserve(dirs.size());
  for (const MediaDir& d : dirs) paths.push_back(d.path);
  std::vector<std::string> names = groupNames(paths, root);
  paths = {};

  // A group without items is dropped, but its name stays taken. Its items are known already:
  // every media file of a listing read in full.
  std::vector<std::size_t> kept;
  std::vector<Group> heads;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (!dirs[i].complete || dirs[i].mediaCount == 0) {
      dirs[i].names = Bytes();
      continue;
    }
    kept.push_back(i);
    heads.push_back(groupHead(names[i]));
  }
  if (progress != nullptr) {
    std::uint64_t items = 0;
    for (std::size_t k : kept) items += dirs[k].mediaCount;
    progress->groups.store(kept.size(), std::memory_order_relaxed);
    progress->items.store(items, std::memory_order_relaxed);
    progress->counted.store(true, std::memory_order_release);
  }

  std::vector<Counts>* counts = nullptr;
  if (record != nullptr) {
    record->counts.assign(dirs.size(), Counts());
    counts = &record->counts;
  }
  GroupsBuilt built = GroupBuilder(*this, dirs, kept, heads, sinks, counts).run(buildThreads);
  if (!built.error) built.groupCount = static_cast<std::int64_t>(kept.size());
  if (record != nullptr) record->names = std::move(names);
  return built;
}

}  // namespace qj

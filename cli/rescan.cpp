// A watch's rescans of the folders whose names changed, and what it keeps of the library for them.
#include <algorithm>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "cli/kept.h"
#include "cli/run.h"
#include "playlist/json.h"
#include "playlist/model.h"
#include "playlist/output.h"
#include "scanner/group.h"
#include "scanner/md5.h"
#include "scanner/walk.h"

namespace qj {

namespace {

using Folders = std::map<std::string, KeptFolder>;

using paths::childPath;
using paths::within;

bool sameFile(const platform::FileStatus& a, const platform::FileStatus& b) {
  return a.kind == b.kind && a.size == b.size && a.device == b.device && a.inode == b.inode &&
         a.modified == b.modified;
}

// The folders a walk read, and those it could not, into what is kept.
void keepRead(Folders& into, const std::vector<FolderRead>& folders,
              const std::vector<SkippedDir>& skipped) {
  for (const FolderRead& f : folders) {
    KeptFolder& k = into[f.path];
    k.read = true;
    k.marked = f.marked;
  }
  for (const SkippedDir& d : skipped) into[d.path].unread = d.reason;
}

// A media folder a walk read, its digest worked out where the reader did not; its group as
// written is the caller's to keep.
KeptFolder& keepMediaDir(Folders& into, MediaDir& d) {
  digestFolder(d);
  KeptFolder& k = into[d.path];
  k.read = true;
  k.media = true;
  k.complete = d.complete;
  k.mediaCount = d.mediaCount;
  k.digest = d.digest;
  return k;
}

// Opens the regular file the playlist's path names to read it, and tells what it is now.
bool openPlaylistToRead(platform::FileSteps& files, const std::string& path,
                        platform::OutputKind kind, platform::File& out, platform::FileStatus& now) {
  const std::unique_ptr<platform::OutputPlace> place = files.newPlace();
  platform::FileStatus found;
  return !place->locate(path, kind, found) && found.kind == platform::FileStatus::Kind::regular &&
         found.refusal == nullptr && !place->openToRead(out) && !files.status(out, now) &&
         now.kind == platform::FileStatus::Kind::regular;
}

// Opens the playlist to read, where it is the very file the watch wrote last.
bool openWritten(platform::FileSteps& files, const OutputTarget& target,
                 const platform::FileStatus& written, platform::File& out) {
  platform::FileStatus now;
  return openPlaylistToRead(files, target.path, target.kind, out, now) && sameFile(now, written);
}

// Copies runs of groups from the playlist written last into the new one: groups that lay side by
// side there are copied as one range.
class GroupCopier {
 public:
  GroupCopier(platform::FileSteps& files, const platform::File& from, const std::string& path,
              PlaylistOutput& to)
      : files_(files), from_(from), path_(path), to_(to) {}

  // The group whose bytes lay at span goes next; its place in the new document.
  Error add(GroupSpan span, bool afterGroup, GroupSpan& placed) {
    const std::string_view sep = PlaylistWriter::groupSeparator(true);
    if (length_ > 0 && span.at == at_ + length_ + sep.size()) {
      placed = GroupSpan{start_ + (span.at - at_), span.length};
      length_ = span.at + span.length - at_;
      return {};
    }
    if (Error e = flush()) return e;
    if (Error e = to_.add(PlaylistWriter::groupSeparator(afterGroup))) return e;
    at_ = span.at;
    length_ = span.length;
    start_ = to_.size();
    placed = GroupSpan{start_, span.length};
    return {};
  }

  // The playlist written last could not be read: the new one cannot be made from it.
  bool sourceFailed() const { return sourceFailed_; }

  // The run of groups so far, into the new document.
  Error flush() {
    std::uint64_t at = at_;
    std::uint64_t left = length_;
    length_ = 0;
    if (left > 0 && buffer_.empty()) buffer_.resize(kBuffer);
    while (left > 0) {
      std::size_t got = 0;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBuffer));
      if (platform::Fault f = files_.readAt(from_, buffer_.data(), want, at, got)) {
        sourceFailed_ = true;
        return platform::stepError("read", path_, f);
      }
      if (got == 0) {
        sourceFailed_ = true;
        return Error("read " + path_ + ": shorter than it was written");
      }
      if (Error e = to_.add(std::string_view(buffer_.data(), got))) return e;
      at += got;
      left -= got;
    }
    return {};
  }

 private:
  static constexpr std::size_t kBuffer = std::size_t{1} << 20;
  platform::FileSteps& files_;
  const platform::File& from_;
  const std::string& path_;
  PlaylistOutput& to_;
  std::vector<char> buffer_;
  std::uint64_t at_ = 0;      // of the run in the old document
  std::uint64_t length_ = 0;  // of the run; 0 for none
  std::uint64_t start_ = 0;   // of the run in the new document
  bool sourceFailed_ = false;
};

// The groups built anew, into the new document through a buffer, each one's place told.
class BuiltSink final : public GroupSink {
 public:
  explicit BuiltSink(PlaylistOutput& to) : to_(to) {}
  void reset(bool afterGroup) { writer_.emplace(bytes_, DocumentPosition{afterGroup, false}); }
  GroupSpan span() const { return span_; }

  Error beginGroup(const Group& head) override {
    span_.at = to_.size() + PlaylistWriter::groupSeparator(true).size();
    writer_->beginGroup(head);
    return {};
  }
  Error item(Item& item) override {
    writer_->item(item);
    if (bytes_.size() < kFlushAt) return {};
    return flush();
  }
  Error endGroup() override {
    writer_->endGroup();
    if (Error e = flush()) return e;
    span_.length = to_.size() - span_.at;
    return {};
  }

 private:
  static constexpr std::size_t kFlushAt = std::size_t{1} << 20;
  Error flush() {
    Error e = to_.add(bytes_);
    bytes_.clear();
    return e;
  }
  PlaylistOutput& to_;
  std::string bytes_;
  std::optional<PlaylistWriter> writer_;
  GroupSpan span_;
};

// One rescan of the folders heard of.
class PartialPass {
 public:
  PartialPass(const RunSettings& settings, const platform::System& sys, KeptLibrary& keep)
      : settings_(settings),
        sys_(sys),
        keep_(keep),
        folders_(keep.folders),
        s_{.root = settings.root,
           .prefix = settings.prefix,
           // A few folders, one reader; more only where their listings wait on the device.
           .walkThreads = WalkReaders{1, settings.walkThreads.most},
           .buildThreads = 1,
           .digestFolders = true,
           .recordFolders = true,
           .folders = &sys.folders} {}

  // False where only a whole rescan can tell.
  bool read(const HeardChanges& heard) {
    for (const auto& entry : heard.folders) {
      const std::string& folder = entry.first;
      const std::set<std::string>& names = entry.second;
      if (std::any_of(whole_.begin(), whole_.end(),
                      [&](const std::string& w) { return within(folder, w); })) {
        continue;  // read whole already
      }
      const auto at = folders_.find(folder);
      // A folder the last scan did not read: one renamed or removed since (its parent's
      // notice tells), or hidden, or left out.
      if (at == folders_.end() || !at->second.read || !within(folder, settings_.root)) continue;
      if (!relist(folder, names)) return false;
    }
    // Media folders gone and not found again changed too.
    for (const auto& [path, k] : previous_) {
      const auto now = folders_.find(path);
      if (now == folders_.end() || !now->second.media) changed_.insert(path);
    }
    return true;
  }

  // Names the groups and writes the playlist, or finds it unchanged.
  std::optional<PassResult> write(const PassOptions& options, platform::File& old) {
    PassResult result;
    result.walked = true;
    std::vector<std::string> paths;
    std::vector<KeptFolder*> media;
    for (auto& [path, k] : folders_) {
      if (!k.unread.empty()) result.found.skipped.push_back(SkippedDir{path, k.unread});
      if (!k.media) continue;
      paths.push_back(path);
      media.push_back(&k);
    }
    const std::vector<std::string> names = groupNames(paths, settings_.root);
    // A group whose name changed is built anew: its folder is read again, as it is now.
    for (std::size_t i = 0; i < media.size(); ++i) {
      KeptFolder& k = *media[i];
      if (!keptGroup(k) || (k.span.length > 0 && k.name == names[i])) continue;
      if (fresh_.count(paths[i]) != 0) continue;
      MediaDirsFound found = s_.findMediaDirsIn(paths[i], [](std::string_view) { return false; });
      if (found.error || found.dirs.size() != 1) return std::nullopt;
      MediaDir& d = found.dirs.front();
      digestFolder(d);
      // Changed since its notice was read: the next rescan would find the names moved on.
      if (d.digest != k.digest || d.complete != k.complete) return std::nullopt;
      fresh_.emplace(paths[i], std::move(d));
    }
    std::string digests;
    digests.reserve(media.size() * 16);
    for (const KeptFolder* k : media) {
      digests.append(reinterpret_cast<const char*>(k->digest.data()), k->digest.size());
    }
    result.names = md5(digests);
    result.changedFolders = changed_.size();
    if (options.unchangedIf != nullptr && *options.unchangedIf == result.names) {
      result.outcome = PassOutcome::unchanged;
      keep_.trusted = true;
      return result;
    }

    PlaylistOutput output(settings_.output.path, settings_.output.kind, sys_.files, sys_.stops);
    if (Error e = openPlaylist(output, settings_.output, sys_)) {
      result.outcome = PassOutcome::writeFailed;
      result.error = std::move(e);
      return result;
    }
    Playlist head = playlistTemplate;
    head.Title = settings_.title;
    PlaylistWriter(output.buffer()).begin(head);
    GroupCopier copier(sys_.files, old, settings_.output.path, output);
    BuiltSink sink(output);
    ItemBuilder builder(s_);
    PreparedGroup prepared;
    bool anyGroup = false;
    ScanResult& found = result.found;
    for (std::size_t i = 0; i < media.size(); ++i) {
      KeptFolder& k = *media[i];
      const bool same = k.span.length > 0 && k.name == names[i];
      k.name = names[i];
      if (!keptGroup(k)) {
        k.span = {};
        k.counts = {};
        continue;
      }
      Error e;
      if (same) {
        e = copier.add(k.span, anyGroup, k.span);
      } else if (!(e = copier.flush())) {
        const MediaDir& d = fresh_.at(paths[i]);
        prepareGroup(d, prepared);
        builder.counts = Counts();
        sink.reset(anyGroup);
        e = buildItems(builder, groupHead(k.name), prepared, 0, d.mediaCount, sink);
        k.counts = builder.counts;
        k.span = sink.span();
      }
      if (e) {
        if (copier.sourceFailed()) return std::nullopt;
        result.outcome = PassOutcome::writeFailed;
        result.error = std::move(e);
        return result;
      }
      anyGroup = true;
      static_cast<Counts&>(found) += k.counts;
      ++found.groupCount;
    }
    Error e = copier.flush();
    if (copier.sourceFailed()) return std::nullopt;
    if (!e) {
      PlaylistWriter(output.buffer(), DocumentPosition{anyGroup, false}).end();
      // The old playlist changed while it was copied: what was copied is in doubt.
      platform::FileStatus now;
      if (sys_.files.status(old, now) || !sameFile(now, keep_.written)) return std::nullopt;
      e = output.finish();
    }
    if (e) {
      result.outcome = PassOutcome::writeFailed;
      result.error = std::move(e);
      return result;
    }
    result.outcome = PassOutcome::written;
    keep_.digest = result.names;
    keep_.trusted =
        keepWrittenFile(keep_, sys_.files, settings_.output.path, settings_.output.kind);
    return result;
  }

  const std::vector<std::string>& gone() const { return gone_; }

 private:
  static bool keptGroup(const KeptFolder& k) { return k.complete && k.mediaCount > 0; }

  // Drops what is kept of the folder at path (with itself) and below it; its media folders are
  // set aside, to be taken again where they are found again unchanged.
  void dropBelow(const std::string& path, bool itself) {
    auto drop = [&](Folders::iterator from, Folders::iterator to) {
      for (auto it = from; it != to; ++it) {
        if (it->second.media) previous_.insert_or_assign(it->first, std::move(it->second));
      }
      folders_.erase(from, to);
    };
    // The folders below lie side by side in byte order, but not always next to the folder
    // itself: "Show 2" sorts between "Show" and "Show/Season 1".
    const std::string prefix = childPath(path, "");
    auto to = folders_.lower_bound(prefix);
    const auto from = to;
    while (to != folders_.end() && to->first.starts_with(prefix)) ++to;
    drop(from, to);
    if (const auto self = folders_.find(path); itself && self != folders_.end()) {
      drop(self, std::next(self));
    }
  }

  // Reads the folder again, and whole those of its subfolders that are new or whose own names
  // changed; false where only a whole rescan can tell.
  bool relist(const std::string& folder, const std::set<std::string>& names) {
    std::set<std::string> entered;
    MediaDirsFound found = s_.findMediaDirsIn(folder, [&](std::string_view name) {
      std::string child = childPath(folder, name);
      const bool enter = names.count(std::string(name)) != 0 || folders_.count(child) == 0;
      if (enter) entered.insert(std::move(child));
      return enter;
    });
    if (found.error) {
      // Gone, or no longer readable, since its notice: where it was is told by what its parent
      // holds.
      if (folder == settings_.root || found.error.kind() == Error::Kind::noDescriptors)
        return false;
      if (found.error.kind() == Error::Kind::notFound) {
        dropBelow(folder, true);
        gone_.push_back(folder);
        return true;
      }
      // Only an open that failed leaves nothing read: a listing broken off is a whole rescan's.
      if (!found.error.message().starts_with("open ")) return false;
      dropBelow(folder, true);
      gone_.push_back(folder);
      KeptFolder& k = folders_[folder];
      k.unread = found.error.reason();
      return true;
    }
    for (const SkippedDir& d : found.skipped) {
      // A loop is told only against the folders on the path from where the walk began: from a
      // folder below the root, only a whole rescan tells it where a whole one would.
      if (d.reason == kFileSystemLoop) return false;
    }
    bool marked = false;
    for (const FolderRead& f : found.folders) {
      if (f.path == folder) marked = f.marked;
    }
    std::set<std::string> listed;
    for (const std::string& name : found.topSubdirs) listed.insert(childPath(folder, name));
    // The subfolders kept that are gone, left out now, or read again whole.
    std::vector<std::string> drop;
    const std::string prefix = childPath(folder, "");
    for (auto it = folders_.lower_bound(prefix); it != folders_.end() && within(it->first, folder);
         ++it) {
      if (it->first.size() <= prefix.size()) continue;
      if (it->first.find_first_of(kSeparators, prefix.size()) != std::string::npos) continue;
      if (marked || listed.count(it->first) == 0 || entered.count(it->first) != 0) {
        drop.push_back(it->first);
      }
    }
    for (const std::string& d : drop) {
      dropBelow(d, true);
      gone_.push_back(d);
    }
    if (marked) dropBelow(folder, false);
    // The folder itself, as read now.
    if (const auto self = folders_.find(folder); self != folders_.end()) {
      if (self->second.media) previous_.insert_or_assign(folder, std::move(self->second));
      self->second = KeptFolder();
    }
    keepRead(folders_, found.folders, found.skipped);
    for (MediaDir& d : found.dirs) {
      KeptFolder& k = keepMediaDir(folders_, d);
      const auto before = previous_.find(d.path);
      if (before != previous_.end() && before->second.digest == d.digest) {
        k.name = std::move(before->second.name);
        k.counts = before->second.counts;
        k.span = before->second.span;
        previous_.erase(before);
      } else {
        changed_.insert(d.path);
      }
      const std::string path = d.path;
      fresh_.insert_or_assign(path, std::move(d));
    }
    for (const std::string& e : entered) whole_.push_back(e);
    return true;
  }

#if defined(_WIN32)
  static constexpr char kSeparators[] = "\\/";
#else
  static constexpr char kSeparators[] = "/";
#endif

  const RunSettings& settings_;
  const platform::System& sys_;
  KeptLibrary& keep_;
  Folders& folders_;
  const scanner s_;
  Folders previous_;                       // media folders dropped, not yet found again
  std::map<std::string, MediaDir> fresh_;  // media folders read in this pass
  std::set<std::string> changed_;          // media folders whose names changed, by path
  std::vector<std::string> whole_;         // folders read whole in this pass
  std::vector<std::string> gone_;          // folders whose watches may go
};

}  // namespace

std::size_t keepTree(KeptLibrary& keep, const std::vector<FolderRead>& folders,
                     const std::vector<SkippedDir>& skipped, std::vector<MediaDir>& dirs) {
  Folders before = std::move(keep.folders);
  keep.folders.clear();
  Folders& now = keep.folders;
  std::size_t changed = 0;
  for (const auto& [path, k] : before) changed += k.media ? 1 : 0;
  keepRead(now, folders, skipped);
  for (MediaDir& d : dirs) {
    KeptFolder& k = keepMediaDir(now, d);
    const auto old = before.find(d.path);
    if (old == before.end() || !old->second.media) {
      ++changed;
      continue;
    }
    --changed;  // counted among those before
    if (old->second.digest != d.digest) {
      ++changed;
      continue;
    }
    k.name = std::move(old->second.name);
    k.counts = old->second.counts;
    k.span = old->second.span;
  }
  return changed;
}

void keepGroups(KeptLibrary& keep, const std::vector<MediaDir>& dirs, const BuiltGroups& built,
                const std::vector<GroupSpan>& spans) {
  std::size_t group = 0;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    KeptFolder& k = keep.folders[dirs[i].path];
    k.name = i < built.names.size() ? built.names[i] : std::string();
    k.counts = i < built.counts.size() ? built.counts[i] : Counts();
    k.span = {};
    if (dirs[i].complete && dirs[i].mediaCount > 0 && group < spans.size()) {
      k.span = spans[group++];
    }
  }
}

bool keepWrittenFile(KeptLibrary& keep, platform::FileSteps& files, const std::string& path,
                     platform::OutputKind kind) {
  platform::File file;
  if (openPlaylistToRead(files, path, kind, file, keep.written)) return true;
  keep.written = {};
  return false;
}

std::optional<PassResult> partialPass(const RunSettings& settings, const platform::System& sys,
                                      KeptLibrary& keep, const HeardChanges& heard,
                                      const PassOptions& options) {
  if (!keep.trusted || heard.everything) {
    keep.trusted = false;
    return std::nullopt;
  }
  keep.trusted = false;  // until this pass is through
  platform::File old;
  if (!openWritten(sys.files, settings.output, keep.written, old)) return std::nullopt;
  try {
    PartialPass pass(settings, sys, keep);
    if (!pass.read(heard)) return std::nullopt;
    std::optional<PassResult> result = pass.write(options, old);
    if (result) result->gone = pass.gone();
    return result;
  } catch (const std::bad_alloc&) {
    keep.clear();
    PassResult result;
    result.outcome = PassOutcome::scanFailed;
    result.error = Error("out of memory");
    return result;
  }
}

}  // namespace qj

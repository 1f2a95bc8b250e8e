// Test support: groups and documents made by the code the tool runs.
#include "tests/support/groups.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "playlist/json.h"
#include "scanner/group.h"

namespace qj::testing {

// Forwards to the full form with an afterWalk that does nothing, so the groups come straight from
// a tree left as the walk read it.
Error scanGroups(scanner s, std::optional<std::vector<Group>>& groups, ScanResult& found) {
  return scanGroups(std::move(s), groups, found, [] {});
}

Error scanGroups(scanner s, std::optional<std::vector<Group>>& groups, ScanResult& found,
                 FunctionRef<void()> afterWalk) {
  // Each output is reset first, so a result variable reused across calls never keeps groups or
  // counts from an earlier scan.
  groups.reset();
  // GroupCollector appends items to its last group, so the parts must arrive in order; one builder
  // guarantees that whatever the caller set.
  s.buildThreads = 1;
  found = ScanResult();
  MediaDirsFound walked = s.findMediaDirs();
  // A failed walk returns before the skipped list, the counts or any group are filled in.
  if (walked.error) return walked.error;
  found.skipped = std::move(walked.skipped);
  afterWalk();
  GroupCollector collector;
  const GroupsBuilt built = s.buildGroups(walked.dirs, collector);
  // Assigns only the Counts base of found, leaving skipped and groupCount as set around it.
  static_cast<Counts&>(found) = built.counts;
  found.groupCount = built.groupCount;
  // A build error still leaves the counts and group count in found, but groups stays absent.
  if (built.error) return built.error;
  if (!collector.groups.empty()) groups = std::move(collector.groups);
  return {};
}

FakeTree::FakeTree(std::string root)
    : root_(std::move(root)), system_(std::make_unique<FakeSystem>()) {
  system_->dir(root_);
}

FakeTree::~FakeTree() = default;

std::string FakeTree::path(std::string_view rel) const {
  return rel.empty() ? root_ : root_ + "/" + std::string(rel);
}

void FakeTree::files(std::initializer_list<std::string_view> rels) {
  // A file made twice is one file.
  for (std::string_view r : rels) {
    // The existence check makes a repeated path a single file.
    if (!system_->exists(path(r))) system_->file(path(r));
  }
}

void FakeTree::symlink(std::string_view target, std::string_view rel) {
  system_->link(path(rel), std::string(target));
}

MediaDir FakeTree::listing(std::string_view rel) const {
  scanner s;
  s.root = root_;
  s.folders = system_.get();
  // The whole tree is walked through the fake system, and the directory is picked out by its full
  // path.
  MediaDirsFound found = s.findMediaDirs();
  EXPECT_FALSE(found.error) << found.error.message();
  const std::string want = path(rel);
  for (MediaDir& d : found.dirs) {
    if (d.path == want) return std::move(d);
  }
  // A directory the walk kept no entry for comes back with its path set and nothing else.
  MediaDir none;
  none.path = want;
  return none;
}

Group buildGroup(const scanner& s, const MediaDir& dir, const std::string& name, Counts& counts) {
  const Group head = groupHead(name);
  PreparedGroup g;
  prepareGroup(dir, g);
  GroupCollector collector;
  GroupSink* sink = collector.open(0, PartStart{});
  ItemBuilder b(s);
  EXPECT_FALSE(buildItems(b, head, g, 0, g.media.size(), *sink));
  counts += b.counts;
  // The collector got one part from one head, so its first group is the one just built.
  return std::move(collector.groups.front());
}

std::string documentOf(const Playlist& p) {
  std::string out;
  PlaylistWriter w(out);
  w.begin(p);
  // With no groups the document holds only what begin and end write.
  if (p.Groups) {
    for (const Group& g : *p.Groups) {
      w.beginGroup(g);
      for (const Item& it : g.Items) w.item(it);
      w.endGroup();
    }
  }
  w.end();
  return out;
}

}  // namespace qj::testing

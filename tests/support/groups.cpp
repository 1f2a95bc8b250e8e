// Test support: groups and documents made by the code the tool runs.
#include "tests/support/groups.h"

#include <algorithm>

#include "playlist/json.h"
#include "scanner/group.h"
#include "scanner/rules.h"

namespace qj::testing {

Error scanGroups(scanner& s, std::optional<std::vector<Group>>& groups) {
  groups.reset();
  s.buildThreads = 1;
  std::vector<MediaDir> dirs;
  if (Error e = s.findMediaDirs(dirs)) return e;
  GroupCollector collector;
  if (Error e = s.buildGroups(dirs, collector)) return e;
  if (!collector.groups.empty()) groups = std::move(collector.groups);
  return {};
}

std::string FakeTree::path(std::string_view rel) const {
  return rel.empty() ? root_ : root_ + "/" + std::string(rel);
}

void FakeTree::files(std::initializer_list<std::string_view> rels) {
  // A file made twice is one file.
  for (std::string_view r : rels) {
    if (std::find(files_.begin(), files_.end(), r) == files_.end()) files_.emplace_back(r);
  }
}

void FakeTree::symlink(std::string_view, std::string_view rel) { files({rel}); }

MediaDir FakeTree::listing(std::string_view rel) const {
  MediaDir d;
  d.path = path(rel);
  const std::string prefix = rel.empty() ? "" : std::string(rel) + "/";
  for (const std::string& f : files_) {
    if (!f.starts_with(prefix)) continue;
    const std::string_view name = std::string_view(f).substr(prefix.size());
    if (name.find('/') != std::string_view::npos || isHidden(name)) continue;
    // A name that is also a directory's, with files below it, is that directory.
    bool isDir = false;
    for (const std::string& g : files_) isDir = isDir || g.starts_with(f + "/");
    if (isDir) continue;
    const bool media = isMediaName(name);
    if (!appendListed(d.names, name, media)) continue;
    ++d.fileCount;
    if (media) ++d.mediaCount;
  }
  return d;
}

Group buildGroup(scanner& s, const MediaDir& dir, const std::string& name) {
  const Group head = groupHead(name);
  PreparedGroup g;
  prepareGroup(s, dir, g);
  GroupCollector collector;
  GroupSink* sink = collector.open(0, DocumentPosition{});
  ItemBuilder b(s);
  buildItems(b, head, g, 0, g.media.size(), *sink);
  s += b.counts;
  return std::move(collector.groups.front());
}

std::string documentOf(const Playlist& p) {
  std::string out;
  PlaylistWriter w(out);
  w.begin(p);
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

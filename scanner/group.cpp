// buildGroup and buildItem: one media directory as a group, one media file as an item.
#include <algorithm>

#include "platform/platform.h"
#include "scanner/ids.h"
#include "scanner/paths.h"
#include "scanner/rules.h"
#include "scanner/scanner.h"

namespace qj {

Group scanner::buildGroup(const std::string& dir, const std::string& name) {
  Group g;
  g.ID = "g_" + safeID(name);
  g.Name = name;
  g.Expanded = true;

  std::vector<platform::DirEntry> entries;
  // A directory that cannot be listed in full gives no items: half a listing is not used.
  if (platform::listDir(dir, entries)) return g;
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });

  std::vector<companion> media;
  std::vector<companion> companions;
  for (platform::DirEntry& e : entries) {
    if (e.isDir || isHidden(e.name)) continue;
    bool isMedia = isMediaName(e.name);
    std::string base(baseOf(e.name));
    (isMedia ? media : companions).push_back(companion{std::move(e.name), std::move(base)});
  }

  std::string relDir;
  if (paths::relative(root, dir, relDir)) relDir.clear();  // root-level URLs

  g.Items.reserve(media.size());
  for (std::size_t i = 0; i < media.size(); ++i) {
    g.Items.push_back(buildItem(name, relDir, media[i], i, companions));
    ++itemCount;
  }
  return g;
}

Item scanner::buildItem(const std::string& groupName, const std::string& relDir,
                        const companion& mediaFile, std::size_t index,
                        std::span<const companion> companions) {
  Item it;
  std::string number = std::to_string(index + 1);
  if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
  it.ID = safeID(groupName) + "_" + number;
  it.Name = mediaFile.base;
  it.URL = urlFor(relDir, mediaFile.name);
  it.Type = std::string(mediaTypeFor(lowerExtensionOf(mediaFile.name)));
  it.IsLive = false;
  attachCompanions(*this, it, relDir, companions);
  return it;
}

}  // namespace qj

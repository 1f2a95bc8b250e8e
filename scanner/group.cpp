// buildGroup and buildItem: one media directory as a group, one media file as an item.
#include <algorithm>

#include "platform/platform.h"
#include "scanner/ids.h"
#include "scanner/md5.h"
#include "scanner/paths.h"
#include "scanner/rules.h"
#include "scanner/scanner.h"

namespace qj {

Group scanner::buildGroup(const std::string& dir, const std::string& name) {
  Group g;
  g.ID = "g_" + safeID(name);
  g.Name = name;
  g.Expanded = true;

  // A directory that cannot be listed in full gives no items: half a listing is not used.
  if (reader.list(dir, listing)) return g;
  std::vector<platform::DirListing::Entry>& entries = listing.entries;
  std::sort(entries.begin(), entries.end(),
            [this](const platform::DirListing::Entry& a, const platform::DirListing::Entry& b) {
              return listing.name(a) < listing.name(b);
            });

  std::vector<companion> media;
  std::vector<companion> companions;
  companions.reserve(entries.size());
  for (const platform::DirListing::Entry& e : entries) {
    std::string_view n = listing.name(e);
    if (e.isDir || isHidden(n)) continue;
    (isMediaName(n) ? media : companions).push_back(companion{n, baseOf(n)});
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

Item scanner::buildItem(const std::string& groupName, std::string_view relDir,
                        const companion& mediaFile, std::size_t index,
                        std::span<const companion> companions) {
  Item it;
  std::string number = std::to_string(index + 1);
  if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
  // Every item draws its own number; the digest part is the group name's, worked out once.
  if (digest.empty() || digestName != groupName) {
    digestName = groupName;
    digest = md5Hex(groupName).substr(0, 8);
  }
  it.ID = safeIDFromDigest(digest) + "_" + number;
  it.Name = std::string(mediaFile.base);
  it.URL = urlFor(relDir, mediaFile.name);
  it.Type = std::string(mediaTypeFor(lowerExtensionOf(mediaFile.name)));
  it.IsLive = false;
  attachCompanions(*this, it, relDir, companions);
  return it;
}

}  // namespace qj

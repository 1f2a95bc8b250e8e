// Companion matching: which plain files beside a media file belong to it, and as what.
#include <algorithm>

#include "base/unicode.h"
#include "scanner/rules.h"
#include "scanner/scanner.h"

namespace qj {

void attachCompanions(ItemBuilder& b, Item& item, std::string_view relDir,
                      std::span<const ListedFile> companions, std::size_t after) {
  const std::string_view base = item.Name;
  // Every companion that can match begins with the base, and the list is sorted by name, so
  // the candidates form one run that starts where the base would be inserted.
  auto it = companions.begin();
  if (after <= companions.size()) {
    // Every name from the base up to the media file's own begins with the base: the run starts
    // a few steps back from where the media file sorts.
    it += static_cast<std::ptrdiff_t>(after);
    while (it != companions.begin() && (it - 1)->name >= base) --it;
  } else {
    it = std::lower_bound(companions.begin(), companions.end(), base,
                          [](const ListedFile& c, std::string_view b) { return c.name < b; });
  }
  for (; it != companions.end(); ++it) {
    const ListedFile& c = *it;
    if (!c.name.starts_with(base)) break;
    if (c.base == base) {
      // Same base: only a subtitle attaches; no keyword is looked for.
      std::string lowerExt = lowerExtensionOf(c.name);
      if (isSubtitleExt(lowerExt)) {
        b.addSubtitle(item, relDir, c.name);
      }
      continue;
    }
    if (c.base.size() <= base.size() || !c.base.starts_with(base)) continue;
    char sep = c.base[base.size()];
    if (sep != '-' && sep != '.' && sep != '_') continue;
    std::string_view suffix = c.base.substr(base.size() + 1);
    b.attachSuffixed(item, relDir, c.name, lowerExtensionOf(c.name), suffix);
  }
}

void ItemBuilder::attachSuffixed(Item& item, std::string_view relDir, std::string_view name,
                             std::string_view lowerExt, std::string_view suffix) {
  // A subtitle extension goes before any keyword.
  if (isSubtitleExt(lowerExt)) {
    addSubtitle(item, relDir, name);
    return;
  }
  std::string key = toLower(suffix);
  if (key == "chapter") {
    setUrl(item.Chapter, relDir, name);
    ++counts.chapterCount;
  } else if (key == "annotation") {
    setUrl(item.Annotation, relDir, name);
    ++counts.annotationCount;
  } else if (key == "thumb" || key == "thumbnail") {
    setUrl(item.Thumbnail, relDir, name);
    ++counts.thumbnailCount;
  } else if (key == "watermark") {
    setUrl(item.Watermark, relDir, name);
    ++counts.watermarkCount;
  } else if (key == "poster") {
    setUrl(item.Poster, relDir, name);  // posters are counted nowhere
  }
}

}  // namespace qj

// Companion matching: which plain files beside a media file belong to it, and as what.
#include <algorithm>
#include <cstring>

#include "base/unicode.h"
#include "scanner/rules.h"
#include "scanner/scanner.h"

namespace qj {

void attachCompanions(ItemBuilder& b, Item& item, std::string_view relDir,
                      std::span<const ListedFile> companions, std::size_t after) {
  const std::string_view base = item.Name;
  // Names of one directory often differ only near the end of the base ("Ep 01", "Ep 02"): its
  // last byte is looked at first.
  auto beginsWithBase = [base](std::string_view name) {
    return name.size() >= base.size() && (base.empty() || name[base.size() - 1] == base.back()) &&
           std::memcmp(name.data(), base.data(), base.size()) == 0;
  };
  // Every companion that can match begins with the base, and the list is sorted by name, so
  // the candidates form one run that starts where the base would be inserted.
  auto it = companions.begin();
  auto unchecked = it;  // from here on, a name is yet to be checked against the base
  if (after <= companions.size()) {
    // Every name from the base up to the media file's own begins with the base, and no name
    // before the base does: the run starts a few steps back from where the media file sorts.
    it += static_cast<std::ptrdiff_t>(after);
    unchecked = it;
    while (it != companions.begin() && beginsWithBase((it - 1)->name)) --it;
  } else {
    it = std::lower_bound(companions.begin(), companions.end(), base,
                          [](const ListedFile& c, std::string_view b) { return c.name < b; });
    unchecked = it;
  }
  for (; it != companions.end(); ++it) {
    const ListedFile& c = *it;
    if (it >= unchecked && !beginsWithBase(c.name)) break;
    if (c.base == base) {
      // Same base: only a subtitle attaches; no keyword is looked for.
      std::string lowerExt = lowerExtensionOf(c.name);
      if (isSubtitleExt(lowerExt)) {
        b.addSubtitle(item, relDir, c.name);
      }
      continue;
    }
    // The name begins with the base, and so does its own base where it is longer.
    if (c.base.size() <= base.size()) continue;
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

// Fuzz target: the companion matching, which looks only at the run of names that begin with the
// media base, attaches exactly what a naive matcher attaches that offers every companion to
// every media file: the same fields, the same lists in the same order, the same counts. The
// input is a directory's file names separated by "/".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "scanner/rules.h"
#include "scanner/scanner.h"

namespace {

struct Counts {
  std::int64_t subtitle = 0, chapter = 0, annotation = 0, thumbnail = 0, watermark = 0, audio = 0;
  bool operator==(const Counts&) const = default;
};

Counts countsOf(const qj::ItemBuilder& b) {
  const qj::Counts& c = b.counts;
  return {c.subtitleCount,  c.chapterCount,   c.annotationCount,
          c.thumbnailCount, c.watermarkCount, c.audioTrackCount};
}

// Every companion offered in list order, each rule checked from the names alone.
void naiveMatch(const qj::scanner& s, qj::Item& item, Counts& n, std::string_view relDir,
                const std::vector<qj::ListedFile>& companions) {
  const std::string_view base = item.Name;
  for (const qj::ListedFile& c : companions) {
    const std::string ext = qj::lowerExtensionOf(c.name);
    const bool subtitle = qj::isSubtitleExt(ext);
    if (c.base == base) {
      if (subtitle) {
        item.Subtitle.push_back(s.urlFor(relDir, c.name));
        ++n.subtitle;
      }
      continue;
    }
    if (c.base.size() <= base.size() || c.base.substr(0, base.size()) != base) continue;
    const char sep = c.base[base.size()];
    if (sep != '-' && sep != '.' && sep != '_') continue;
    if (subtitle) {
      item.Subtitle.push_back(s.urlFor(relDir, c.name));
      ++n.subtitle;
      continue;
    }
    const std::string key = qj::toLower(c.base.substr(base.size() + 1));
    const std::string url = s.urlFor(relDir, c.name);
    if (key == "chapter") {
      item.Chapter = url;
      ++n.chapter;
    } else if (key == "annotation") {
      item.Annotation = url;
      ++n.annotation;
    } else if (key == "thumb" || key == "thumbnail") {
      item.Thumbnail = url;
      ++n.thumbnail;
    } else if (key == "watermark") {
      item.Watermark = url;
      ++n.watermark;
    } else if (key == "poster") {
      item.Poster = url;
    }
  }
}

bool sameItem(const qj::Item& x, const qj::Item& y) {
  return x.Poster == y.Poster && x.Subtitle == y.Subtitle && x.AudioTracks == y.AudioTracks &&
         x.Chapter == y.Chapter && x.Annotation == y.Annotation && x.Thumbnail == y.Thumbnail &&
         x.Watermark == y.Watermark;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One directory's plain files, sorted by bytes as its listing is, without repeats.
  std::vector<std::string> names;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const std::size_t slash = in.find('/');
    std::string_view n = in.substr(0, slash);
    if (!n.empty()) names.emplace_back(n);
    in.remove_prefix(slash == std::string_view::npos ? in.size() : slash + 1);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::vector<qj::ListedFile> media, companions;
  std::vector<std::size_t> before;  // for each media file, the companions sorting before it
  for (const std::string& n : names) {
    if (qj::isHidden(n)) continue;
    if (qj::isMediaName(n)) before.push_back(companions.size());
    (qj::isMediaName(n) ? media : companions).push_back(qj::ListedFile{n, qj::baseOf(n)});
  }

  qj::scanner s;
  s.root = "/lib";
  s.prefix = "http://h/m";
  qj::ItemBuilder plain(s);
  qj::ItemBuilder hinted(s);
  Counts naive;
  for (std::size_t i = 0; i < media.size(); ++i) {
    qj::Item fast;
    fast.Name = std::string(media[i].base);
    qj::Item slow = fast;
    qj::Item fromHint = fast;
    qj::attachCompanions(plain, fast, "Show", companions);
    // Told where the media file sorts among the companions, the matcher searches nothing.
    qj::attachCompanions(hinted, fromHint, "Show", companions, before[i]);
    naiveMatch(s, slow, naive, "Show", companions);
    if (!sameItem(fast, slow) || !sameItem(fromHint, slow)) std::abort();
    if (!(countsOf(plain) == naive) || !(countsOf(hinted) == naive)) std::abort();
  }
  return 0;
}

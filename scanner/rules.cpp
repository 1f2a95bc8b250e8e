// The extension tables and the file-name rules, written once for the walk, the groups and the
// companions.
#include "scanner/rules.h"

#include <algorithm>
#include <array>

#include "base/paths.h"
#include "base/unicode.h"

namespace qj {
namespace {

struct MediaType {
  std::string_view ext;
  std::string_view type;
};

// Lower-case extensions, dot included. Audio-only formats play as "mp4" like the containers.
constexpr std::array<MediaType, 13> mediaTypes{{
    {".mp4", "mp4"},
    {".m4v", "mp4"},
    {".mkv", "mp4"},
    {".mov", "mp4"},
    {".webm", "mp4"},
    {".ogg", "mp4"},
    {".m3u8", "hls"},
    {".mpd", "dash"},
    {".flv", "flv"},
    {".mp3", "mp4"},
    {".m4a", "mp4"},
    {".aac", "mp4"},
    {".wav", "mp4"},
}};

constexpr std::array<std::string_view, 4> subtitleExts{".srt", ".vtt", ".ass", ".ssa"};

// Every one of these is a media extension too, so such a file is always an item of its own.
constexpr std::array<std::string_view, 3> audioExts{".m4a", ".aac", ".mp3"};

constexpr std::array<std::string_view, 8> systemFolders{
    "@eadir",
    "#recycle",
    "#snapshot",
    "@recycle",
    "@recently-snapshot",
    "$recycle.bin",
    "system volume information",
    "lost+found",
};

template <typename Table>
bool contains(const Table& table, std::string_view key) {
  return std::ranges::find(table, key) != table.end();
}

}  // namespace

namespace {

template <typename IsSeparator>
std::string_view extensionFrom(std::string_view name, IsSeparator isSeparator) {
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '.') return name.substr(i - 1);
    if (isSeparator(c)) break;
  }
  return {};
}

}  // namespace

std::string_view extensionOf(std::string_view name) {
  return extensionFrom(name, paths::isHostSeparator);
}

std::string_view extensionOf(std::string_view name, const paths::Style& st) {
  return extensionFrom(name, st.isSeparator);
}

std::string lowerExtensionOf(std::string_view name) { return toLower(extensionOf(name)); }

std::string_view baseOf(std::string_view name) {
  return name.substr(0, name.size() - extensionOf(name).size());
}

std::string_view mediaTypeFor(std::string_view lowerExt) {
  for (const MediaType& m : mediaTypes) {
    if (m.ext == lowerExt) return m.type;
  }
  return {};
}

bool isMediaName(std::string_view name) {
  if (isHidden(name)) return false;
  std::string_view ext = extensionOf(name);
  // Every media extension is short; a longer one cannot lower-case to a key.
  if (ext.size() < 4 || ext.size() > 24) return false;
  // The walk asks this of every file: ASCII extensions, nearly all, are lowered in place.
  char buf[8];
  if (ext.size() <= sizeof buf) {
    bool ascii = true;
    for (std::size_t i = 0; i < ext.size(); ++i) {
      char c = ext[i];
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (ascii) return !mediaTypeFor(std::string_view(buf, ext.size())).empty();
  }
  return !mediaTypeFor(toLower(ext)).empty();
}

bool isSystemFolder(std::string_view name) {
  // Folder names are compared first by length, which rules out nearly every one.
  for (std::string_view k : systemFolders) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < k.size(); ++i) {
      const char c = name[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == k[i];
    }
    if (same) return true;
  }
  return false;
}

bool isSubtitleExt(std::string_view lowerExt) { return contains(subtitleExts, lowerExt); }
bool isAudioExt(std::string_view lowerExt) { return contains(audioExts, lowerExt); }

}  // namespace qj

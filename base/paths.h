// Lexical path operations shared by the front end, the scanner and the playlist: none asks the
// system.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qj::paths {

// The rules of one family of hosts: which bytes separate elements, how long the volume name
// at the start of a path is, and how two elements compare. Operations take a style so that
// another host's rules can be tested on any host; by default they use the host's own.
struct Style {
  char separator;
  bool (*isSeparator)(char c);
  std::size_t (*volumeLength)(std::string_view path);
  bool (*sameElement)(std::string_view a, std::string_view b);
  // Whether only a path with a volume name can be absolute ("\lib" is relative to the drive).
  bool absoluteNeedsVolume;
};

// "/" only, no volume names, elements compared byte for byte.
extern const Style posixStyle;

// "\" written, "/" accepted as well; drive letters ("C:") and network shares ("\\host\share",
// also in the "\\?\" and "\\.\" forms) as volume names; elements compared regardless of case
// by Unicode simple case folding.
extern const Style windowsStyle;

#if defined(_WIN32)
inline constexpr char hostSeparator = '\\';
constexpr bool isHostSeparator(char c) { return c == '\\' || c == '/'; }
#else
inline constexpr char hostSeparator = '/';
constexpr bool isHostSeparator(char c) { return c == '/'; }
#endif

const Style& hostStyle();

bool isAbsolute(std::string_view path, const Style& st = hostStyle());

// Folds repeated separators, drops "." elements, resolves ".." lexically, removes trailing
// separators except a root's; an empty result is ".".
std::string clean(std::string_view path, const Style& st = hostStyle());

// The last element after trailing separators and the volume name are removed; "." for "",
// the separator itself for a root.
std::string baseName(std::string_view path, const Style& st = hostStyle());

// The volume name followed by the cleaned part of the rest up to its last separator.
std::string parentDir(std::string_view path, const Style& st = hostStyle());

// The two paths joined with one separator and cleaned; empty elements are left out.
std::string join(std::string_view a, std::string_view b, const Style& st = hostStyle());

// The path of target relative to base, both cleaned. Fails when only one is absolute, the
// volumes differ, or the walk back would have to climb out of a "..".
Error relative(std::string_view base, std::string_view target, std::string& out,
               const Style& st = hostStyle());

// A name appended to a folder's path as it stands, with the host's separator between them unless
// the folder ends in one: no cleaning, so that the path is the one a walk formed from the folder.
inline void appendName(std::string& path, std::string_view name) {
  if (path.empty() || !isHostSeparator(path.back())) path += hostSeparator;
  path += name;
}
inline std::string childPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  appendName(path, name);
  return path;
}

// Whether path is top or lies below it, both formed as a walk forms paths.
inline bool within(std::string_view path, std::string_view top) {
  if (!path.starts_with(top)) return false;
  if (path.size() == top.size()) return true;
  return isHostSeparator(path[top.size()]) || (!top.empty() && isHostSeparator(top.back()));
}

// Every separator of the style written as "/".
std::string toSlash(std::string_view path, const Style& st = hostStyle());

}  // namespace qj::paths

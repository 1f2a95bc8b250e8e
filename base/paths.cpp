// Lexical path operations: clean, base name, parent, join, relative path.
#include "base/paths.h"

#include <vector>

#include "base/unicode.h"

namespace qj::paths {
namespace {

bool posixIsSeparator(char c) { return c == '/'; }
std::size_t posixVolumeLength(std::string_view) { return 0; }
bool bytesEqual(std::string_view a, std::string_view b) { return a == b; }

bool windowsIsSeparator(char c) { return c == '\\' || c == '/'; }

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of the element that begins at i, at most path's length.
std::size_t elementEnd(std::string_view path, std::size_t i) {
  while (i < path.size() && !windowsIsSeparator(path[i])) ++i;
  return i;
}

// Whether path begins with prefix, "/" standing for either separator and letters in any case.
bool hasPrefixFold(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = path[i], b = prefix[i];
    if (b == '/') {
      if (!windowsIsSeparator(a)) return false;
    } else if ((a | 0x20) != (b | 0x20)) {
      return false;
    }
  }
  return true;
}

// A share's host and share name after the prefix, up to the separator that follows them.
std::size_t shareLength(std::string_view path, std::size_t prefix) {
  std::size_t host = elementEnd(path, prefix);
  if (host == path.size()) return host;
  return elementEnd(path, host + 1);
}

std::size_t windowsVolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && asciiLetter(path[0])) return 2;  // "C:"
  if (path.size() < 2 || !windowsIsSeparator(path[0]) || !windowsIsSeparator(path[1])) return 0;
  // "\\?\UNC\host\share" and "\\.\UNC\host\share": a share in the device namespace.
  if (hasPrefixFold(path, "//?/UNC/") || hasPrefixFold(path, "//./UNC/")) {
    return shareLength(path, 8);
  }
  // "\\?\C:", "\\.\pipe" and the like: the prefix and the element after it.
  if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && windowsIsSeparator(path[3])) {
    return elementEnd(path, 4);
  }
  if (path.size() > 2 && windowsIsSeparator(path[2])) return 0;  // "\\\x" names no share
  return shareLength(path, 2);                                   // "\\host\share"
}

}  // namespace

const Style posixStyle{'/', posixIsSeparator, posixVolumeLength, bytesEqual, false};
const Style windowsStyle{'\\', windowsIsSeparator, windowsVolumeLength, equalFold, true};

const Style& hostStyle() {
#if defined(_WIN32)
  return windowsStyle;
#else
  return posixStyle;
#endif
}

namespace {

// The volume name with its separators written as the style's own.
std::string volumeOf(std::string_view path, std::size_t volLen, const Style& st) {
  std::string vol(path.substr(0, volLen));
  for (char& c : vol) {
    if (st.isSeparator(c)) c = st.separator;
  }
  return vol;
}

// A network share's volume name, which stands for its root by itself.
bool isShare(std::string_view path, std::size_t volLen, const Style& st) {
  return volLen > 2 && st.isSeparator(path[0]);
}

}  // namespace

bool isAbsolute(std::string_view path, const Style& st) {
  std::size_t v = st.volumeLength(path);
  if (st.absoluteNeedsVolume) {
    if (v == 0) return false;
    if (isShare(path, v, st)) return true;
  }
  return v < path.size() && st.isSeparator(path[v]);
}

std::string clean(std::string_view path, const Style& st) {
  std::size_t volLen = st.volumeLength(path);
  std::string vol = volumeOf(path, volLen, st);
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) return isShare(path, volLen, st) ? vol : vol + ".";
  bool rooted = st.isSeparator(rest[0]);

  std::string out(vol);
  if (rooted) out += st.separator;
  const std::size_t start = out.size();  // elements begin here; never cut into the root
  std::size_t dotdotFloor = start;       // leading ".." of a relative path stay before this
  std::size_t i = 0;
  while (i < rest.size()) {
    if (st.isSeparator(rest[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < rest.size() && !st.isSeparator(rest[j])) ++j;
    std::string_view elem = rest.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdotFloor) {
        // Remove the last element and the separator before it.
        std::size_t k = out.size();
        while (k > dotdotFloor && !st.isSeparator(out[k - 1])) --k;
        if (k > dotdotFloor) --k;
        out.resize(k);
      } else if (!rooted) {
        if (out.size() > start) out += st.separator;
        out += "..";
        dotdotFloor = out.size();
      }
      continue;
    }
    if (out.size() > start) out += st.separator;
    out += elem;
  }
  if (out.size() == volLen) out += ".";
  return out;
}

std::string baseName(std::string_view path, const Style& st) {
  if (path.empty()) return ".";
  while (!path.empty() && st.isSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(st.volumeLength(path));
  std::size_t i = path.size();
  while (i > 0 && !st.isSeparator(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, st.separator);
  return std::string(path);
}

std::string parentDir(std::string_view path, const Style& st) {
  std::size_t volLen = st.volumeLength(path);
  std::size_t i = path.size();
  while (i > volLen && !st.isSeparator(path[i - 1])) --i;
  std::string dir = clean(path.substr(volLen, i - volLen), st);
  std::string vol = volumeOf(path, volLen, st);
  if (dir == "." && isShare(path, volLen, st)) return vol;
  return vol + dir;
}

std::string join(std::string_view a, std::string_view b, const Style& st) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b, st);
  if (b.empty()) return clean(a, st);
  std::string s(a);
  s += st.separator;
  s += b;
  return clean(s, st);
}

Error relative(std::string_view basePath, std::string_view targetPath, std::string& out,
               const Style& st) {
  std::string_view baseVol = basePath.substr(0, st.volumeLength(basePath));
  std::string_view targVol = targetPath.substr(0, st.volumeLength(targetPath));
  std::string baseClean = clean(basePath, st);
  std::string targClean = clean(targetPath, st);
  if (st.sameElement(targClean, baseClean)) {
    out.assign(1, '.');
    return {};
  }
  // Cleaning writes the volume name anew but keeps its length.
  std::string_view base = std::string_view(baseClean).substr(baseVol.size());
  std::string_view targ = std::string_view(targClean).substr(targVol.size());
  std::string sepRoot(1, st.separator);
  if (base == ".") {
    base = {};
  } else if (base.empty() && isShare(baseVol, baseVol.size(), st)) {
    base = sepRoot;
  }
  bool baseRooted = !base.empty() && st.isSeparator(base[0]);
  bool targRooted = !targ.empty() && st.isSeparator(targ[0]);
  auto fail = [&] {
    return Error("Rel: can't make " + std::string(targetPath) + " relative to " +
                 std::string(basePath));
  };
  if (baseRooted != targRooted ||
      !st.sameElement(std::string_view(baseClean).substr(0, baseVol.size()),
                      std::string_view(targClean).substr(0, targVol.size()))) {
    return fail();
  }

  // Find the first elements that differ.
  std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && !st.isSeparator(base[bi])) ++bi;
    while (ti < tl && !st.isSeparator(targ[ti])) ++ti;
    if (!st.sameElement(targ.substr(t0, ti - t0), base.substr(b0, bi - b0))) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (base.substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    std::size_t seps = 0;
    for (std::size_t k = b0; k < bl; ++k) seps += st.isSeparator(base[k]) ? 1 : 0;
    std::string r = "..";
    for (std::size_t k = 0; k < seps; ++k) {
      r += st.separator;
      r += "..";
    }
    if (tl != t0) {
      r += st.separator;
      r += targ.substr(t0);
    }
    out = std::move(r);
    return {};
  }
  out = std::string(targ.substr(t0));
  return {};
}

std::string toSlash(std::string_view path, const Style& st) {
  std::string s(path);
  if (st.separator != '/') {
    for (char& c : s) {
      if (c == st.separator) c = '/';
    }
  }
  return s;
}

}  // namespace qj::paths

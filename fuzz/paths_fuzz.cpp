// Fuzz target: properties of the lexical path operations. Cleaning is idempotent; a base joined
// with a relative path and then related back gives the cleaned relative path; a relative path
// that could be formed leads back to its target when joined to its base; and a path's parent
// and base name put together give the cleaned path again. The input is two paths separated by a
// NUL byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/paths.h"

namespace {

namespace paths = qj::paths;

bool climbs(std::string_view cleaned) { return cleaned == ".." || cleaned.substr(0, 3) == "../"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string_view a = in.substr(0, nul);
  const std::string_view b =
      nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  for (std::string_view p : {a, b}) {
    const std::string c = paths::clean(p);
    if (c.empty() || paths::clean(c) != c) std::abort();
    if (paths::isAbsolute(p) != paths::isAbsolute(c)) std::abort();

    // Parent and base name recompose the cleaned path; a root is its own parent and base name.
    const std::string parent = paths::parentDir(c);
    const std::string base = paths::baseName(c);
    if (base == "/") {
      if (c != "/" || parent != "/") std::abort();
    } else if (paths::join(parent, base) != c) {
      std::abort();
    }
  }

  // Join, then relate back: below an absolute base, a relative path that does not climb.
  const std::string baseDir = paths::isAbsolute(a) ? paths::clean(a) : paths::join("/", a);
  const std::string rel = paths::clean(b);
  if (!paths::isAbsolute(rel) && !climbs(rel)) {
    std::string back;
    if (qj::Error e = paths::relative(baseDir, paths::join(baseDir, rel), back)) std::abort();
    if (back != rel) std::abort();
  }

  // Relate, then join: whatever relative path can be formed leads to the target.
  std::string r;
  if (!paths::relative(a, b, r)) {
    if (paths::isAbsolute(r)) std::abort();
    if (paths::join(paths::clean(a), r) != paths::clean(b)) std::abort();
  }
  return 0;
}

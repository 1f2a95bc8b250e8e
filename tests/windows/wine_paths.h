// Host paths as qjscan.exe sees them under Wine, which shows the host's root as drive Z:, so that
// a fixture at /a/b is Z:\a\b to the program.
#pragma once

#include <string>

namespace qj::testing {

// The path with its separators written as backslashes.
inline std::string backslashed(std::string p) {
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

// The same with Wine's drive for the host's root in front.
inline std::string winPath(const std::string& p) { return "Z:" + backslashed(p); }

}  // namespace qj::testing

// Test support: a listing crafted against a name sort that takes the median of three bytes as
// its pivot.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qj::testing {

// Names, in listing order, that drive a three-way radix quicksort which takes the median of the
// first, middle and last names' bytes as its pivot into one large part and three names, again
// and again: a sort that recurses into its outer parts nests about n / 3 calls deep. The names
// are found by playing that sort with bytes chosen only when it first looks at them. Every name
// is distinct, holds no NUL or "/", is not hidden and ends in ".mp4".
inline std::vector<std::string> craftedNames(std::size_t n) {
  constexpr int kLow = 0x30;  // above "-", "." and "/"
  constexpr int kUnset = 0x100;
  std::vector<std::string> bytes(n);
  std::vector<int> ceiling(n, kUnset);  // every unchosen next byte lies below it
  std::vector<std::size_t> a(n);        // the entries as the sort moves them
  for (std::size_t i = 0; i < n; ++i) a[i] = i;
  std::size_t first = 0, count = n, d = 0;
  while (count >= 12) {
    const std::size_t samples[3] = {a[first], a[first + count / 2], a[first + count - 1]};
    const int top = ceiling[a[first]] - 1;
    if (top <= kLow) {
      // No byte left below the last pivot: all of them agree here, and the sort goes a byte
      // deeper with the same entries.
      for (std::size_t i = first; i < first + count; ++i) {
        bytes[a[i]] += static_cast<char>(kLow);
        ceiling[a[i]] = kUnset;
      }
      ++d;
      continue;
    }
    // The three samples take the highest byte left, so it is the pivot; every other entry is
    // taken to lie below it, and moves into the lower part as the partition moves it.
    for (std::size_t e : samples) bytes[e] += static_cast<char>(top);
    auto byteAt = [&](std::size_t e) { return bytes[e].size() > d ? top : top - 1; };
    std::size_t lt = first, i = first, gt = first + count;
    while (i < gt) {
      const int c = byteAt(a[i]);
      if (c < top) {
        std::swap(a[lt++], a[i++]);
      } else if (c > top) {
        std::swap(a[i], a[--gt]);
      } else {
        ++i;
      }
    }
    for (std::size_t k = first; k < lt; ++k) ceiling[a[k]] = top;
    count = lt - first;
  }
  std::vector<std::string> names(n);
  for (std::size_t i = 0; i < n; ++i) names[i] = bytes[i] + "-" + std::to_string(i) + ".mp4";
  return names;
}

}  // namespace qj::testing

// Making a system call again when a signal broke it off before it did anything, and writing
// all of a text through calls that each take part of it.
#pragma once

#include <cerrno>
#include <concepts>
#include <cstddef>
#include <string_view>

#include "platform/platform.h"

namespace qj::platform {

inline bool interrupted(const Fault& f) { return f.kind == Fault::Kind::interrupted; }
// A raw system call's result: -1 (or another negative value) with errno set.
template <std::signed_integral Result>
bool interrupted(Result r) {
  return r < 0 && errno == EINTR;
}

// Runs call until it is not interrupted, and returns what it returned last.
template <class Call>
auto retry(Call&& call) {
  for (;;) {
    auto r = call();
    if (!interrupted(r)) return r;
  }
}

// Writes all of data, one step after another: step(rest, wrote) writes what the system takes
// of rest at once and says in wrote how much that was. A step that a signal broke off is made
// again; the first fault ends the writing, and so does a step that wrote nothing without saying
// why (noProgress).
template <class Step>
Fault writeWhole(std::string_view data, Step&& step) {
  for (std::string_view rest = data; !rest.empty();) {
    std::size_t wrote = 0;
    if (Fault f = retry([&] { return step(rest, wrote); })) return f;
    if (wrote == 0) return Fault::of(Fault::Kind::noProgress);
    rest.remove_prefix(wrote);
  }
  return {};
}

}  // namespace qj::platform

// Making a system call again when a signal broke it off before it did anything.
#pragma once

#include <cerrno>
#include <concepts>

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

}  // namespace qj::platform

// A non-owning reference to a callable, for calls that hand each of many things to the caller.
#pragma once

#include <type_traits>

namespace qj {

// Cheap to pass and to call, so that a directory listing can hand each entry over without
// copying names the caller does not keep. It refers to the callable, which must outlive it.
template <typename Sig>
class FunctionRef;
template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
  FunctionRef(F&& f)  // NOLINT: implicit on purpose, like a function pointer
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, Args... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(a...);
        }) {}
  R operator()(Args... a) const { return call_(obj_, a...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

}  // namespace qj

// Go's defer: a function run when the enclosing scope ends, on every path out of it.
//
//   if (!Enter()) return ErrClosed;
//   base::Defer exit([this] { Exit(); });
//
// Guards declared in one scope run in reverse order of declaration, as deferred calls do.
#pragma once

#include <utility>

namespace base {

template <class F>
class [[nodiscard]] Defer {
 public:
  // Runs f when the guard goes out of scope.
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};

}  // namespace base

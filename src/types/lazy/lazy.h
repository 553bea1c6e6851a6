// Values computed once, on first use, and shared by every thread; and lists of initialisation
// functions that run together, once, when first asked for.
//
//   static types::lazy::SyncValue<Config> cfg;
//   const Config& c = cfg.Get([] { return LoadConfig(); });
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace types::lazy {

namespace detail {
// The shared no-error marker: a set cell whose computation succeeded points here.
inline const base::Error kNoError;
}  // namespace detail

// A cell whose value is computed once, by a function the first reader supplies. The first call of
// Get, GetErr or Set decides the value; the cell never changes afterwards. Every method is safe
// from any thread; reads after the first computation take no lock. T must be default
// constructible (its default is what an unset cell holds).
template <class T>
class SyncValue {
 public:
  SyncValue() = default;
  SyncValue(const SyncValue&) = delete;
  SyncValue& operator=(const SyncValue&) = delete;

  // The value; on first use fn() computes it. Concurrent first callers wait for that one run.
  template <class F>
  const T& Get(F&& fn);

  // The value and the error; on first use fn() computes both (as std::pair<T, base::Error>). A
  // failure is stored and returned, with the value fn returned, on every later call.
  template <class F>
  std::pair<const T&, base::Error> GetErr(F&& fn);

  // Stores v when nothing was computed or set yet and reports true; otherwise changes nothing
  // and reports false.
  bool Set(T v);

 private:
  std::once_flag once_;
  T v_{};
  base::Error storedErr_;
  // Null until the cell is set, then &detail::kNoError or &storedErr_. Its release store
  // publishes v_ and storedErr_ to readers that skip the once-guard.
  std::atomic<const base::Error*> err_{nullptr};
};

// An ordered list of initialisation functions, each returning an error, run together by Do.
class DeferredFuncs {
 public:
  DeferredFuncs() = default;
  DeferredFuncs(const DeferredFuncs&) = delete;
  DeferredFuncs& operator=(const DeferredFuncs&) = delete;

  // Appends fn and reports true, or reports false when the functions have already run.
  bool Defer(std::function<base::Error()> fn);
  // Defer, stopping the process with "deferred init already completed" when it reports false.
  void MustDefer(std::function<base::Error()> fn);

 protected:
  std::mutex mu_;
  std::vector<std::function<base::Error()>> funcs_;  // guarded by mu_; dropped once run
  base::Error storedErr_;                            // guarded by mu_; the first failure
  // Null until run, then &detail::kNoError or &storedErr_ (set under mu_, read without it).
  std::atomic<const base::Error*> err_{nullptr};
};

// DeferredFuncs with the operation that runs them.
class DeferredInit : public DeferredFuncs {
 public:
  // Runs the deferred functions once, in the order added, stopping at the first failure, and
  // returns that failure (null when all succeeded). Every call returns the same result, and none
  // returns before the functions have finished. The functions must not call Defer on this list.
  base::Error Do();
};

// ---------------------------------------------------------------------------------------------

template <class T>
template <class F>
const T& SyncValue<T>::Get(F&& fn) {
  if (err_.load(std::memory_order_acquire) == nullptr) {
    std::call_once(once_, [&] {
      v_ = std::forward<F>(fn)();
      err_.store(&detail::kNoError, std::memory_order_release);
    });
  }
  return v_;
}

template <class T>
template <class F>
std::pair<const T&, base::Error> SyncValue<T>::GetErr(F&& fn) {
  const base::Error* e = err_.load(std::memory_order_acquire);
  if (e == nullptr) {
    std::call_once(once_, [&] {
      auto [v, err] = std::forward<F>(fn)();
      v_ = std::move(v);
      if (err) {
        storedErr_ = std::move(err);
        err_.store(&storedErr_, std::memory_order_release);
      } else {
        err_.store(&detail::kNoError, std::memory_order_release);
      }
    });
    e = err_.load(std::memory_order_acquire);
  }
  return {v_, *e};
}

template <class T>
bool SyncValue<T>::Set(T v) {
  if (err_.load(std::memory_order_acquire) != nullptr) return false;
  bool stored = false;
  std::call_once(once_, [&] {
    v_ = std::move(v);
    err_.store(&detail::kNoError, std::memory_order_release);
    stored = true;
  });
  return stored;
}

}  // namespace types::lazy

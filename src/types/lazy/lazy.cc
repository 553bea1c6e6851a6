#include "types/lazy/lazy.h"

namespace types::lazy {

bool DeferredFuncs::Defer(std::function<base::Error()> fn) {
  std::lock_guard lock(mu_);
  if (err_.load(std::memory_order_acquire) != nullptr) return false;
  funcs_.push_back(std::move(fn));
  return true;
}

void DeferredFuncs::MustDefer(std::function<base::Error()> fn) {
  if (!Defer(std::move(fn))) base::Fatal("deferred init already completed");
}

base::Error DeferredInit::Do() {
  if (const base::Error* e = err_.load(std::memory_order_acquire)) return *e;
  std::lock_guard lock(mu_);
  if (const base::Error* e = err_.load(std::memory_order_acquire)) return *e;
  const base::Error* result = &detail::kNoError;
  for (auto& fn : funcs_) {
    if (base::Error err = fn()) {
      storedErr_ = std::move(err);
      result = &storedErr_;
      break;
    }
  }
  funcs_.clear();
  funcs_.shrink_to_fit();
  err_.store(result, std::memory_order_release);
  return *result;
}

}  // namespace types::lazy

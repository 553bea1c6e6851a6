#include "lktime/rate/rate.h"

#include <algorithm>
#include <mutex>

namespace lktime::rate {

bool Limiter::AllowAt(mono::Time now) {
  if (DryAt(now)) return false;
  std::lock_guard lock(mu_);
  if (now.Before(last_)) last_ = now;
  double available = std::min(burst_, tokens_ + limit_ * now.Sub(last_).Seconds());
  available -= 1;
  if (available < 0) {
    // The next token is due when the bucket has refilled the missing part; rounded down, so a
    // refusal on the fast path is always one the bucket would give too.
    const double wait = limit_ > 0 ? -available / limit_ * 1e9 : 0;
    const int64_t due = limit_ <= 0 || wait >= 9e18 ? INT64_MAX : now.Nanos() + int64_t(wait);
    dryUntil_.store(due < now.Nanos() ? INT64_MAX : due, std::memory_order_relaxed);
    return false;
  }
  tokens_ = available;
  last_ = now;
  return true;
}

}  // namespace lktime::rate

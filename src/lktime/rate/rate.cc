#include "lktime/rate/rate.h"

#include <algorithm>
#include <mutex>

namespace lktime::rate {

bool Limiter::AllowAt(mono::Time now) {
  std::lock_guard lock(mu_);
  if (now.Before(last_)) last_ = now;
  double available = std::min(burst_, tokens_ + limit_ * now.Sub(last_).Seconds());
  available -= 1;
  if (available < 0) return false;
  tokens_ = available;
  last_ = now;
  return true;
}

}  // namespace lktime::rate

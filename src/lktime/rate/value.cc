/*
 * Keeps one decayed sum and the time it was last brought up to date, so cost and memory do not
 * grow with the number of counts.
 */
#include "lktime/rate/value.h"

#include <cmath>
#include <mutex>

#include "base/errors.h"
#include "base/format.h"
#include "lktime/mono/mono.h"

namespace lktime::rate {

int64_t Value::nowNanos() { return mono::Now().Nanos(); }

double Value::halfLifeSeconds() const {
  return HalfLife <= base::Duration() ? 1.0 : double(HalfLife.Nanoseconds()) / 1e9;
}

double Value::valueNowLocked(int64_t nowNs) const {
  mu_.AssertHeld();
  if (value_ == 0) return 0;
  const double age = double(nowNs - updated_) / 1e9;
  return value_ * std::exp2(-age / halfLifeSeconds());
}

void Value::AddAt(double count, int64_t nowNs) {
  if (!std::isfinite(count) || count < 0) {
    base::Fatal(base::Sprintf("invalid count %f; must be a finite, non-negative number", count));
  }
  std::lock_guard lk(mu_);
  value_ = valueNowLocked(nowNs) + count;
  updated_ = nowNs;
}

double Value::RateAt(int64_t nowNs) const {
  std::lock_guard lk(mu_);
  // A steady flow of r per second settles at a sum of r * halfLife / ln 2, hence this divisor; a
  // sum of 50 with a 1 s half-life reads about 34.7.
  return valueNowLocked(nowNs) / (halfLifeSeconds() / std::log(2.0));
}

}  // namespace lktime::rate

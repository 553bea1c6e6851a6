// An exponentially decaying event rate: counts added now weigh fully, a count one half-life old
// weighs half.
#pragma once

#include <cstdint>

#include "base/sync.h"
#include "base/time.h"

namespace lktime::rate {

class Value {
 public:
  // The half-life; zero or negative counts as one second.
  base::Duration HalfLife;

  // Adds count (finite and non-negative; anything else stops the process).
  void Add(double count) { AddAt(count, nowNanos()); }
  // The rate in units per second.
  double Rate() const { return RateAt(nowNanos()); }

  // Add and Rate at a monotonic reading in nanoseconds, for tests.
  void AddAt(double count, int64_t nowNs);
  double RateAt(int64_t nowNs) const;

 private:
  static int64_t nowNanos();
  double halfLifeSeconds() const;
  double valueNowLocked(int64_t nowNs) const;

  mutable base::Mutex mu_;
  int64_t updated_ = 0;  // guarded by mu_; reading of the last addition
  double value_ = 0;     // guarded by mu_; decayed sum of the counts
};

}  // namespace lktime::rate

// A token-bucket rate limiter on monotonic time.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/sync.h"
#include "lktime/mono/mono.h"

namespace lktime::rate {

// Allows events at `limit` per second on average with bursts of up to `burst`. Starts with a
// full bucket (the bucket fills at `limit`, so a zero limit allows nothing). Safe for
// concurrent use.
class Limiter {
 public:
  // A limiter with no tokens and no last update (so the first Allow finds the bucket full).
  Limiter(double limit, double burst) : limit_(limit), burst_(burst) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Takes one token if one is available now; reports whether it did.
  bool Allow() { return AllowAt(mono::Now()); }
  // Allow at the reading `now`, for callers that already hold one. A reading before the last
  // update counts as that update's time: time going back never grants tokens.
  bool AllowAt(mono::Time now);
  // Whether no token can be had at `now` (AllowAt would refuse). Reads one word and takes no
  // lock, so a caller asked on every packet can skip its other checks while the bucket is dry.
  bool DryAt(mono::Time now) const {
    return now.Nanos() < dryUntil_.load(std::memory_order_relaxed);
  }

 private:
  const double limit_;  // tokens added per second
  const double burst_;  // bucket size
  base::Mutex mu_;      // guards tokens_ and last_
  double tokens_ = 0;
  mono::Time last_;  // time of the last update; zero at creation
  // Before this reading no token is due; set under mu_ by each refusal.
  std::atomic<int64_t> dryUntil_{0};
};

// A Limiter of `limit` events per second with bursts of `burst`.
inline Limiter NewLimiter(double limit, double burst) { return Limiter(limit, burst); }

}  // namespace lktime::rate

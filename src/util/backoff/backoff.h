// Retry delays with jitter for reconnecting and retrying loops.
//
//   backoff::Backoff bo("mapRoutine", logf, 30 * base::Second);
//   for (;;) {
//     base::Error err = PollOnce(ctx);
//     bo.BackOff(ctx, err);  // resets on success, else sleeps a growing, jittered delay
//     if (ctx.Err()) return;
//   }
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/time.h"
#include "lktime/lktime.h"
#include "types/logger/logger.h"

namespace util::backoff {

// The delay after the n-th consecutive failure is min(maximum, n² × 10 ms) times a random factor
// in [0.5, 1.5). A Backoff belongs to one loop and is not locked.
class Backoff {
 public:
  // A backoff named `name` (the log prefix) on the real clock, logging every delay to logf.
  Backoff(std::string name, types::logger::Logf logf, base::Duration maxBackoff);

  // With a null err, resets the failure count and returns at once. Otherwise, unless ctx is
  // already done, counts one more failure, logs "<name>: [v1] backoff: <ms> msec" when the delay
  // is at least LogLongerThan, and waits out the delay or until ctx is done.
  void BackOff(const base::Context& ctx, const base::Error& err);
  // Forgets the consecutive failures.
  void Reset() { n_ = 0; }

  // The clock the wait is timed on; not owned.
  lktime::Clock* Clock = &base::RealClock();
  // Delays shorter than this are not logged; 0 logs them all.
  base::Duration LogLongerThan;

 private:
  int64_t n_ = 0;  // consecutive failures
  base::Duration maxBackoff_;
  std::string name_;
  types::logger::Logf logf_;
};

// A Backoff named `name` with the given maximum delay, on the real clock.
inline Backoff NewBackoff(std::string name, types::logger::Logf logf, base::Duration maximum) {
  return Backoff(std::move(name), std::move(logf), maximum);
}

}  // namespace util::backoff

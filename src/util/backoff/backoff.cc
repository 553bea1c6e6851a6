/*
 * Turns a run of failures into growing waits: each counted failure raises n_, which sets a capped,
 * jittered delay that is slept on Clock until the timer fires or the context ends.
 */
#include "util/backoff/backoff.h"

#include <algorithm>
#include <cmath>

#include "base/chan.h"
#include "base/rand.h"

namespace util::backoff {

Backoff::Backoff(std::string name, types::logger::Logf logf, base::Duration maxBackoff)
    : maxBackoff_(maxBackoff), name_(std::move(name)), logf_(std::move(logf)) {}

void Backoff::BackOff(const base::Context& ctx, const base::Error& err) {
  if (!err) {
    n_ = 0;
    return;
  }
  if (ctx.Err()) return;

  n_++;
  // In floating point so that neither n² nor the jitter can overflow the nanosecond count.
  double undithered =
      std::min(double(maxBackoff_.Nanoseconds()),
               double(n_) * double(n_) * double(10 * base::Millisecond.Nanoseconds()));
  // Jitter follows the cap, so a 5 s maximum yields waits from 2.5 s to just under 7.5 s.
  double ns = undithered * (0.5 + base::RandFloat64());
  // double(INT64_MAX) rounds up to 2^63, which the cast below could not represent.
  ns = std::clamp(ns, double(INT64_MIN), std::nextafter(double(INT64_MAX), 0.0));
  base::Duration delay(static_cast<int64_t>(ns));

  if (delay >= LogLongerThan) logf_("%s: [v1] backoff: %d msec", name_, delay.Milliseconds());

  base::Timer timer = Clock->NewTimer(delay);
  base::Select(base::Recv(timer.C()), base::OnDone(ctx, [&] { timer.Stop(); }));
}

}  // namespace util::backoff

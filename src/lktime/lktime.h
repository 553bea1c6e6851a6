// The clock abstraction, the duration with a text form, and random durations.
//
// Components get the current time, timers and tickers through a Clock so that tests can hand
// them a base::FakeClock. Clock is the system's one timer service (base/clock.h); the names here
// are the ones the rest of the code base uses for it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/errors.h"
#include "base/time.h"

namespace lktime {

// A source of time, timers and tickers: Now, Since, NewTimer, NewTicker, AfterFunc. A timer's
// channel is its controller's C(); so is a ticker's.
using Clock = base::Clock;
// A pending one-shot timer: Reset(d) and Stop() report whether it was still pending.
using TimerController = base::Timer;
// A running ticker: Reset(d), Stop().
using TickerController = base::Ticker;

// The real clock. It has no state; wherever a Clock& is wanted, StdClock{} stands for
// base::RealClock(). Now is static, so &StdClock::Now is a plain function giving the time.
struct StdClock {
  static base::Time Now() { return base::Now(); }
  static base::Duration Since(base::Time t) { return base::Since(t); }
  static TimerController NewTimer(base::Duration d) { return base::RealClock().NewTimer(d); }
  static TickerController NewTicker(base::Duration d) { return base::RealClock().NewTicker(d); }
  static TimerController AfterFunc(base::Duration d, std::function<void()> fn) {
    return base::RealClock().AfterFunc(d, std::move(fn));
  }
  operator base::Clock&() const { return base::RealClock(); }
};

// A clock that is the embedded one when set, else the real clock; the zero value is the real
// clock. Records that take an optional clock embed one of these.
struct DefaultClock {
  base::Clock* Clock = nullptr;  // not owned; must outlive every use

  // The clock in effect.
  base::Clock& Get() const { return Clock ? *Clock : base::RealClock(); }

  base::Time Now() const { return Get().Now(); }
  base::Duration Since(base::Time t) const { return Get().Since(t); }
  TimerController NewTimer(base::Duration d) const { return Get().NewTimer(d); }
  TickerController NewTicker(base::Duration d) const { return Get().NewTicker(d); }
  TimerController AfterFunc(base::Duration d, std::function<void()> fn) const {
    return Get().AfterFunc(d, std::move(fn));
  }
  operator base::Clock&() const { return Get(); }
};

// A duration whose text and JSON form is the duration text (5s, 1m30s, 300ms).
struct GoDuration {
  base::Duration Duration;

  // The duration text.
  std::string String() const { return Duration.String(); }
  std::string MarshalText() const { return Duration.String(); }
  // Appends the duration text to dst; never fails.
  base::Error AppendText(std::string& dst) const;
  // Reads the duration text; the parser's error is returned unchanged and *this is then left
  // as it was.
  base::Error UnmarshalText(std::string_view text);

  friend bool operator==(const GoDuration&, const GoDuration&) = default;
};

// A duration drawn uniformly from [min, max) with the process-wide pseudo-random source;
// exactly min when min == max. min > max is a programming error (Fatal).
base::Duration RandomDurationBetween(base::Duration min, base::Duration max);

}  // namespace lktime

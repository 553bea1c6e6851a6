// Clocks and timers.
//
// All timers of a clock live in one timer service: the real clock's service is a single thread
// sleeping until the earliest deadline of a heap, so timers cost memory, not threads. Code that
// needs time takes a Clock& so tests can substitute a FakeClock, which moves only when told.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/time.h"

namespace base {

namespace detail {
struct TimerEntry;
struct TickerHandle;
}  // namespace detail

// A one-shot timer. It either delivers the firing time on C() or runs a function (AfterFunc).
// Copies refer to the same timer. A pending timer fires even when every handle is gone.
class Timer {
 public:
  // A timer that was never armed and has no channel.
  Timer() = default;

  // The channel that receives the firing time (capacity 1); nil for AfterFunc timers.
  Chan<Time> C() const;
  // Stops the timer; true if it was pending. A firing time delivered to C() but not yet
  // received is discarded, so no stale value arrives after Stop.
  bool Stop();
  // Re-arms the timer to fire d from now; true if it was pending. Like Stop, discards an
  // unreceived firing time. An AfterFunc timer runs its function again when it fires.
  bool Reset(Duration d);

 private:
  friend class Clock;
  explicit Timer(std::shared_ptr<detail::TimerEntry> e) : e_(std::move(e)) {}
  std::shared_ptr<detail::TimerEntry> e_;
};

// Delivers the time on C() once per period. A reader that falls behind misses ticks (the
// channel holds one), as the ticks are dropped rather than queued. Copies refer to the same
// ticker; it stops when the last copy is destroyed.
class Ticker {
 public:
  Ticker() = default;

  Chan<Time> C() const;
  // Stops the ticker; an unreceived tick is discarded.
  void Stop();
  // Restarts the ticker with period d (> 0, else Fatal), the next tick d from now.
  void Reset(Duration d);

 private:
  friend class Clock;
  explicit Ticker(std::shared_ptr<detail::TickerHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::TickerHandle> h_;
};

namespace detail {
class TimerQueue;
}  // namespace detail

// A source of time and timers.
class Clock {
 public:
  virtual ~Clock();

  // The current time.
  virtual Time Now() = 0;
  // Now() - t.
  Duration Since(Time t) { return Now().Sub(t); }
  // A timer that sends the time on its channel after d (at once if d <= 0).
  Timer NewTimer(Duration d);
  // A timer that runs fn after d on a small pool kept for timer functions (never on the timer
  // service's own thread, so a slow fn cannot hold up other timers, and never behind the shared
  // worker pool's queue). FakeClock runs it inside Advance.
  Timer AfterFunc(Duration d, std::function<void()> fn);
  // A ticker with period d; d <= 0 is a programming error (Fatal).
  Ticker NewTicker(Duration d);

 protected:
  explicit Clock(std::shared_ptr<detail::TimerQueue> q);
  std::shared_ptr<detail::TimerQueue> q_;
};

// The process-wide real clock (wall time with a monotonic reading; timers on CLOCK_MONOTONIC).
Clock& RealClock();

// A clock for tests: time stands still until Advance or SetNow, which fire the due timers in
// deadline order (ties in creation order) on the calling thread, AfterFunc functions included,
// before returning. Timers due at once (d <= 0) fire at the next Advance (Advance(0) will do).
// Functions run by Advance must not call Advance or SetNow.
class FakeClock final : public Clock {
 public:
  // Starts at `start` (default 2009-11-10 23:00:00 UTC).
  explicit FakeClock(Time start = Time::Unix(1257894000, 0));
  ~FakeClock() override;

  Time Now() override;
  // Moves the clock forward by d, firing every timer due by then.
  void Advance(Duration d);
  // Moves the clock to t (never backwards), firing every timer due by then.
  void SetNow(Time t);
  // The number of armed (pending) timers and tickers.
  size_t Armed();
  // Waits (in real time, up to timeout) until at least n timers are armed; reports whether
  // that happened. Lets a test wait for code under test to arm its timers without sleeping.
  bool BlockUntil(size_t n, Duration timeout = 30 * Second);

 private:
  class Queue;
  Queue* fq_;
};

}  // namespace base

// Races a primary function against a fallback that starts after a delay or on the primary's
// failure, and returns the first success. The DNS forwarder races its upstream queries so.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/defer.h"
#include "base/errors.h"
#include "base/time.h"
#include "base/workerpool.h"

namespace util::race {

// A racing function: it gives up when its context is cancelled.
template <class T>
using Func = std::function<base::Result<T>(const base::Context& ctx)>;

template <class T>
class Race {
 public:
  // A race of primary against fallback, which starts unasked after d.
  Race(base::Duration d, Func<T> primary, Func<T> fallback,
       base::Clock& clock = base::RealClock());

  // Runs primary at once and fallback after the delay, or at once when primary fails first.
  // Returns the first success; when both fail, an error joining their texts on two lines in
  // the order they failed. Returning cancels the context of the function still running. The
  // primary runs on the calling thread, which would only wait for it otherwise; the fallback
  // runs on the shared worker pool, and its success cancels the primary's context, so the
  // primary must give up promptly when its context ends. A Race is started once.
  base::Result<T> Start(const base::Context& ctx);

 private:
  struct Outcome {
    base::Result<T> result;
    int arrival = 0;  // the order in which the outcomes came
  };
  // Shared with the fallback's task and the timer, which may outlive Start and the Race.
  struct State {
    Func<T> func1, func2;
    base::Duration d;
    base::Clock* clock = nullptr;
    base::Chan<Outcome> results{1};  // the fallback's outcome, so it never blocks
    base::CancelFunc cancel;         // the race's context: the fallback's success ends it
    std::atomic<int> arrivals{0};
    std::atomic<bool> started{false};
    std::atomic<bool> fallbackDecided{false};  // the fallback started, or gave up
    std::mutex mu;                             // guards timer
    base::Timer timer;                         // the fallback's delay
  };

  // Starts the fallback, or reports the context's end in its stead when the context has ended;
  // once, on the timer or the primary's failure, whichever comes first.
  static void DecideFallback(const std::shared_ptr<State>& s, const base::Context& ctx);
  // Stops the timer of a fallback that has not been decided, so it never starts.
  static void Disarm(const std::shared_ptr<State>& s);
  static void StopTimerLocked(State& s);

  std::shared_ptr<State> s_;
};

// A Race of func1 against func2, which starts unasked after d.
template <class T>
Race<T> New(base::Duration d, Func<T> func1, Func<T> func2) {
  return Race<T>(d, std::move(func1), std::move(func2));
}

// ---- Implementation ----

template <class T>
Race<T>::Race(base::Duration d, Func<T> primary, Func<T> fallback, base::Clock& clock)
    : s_(std::make_shared<State>()) {
  s_->func1 = std::move(primary);
  s_->func2 = std::move(fallback);
  s_->d = d;
  s_->clock = &clock;
}

template <class T>
void Race<T>::StopTimerLocked(State& s) {
  s.timer.Stop();
  s.timer = base::Timer();
}

template <class T>
void Race<T>::Disarm(const std::shared_ptr<State>& s) {
  if (s->fallbackDecided.exchange(true)) return;
  std::lock_guard lock(s->mu);
  StopTimerLocked(*s);
}

template <class T>
void Race<T>::DecideFallback(const std::shared_ptr<State>& s, const base::Context& ctx) {
  if (s->fallbackDecided.exchange(true)) return;
  {
    std::lock_guard lock(s->mu);
    StopTimerLocked(*s);
  }
  // A context that has already ended wins over a trigger that came with or after it.
  if (ctx.Err()) {
    s->results.Send(Outcome{base::Unexpected(ctx.Err()), s->arrivals.fetch_add(1)});
    return;
  }
  base::SharedPool().Submit([s, ctx] {
    base::Result<T> r = s->func2(ctx);
    const bool won = r.has_value();
    s->results.Send(Outcome{std::move(r), s->arrivals.fetch_add(1)});
    if (won) s->cancel();
  });
}

template <class T>
base::Result<T> Race<T>::Start(const base::Context& parent) {
  if (s_->started.exchange(true)) base::Fatal("race: Start called twice");
  auto [ctx, cancel] = base::WithCancel(parent);
  std::shared_ptr<State> s = s_;
  s->cancel = cancel;
  // Disarmed first, so no fallback starts that nobody waits for.
  base::Defer cancel_on_return([&s, &cancel] {
    Disarm(s);
    cancel();
  });
  {
    // Held while arming, so a timer that fires at once finds it armed.
    std::lock_guard lock(s->mu);
    // The timer holds the state weakly: the state holds the timer.
    std::weak_ptr<State> w = s;
    s->timer = s->clock->AfterFunc(s->d, [w, ctx] {
      if (auto s = w.lock()) DecideFallback(s, ctx);
    });
  }

  // The primary gives up when the context ends, and the fallback is then decided below with the
  // context's error in its stead.
  base::Result<T> first = s->func1(ctx);
  const int firstArrival = s->arrivals.fetch_add(1);
  if (first) return first;
  DecideFallback(s, ctx);
  Outcome o = *s->results.Recv();
  if (o.result) return std::move(*o.result);
  if (o.arrival < firstArrival) return base::Unexpected(base::Join(o.result.error(), first.error()));
  return base::Unexpected(base::Join(first.error(), o.result.error()));
}

}  // namespace util::race

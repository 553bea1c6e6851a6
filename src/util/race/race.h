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
  // Shared with the fallback's task and the triggers, which may outlive Start and the Race.
  struct State {
    Func<T> func1, func2;
    base::Duration d;
    base::Clock* clock = nullptr;
    base::Chan<Outcome> results{1};  // the fallback's outcome, so it never blocks
    base::CancelFunc cancel;         // the race's context: the fallback's success ends it
    std::atomic<int> arrivals{0};
    std::atomic<bool> started{false};
    std::atomic<bool> fallbackDecided{false};  // the fallback started, or gave up
    std::mutex mu;                             // guards timer and stopOnDone
    base::Timer timer;                         // the fallback's delay
    std::function<bool()> stopOnDone;          // removes the context-done trigger
  };

  // Starts the fallback (run) or reports the context's end in its stead (!run), once; whichever
  // of the timer, the primary's failure and the context's end comes first decides.
  static void DecideFallback(const std::shared_ptr<State>& s, const base::Context& ctx, bool run);
  // Removes the triggers of a fallback that has not been decided, so it never starts.
  static void Disarm(const std::shared_ptr<State>& s);
  static void StopTriggersLocked(State& s);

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
void Race<T>::StopTriggersLocked(State& s) {
  s.timer.Stop();
  if (s.stopOnDone) s.stopOnDone();
  s.timer = base::Timer();
  s.stopOnDone = nullptr;
}

template <class T>
void Race<T>::Disarm(const std::shared_ptr<State>& s) {
  if (s->fallbackDecided.exchange(true)) return;
  std::lock_guard lock(s->mu);
  StopTriggersLocked(*s);
}

template <class T>
void Race<T>::DecideFallback(const std::shared_ptr<State>& s, const base::Context& ctx, bool run) {
  if (s->fallbackDecided.exchange(true)) return;
  {
    std::lock_guard lock(s->mu);
    StopTriggersLocked(*s);
  }
  // A context that has already ended wins over a trigger that came with or after it.
  if (!run || ctx.Err()) {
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
  // Disarmed first, so the context's end does not decide a fallback nobody waits for.
  base::Defer cancel_on_return([&s, &cancel] {
    Disarm(s);
    cancel();
  });
  {
    // Held while arming, so a trigger that fires at once finds both armed.
    std::lock_guard lock(s->mu);
    // The triggers hold the state weakly: the state holds them.
    std::weak_ptr<State> w = s;
    s->timer = s->clock->AfterFunc(s->d, [w, ctx] {
      if (auto s = w.lock()) DecideFallback(s, ctx, true);
    });
    s->stopOnDone = base::AfterFunc(ctx, [w, ctx] {
      if (auto s = w.lock()) DecideFallback(s, ctx, false);
    });
  }

  base::Result<T> first = s->func1(ctx);
  const int firstArrival = s->arrivals.fetch_add(1);
  if (first) return first;
  DecideFallback(s, ctx, true);
  Outcome o = *s->results.Recv();
  if (o.result) return std::move(*o.result);
  if (o.arrival < firstArrival) return base::Unexpected(base::Join(o.result.error(), first.error()));
  return base::Unexpected(base::Join(first.error(), o.result.error()));
}

}  // namespace util::race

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
  // the order they failed. Returning cancels the context of the function still running. Each
  // function runs on the shared worker pool; neither ties up a worker while it is not running.
  // A Race is started once.
  base::Result<T> Start(const base::Context& ctx);

 private:
  enum Kind { kPrimary = 0, kFallback = 1 };
  struct Outcome {
    Kind kind;
    base::Result<T> result;
  };
  // Shared with the tasks, which may outlive Start and the Race.
  struct State {
    Func<T> func1, func2;
    base::Duration d;
    base::Clock* clock = nullptr;
    base::Chan<Outcome> results{2};  // room for both, so the loser never blocks
    std::atomic<bool> started{false};
    std::atomic<bool> fallbackDecided{false};  // the fallback started, or gave up
    std::mutex mu;                             // guards timer and stopOnDone
    base::Timer timer;                         // the fallback's delay
    std::function<bool()> stopOnDone;          // removes the context-done trigger
  };

  // Starts the fallback (run) or reports the context's end in its stead (!run), once; whichever
  // of the timer, the primary's failure and the context's end comes first decides.
  static void DecideFallback(const std::shared_ptr<State>& s, const base::Context& ctx, bool run);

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
void Race<T>::DecideFallback(const std::shared_ptr<State>& s, const base::Context& ctx, bool run) {
  if (s->fallbackDecided.exchange(true)) return;
  {
    std::lock_guard lock(s->mu);
    s->timer.Stop();
    if (s->stopOnDone) s->stopOnDone();
    s->timer = base::Timer();
    s->stopOnDone = nullptr;
  }
  // A context that has already ended wins over a trigger that came with or after it.
  if (!run || ctx.Err()) {
    s->results.Send(Outcome{kFallback, base::Unexpected(ctx.Err())});
    return;
  }
  base::SharedPool().Submit([s, ctx] { s->results.Send(Outcome{kFallback, s->func2(ctx)}); });
}

template <class T>
base::Result<T> Race<T>::Start(const base::Context& parent) {
  if (s_->started.exchange(true)) base::Fatal("race: Start called twice");
  auto [ctx, cancel] = base::WithCancel(parent);
  base::Defer cancel_on_return([&cancel] { cancel(); });

  std::shared_ptr<State> s = s_;
  base::SharedPool().Submit([s, ctx] { s->results.Send(Outcome{kPrimary, s->func1(ctx)}); });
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

  std::vector<base::Error> errs;
  for (int i = 0; i < 2; i++) {
    Outcome o = *s->results.Recv();
    if (o.result) return std::move(*o.result);
    errs.push_back(o.result.error());
    if (o.kind == kPrimary) DecideFallback(s, ctx, true);
  }
  return base::Unexpected(base::Join(errs[0], errs[1]));
}

}  // namespace util::race

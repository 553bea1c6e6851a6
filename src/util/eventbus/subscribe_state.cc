#include "util/eventbus/subscribe_state.h"

#include <string>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/stack.h"
#include "base/workerpool.h"
#include "util/cibuild/cibuild.h"

namespace util::eventbus::detail {

namespace {

constexpr base::Duration kSlowInterval = 5 * base::Second;
constexpr base::Duration kCloseGrace = 25 * base::Second;
constexpr size_t kMaxStackDump = 2 << 20;  // 2 MiB
// How long an idle delivery task keeps its pool thread, yielding, in case another event comes.
constexpr base::Duration kLinger = 50 * base::Microsecond;
// At least this many yields, so that a task descheduled on a busy machine does not give up the
// moment it runs again.
constexpr int kLingerYields = 16;

}  // namespace

SubscribeState::SubscribeState(std::shared_ptr<Client> client)
    : client_(std::move(client)), clock_(client_->bus()->clock()) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  outputs_.emplace();
}

bool SubscribeState::deliver(DeliveredEvent ev, bool* start) {
  std::lock_guard lk(mu_);
  *start = false;
  if (ended_ || closing_) return false;
  q_.Add(std::move(ev));
  queued_.store(q_.Len(), std::memory_order_release);
  if (!running_) {
    running_ = true;
    *start = true;
  }
  return true;
}

void SubscribeState::Start(std::vector<std::shared_ptr<SubscribeState>>& states) {
  if (states.empty()) return;
  if (states.size() == 1) {
    base::SharedPool().Submit([self = std::move(states[0])] { self->run(); });
  } else {
    // One hand-off to the pool for all of them: the first task starts the others and then
    // serves its own client, so the caller's cost does not grow with the number of clients.
    base::SharedPool().Submit([batch = std::move(states)]() mutable {
      for (size_t i = 1; i < batch.size(); i++) {
        base::SharedPool().Submit([self = std::move(batch[i])] { self->run(); });
      }
      batch[0]->run();
    });
  }
  states.clear();
}

std::vector<DeliveredEvent> SubscribeState::snapshot() {
  std::lock_guard lk(mu_);
  if (ended_) return {};
  return q_.Snapshot();
}

std::shared_ptr<subscriberCore> SubscribeState::subscriberFor(EventType t) {
  std::lock_guard lk(outputsMu_);
  if (!outputs_) return nullptr;
  auto it = outputs_->find(t.info());
  return it == outputs_->end() ? nullptr : it->second;
}

void SubscribeState::run() {
  std::unique_lock lk(mu_);
  bool lingered = false;
  for (;;) {
    if (!ended_ && !closing_ && q_.Empty() && !lingered) {
      // In a stream the next event often follows within microseconds: wait for it briefly,
      // yielding the CPU, before giving up the pool thread, so a steady stream costs the
      // router no wake-up per event and client.
      lingered = true;
      lk.unlock();
      int64_t until = base::MonoNanos() + kLinger.Nanoseconds();
      for (int i = 0; queued_.load(std::memory_order_acquire) == 0 &&
                      (i < kLingerYields || base::MonoNanos() < until);
           i++) {
        std::this_thread::yield();
      }
      lk.lock();
      continue;
    }
    if (ended_ || closing_ || q_.Empty()) {
      running_ = false;
      return;
    }
    lingered = false;
    const DeliveredEvent& head = q_.Peek();
    std::shared_ptr<subscriberCore> sub = subscriberFor(head.Event.Type());
    if (!sub) {
      // Unsubscribed after routing: discarded.
      q_.Drop();
      queued_.store(q_.Len(), std::memory_order_release);
      continue;
    }
    Event ev = head.Event;
    uint64_t gen = ++gen_;
    busy_ = true;
    cur_ = sub;
    start_ = clock_.Now();
    slow_due_ = start_.Add(kSlowInterval);
    armSlowLocked();
    lk.unlock();

    bool delivered = sub->dispatch(ctx_, ev);

    lk.lock();
    if (gen != gen_ || ended_) {
      // Given up at close; the state no longer waits for this dispatch.
      running_ = false;
      return;
    }
    DeliveredEvent done;
    if (debug_.active()) done = q_.Peek();
    busy_ = false;
    cur_.reset();
    if (!delivered) {
      // Only a close ends the delivery context, and close ends the task itself.
      running_ = false;
      return;
    }
    q_.Drop();
    queued_.store(q_.Len(), std::memory_order_release);
    if (closing_) {
      ended_ = true;
      running_ = false;
      dispatcherDone_.Fire();
      ended_cv_.notify_all();
      return;
    }
    if (debug_.active()) {
      lk.unlock();
      debug_.run(done);
      lk.lock();
    }
  }
}

void SubscribeState::armSlowLocked() {
  // The timer stays armed across dispatches and is re-aimed when it fires early, so a client
  // that handles events quickly touches the timer service about once per interval, not twice
  // per event.
  if (slow_armed_) return;
  slow_armed_ = true;
  if (!slow_made_) {
    slow_made_ = true;
    std::weak_ptr<SubscribeState> w = weak_from_this();
    slow_ = clock_.AfterFunc(kSlowInterval, [w] {
      if (auto st = w.lock()) st->slowFired();
    });
    return;
  }
  slow_.Reset(kSlowInterval);
}

void SubscribeState::slowFired() {
  std::unique_lock lk(mu_);
  // During the grace period at close only the grace timer counts.
  if (!busy_ || ended_ || closing_) {
    slow_armed_ = false;
    return;
  }
  base::Time now = clock_.Now();
  if (now.Before(slow_due_)) {
    // Armed during an earlier dispatch: wait for the current one's due time.
    slow_.Reset(slow_due_.Sub(now));
    return;
  }
  base::Duration elapsed = now.Sub(start_);
  std::shared_ptr<subscriberCore> sub = cur_;
  slow_due_ = now.Add(kSlowInterval);
  slow_.Reset(kSlowInterval);
  lk.unlock();
  sub->logf("subscriber for %s is slow (%v elapsed)", sub->typeName, elapsed);
}

void SubscribeState::graceExpired(uint64_t gen) {
  std::unique_lock lk(mu_);
  if (gen != gen_ || ended_) return;
  base::Duration elapsed = clock_.Since(start_);
  std::shared_ptr<subscriberCore> sub = cur_;
  // Stop waiting. The callback keeps running on its pool thread and holds its own references.
  gen_++;
  busy_ = false;
  cur_.reset();
  stopSlowLocked();
  lk.unlock();
  // Logged before close is released, so whoever closed finds the give-up in the log.
  sub->logf("giving up on subscriber for %s after %v at close", sub->typeName, elapsed);
  if (cibuild::On()) {
    std::string stacks = base::AllStacks();
    if (stacks.size() > kMaxStackDump) stacks.resize(kMaxStackDump);
    sub->logf("%s", "eventbus: stacks of all threads at give-up:\n" + stacks);
  }
  lk.lock();
  ended_ = true;
  dispatcherDone_.Fire();
  ended_cv_.notify_all();
}

void SubscribeState::stopSlowLocked() {
  if (!slow_armed_) return;
  slow_armed_ = false;
  slow_.Stop();
}

void SubscribeState::close() {
  {
    std::unique_lock lk(mu_);
    if (closing_) {
      ended_cv_.wait(lk, [&] { return ended_; });
    } else {
      closing_ = true;
      cancel_();
      if (!busy_) {
        ended_ = true;
        dispatcherDone_.Fire();
      } else if (cur_->isChannel()) {
        // A channel delivery is abandoned at once; its offer ends with the delivery context.
        ended_ = true;
        gen_++;
        busy_ = false;
        stopSlowLocked();
        cur_.reset();
        dispatcherDone_.Fire();
      } else {
        std::weak_ptr<SubscribeState> w = weak_from_this();
        base::Timer grace = clock_.AfterFunc(kCloseGrace, [w, gen = gen_] {
          if (auto st = w.lock()) st->graceExpired(gen);
        });
        ended_cv_.wait(lk, [&] { return ended_; });
        lk.unlock();
        grace.Stop();
        lk.lock();
      }
      stopSlowLocked();
      ended_cv_.notify_all();
    }
  }
  std::optional<std::unordered_map<const TypeInfo*, std::shared_ptr<subscriberCore>>> outs;
  {
    std::lock_guard lk(outputsMu_);
    outs.swap(outputs_);
  }
  if (outs) {
    for (auto& [t, s] : *outs) s->Close();
  }
}

void SubscribeState::addSubscriber(const std::shared_ptr<subscriberCore>& s) {
  std::weak_ptr<SubscribeState> w = weak_from_this();
  const subscriberCore* raw = s.get();
  s->unregister = [w, raw](EventType t) {
    if (auto st = w.lock()) st->deleteSubscriber(t, raw);
  };
  std::lock_guard lk(outputsMu_);
  if (!outputs_) return;  // closed concurrently; the client refuses new subscriptions first
  auto [it, inserted] = outputs_->emplace(s->typ.info(), s);
  if (!inserted) base::Fatal(base::Sprintf("double subscription for event %s", s->typeName));
  client_->bus()->subscribe(s->typ, shared_from_this());
}

void SubscribeState::deleteSubscriber(EventType t, const subscriberCore* s) {
  std::lock_guard lk(outputsMu_);
  if (outputs_) {
    auto it = outputs_->find(t.info());
    // A later subscription to the same type is not this one's to remove.
    if (it == outputs_->end() || it->second.get() != s) return;
    outputs_->erase(it);
  }
  client_->bus()->unsubscribe(t, this);
}

std::vector<EventType> SubscribeState::subscribeTypes() {
  std::vector<EventType> out;
  std::lock_guard lk(outputsMu_);
  if (!outputs_) return out;
  for (const auto& [t, s] : *outputs_) out.push_back(s->typ);
  return out;
}

}  // namespace util::eventbus::detail

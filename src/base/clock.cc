#include "base/clock.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/workerpool.h"

namespace base {
namespace detail {

constexpr size_t kNotArmed = SIZE_MAX;

struct TimerEntry {
  std::shared_ptr<TimerQueue> q;
  Chan<Time> ch = Chan<Time>::Nil();  // channel timers and tickers
  std::function<void()> fn;           // AfterFunc timers
  uint64_t seq = 0;                   // creation order, breaks deadline ties
  // Guarded by q->mu_:
  int64_t when = 0;          // deadline on the queue's clock (ns)
  int64_t period = 0;        // > 0 for tickers
  size_t index = kNotArmed;  // position in the heap while armed
};

struct TickerHandle {
  std::shared_ptr<TimerEntry> e;
  ~TickerHandle();
};

// The timers of one clock: a 4-ary min-heap ordered by (deadline, creation order). Subclasses
// say what the time is and who fires the due entries.
class TimerQueue {
 public:
  virtual ~TimerQueue() = default;

  std::shared_ptr<TimerEntry> Start(std::shared_ptr<TimerQueue> self, Duration d, int64_t period,
                                    Chan<Time> ch, std::function<void()> fn) {
    auto e = std::make_shared<TimerEntry>();
    e->q = std::move(self);
    e->ch = std::move(ch);
    e->fn = std::move(fn);
    e->period = period;
    std::lock_guard lk(mu_);
    e->seq = next_seq_++;
    e->when = DeadlineLocked(d);
    Push(e);
    ArmedLocked(e.get());
    return e;
  }

  bool Stop(TimerEntry* e) {
    std::lock_guard lk(mu_);
    bool pending = e->index != kNotArmed;
    if (pending) Remove(e->index);
    if (!e->ch.IsNil()) e->ch.TryRecv();  // discard an unreceived firing
    return pending;
  }

  bool Reset(const std::shared_ptr<TimerEntry>& e, Duration d, int64_t period) {
    std::lock_guard lk(mu_);
    bool pending = e->index != kNotArmed;
    e->when = DeadlineLocked(d);
    e->period = period;
    if (pending) {
      Fix(e->index);
    } else {
      Push(e);
    }
    if (!e->ch.IsNil()) e->ch.TryRecv();
    ArmedLocked(e.get());
    return pending;
  }

  size_t Armed() {
    std::lock_guard lk(mu_);
    return heap_.size();
  }

  // Drops every armed entry (they hold the queue, so this breaks the cycle).
  void Clear() {
    std::vector<std::shared_ptr<TimerEntry>> old;
    {
      std::lock_guard lk(mu_);
      for (auto& e : heap_) e->index = kNotArmed;
      old.swap(heap_);
    }
  }

 protected:
  // The queue's current time in ns.
  virtual int64_t NowLocked() = 0;
  // The time value a channel timer delivers when the entry due at `when` fires.
  virtual Time FireTime(int64_t when) = 0;
  // Called after an entry was armed or moved.
  virtual void ArmedLocked(TimerEntry*) {}

  int64_t DeadlineLocked(Duration d) {
    int64_t now = NowLocked();
    int64_t ns = d.Nanoseconds();
    if (ns > 0 && now > INT64_MAX - ns) return INT64_MAX;
    return now + ns;
  }

  // Fires the earliest entry (due by `now`): tickers re-arm at their next period after `now`
  // (dropping the periods in between), channel timers deliver without blocking (a full channel
  // drops the value), and AfterFunc functions are appended to `fns` for the caller to run.
  void FireTopLocked(int64_t now, std::vector<std::function<void()>>& fns) {
    std::shared_ptr<TimerEntry> e = heap_[0];
    int64_t when = e->when;
    if (e->period > 0) {
      int64_t behind = now - when;
      int64_t steps = behind >= 0 ? behind / e->period + 1 : 1;
      e->when = (when > INT64_MAX - steps * e->period) ? INT64_MAX : when + steps * e->period;
      Fix(0);
    } else {
      Remove(0);
    }
    if (!e->ch.IsNil()) {
      e->ch.TrySend(FireTime(when));
    } else if (e->fn) {
      fns.push_back(e->fn);
    }
  }

  std::mutex mu_;  // guards heap_, next_seq_, every entry's when/period/index, subclass state
  std::vector<std::shared_ptr<TimerEntry>> heap_;
  uint64_t next_seq_ = 0;

 private:
  static bool Less(const TimerEntry* a, const TimerEntry* b) {
    return a->when < b->when || (a->when == b->when && a->seq < b->seq);
  }

  void Place(size_t i, std::shared_ptr<TimerEntry> e) {
    e->index = i;
    heap_[i] = std::move(e);
  }

  void SiftUp(size_t i) {
    std::shared_ptr<TimerEntry> e = std::move(heap_[i]);
    while (i > 0) {
      size_t p = (i - 1) / 4;
      if (!Less(e.get(), heap_[p].get())) break;
      Place(i, std::move(heap_[p]));
      i = p;
    }
    Place(i, std::move(e));
  }

  void SiftDown(size_t i) {
    std::shared_ptr<TimerEntry> e = std::move(heap_[i]);
    size_t n = heap_.size();
    for (;;) {
      size_t c = 4 * i + 1;
      if (c >= n) break;
      size_t best = c;
      for (size_t k = c + 1; k < std::min(c + 4, n); k++) {
        if (Less(heap_[k].get(), heap_[best].get())) best = k;
      }
      if (!Less(heap_[best].get(), e.get())) break;
      Place(i, std::move(heap_[best]));
      i = best;
    }
    Place(i, std::move(e));
  }

  void Fix(size_t i) {
    if (i > 0 && Less(heap_[i].get(), heap_[(i - 1) / 4].get())) {
      SiftUp(i);
    } else {
      SiftDown(i);
    }
  }

  void Push(std::shared_ptr<TimerEntry> e) {
    heap_.push_back(nullptr);
    Place(heap_.size() - 1, std::move(e));
    SiftUp(heap_.size() - 1);
  }

  void Remove(size_t i) {
    std::shared_ptr<TimerEntry> gone = std::move(heap_[i]);
    gone->index = kNotArmed;
    size_t last = heap_.size() - 1;
    if (i != last) {
      Place(i, std::move(heap_[last]));
      heap_.pop_back();
      Fix(i);
    } else {
      heap_.pop_back();
    }
  }
};

}  // namespace detail

namespace {

// The pool that runs AfterFunc functions of the real clock: a small one of its own, so that a
// timer never queues behind work of the shared pool, whose amount outside input can decide.
WorkerPool& timerPool() {
  static WorkerPool* const pool = new WorkerPool(2, 256);
  return *pool;
}

// The real timer service: one thread sleeping until the earliest deadline on CLOCK_MONOTONIC.
class RealQueue final : public detail::TimerQueue {
 public:
  RealQueue() {
    // The service lives as long as the process; its thread is never joined.
    std::thread([this] { Loop(); }).detach();
  }

 protected:
  int64_t NowLocked() override { return MonoNanos(); }
  Time FireTime(int64_t) override { return Now(); }
  void ArmedLocked(detail::TimerEntry* e) override {
    // Wake the service only when the new deadline is earlier than the one it sleeps until, so
    // re-arming far-off timers (the common churn) costs no wake-up.
    if (e->index == 0 && e->when < sleep_until_) {
      sleep_until_ = INT64_MIN;
      cv_.notify_one();
    }
  }

 private:
  void Loop() {
    // A name of its own, not the one inherited from whichever thread first armed a timer.
    pthread_setname_np(pthread_self(), "timer-service");
    std::unique_lock lk(mu_);
    std::vector<std::function<void()>> fns;
    for (;;) {
      if (heap_.empty()) {
        sleep_until_ = INT64_MAX;
        cv_.wait(lk);
        sleep_until_ = INT64_MIN;
        continue;
      }
      int64_t now = MonoNanos();
      int64_t next = heap_[0]->when;
      if (next > now) {
        sleep_until_ = next;
        cv_.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
        sleep_until_ = INT64_MIN;
        continue;
      }
      // Fire in bounded batches so Stop/Reset callers are not shut out for long.
      for (int i = 0; i < 256 && !heap_.empty() && heap_[0]->when <= now; i++) {
        FireTopLocked(now, fns);
      }
      if (!fns.empty()) {
        lk.unlock();
        for (auto& fn : fns) timerPool().Submit(std::move(fn));
        fns.clear();
        lk.lock();
      }
    }
  }

  std::condition_variable cv_;
  // The deadline the service thread sleeps until; INT64_MIN while it is awake. Guarded by mu_.
  int64_t sleep_until_ = INT64_MIN;
};

class RealClockImpl final : public Clock {
 public:
  RealClockImpl() : Clock(std::make_shared<RealQueue>()) {}
  Time Now() override { return base::Now(); }
};

}  // namespace

namespace detail {
TickerHandle::~TickerHandle() {
  if (e) e->q->Stop(e.get());
}
}  // namespace detail

Chan<Time> Timer::C() const { return e_ ? e_->ch : Chan<Time>::Nil(); }

bool Timer::Stop() { return e_ ? e_->q->Stop(e_.get()) : false; }

bool Timer::Reset(Duration d) {
  if (!e_) Fatal("timer: Reset of a timer not made by a Clock");
  return e_->q->Reset(e_, d, 0);
}

Chan<Time> Ticker::C() const { return h_ ? h_->e->ch : Chan<Time>::Nil(); }

void Ticker::Stop() {
  if (h_) h_->e->q->Stop(h_->e.get());
}

void Ticker::Reset(Duration d) {
  if (!h_) Fatal("ticker: Reset of a ticker not made by a Clock");
  if (d <= Duration(0)) Fatal("non-positive interval for Ticker.Reset");
  h_->e->q->Reset(h_->e, d, d.Nanoseconds());
}

Clock::Clock(std::shared_ptr<detail::TimerQueue> q) : q_(std::move(q)) {}
Clock::~Clock() = default;

Timer Clock::NewTimer(Duration d) { return Timer(q_->Start(q_, d, 0, Chan<Time>(1), nullptr)); }

Timer Clock::AfterFunc(Duration d, std::function<void()> fn) {
  if (!fn) Fatal("clock: AfterFunc with an empty function");
  return Timer(q_->Start(q_, d, 0, Chan<Time>::Nil(), std::move(fn)));
}

Ticker Clock::NewTicker(Duration d) {
  if (d <= Duration(0)) Fatal("non-positive interval for NewTicker");
  auto h = std::make_shared<detail::TickerHandle>();
  h->e = q_->Start(q_, d, d.Nanoseconds(), Chan<Time>(1), nullptr);
  return Ticker(std::move(h));
}

Clock& RealClock() {
  static Clock* clock = new RealClockImpl();
  return *clock;
}

class FakeClock::Queue final : public detail::TimerQueue {
 public:
  explicit Queue(Time start) : start_(start) {}

  Time Now() {
    std::lock_guard lk(mu_);
    return start_.Add(Duration(now_));
  }

  void AdvanceBy(int64_t d) {
    std::unique_lock lk(mu_);
    int64_t target = (d > 0 && now_ > INT64_MAX - d) ? INT64_MAX : now_ + std::max<int64_t>(d, 0);
    std::vector<std::function<void()>> fns;
    while (!heap_.empty() && heap_[0]->when <= target) {
      now_ = std::max(now_, heap_[0]->when);
      FireTopLocked(target, fns);
      if (!fns.empty()) {
        // Run callbacks unlocked and at their own deadline, so they may use the clock.
        lk.unlock();
        for (auto& fn : fns) fn();
        fns.clear();
        lk.lock();
      }
    }
    now_ = std::max(now_, target);
  }

  int64_t Offset(Time t) {
    std::lock_guard lk(mu_);
    return t.Sub(start_).Nanoseconds() - now_;
  }

  bool WaitArmed(size_t n, Duration timeout) {
    std::unique_lock lk(mu_);
    return armed_cv_.wait_for(lk, std::chrono::nanoseconds(timeout.Nanoseconds()),
                              [&] { return heap_.size() >= n; });
  }

 protected:
  int64_t NowLocked() override { return now_; }
  Time FireTime(int64_t when) override { return start_.Add(Duration(when)); }
  void ArmedLocked(detail::TimerEntry*) override { armed_cv_.notify_all(); }

 private:
  const Time start_;
  int64_t now_ = 0;                   // ns since start_; guarded by mu_
  std::condition_variable armed_cv_;  // a timer was armed
};

FakeClock::FakeClock(Time start) : Clock(std::make_shared<Queue>(start)) {
  fq_ = static_cast<Queue*>(q_.get());
}

FakeClock::~FakeClock() { fq_->Clear(); }

Time FakeClock::Now() { return fq_->Now(); }

void FakeClock::Advance(Duration d) { fq_->AdvanceBy(d.Nanoseconds()); }

void FakeClock::SetNow(Time t) { fq_->AdvanceBy(fq_->Offset(t)); }

size_t FakeClock::Armed() { return fq_->Armed(); }

bool FakeClock::BlockUntil(size_t n, Duration timeout) { return fq_->WaitArmed(n, timeout); }

}  // namespace base

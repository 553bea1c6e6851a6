#include "vav/ipnlocal/watchdog.h"

#include <mutex>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/stack.h"

namespace ipnlocal {

// Shared with the timer functions, which may fire after the watchdog is gone.
struct deadlockWatchdog::State : std::enable_shared_from_this<State> {
  types::logger::Logf logf;
  base::Clock* clock = nullptr;
  std::function<void()> probeLocks;

  std::atomic<int64_t> lastDeadlockCheckUnix{0};   // the second the probe was last armed
  std::atomic<int64_t> deadlockChecksInFlight{0};  // guarded operations in progress

  base::Mutex deadlockTimerMu;  // guards the two timers and closed; held through a probe
  base::Timer deadlockProbeTimer;
  bool probeTimerMade = false;
  base::Timer deadlockTimer;
  bool deadlockTimerMade = false;
  bool closed = false;

  // The probe timer's action: the lock probe, under the timer lock, with the deadlock timer
  // running.
  void runDeadlockProbe() {
    std::lock_guard lk(deadlockTimerMu);
    if (closed || deadlockChecksInFlight.load() == 0) return;
    if (deadlockTimerMade) {
      deadlockTimer.Reset(kDeadlockDeadline);
    } else {
      std::weak_ptr<State> w = weak_from_this();
      deadlockTimer = clock->AfterFunc(kDeadlockDeadline, [w] {
        if (auto s = w.lock()) s->reportDeadlock();
      });
      deadlockTimerMade = true;
    }
    probeLocks();
    deadlockTimer.Stop();
  }

  // Withdraws one guarded operation; the last one stops the probe timer.
  void doneDeadlockCheck() {
    int64_t left = deadlockChecksInFlight.fetch_sub(1) - 1;
    if (left > 0) return;
    if (left < 0) {
      base::Fatal("ipnlocal: doneDeadlockCheck called without matching CheckDeadlocks");
    }
    std::lock_guard lk(deadlockTimerMu);
    if (probeTimerMade) deadlockProbeTimer.Stop();
  }

  // The deadlock timer's action: logs every thread's stack and stops the process.
  [[noreturn]] void reportDeadlock() {
    types::logger::Logf l = logf ? logf : types::logger::StderrLogf();
    l("ipnlocal watchdog goroutine stacks:\n%s", base::AllStacks());
    base::Fatal("ipnlocal: watchdog timeout");
  }
};

deadlockWatchdog::deadlockWatchdog(types::logger::Logf logf, base::Clock* clock,
                                   std::function<void()> probeLocks)
    : state_(std::make_shared<State>()) {
  state_->logf = std::move(logf);
  state_->clock = clock != nullptr ? clock : &base::RealClock();
  state_->probeLocks = probeLocks ? std::move(probeLocks) : [] {};
}

deadlockWatchdog::~deadlockWatchdog() {
  std::lock_guard lk(state_->deadlockTimerMu);
  state_->closed = true;
  if (state_->probeTimerMade) state_->deadlockProbeTimer.Stop();
  if (state_->deadlockTimerMade) state_->deadlockTimer.Stop();
}

std::function<void()> deadlockWatchdog::CheckDeadlocks() {
  State& s = *state_;
  auto done = [st = state_] { st->doneDeadlockCheck(); };
  if (s.deadlockChecksInFlight.fetch_add(1) + 1 != 1) return done;
  // The first operation in flight arms the probe, at most once per wall-clock second, so that
  // the timer lock is not taken on every entry.
  int64_t now = s.clock->Now().Unix();
  int64_t last = s.lastDeadlockCheckUnix.load();
  if (now == last || !s.lastDeadlockCheckUnix.compare_exchange_strong(last, now)) return done;
  std::lock_guard lk(s.deadlockTimerMu);
  if (s.closed) return done;
  if (s.probeTimerMade) {
    s.deadlockProbeTimer.Reset(kDeadlockProbeDelay);
  } else {
    std::weak_ptr<State> w = state_;
    s.deadlockProbeTimer = s.clock->AfterFunc(kDeadlockProbeDelay, [w] {
      if (auto st = w.lock()) st->runDeadlockProbe();
    });
    s.probeTimerMade = true;
  }
  return done;
}

int64_t deadlockWatchdog::checksInFlight() const { return state_->deadlockChecksInFlight.load(); }

void deadlockWatchdog::doneDeadlockCheck() { state_->doneDeadlockCheck(); }

}  // namespace ipnlocal

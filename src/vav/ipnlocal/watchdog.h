// The deadlock watchdog. Guarded entry points announce themselves (CheckDeadlocks) and
// withdraw (the returned done function). Once guarded work has been in progress for 5 s, a
// probe takes and releases the daemon's central locks; when the probe has not finished 30 s
// later, the process is deadlocked: the watchdog logs every thread's stack and stops it.
//
// Arm before taking the backend lock and disarm after releasing it: a done call that ends the
// guarded period waits for a running probe, and the probe waits for the backend lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/sync.h"
#include "base/time.h"
#include "types/logger/logger.h"

namespace ipnlocal {

// Guarded work this long in progress triggers a lock probe.
inline constexpr base::Duration kDeadlockProbeDelay = 5 * base::Second;
// A probe not finished this long after it started means a deadlock.
inline constexpr base::Duration kDeadlockDeadline = 30 * base::Second;

class deadlockWatchdog {
 public:
  // logf: where the stack dump goes (empty: standard error). clock: the backend's clock (null:
  // the real clock). probeLocks: takes and releases each central lock in turn, one at a time.
  deadlockWatchdog(types::logger::Logf logf, base::Clock* clock, std::function<void()> probeLocks);
  deadlockWatchdog(const deadlockWatchdog&) = delete;
  deadlockWatchdog& operator=(const deadlockWatchdog&) = delete;
  // Stops both timers, waiting for a running probe; a probe never runs afterwards. Must not be
  // called while holding a lock that the probe takes.
  ~deadlockWatchdog();

  // Announces a guarded operation; call the returned function exactly once when it ends.
  std::function<void()> CheckDeadlocks();
  // Withdraws one guarded operation (the function CheckDeadlocks returns).
  void doneDeadlockCheck();

  // The number of guarded operations in progress.
  int64_t checksInFlight() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ipnlocal

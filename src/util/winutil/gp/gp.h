// Group Policy: the critical section of a target as a lock (PolicyLock), the process-wide
// restriction that makes every Lock fail at once, change watching and change notification.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "base/sync.h"
#include "winapi/gpolicy.h"
#include "winapi/token.h"

namespace util::winutil::gp {

// The Group Policy target.
enum class Scope { Machine = 0, User = 1 };

inline const base::Error& ErrLockNotOpen =
    base::Sentinel("the lock has not been created or has already been closed");
inline const base::Error& ErrLockRestricted =
    base::Sentinel("the lock cannot be acquired due to a restriction in place");

// The Group Policy critical section of the machine or of a user, as a shared lock: concurrent
// holders share one entered section, which is left at the last Unlock.
class PolicyLock {
 public:
  // The machine's lock.
  static std::shared_ptr<PolicyLock> NewMachinePolicyLock();
  // A user's lock; without a token, the daemon's own user's. The section of a user given by
  // token is entered while impersonating that user.
  static base::Result<std::shared_ptr<PolicyLock>> NewUserPolicyLock(const winapi::Token* token);
  ~PolicyLock();

  // Enters (or shares) the section. ErrLockRestricted while restricted, ErrLockNotOpen after
  // Close (also for a Lock that was waiting when Close came).
  base::Error Lock();
  // Pairs a successful Lock.
  void Unlock();
  // Closes the lock; a waiting Lock gives up; the resources go at the last Unlock.
  base::Error Close();

  // For tests: the lock count (bit 0 open, 2 per holder) and whether the token is still held.
  int32_t LockCountForTest() const { return lockCnt_.load(); }
  bool HasTokenForTest();

  // Replaces the section functions (tests).
  using EnterFn = std::function<base::Result<winapi::PolicySectionHandle>(bool machine)>;
  using LeaveFn = std::function<base::Error(winapi::PolicySectionHandle)>;
  void SetSectionFnsForTest(EnterFn enter, LeaveFn leave);

 private:
  struct Handoff;
  explicit PolicyLock(Scope s);
  base::Error lockSlow();
  base::Error closeInternal();

  const Scope scope_;
  std::mutex tokenMu_;  // guards token_
  std::optional<winapi::Token> token_;
  EnterFn enterFn_;
  LeaveFn leaveFn_;
  std::atomic<bool> closing_{false};
  std::mutex pendingMu_;  // guards pending_
  std::shared_ptr<Handoff> pending_;
  base::Mutex mu_;  // serialises Lock and Unlock; guards handle_
  winapi::PolicySectionHandle handle_ = 0;
  std::atomic<int32_t> lockCnt_{1};
};

// Makes every PolicyLock::Lock fail with ErrLockRestricted until the returned function runs
// (its first call only counts).
std::function<void()> RestrictPolicyLocks();

// Calls handler whenever Group Policy of the target changes; changes that come while the
// handler runs merge into one further call.
class ChangeWatcher {
 public:
  static base::Result<std::unique_ptr<ChangeWatcher>> New(Scope scope,
                                                          std::function<void()> handler);
  ~ChangeWatcher();
  // Stops watching and waits for the handler to return; the handler is not called again.
  base::Error Close();

 private:
  ChangeWatcher() = default;
  std::shared_ptr<winapi::Event> stop_, notify_;
  std::function<void()> handler_;
  std::thread thread_;
};

// Tells Group Policy consumers that machine policy changed.
base::Error NotifyMachinePolicyChange();

}  // namespace util::winutil::gp

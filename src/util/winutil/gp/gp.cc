/*
 * Enters and leaves the policy critical section under a counted lock, and runs a handler on policy
 * change notifications. The first Lock enters the section on a helper thread, which passes the
 * handle back through a Handoff; nested Locks only raise the count, and the last Unlock leaves the
 * section. Bit 0 of lockCnt_ marks the lock as open and each Lock adds 2, so Close can clear the
 * bit while holders remain. Where mutexes nest, mu_ comes first, then pendingMu_, then the
 * Handoff's mu.
 */
#include "util/winutil/gp/gp.h"

#include "base/format.h"
#include "winapi/errors.h"

namespace util::winutil::gp {

namespace {
// Shared by the whole process: while it is above 0 every Lock is refused, nested ones included.
std::atomic<int32_t> lockRestrictionCount{0};
constexpr std::string_view kManagementProductName = "Larkspire";
}  // namespace

// The result of one acquisition, handed from the acquiring thread to the waiting Lock.
struct PolicyLock::Handoff {
  std::mutex mu;
  std::condition_variable cv;
  bool impersonated = false;  // impersonation done (or not needed)
  base::Error impersonateErr;
  bool hasResult = false;
  winapi::PolicySectionHandle handle = 0;
  base::Error err;
  bool closing = false;    // Close came while the Lock waited
  bool abandoned = false;  // the Lock gave up; the acquirer leaves the section itself
};

PolicyLock::PolicyLock(Scope s)
    : scope_(s),
      enterFn_([](bool machine) { return winapi::EnterCriticalPolicySection(machine); }),
      leaveFn_(
          [](winapi::PolicySectionHandle h) { return winapi::LeaveCriticalPolicySection(h); }) {}

PolicyLock::~PolicyLock() = default;

std::shared_ptr<PolicyLock> PolicyLock::NewMachinePolicyLock() {
  return std::shared_ptr<PolicyLock>(new PolicyLock(Scope::Machine));
}

base::Result<std::shared_ptr<PolicyLock>> PolicyLock::NewUserPolicyLock(
    const winapi::Token* token) {
  std::shared_ptr<PolicyLock> l(new PolicyLock(Scope::User));
  // Without a token the section is entered with no impersonation.
  if (token) l->token_ = *token;  // the duplicate: TOKEN_DUPLICATE | TOKEN_IMPERSONATE | QUERY
  return l;
}

void PolicyLock::SetSectionFnsForTest(EnterFn enter, LeaveFn leave) {
  enterFn_ = std::move(enter);
  leaveFn_ = std::move(leave);
}

bool PolicyLock::HasTokenForTest() {
  std::lock_guard lk(tokenMu_);
  return token_.has_value();
}

base::Error PolicyLock::Lock() {
  if (lockRestrictionCount.load() > 0) return ErrLockRestricted;
  std::lock_guard lk(mu_);
  // An open lock without holders counts 1, so the first Lock makes 3 and a nested one 5. An even
  // result such as 2 means Close came first, and the addition is undone.
  int32_t cnt = lockCnt_.fetch_add(2) + 2;
  if ((cnt & 1) == 0) {
    if (lockCnt_.fetch_sub(2) - 2 == 0) (void)closeInternal();
    return ErrLockNotOpen;
  }
  if (handle_ != 0) return nullptr;
  base::Error err = lockSlow();
  if (err) {
    // If Close cleared the open bit during the wait, the count goes from 2 to 0 here and this call
    // drops the token; otherwise it returns to 1.
    if (lockCnt_.fetch_sub(2) - 2 == 0) (void)closeInternal();
  }
  return err;
}

base::Error PolicyLock::lockSlow() {
  auto h = std::make_shared<Handoff>();
  {
    std::lock_guard lk(pendingMu_);
    // Checked under the mutex Close holds while setting closing_, so either this call sees the
    // flag or Close sees pending_ and wakes the wait.
    if (closing_.load()) return ErrLockNotOpen;
    pending_ = h;
  }
  std::optional<winapi::Token> token;
  {
    std::lock_guard lk(tokenMu_);
    token = token_;
  }
  bool machine = scope_ == Scope::Machine;
  // The detached thread may outlive this object, so it gets copies and touches no member.
  EnterFn enter = enterFn_;
  LeaveFn leave = leaveFn_;
  // Impersonation belongs to a thread, so the section is entered on a thread of its own that
  // impersonates, enters and reverts; a Close can abandon the wait without waiting for it.
  std::thread([h, token, machine, enter, leave] {
    bool impersonating = false;
    if (token) {
      if (auto err = winapi::ImpersonateLoggedOnUser(*token)) {
        std::lock_guard lk(h->mu);
        h->impersonated = true;
        h->impersonateErr = err;
        h->cv.notify_all();
        return;
      }
      impersonating = true;
    }
    {
      std::lock_guard lk(h->mu);
      h->impersonated = true;
      h->cv.notify_all();
    }
    auto r = enter(machine);
    {
      std::lock_guard lk(h->mu);
      // Tested under the same mutex that sets it, so exactly one side ends up responsible for an
      // entered section.
      if (h->abandoned) {
        if (r) (void)leave(*r);
      } else {
        h->hasResult = true;
        if (r) {
          h->handle = *r;
        } else {
          h->err = r.error();
        }
        h->cv.notify_all();
      }
    }
    if (impersonating) {
      if (auto err = winapi::RevertToSelf()) {
        base::Fatal(base::Sprintf("could not revert impersonation: %v", err));
      }
    }
  }).detach();

  std::unique_lock lk(h->mu);
  h->cv.wait(lk, [&] { return h->impersonated; });
  base::Error result;
  if (h->impersonateErr) {
    result = h->impersonateErr;
  } else {
    h->cv.wait(lk, [&] { return h->hasResult || h->closing; });
    // A result wins over a Close that arrived as well: the Lock succeeds, and its Unlock later
    // takes the count from 2 to 0.
    if (h->hasResult) {
      if (!h->err) handle_ = h->handle;
      result = h->err;
    } else {
      h->abandoned = true;
      result = ErrLockNotOpen;
    }
  }
  // Released before pendingMu_ is taken, because Close locks the two in the opposite order and
  // could deadlock with this thread.
  lk.unlock();
  std::lock_guard plk(pendingMu_);
  if (pending_ == h) pending_ = nullptr;
  return result;
}

void PolicyLock::Unlock() {
  std::lock_guard lk(mu_);
  int32_t cnt = lockCnt_.fetch_sub(2) - 2;
  if (cnt < 0) base::Fatal("negative lockCnt");
  // From 5 to 3 a holder remains and the section stays entered. From 3 to 1 it is left, and from 2
  // to 0 the token goes too. An Unlock without a Lock gives -1, which is fatal above.
  if (cnt > 1) return;
  if (handle_ != 0) {
    (void)leaveFn_(handle_);
    handle_ = 0;
  }
  if (cnt == 0) (void)closeInternal();
}

base::Error PolicyLock::Close() {
  // Close does not take mu_, since a waiting Lock holds it throughout and could then not be
  // interrupted.
  int32_t cnt = lockCnt_.load();
  if ((cnt & 1) == 0) return nullptr;
  {
    std::lock_guard lk(pendingMu_);
    closing_.store(true);
    if (pending_) {
      std::lock_guard hl(pending_->mu);
      pending_->closing = true;
      pending_->cv.notify_all();
    }
  }
  // A failed exchange reloads cnt, and a successful one leaves the previous value in it for the
  // test below.
  while (!lockCnt_.compare_exchange_weak(cnt, cnt & ~1)) {
  }
  if ((cnt & ~1) == 0) return closeInternal();
  return nullptr;
}

base::Error PolicyLock::closeInternal() {
  std::lock_guard lk(tokenMu_);
  token_.reset();  // CloseHandle of the duplicate
  return nullptr;
}

std::function<void()> RestrictPolicyLocks() {
  lockRestrictionCount.fetch_add(1);
  // Copies of the returned function share this flag, so repeated calls lower the count once.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done] {
    if (!done->exchange(true)) lockRestrictionCount.fetch_sub(1);
  };
}

base::Result<std::unique_ptr<ChangeWatcher>> ChangeWatcher::New(Scope scope,
                                                                std::function<void()> handler) {
  std::unique_ptr<ChangeWatcher> w(new ChangeWatcher());
  auto stop = winapi::Event::Create();
  if (!stop) return base::Unexpected(stop.error());
  auto notify = winapi::Event::Create();
  if (!notify) return base::Unexpected(notify.error());
  if (auto err = winapi::RegisterGPNotification(*notify, scope == Scope::Machine)) {
    return base::Unexpected(err);
  }
  w->stop_ = *stop;
  w->notify_ = *notify;
  w->handler_ = std::move(handler);
  w->thread_ = std::thread([s = w->stop_.get(), n = w->notify_.get(), fn = w->handler_] {
    // The order matters: index 1 runs the handler, while the stop event at index 0, or any other
    // result, ends the loop.
    winapi::Event* evs[] = {s, n};
    while (winapi::WaitForMultipleObjects(evs, base::Duration(-1)) == 1) fn();
  });
  return w;
}

ChangeWatcher::~ChangeWatcher() { (void)Close(); }

base::Error ChangeWatcher::Close() {
  if (!stop_) return nullptr;
  if (auto err = stop_->Set()) return err;
  (void)winapi::UnregisterGPNotification(notify_);
  // The thread uses raw pointers to both events, so it must end before they are released. The
  // handler must therefore not call Close, which would join its own thread.
  if (thread_.joinable()) thread_.join();
  stop_.reset();
  notify_.reset();
  handler_ = nullptr;
  return nullptr;
}

base::Error NotifyMachinePolicyChange() {
  uint32_t r = winapi::GenerateGPNotification(true, kManagementProductName, 0);
  if (r != 0) return winapi::MakeErrno(r);
  return nullptr;
}

}  // namespace util::winutil::gp

#include "util/coalescedop/coalescedop.h"

#include <mutex>

#include "base/workerpool.h"

namespace util::coalescedop {

CoalescedOp::CoalescedOp(std::function<void()> fn) : fn_(std::move(fn)) {}

CoalescedOp::~CoalescedOp() { Wait(); }

void CoalescedOp::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !running_; });
}

void CoalescedOp::Do() {
  std::lock_guard lock(mu_);
  if (running_) {
    pending_ = true;
    return;
  }
  running_ = true;
  // The pool adds workers while its tasks block, so a long fn cannot starve other pool work
  // into a deadlock.
  base::SharedPool().Submit([this] { Loop(); });
}

void CoalescedOp::Loop() {
  for (;;) {
    fn_();
    std::lock_guard lock(mu_);
    if (pending_) {
      pending_ = false;
      continue;
    }
    running_ = false;
    idle_.notify_all();
    return;
  }
}

}  // namespace util::coalescedop

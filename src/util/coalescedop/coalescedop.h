// Background runs of an operation, folding requests that arrive during a run into one more run.
#pragma once

#include <condition_variable>
#include <functional>

#include "base/sync.h"

namespace util::coalescedop {

// Runs fn in the background on Do. However many times Do is called while a run is in progress,
// exactly one more run follows it. fn never runs twice at once. Safe for concurrent use.
class CoalescedOp {
 public:
  explicit CoalescedOp(std::function<void()> fn);
  CoalescedOp(const CoalescedOp&) = delete;
  CoalescedOp& operator=(const CoalescedOp&) = delete;
  // Waits for a run in progress, and the run it owes, to finish. Must not be called from fn.
  ~CoalescedOp();

  // Starts a run on the shared worker pool, or, while one is in progress, asks for one more
  // after it. Never waits for fn.
  void Do();
  // Waits until no run is in progress or owed. Must not be called from fn.
  void Wait();

 private:
  void Loop();

  const std::function<void()> fn_;
  base::Mutex mu_;                    // guards running_ and pending_
  std::condition_variable_any idle_;  // signalled when running_ becomes false
  bool running_ = false;
  bool pending_ = false;
};

}  // namespace util::coalescedop

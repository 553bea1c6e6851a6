// ExecQueue runs functions one at a time, in the order added, on a pool task that exists only
// while there is work, so that an idle queue costs no thread and thousands of queues are cheap.
// Callers can wait until it drains, and shut it down.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "base/chan.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/sync.h"

namespace util::execqueue {

// Returned by Wait once the queue is shut down.
inline const base::Error& ErrExecQueueShutdown = base::Sentinel("execqueue shut down");

// A FIFO of functions run by one pool task at a time. The default value is an empty, open queue.
// Destroying the queue shuts it down; a function already running finishes on its own.
class ExecQueue {
 public:
  ExecQueue();
  ExecQueue(const ExecQueue&) = delete;
  ExecQueue& operator=(const ExecQueue&) = delete;
  ~ExecQueue();

  // Queues f behind every earlier function; dropped silently once the queue is shut down.
  void Add(std::function<void()> f);
  // Blocks until everything queued (also what is added meanwhile) has run. Returns ctx's error if
  // ctx ends first, ErrExecQueueShutdown if the queue is or becomes shut down. Must not be called
  // from one of the queue's own functions.
  base::Error Wait(const base::Context& ctx);
  // Marks the queue closed and cancels its context; does not wait. Functions still queued never
  // run.
  void Shutdown();
  // Shuts down as Shutdown does, then waits for the function in flight, if any, to return.
  // Returns ctx's error if ctx ends first.
  base::Error ShutdownAndWait(const base::Context& ctx);

  struct State;

 private:
  std::shared_ptr<State> s_;  // shared with the runner task
};

}  // namespace util::execqueue

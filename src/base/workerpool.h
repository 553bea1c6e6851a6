// A shared pool of worker threads and serial queues over it.
//
// Per-peer and per-timer work runs here instead of on threads of its own. Pool tasks may block
// (on a Chan, a Mutex, a Context): when every worker is busy and queued tasks have not started
// for a short while, the pool adds a thread, so tasks that wait for one another cannot starve
// the pool into a deadlock. Threads beyond the core count exit after a spell of idleness.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

namespace base {

class WorkerPool {
 public:
  // A pool of `threads` core workers (at least 1) that grows to at most `max_threads` while
  // starved.
  explicit WorkerPool(int threads, int max_threads = 1024);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Runs the tasks already queued, then stops and joins the workers.
  ~WorkerPool();

  // The process-wide pool: hardware concurrency workers, at least 2. Never destroyed.
  static WorkerPool& Shared();

  // Queues fn to run on a worker. Never blocks.
  void Submit(std::function<void()> fn);
  // The current number of worker threads.
  int Threads() const;

 private:
  void Worker(bool core);
  void Monitor();
  void SpawnLocked(bool core);

  const int core_;
  const int max_;
  mutable std::mutex mu_;               // guards everything below
  std::condition_variable work_cv_;     // tasks queued, or stopping
  std::condition_variable monitor_cv_;  // starvation possible, or stopping
  std::condition_variable exit_cv_;     // a worker exited
  std::deque<std::function<void()>> tasks_;
  int threads_ = 0;
  int idle_ = 0;
  uint64_t started_ = 0;  // tasks taken off the queue, the monitor's progress signal
  bool stop_ = false;
  std::thread monitor_;
};

// The shared pool.
inline WorkerPool& SharedPool() { return WorkerPool::Shared(); }

// Runs each of works on the shared pool while this thread runs own, and returns once all have
// ended. An exception from any is passed on only then, so that none outlives what another
// reads. Work no worker has started by the time own ends runs here: a busy pool makes them
// serial, not late.
void RunAlongside(std::span<const std::function<void()>> works, const std::function<void()>& own);

// Runs functions one at a time, in the order added, on a pool; no thread of its own, so
// thousands are cheap. Copies are not allowed; destroying the queue closes it.
class SerialQueue {
 public:
  explicit SerialQueue(WorkerPool& pool = WorkerPool::Shared());
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  ~SerialQueue();

  // Queues fn behind the functions already added; false (fn dropped) once closed.
  bool Add(std::function<void()> fn);
  // Blocks until every function added so far has run. Calling it from one of the queue's own
  // functions is a programming error (Fatal).
  void Wait();
  // Stops the queue: functions not yet started are dropped (destroyed without running), later
  // Adds are refused, and Close waits for the running function to return, unless called from
  // that function itself.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace base

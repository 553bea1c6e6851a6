// A peer's bounded FIFO of containers, drained in order by one task at a time on the shared
// worker pool: the peer's sequential sender or receiver without a thread of its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "base/workerpool.h"
#include "wireguard/device/device.h"

namespace wireguard::device {

template <class C>
class SerialQueue : public std::enable_shared_from_this<SerialQueue<C>> {
 public:
  // process handles one container in order; finished runs once after Close when drained.
  SerialQueue(size_t cap, std::function<void(C*)> process, std::function<void()> finished)
      : cap_(cap), process_(std::move(process)), finished_(std::move(finished)) {}

  // Appends c, waiting while the queue is full; false once closed.
  bool Push(C* c) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return q_.size() < cap_ || closed_; });
    if (closed_) return false;
    q_.push_back(c);
    if (!running_) {
      running_ = true;
      lock.unlock();
      base::SharedPool().Submit([self = this->shared_from_this()] { self->Drain(); });
    }
    return true;
  }

  // Takes the oldest container without waiting, or none.
  C* TryPop() {
    std::lock_guard lock(mu_);
    if (q_.empty()) return nullptr;
    C* c = q_.front();
    q_.pop_front();
    notFull_.notify_one();
    return c;
  }

  // Ends the stream: what is queued is still processed, then finished runs.
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    notFull_.notify_all();
    if (!running_ && !finishedRun_) {
      finishedRun_ = true;
      lock.unlock();
      finished_();
    }
  }

 private:
  void Drain() {
    for (;;) {
      std::unique_lock lock(mu_);
      if (q_.empty()) {
        running_ = false;
        if (closed_ && !finishedRun_) {
          finishedRun_ = true;
          lock.unlock();
          finished_();
        }
        return;
      }
      C* c = q_.front();
      q_.pop_front();
      notFull_.notify_one();
      lock.unlock();
      process_(c);
    }
  }

  const size_t cap_;
  std::function<void(C*)> process_;
  std::function<void()> finished_;
  std::mutex mu_;  // guards everything below
  std::condition_variable notFull_;
  std::deque<C*> q_;
  bool running_ = false;
  bool closed_ = false;
  bool finishedRun_ = false;
};

}  // namespace wireguard::device

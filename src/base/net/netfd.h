// A non-blocking socket descriptor with deadlines, driven by the process-wide poller.
//
// One poller thread waits on an edge-triggered epoll set for every socket. A blocked operation
// waits on its descriptor's condition variable until the poller reports new readiness, its
// deadline passes, or the descriptor is closed. The descriptor's number is released only when no
// operation is in flight, so a concurrent Close never lets an operation touch a reused number.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/errors.h"
#include "base/time.h"

namespace base::net {

class NetFD {
 public:
  enum Dir { kRead = 0, kWrite = 1 };

  // Takes ownership of fd, makes it non-blocking and registers it with the poller.
  static Result<std::shared_ptr<NetFD>> New(int fd);
  ~NetFD();
  NetFD(const NetFD&) = delete;
  NetFD& operator=(const NetFD&) = delete;

  // Runs op(fd) until it succeeds or fails with something other than EAGAIN, waiting for
  // readiness in direction dir between attempts. op returns the system call's result (-1 with
  // errno set on failure). Returns the non-negative result, or ErrClosed, the timeout error or
  // the system error.
  Result<ssize_t> Run(Dir dir, const std::function<ssize_t(int)>& op);

  // Waits for readiness in dir once (used for a non-blocking connect). Returns null on
  // readiness, and also early, when Wake is called, so the caller can re-check a cancellation.
  Error WaitReady(Dir dir);

  Error SetDeadline(Dir dir, Time t);
  // Wakes blocked operations so they re-check their state (after an external cancellation).
  void Wake();
  // Marks the descriptor closed: blocked and later operations fail with ErrClosed. The number
  // is closed once the last in-flight operation returns.
  Error Close();
  bool Closed() const;

  // The raw descriptor, for socket options; valid until Close.
  int Sysfd() const { return fd_; }

  // Called by the poller thread.
  void Notify(uint32_t events);

 private:
  explicit NetFD(int fd) : fd_(fd) {}
  bool Enter();
  void Exit();
  // Waits until the readiness sequence of dir moves past seq; false with err set otherwise.
  bool WaitLocked(std::unique_lock<std::mutex>& lock, Dir dir, uint64_t seq, Error& err);

  const int fd_;
  uint64_t poll_key_ = 0;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  uint64_t seq_[2] = {0, 0};  // readiness events seen, per direction
  Time deadline_[2];          // zero: none
  uint64_t wakes_ = 0;  // Wake calls, so WaitReady returns to re-check its caller's state
  bool closed_ = false;
  bool released_ = false;  // the number has been closed
  int inflight_ = 0;
};

}  // namespace base::net

// A non-blocking socket descriptor with deadlines.
//
// An operation that would block waits in poll(2) on its own thread, on the descriptor and on a
// per-direction wake descriptor (an eventfd, made on first use) that SetDeadline, Wake and Close
// signal. The kernel wakes the waiter directly, so a blocked read costs one wake-up. Operations
// in one direction are serialised (two concurrent Reads take turns), so each direction has at
// most one waiter. The descriptor's number is released only when no operation is in flight, so
// a concurrent Close never lets an operation touch a reused number.
//
// NotifyReady waits without a thread instead: the shared Poller calls back once the descriptor is
// ready, for code that must not hold a thread while outside input keeps it waiting.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/errors.h"
#include "base/sync.h"
#include "base/time.h"

namespace base::net {

class NetFD : public std::enable_shared_from_this<NetFD> {
 public:
  enum Dir { kRead = 0, kWrite = 1 };

  // Takes ownership of fd and makes it non-blocking.
  static Result<std::shared_ptr<NetFD>> New(int fd);
  ~NetFD();
  NetFD(const NetFD&) = delete;
  NetFD& operator=(const NetFD&) = delete;

  // Runs op(fd) until it succeeds or fails with something other than EAGAIN, waiting for
  // readiness in direction dir between attempts. op returns the system call's result (-1 with
  // errno set on failure). Returns the non-negative result, or ErrClosed, the timeout error or
  // the system error.
  //
  // want (reads only, 0: none) is the byte count op asks for. A read that got fewer most likely
  // drained the socket, so the next such read waits for readiness before its first attempt
  // instead of failing one with EAGAIN first; after a full read it tries at once.
  Result<ssize_t> Run(Dir dir, const std::function<ssize_t(int)>& op, size_t want = 0);

  // Waits for readiness in dir once (used for a non-blocking connect). Returns null on
  // readiness, and also early, when Wake is called, so the caller can re-check a cancellation.
  Error WaitReady(Dir dir);

  // Calls fn once, without a thread waiting, when an operation in dir may make progress: the
  // descriptor is ready (or has an error or end waiting), dir's deadline passes, or the
  // descriptor is closed. fn runs on a polling thread (on Close's thread for a close, before
  // Close returns) and must not block. ErrClosed, and fn dropped, once closed. One such wait per
  // direction at a time.
  Error NotifyReady(Dir dir, std::function<void()> fn);

  Error SetDeadline(Dir dir, Time t);
  // For a socket whose messages sent are most often answered soon: after traffic through it
  // (a read or a write that succeeded) within d of the traffic before, a read polls the socket
  // for d before it sleeps, and a write wakes a sleeping read to do so, so that an exchange
  // back to back costs the reader no wake-up while a lone packet costs no polling. Zero (the
  // default) turns it off.
  void SetReadPoll(Duration d);
  // Wakes blocked operations so they re-check their state (after an external cancellation).
  void Wake();
  // Marks the descriptor closed: blocked and later operations fail with ErrClosed. Wakes the
  // in-flight operations and waits for them to return, so the number (and its bound address) is
  // released when Close returns. Must not be called from inside an operation on this object.
  Error Close();
  bool Closed() const;

  // The raw descriptor, for socket options; valid until Close.
  int Sysfd() const { return fd_; }

 private:
  explicit NetFD(int fd) : fd_(fd) {}
  bool Enter();
  void Exit();
  // Waits once for readiness of dir or a wake; false with err set on close or deadline.
  bool Wait(Dir dir, bool& woken, Error& err);
  // Signals the wake descriptor of dir, if a waiter made one.
  void SignalLocked(Dir dir);
  // Runs and clears dir's NotifyReady callback (from the poller).
  void fireNotify(Dir dir);
  // Removes the descriptor from the poller before its number is closed.
  void forgetLocked();
  // With read polling on, marks traffic now; a write also wakes a sleeping reader.
  void noteTraffic(Dir dir);
  // Whether a read should poll again rather than wait.
  bool pollingRead() const;

  const int fd_;
  TrafficPoll readPoll_;  // read polling after traffic (steady clock nanoseconds)
  std::atomic<bool> readParked_{false}, closing_{false};  // a read sleeps in Wait; closed
  std::mutex op_mu_[2];     // serialises operations per direction (one waiter each)
  bool readShort_ = false;  // the last read with a want got fewer bytes; guarded by op_mu_[kRead]
  std::atomic<bool> readNotified_{false};  // a read readiness wait fired: the next read tries

  mutable std::mutex mu_;      // guards everything below
  int wake_fd_[2] = {-1, -1};  // eventfds, made on first wait; closed with the object
  Time deadline_[2];           // zero: none
  bool closed_ = false;
  bool released_ = false;  // the number has been closed
  int inflight_ = 0;
  uint64_t notifyID_[2] = {0, 0};      // pending NotifyReady waits of the shared poller
  std::function<void()> notifyFn_[2];  // their callbacks
  bool polled_ = false;                // the descriptor was ever given to the poller
  // An operation in dir is in (or about to enter) poll: set under mu_ with the timeout read, so
  // a deadline change signals only a waiter that may have read the old one.
  std::atomic<bool> waiting_[2] = {false, false};
  std::condition_variable released_cv_;  // signalled when released_ becomes true
};

}  // namespace base::net

#include "base/net/netfd.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/defer.h"
#include "base/errno.h"
#include "base/net/conn.h"
#include "base/net/poller.h"

namespace base::net {

namespace {

Error SysError(const char* what, int err) { return SyscallErr(what, err); }

// The poll timeout for a deadline: -1 for none, else whole milliseconds rounded up, so a
// waiter never wakes just before its deadline and spins.
int PollTimeout(const Time& deadline) {
  if (deadline.IsZero()) return -1;
  Duration left = Until(deadline);
  if (left <= Duration(0)) return 0;
  int64_t ms = (left.Nanoseconds() + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : int(ms);
}

}  // namespace

Result<std::shared_ptr<NetFD>> NetFD::New(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    Error err = SysError("fcntl", errno);
    ::close(fd);
    return Unexpected(err);
  }
  return std::shared_ptr<NetFD>(new NetFD(fd));
}

NetFD::~NetFD() {
  // A wait still pending holds only a weak reference: take it back so the poller forgets fd_.
  for (uint64_t& id : notifyID_) {
    if (id != 0) Poller::Shared().Cancel(id);
    id = 0;
  }
  if (!released_) {
    forgetLocked();
    ::close(fd_);
  }
  for (int w : wake_fd_) {
    if (w >= 0) ::close(w);
  }
}

bool NetFD::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  inflight_++;
  return true;
}

void NetFD::Exit() {
  std::lock_guard lock(mu_);
  if (--inflight_ == 0 && closed_ && !released_) {
    released_ = true;
    forgetLocked();
    ::close(fd_);
    released_cv_.notify_all();
  }
}

void NetFD::SignalLocked(Dir dir) {
  if (wake_fd_[dir] >= 0) {
    uint64_t one = 1;
    // A full counter already wakes the waiter; nothing to do on failure.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_[dir], &one, sizeof one);
  }
}

bool NetFD::Wait(Dir dir, bool& woken, Error& err) {
  int wake;
  int timeout;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      err = ErrClosed;
      return false;
    }
    if (wake_fd_[dir] < 0) {
      wake_fd_[dir] = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_fd_[dir] < 0) {
        err = SysError("eventfd", errno);
        return false;
      }
    }
    wake = wake_fd_[dir];
    timeout = PollTimeout(deadline_[dir]);
    if (timeout == 0) {
      err = ErrDeadlineExceeded;
      return false;
    }
    waiting_[dir].store(true, std::memory_order_relaxed);
  }
  // fd_ stays open while this operation is in flight (Enter/Exit), so polling it is safe.
  pollfd p[2] = {{fd_, short(dir == kRead ? POLLIN : POLLOUT), 0}, {wake, POLLIN, 0}};
  int r = ::poll(p, 2, timeout);
  // A deadline set from now on is read under mu_ by the next attempt, which needs no signal.
  waiting_[dir].store(false, std::memory_order_relaxed);
  if (r < 0 && errno != EINTR) {
    err = SysError("poll", errno);
    return false;
  }
  woken = false;
  if (r > 0 && (p[1].revents & POLLIN)) {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(wake, &v, sizeof v);
    woken = true;
  }
  return true;
}

Result<ssize_t> NetFD::Run(Dir dir, const std::function<ssize_t(int)>& op, size_t want) {
  if (!Enter()) return Unexpected(ErrClosed);
  Defer exit([this] { Exit(); });
  std::lock_guard op_lock(op_mu_[dir]);
  if (dir != kRead) want = 0;
  // A polling reader tries at once: its spin, not a wait, is what saves the wake-up.
  bool waitFirst = want > 0 && readShort_ && !pollingRead() &&
                   !readNotified_.exchange(false, std::memory_order_relaxed);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Unexpected(ErrClosed);
      Time dl = deadline_[dir];
      if (!dl.IsZero() && Until(dl) <= Duration(0)) return Unexpected(ErrDeadlineExceeded);
    }
    if (!waitFirst) {
      ssize_t n = op(fd_);
      if (n >= 0) {
        if (want > 0) readShort_ = size_t(n) < want;
        noteTraffic(dir);
        return n;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) {
        return Unexpected(SysError(dir == kRead ? "read" : "write", e));
      }
    }
    waitFirst = false;
    if (dir == kRead && pollingRead()) {
      // The CPU goes to any other thread ready to run on it (often the one whose packet is
      // awaited): a poller must not delay what it waits for.
      sched_yield();
      continue;
    }
    bool woken;
    Error err;
    if (dir == kRead) readParked_.store(true, std::memory_order_seq_cst);
    const bool ok = Wait(dir, woken, err);
    if (dir == kRead) readParked_.store(false, std::memory_order_relaxed);
    if (!ok) return Unexpected(err);
  }
}

void NetFD::SetReadPoll(Duration d) { readPoll_.SetWindow(std::max<int64_t>(0, d.Nanoseconds())); }

void NetFD::noteTraffic(Dir dir) {
  if (!readPoll_.Note(MonoNanos())) return;
  if (dir == kWrite && readParked_.load(std::memory_order_seq_cst) && readParked_.exchange(false)) {
    std::lock_guard lock(mu_);
    SignalLocked(kRead);
  }
}

bool NetFD::pollingRead() const {
  return !closing_.load(std::memory_order_relaxed) && readPoll_.Polling(MonoNanos());
}

Error NetFD::WaitReady(Dir dir) {
  if (!Enter()) return ErrClosed;
  Defer exit([this] { Exit(); });
  std::lock_guard op_lock(op_mu_[dir]);
  for (;;) {
    bool woken = false;
    Error err;
    if (!Wait(dir, woken, err)) return err;
    if (woken) return nullptr;  // the caller re-checks why it was woken
    pollfd p{fd_, short(dir == kRead ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) > 0) return nullptr;
  }
}

Error NetFD::SetDeadline(Dir dir, Time t) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  deadline_[dir] = t;
  // Only a waiter in poll needs waking to see the new deadline: signalling an idle descriptor
  // would cost its next wait a spurious return (and every keep-alive request two system calls).
  if (waiting_[dir].load(std::memory_order_relaxed)) SignalLocked(dir);
  if (notifyID_[dir] != 0) Poller::Shared().Reset(notifyID_[dir], t);
  return nullptr;
}

Error NetFD::NotifyReady(Dir dir, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  if (notifyID_[dir] != 0) Fatal("netfd: a second NotifyReady in one direction");
  notifyFn_[dir] = std::move(fn);
  polled_ = true;
  std::weak_ptr<NetFD> weak = weak_from_this();
  notifyID_[dir] =
      Poller::Shared().Wait(fd_, dir == kRead, deadline_[dir], [weak, dir](Poller::Event) {
        if (auto self = weak.lock()) self->fireNotify(dir);
      });
  return nullptr;
}

void NetFD::fireNotify(Dir dir) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    notifyID_[dir] = 0;
    if (dir == kRead) readNotified_.store(true, std::memory_order_relaxed);
    fn = std::move(notifyFn_[dir]);
    notifyFn_[dir] = nullptr;
  }
  if (fn) fn();
}

void NetFD::forgetLocked() {
  if (polled_) Poller::Shared().Forget(fd_);
}

void NetFD::Wake() {
  std::lock_guard lock(mu_);
  SignalLocked(kRead);
  SignalLocked(kWrite);
}

Error NetFD::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return ErrClosed;
  closed_ = true;
  closing_.store(true, std::memory_order_relaxed);
  SignalLocked(kRead);
  SignalLocked(kWrite);
  // Pending readiness waits end with the close: their callbacks run here, outside the lock (a
  // callback that already started on the poller has finished once Cancel returns).
  uint64_t ids[2] = {notifyID_[0], notifyID_[1]};
  lock.unlock();
  for (int d : {kRead, kWrite}) {
    if (ids[d] != 0 && Poller::Shared().Cancel(ids[d])) fireNotify(Dir(d));
  }
  lock.lock();
  if (inflight_ == 0 && !released_) {
    released_ = true;
    forgetLocked();
    ::close(fd_);
  }
  // The woken operations see closed_ and leave at once; the last one closes the number. A
  // caller that rebinds the same port right after Close needs it gone.
  released_cv_.wait(lock, [this] { return released_; });
  return nullptr;
}

bool NetFD::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace base::net

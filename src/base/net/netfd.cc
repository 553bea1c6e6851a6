#include "base/net/netfd.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/errno.h"
#include "base/format.h"
#include "base/net/conn.h"

namespace base::net {

namespace {

// The process-wide poller: one thread, one epoll set, a slot table mapping event keys to
// descriptors. A key holds the slot index and a generation, so an event that arrives after a
// descriptor went away finds nothing.
class Poller {
 public:
  static Poller& Get() {
    static Poller* p = new Poller();  // lives for the whole process
    return *p;
  }

  Result<uint64_t> Register(int fd, const std::shared_ptr<NetFD>& nfd) {
    uint64_t key;
    {
      std::lock_guard lock(mu_);
      uint32_t idx;
      if (!free_.empty()) {
        idx = free_.back();
        free_.pop_back();
      } else {
        idx = uint32_t(slots_.size());
        slots_.emplace_back();
      }
      Slot& s = slots_[idx];
      s.gen++;
      s.fd = nfd;
      key = (uint64_t(s.gen) << 32) | idx;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = key;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      int e = errno;
      Unregister(key);
      return Unexpected(Errorf("epoll_ctl: %s", std::strerror(e)));
    }
    return key;
  }

  void Unregister(uint64_t key) {
    std::lock_guard lock(mu_);
    uint32_t idx = uint32_t(key);
    if (idx >= slots_.size() || slots_[idx].gen != uint32_t(key >> 32)) return;
    slots_[idx].fd.reset();
    slots_[idx].gen++;
    free_.push_back(idx);
  }

 private:
  struct Slot {
    uint32_t gen = 0;
    std::weak_ptr<NetFD> fd;
  };

  Poller() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) Fatal(Sprintf("netpoll: epoll_create1: %s", std::strerror(errno)));
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::vector<epoll_event> evs(256);
    for (;;) {
      int n = epoll_wait(ep_, evs.data(), int(evs.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        Fatal(Sprintf("netpoll: epoll_wait: %s", std::strerror(errno)));
      }
      for (int i = 0; i < n; i++) {
        std::shared_ptr<NetFD> fd;
        uint64_t key = evs[size_t(i)].data.u64;
        {
          std::lock_guard lock(mu_);
          uint32_t idx = uint32_t(key);
          if (idx < slots_.size() && slots_[idx].gen == uint32_t(key >> 32)) {
            fd = slots_[idx].fd.lock();
          }
        }
        if (fd) fd->Notify(evs[size_t(i)].events);
      }
    }
  }

  int ep_ = -1;
  std::mutex mu_;  // guards slots_ and free_
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
};

Error SysError(const char* what, int err) { return SyscallErr(what, err); }

}  // namespace

Result<std::shared_ptr<NetFD>> NetFD::New(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    Error err = SysError("fcntl", errno);
    ::close(fd);
    return Unexpected(err);
  }
  std::shared_ptr<NetFD> nfd(new NetFD(fd));
  auto key = Poller::Get().Register(fd, nfd);
  if (!key) {
    nfd->Close();
    return Unexpected(key.error());
  }
  nfd->poll_key_ = *key;
  return nfd;
}

NetFD::~NetFD() {
  Poller::Get().Unregister(poll_key_);
  if (!released_) ::close(fd_);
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
    ::close(fd_);
  }
}

void NetFD::Notify(uint32_t events) {
  std::lock_guard lock(mu_);
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) seq_[kRead]++;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) seq_[kWrite]++;
  cv_.notify_all();
}

void NetFD::Wake() {
  std::lock_guard lock(mu_);
  wakes_++;
  cv_.notify_all();
}

bool NetFD::WaitLocked(std::unique_lock<std::mutex>& lock, Dir dir, uint64_t seq, Error& err) {
  for (;;) {
    if (closed_) {
      err = ErrClosed;
      return false;
    }
    if (seq_[dir] != seq) return true;
    Time dl = deadline_[dir];
    if (dl.IsZero()) {
      cv_.wait(lock);
      continue;
    }
    Duration left = Until(dl);
    if (left <= Duration(0)) {
      err = ErrDeadlineExceeded;
      return false;
    }
    cv_.wait_for(lock, std::chrono::nanoseconds(left.Nanoseconds()));
  }
}

Result<ssize_t> NetFD::Run(Dir dir, const std::function<ssize_t(int)>& op) {
  if (!Enter()) return Unexpected(ErrClosed);
  struct Guard {
    NetFD* f;
    ~Guard() { f->Exit(); }
  } guard{this};
  for (;;) {
    uint64_t seq;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Unexpected(ErrClosed);
      Time dl = deadline_[dir];
      if (!dl.IsZero() && Until(dl) <= Duration(0)) return Unexpected(ErrDeadlineExceeded);
      seq = seq_[dir];
    }
    ssize_t n = op(fd_);
    if (n >= 0) return n;
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return Unexpected(SysError(dir == kRead ? "read" : "write", e));
    std::unique_lock lock(mu_);
    Error err;
    if (!WaitLocked(lock, dir, seq, err)) return Unexpected(err);
  }
}

Error NetFD::WaitReady(Dir dir) {
  if (!Enter()) return ErrClosed;
  struct Guard {
    NetFD* f;
    ~Guard() { f->Exit(); }
  } guard{this};
  std::unique_lock lock(mu_);
  // Readiness already reported counts: a connect that completed before we waited must not hang.
  uint64_t wakes = wakes_;
  while (seq_[dir] == 0 && wakes_ == wakes) {
    if (closed_) return ErrClosed;
    Time dl = deadline_[dir];
    if (dl.IsZero()) {
      cv_.wait(lock);
      continue;
    }
    Duration left = Until(dl);
    if (left <= Duration(0)) return ErrDeadlineExceeded;
    cv_.wait_for(lock, std::chrono::nanoseconds(left.Nanoseconds()));
  }
  return nullptr;
}

Error NetFD::SetDeadline(Dir dir, Time t) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  deadline_[dir] = t;
  cv_.notify_all();
  return nullptr;
}

Error NetFD::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  closed_ = true;
  cv_.notify_all();
  if (inflight_ == 0 && !released_) {
    released_ = true;
    ::close(fd_);
  }
  return nullptr;
}

bool NetFD::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace base::net

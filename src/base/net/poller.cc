#include "base/net/poller.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/errors.h"
#include "base/format.h"

namespace base::net {

namespace {

// Low bits of a WaitID name its loop.
constexpr int kLoopBits = 4;
constexpr int kMaxLoops = 1 << kLoopBits;

int64_t MonoDeadline(Time t) {
  if (t.IsZero()) return 0;
  int64_t left = Until(t).Nanoseconds();
  int64_t now = MonoNanos();
  if (left <= 0) return now;
  return left > INT64_MAX - now ? INT64_MAX : now + left;
}

}  // namespace

class Poller::Loop {
 public:
  explicit Loop(int index) : index_(index) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ < 0 || wake_ < 0) Fatal("poller: epoll or eventfd failed");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) Fatal("poller: epoll_ctl failed");
    thread_ = std::thread([this] { run(); });
  }

  ~Loop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    signal();
    thread_.join();
    close(ep_);
    close(wake_);
  }

  WaitID Add(int fd, bool read, int64_t deadline, Callback fn) {
    std::lock_guard lock(mu_);
    WaitID id = (++seq_ << kLoopBits) | WaitID(index_);
    if (fd >= 0) {
      FdEntry& e = fds_[fd];
      WaitID& slot = read ? e.r : e.w;
      if (slot != 0)
        Fatal(Sprintf("poller: a second %s wait on descriptor %d", read ? "read" : "write", fd));
      slot = id;
      updateLocked(fd, e);
    }
    waits_.emplace(id, Entry{fd, read, deadline, std::move(fn)});
    if (deadline != 0) {
      deadlines_.emplace(deadline, id);
      if (deadline < sleepUntil_) signal();
    }
    return id;
  }

  bool Reset(WaitID id, int64_t deadline) {
    std::lock_guard lock(mu_);
    auto it = waits_.find(id);
    if (it == waits_.end()) return false;
    if (it->second.deadline != 0) deadlines_.erase({it->second.deadline, id});
    it->second.deadline = deadline;
    if (deadline != 0) {
      deadlines_.emplace(deadline, id);
      if (deadline < sleepUntil_) signal();
    }
    return true;
  }

  bool Cancel(WaitID id) {
    std::unique_lock lock(mu_);
    auto it = waits_.find(id);
    if (it != waits_.end()) {
      Callback drop = std::move(it->second.fn);
      removeLocked(id, it->second);
      waits_.erase(it);
      lock.unlock();
      return true;  // drop is destroyed here, outside the lock
    }
    if (std::this_thread::get_id() == thread_.get_id()) return false;
    ran_cv_.wait(lock, [&] { return running_ != id && !firing_.contains(id); });
    return false;
  }

  void Forget(int fd) {
    std::lock_guard lock(mu_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return;
    if (it->second.r != 0 || it->second.w != 0) {
      Fatal(Sprintf("poller: descriptor %d forgotten with waits pending", fd));
    }
    if (it->second.registered) epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    fds_.erase(it);
  }

  size_t Pending() const {
    std::lock_guard lock(mu_);
    return waits_.size();
  }

 private:
  static constexpr uint64_t kWakeKey = UINT64_MAX;

  struct Entry {
    int fd;  // -1: a timer
    bool read;
    int64_t deadline;  // MonoNanos, 0: none
    Callback fn;
  };
  // A descriptor's waits and its epoll registration. The registration is one-shot: once it
  // fires the kernel disables it, and the next wait re-arms it with one epoll_ctl.
  struct FdEntry {
    WaitID r = 0, w = 0;
    bool registered = false;  // added to the epoll set (armed or disabled)
    uint32_t armed = 0;       // the interest armed now; 0 once fired or disarmed
  };

  void signal() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  // Arms fd's registration for what its waits want, if that changed.
  void updateLocked(int fd, FdEntry& e) {
    uint32_t want = (e.r ? uint32_t(EPOLLIN | EPOLLRDHUP) : 0u) | (e.w ? uint32_t(EPOLLOUT) : 0u);
    if (want == e.armed) return;
    if (want == 0) {
      // Leaving a stale interest armed costs at most one spurious wake; disarming would cost a
      // system call on every cancel.
      return;
    }
    epoll_event ev{};
    ev.events = want | EPOLLONESHOT;
    ev.data.u64 = uint64_t(fd);
    int op = e.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int r = epoll_ctl(ep_, op, fd, &ev);
    if (r != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) {
      // The number was closed and reused without Forget: register the new file.
      r = epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    } else if (r != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) {
      r = epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
    }
    if (r != 0) {
      // Not pollable (a regular file) or already closed: report it ready at once, and the
      // caller's next operation meets the descriptor's real state.
      e.registered = false;
      e.armed = 0;
      immediate_.push_back(fd);
      signal();
      return;
    }
    e.registered = true;
    e.armed = want;
  }

  void removeLocked(WaitID id, Entry& w) {
    if (w.deadline != 0) deadlines_.erase({w.deadline, id});
    if (w.fd < 0) return;
    auto it = fds_.find(w.fd);
    if (it == fds_.end()) return;
    (w.read ? it->second.r : it->second.w) = 0;
  }

  // Moves the waits of fd that events satisfies out to fire.
  void takeReadyLocked(int fd, uint32_t events, std::vector<std::pair<WaitID, Callback>>& out) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return;
    FdEntry& e = it->second;
    e.armed = 0;  // a one-shot registration is disabled once it reports
    const bool bad = events & (EPOLLERR | EPOLLHUP);
    for (bool read : {true, false}) {
      WaitID& slot = read ? e.r : e.w;
      if (slot == 0) continue;
      bool ready = bad || (read ? (events & (EPOLLIN | EPOLLRDHUP)) : (events & EPOLLOUT));
      if (!ready) continue;
      auto w = waits_.find(slot);
      if (w != waits_.end()) {
        if (w->second.deadline != 0) deadlines_.erase({w->second.deadline, slot});
        out.emplace_back(slot, std::move(w->second.fn));
        firing_.insert(slot);
        waits_.erase(w);
      }
      slot = 0;
    }
    updateLocked(fd, e);  // re-arm for a wait that remains
  }

  void fire(std::vector<std::pair<WaitID, Callback>>& batch, Event ev) {
    for (auto& [id, fn] : batch) {
      {
        std::lock_guard lock(mu_);
        firing_.erase(id);
        running_ = id;
      }
      fn(ev);
      fn = nullptr;
      std::lock_guard lock(mu_);
      running_ = 0;
      ran_cv_.notify_all();
    }
    batch.clear();
  }

  void run() {
    pthread_setname_np(pthread_self(), "poller");
    epoll_event evs[128];
    std::vector<std::pair<WaitID, Callback>> ready, expired;
    for (;;) {
      int timeout;
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
        if (!immediate_.empty()) {
          timeout = 0;
        } else if (deadlines_.empty()) {
          timeout = -1;
          sleepUntil_ = INT64_MAX;
        } else {
          sleepUntil_ = deadlines_.begin()->first;
          int64_t left = sleepUntil_ - MonoNanos();
          // Whole milliseconds rounded up, so the loop never wakes just before a deadline.
          timeout = left <= 0 ? 0 : int(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
        }
      }
      int n = epoll_wait(ep_, evs, 128, timeout);
      if (n < 0 && errno != EINTR) Fatal("poller: epoll_wait failed");
      {
        std::lock_guard lock(mu_);
        sleepUntil_ = INT64_MIN;  // awake: deadlines added now are seen before the next sleep
        for (int i = 0; i < n; i++) {
          if (evs[i].data.u64 == kWakeKey) {
            uint64_t v;
            (void)!read(wake_, &v, sizeof v);
            continue;
          }
          takeReadyLocked(int(evs[i].data.u64), evs[i].events, ready);
        }
        for (int fd : std::exchange(immediate_, {})) {
          takeReadyLocked(fd, EPOLLIN | EPOLLOUT, ready);
        }
        int64_t now = MonoNanos();
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
          WaitID id = deadlines_.begin()->second;
          deadlines_.erase(deadlines_.begin());
          auto w = waits_.find(id);
          if (w == waits_.end()) continue;
          w->second.deadline = 0;
          Callback fn = std::move(w->second.fn);
          removeLocked(id, w->second);
          waits_.erase(w);
          firing_.insert(id);
          expired.emplace_back(id, std::move(fn));
        }
      }
      fire(ready, Event::kReady);
      fire(expired, Event::kTimeout);
    }
    // Stopping: pending waits are dropped unrun.
    std::unordered_map<WaitID, Entry> drop;
    std::lock_guard lock(mu_);
    drop.swap(waits_);
  }

  const int index_;
  int ep_ = -1, wake_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable ran_cv_;
  uint64_t seq_ = 0;
  std::unordered_map<WaitID, Entry> waits_;
  std::unordered_map<int, FdEntry> fds_;
  std::set<std::pair<int64_t, WaitID>> deadlines_;
  std::vector<int> immediate_;         // descriptors epoll refused: reported ready next turn
  std::unordered_set<WaitID> firing_;  // taken out to fire in this turn, not yet started
  WaitID running_ = 0;                 // the callback running now
  int64_t sleepUntil_ = INT64_MIN;     // the deadline the thread sleeps to; MIN while awake
  bool stop_ = false;
};

Poller::Poller(int threads) {
  threads = std::clamp(threads, 1, kMaxLoops);
  for (int i = 0; i < threads; i++) loops_.push_back(std::make_unique<Loop>(i));
}

Poller::~Poller() = default;

Poller& Poller::Shared() {
  static Poller* const p = [] {
    int n = int(std::thread::hardware_concurrency() / 4);
    return new Poller(std::clamp(n, 1, 4));
  }();
  return *p;
}

Poller::Loop& Poller::loopFor(int fd) { return *loops_[size_t(fd) % loops_.size()]; }

Poller::Loop& Poller::loopOf(WaitID id) {
  return *loops_[size_t(id & (kMaxLoops - 1)) % loops_.size()];
}

Poller::WaitID Poller::Wait(int fd, bool read, Time deadline, Callback fn) {
  return loopFor(fd).Add(fd, read, MonoDeadline(deadline), std::move(fn));
}

Poller::WaitID Poller::After(Time deadline, Callback fn) {
  static std::atomic<size_t> next{0};
  Loop& l = *loops_[next.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
  int64_t d = MonoDeadline(deadline);
  return l.Add(-1, true, d == 0 ? MonoNanos() : d, std::move(fn));
}

bool Poller::Reset(WaitID id, Time deadline) {
  if (id == 0) return false;
  return loopOf(id).Reset(id, MonoDeadline(deadline));
}

bool Poller::Cancel(WaitID id) {
  if (id == 0) return false;
  return loopOf(id).Cancel(id);
}

void Poller::Forget(int fd) { loopFor(fd).Forget(fd); }

size_t Poller::Pending() const {
  size_t n = 0;
  for (auto& l : loops_) n += l->Pending();
  return n;
}

}  // namespace base::net

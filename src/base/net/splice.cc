#include "base/net/splice.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/errno.h"
#include "base/format.h"
#include "base/net/conn.h"
#include "base/net/net.h"

namespace base::net {
namespace {

// Bytes moved into a pipe at once, and the moves one direction makes per wake-up before the
// other flows of its thread get their turn.
constexpr size_t kChunk = 1 << 20;
constexpr int kMovesPerTurn = 8;
constexpr size_t kPipeSize = 256 << 10;

}  // namespace

int DupSocket(Conn& c) {
  auto* sc = dynamic_cast<SysConn*>(&c);
  int dup = -1;
  if (sc && !sc->Control([&](int fd) { dup = fcntl(fd, F_DUPFD_CLOEXEC, 0); })) return dup;
  if (dup >= 0) close(dup);
  return -1;
}

class Splicer::Loop {
 public:
  Loop() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ < 0 || wake_ < 0) base::Fatal("splicer: epoll or eventfd failed");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { run(); });
  }

  ~Loop() {
    {
      std::lock_guard lock(mu_);
      closed_ = stop_ = true;
    }
    signal();
    thread_.join();
    close(ep_);
    close(wake_);
  }

  void Add(int client, int backend, Done done, Options opts) {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        pending_.push_back(Pending{client, backend, std::move(done), opts});
        signal();
        return;
      }
    }
    done(Result{ErrClosed, ErrClosed, nullptr, nullptr});
  }

  void CloseAll() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    signal();
  }

 private:
  struct Flow;
  // One socket of a flow, as epoll knows it.
  struct End {
    Flow* flow = nullptr;
    int fd = -1;
    uint32_t events = 0;  // registered interest; 0: not registered
  };
  // One direction: bytes from src through the pipe to dst.
  struct Dir {
    Dir(int s, int d, const char* n) : src(s), dst(d), name(n) {}
    int src, dst;
    const char* name;
    int pipe[2] = {-1, -1};
    size_t inPipe = 0;
    bool eof = false, done = false;
    Error err, closeErr;
  };
  using Clock = std::chrono::steady_clock;
  struct Flow {
    Flow(int client, int backend, Done d, Options o)
        : up(client, backend, "client -> backend"),
          down(backend, client, "backend -> client"),
          done(std::move(d)),
          opts(o) {
      ends[0].flow = ends[1].flow = this;
      ends[0].fd = client;
      ends[1].fd = backend;
    }
    End ends[2];  // client, backend
    Dir up, down;
    Done done;
    Options opts;
    bool dead = false;
    // With an idle bound once the client's direction ended: the last move of the backend's
    // bytes, and the flow's entry in idle_ (checked at its time, then moved if bytes came since).
    Clock::time_point lastDown;
    std::optional<std::multimap<Clock::time_point, Flow*>::iterator> idleAt;
  };
  struct Pending {
    int client, backend;
    Done done;
    Options opts;
  };

  void signal() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  void start(Pending& p) {
    auto f = std::make_unique<Flow>(p.client, p.backend, std::move(p.done), p.opts);
    Flow* raw = f.get();
    for (Dir* d : {&f->up, &f->down}) {
      if (pipe2(d->pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        end(*d, base::SyscallErr("pipe", errno));
        continue;
      }
      // Room for a whole move, so that a fast flow makes few system calls per byte; the pages
      // are taken only while bytes wait in the pipe. A refusal keeps the default size.
      (void)fcntl(d->pipe[1], F_SETPIPE_SZ, int(kPipeSize));
    }
    for (int fd : {p.client, p.backend}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    flows_.emplace(raw, std::move(f));
    update(*raw);
  }

  // Ends d: records err and shuts its destination down for writing.
  void end(Dir& d, Error err) {
    d.done = true;
    if (err) d.err = Errorf("%s: %w", d.name, err);
    if (shutdown(d.dst, SHUT_WR) != 0) d.closeErr = base::SyscallErr("shutdown", errno);
  }

  // Moves what d of f can move now, a bounded amount.
  void step(Flow& f, Dir& d) {
    for (int i = 0; i < kMovesPerTurn && !d.done; i++) {
      if (d.inPipe > 0) {
        ssize_t n =
            splice(d.pipe[0], nullptr, d.dst, nullptr, d.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          d.inPipe -= size_t(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;  // until dst is writable
        end(d, base::SyscallErr("write", n < 0 ? errno : EPIPE));
        return;
      }
      if (d.eof) {
        end(d, nullptr);
        return;
      }
      ssize_t n =
          splice(d.src, nullptr, d.pipe[1], nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.inPipe = size_t(n);
        if (f.idleAt && &d == &f.down) f.lastDown = Clock::now();
      } else if (n == 0) {
        d.eof = true;
      } else if (errno == EAGAIN) {
        return;  // until src is readable
      } else if (errno != EINTR) {
        end(d, base::SyscallErr("read", errno));
        return;
      }
    }
  }

  // The interest of each socket from the state of both directions; finishes a flow whose
  // directions both ended. A socket nothing waits on is not registered, so a hung-up socket
  // does not wake the loop while the other direction waits elsewhere.
  void update(Flow& f) {
    if (f.opts.EndWithBackend && (f.down.done || (f.up.done && f.up.err))) {
      for (Dir* d : {&f.up, &f.down}) d->done = true;  // the caller closes both sockets
    }
    if (f.up.done && f.down.done) return finish(f);
    if (f.up.done && !f.up.err && f.opts.IdleAfterClientEnd > Duration() && !f.idleAt) {
      f.lastDown = Clock::now();
      f.idleAt = idle_.emplace(f.lastDown + idleOf(f), &f);
    }
    for (int i = 0; i < 2; i++) {
      End& e = f.ends[i];
      const Dir& reading = i == 0 ? f.up : f.down;  // src is this socket
      const Dir& writing = i == 0 ? f.down : f.up;  // dst is this socket
      uint32_t want = 0;
      if (!reading.done && reading.inPipe == 0 && !reading.eof) want |= EPOLLIN;
      if (!writing.done && writing.inPipe > 0) want |= EPOLLOUT;
      if (want == e.events) continue;
      epoll_event ev{};
      ev.events = want;
      ev.data.ptr = &e;
      if (want == 0) {
        epoll_ctl(ep_, EPOLL_CTL_DEL, e.fd, nullptr);
      } else if (e.events == 0) {
        epoll_ctl(ep_, EPOLL_CTL_ADD, e.fd, &ev);
      } else {
        epoll_ctl(ep_, EPOLL_CTL_MOD, e.fd, &ev);
      }
      e.events = want;
    }
  }

  static Clock::duration idleOf(const Flow& f) {
    return std::chrono::nanoseconds(f.opts.IdleAfterClientEnd.Nanoseconds());
  }

  // Ends the flows whose backend stayed quiet for their idle bound; moves the others' checks.
  void expire() {
    const Clock::time_point now = Clock::now();
    while (!idle_.empty() && idle_.begin()->first <= now) {
      Flow& f = *idle_.begin()->second;
      idle_.erase(idle_.begin());
      f.idleAt.reset();
      if (const Clock::time_point at = f.lastDown + idleOf(f); at > now) {
        f.idleAt = idle_.emplace(at, &f);
        continue;
      }
      end(f.down, ErrDeadlineExceeded);
      update(f);
    }
  }

  // The wait until the next idle check in milliseconds (rounded up), -1 for none.
  int nextTimeout() const {
    if (idle_.empty()) return -1;
    auto left = idle_.begin()->first - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  void finish(Flow& f) {
    if (f.idleAt) idle_.erase(*f.idleAt);
    f.idleAt.reset();
    for (End& e : f.ends) {
      if (e.events) epoll_ctl(ep_, EPOLL_CTL_DEL, e.fd, nullptr);
      e.events = 0;
    }
    for (Dir* d : {&f.up, &f.down}) {
      for (int& fd : d->pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
      }
    }
    f.dead = true;
    dead_.push_back(&f);
  }

  void closeFlows() {
    for (auto& [raw, f] : flows_) {
      if (f->dead) continue;
      for (Dir* d : {&f->up, &f->down})
        if (!d->done) end(*d, ErrClosed);
      finish(*f);
    }
  }

  void reap() {
    for (Flow* f : dead_) {
      auto it = flows_.find(f);
      std::unique_ptr<Flow> own = std::move(it->second);
      flows_.erase(it);
      own->done(Result{own->up.err, own->down.err, own->up.closeErr, own->down.closeErr});
    }
    dead_.clear();
  }

  void run() {
    epoll_event evs[64];
    for (;;) {
      int n = epoll_wait(ep_, evs, 64, nextTimeout());
      if (n < 0 && errno != EINTR) base::Fatal("splicer: epoll_wait failed");
      bool woken = false;
      for (int i = 0; i < n; i++) {
        if (!evs[i].data.ptr) {
          woken = true;
          continue;
        }
        End& e = *static_cast<End*>(evs[i].data.ptr);
        Flow& f = *e.flow;
        if (f.dead) continue;
        const bool client = &e == &f.ends[0];
        const uint32_t got = evs[i].events;
        if (got & (EPOLLIN | EPOLLERR | EPOLLHUP)) step(f, client ? f.up : f.down);
        if (got & (EPOLLOUT | EPOLLERR | EPOLLHUP)) step(f, client ? f.down : f.up);
        update(f);
      }
      expire();
      if (!woken) {
        reap();
        continue;
      }
      uint64_t v;
      (void)!read(wake_, &v, sizeof v);
      std::vector<Pending> adds;
      bool closed, stop;
      {
        std::lock_guard lock(mu_);
        adds.swap(pending_);
        closed = closed_;
        stop = stop_;
      }
      for (Pending& p : adds) start(p);
      if (closed) closeFlows();
      reap();
      if (stop) return;
    }
  }

  int ep_ = -1, wake_ = -1;
  std::thread thread_;
  std::mutex mu_;  // guards pending_, closed_ and stop_
  std::vector<Pending> pending_;
  bool closed_ = false, stop_ = false;
  // The loop's own: its flows, and those finished in the current turn.
  std::unordered_map<Flow*, std::unique_ptr<Flow>> flows_;
  std::vector<Flow*> dead_;
  // Idle checks of flows whose client's direction ended, by time.
  std::multimap<Clock::time_point, Flow*> idle_;
};

Splicer::Splicer(int threads) {
  for (int i = 0; i < std::max(threads, 1); i++) loops_.push_back(std::make_unique<Loop>());
}

Splicer::~Splicer() = default;

Splicer& Splicer::Shared() {
  static Splicer* s = new Splicer(2);
  return *s;
}

void Splicer::Add(int client, int backend, Done done, Options opts) {
  loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->Add(client, backend,
                                                                             std::move(done), opts);
}

void Splicer::Add(int client, int backend, Done done) {
  Add(client, backend, std::move(done), Options{});
}

void Splicer::CloseAll() {
  for (auto& l : loops_) l->CloseAll();
}

}  // namespace base::net

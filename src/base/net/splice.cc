#include "wgengine/netstack/splice.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "base/errno.h"
#include "base/format.h"
#include "base/net/conn.h"

namespace wgengine::netstack {
namespace {

// Bytes moved into a pipe at once, and the moves one direction makes per wake-up before the
// other flows of its thread get their turn.
constexpr size_t kChunk = 1 << 20;
constexpr int kMovesPerTurn = 8;

}  // namespace

class Splicer::Loop {
 public:
  Loop() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ < 0 || wake_ < 0) base::Fatal("netstack: splicer: epoll or eventfd failed");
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

  void Add(int client, int backend, Done done) {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        pending_.push_back(Pending{client, backend, std::move(done)});
        signal();
        return;
      }
    }
    done(Result{base::net::ErrClosed, base::net::ErrClosed, nullptr, nullptr});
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
    base::Error err, closeErr;
  };
  struct Flow {
    Flow(int client, int backend, Done d)
        : up(client, backend, "client -> backend"),
          down(backend, client, "backend -> client"),
          done(std::move(d)) {
      ends[0].flow = ends[1].flow = this;
      ends[0].fd = client;
      ends[1].fd = backend;
    }
    End ends[2];  // client, backend
    Dir up, down;
    Done done;
    bool dead = false;
  };
  struct Pending {
    int client, backend;
    Done done;
  };

  void signal() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  void start(Pending& p) {
    auto f = std::make_unique<Flow>(p.client, p.backend, std::move(p.done));
    Flow* raw = f.get();
    for (Dir* d : {&f->up, &f->down}) {
      if (pipe2(d->pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        end(*d, base::SyscallErr("pipe", errno));
      }
    }
    for (int fd : {p.client, p.backend}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    flows_.emplace(raw, std::move(f));
    update(*raw);
  }

  // Ends d: records err and shuts its destination down for writing.
  void end(Dir& d, base::Error err) {
    d.done = true;
    if (err) d.err = base::Errorf("%s: %w", d.name, err);
    if (shutdown(d.dst, SHUT_WR) != 0) d.closeErr = base::SyscallErr("shutdown", errno);
  }

  // Moves what d can move now, a bounded amount.
  void step(Dir& d) {
    for (int i = 0; i < kMovesPerTurn && !d.done; i++) {
      if (d.inPipe > 0) {
        ssize_t n = splice(d.pipe[0], nullptr, d.dst, nullptr, d.inPipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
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
    if (f.up.done && f.down.done) return finish(f);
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

  void finish(Flow& f) {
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
        if (!d->done) end(*d, base::net::ErrClosed);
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
      int n = epoll_wait(ep_, evs, 64, -1);
      if (n < 0 && errno != EINTR) base::Fatal("netstack: splicer: epoll_wait failed");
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
        if (got & (EPOLLIN | EPOLLERR | EPOLLHUP)) step(client ? f.up : f.down);
        if (got & (EPOLLOUT | EPOLLERR | EPOLLHUP)) step(client ? f.down : f.up);
        update(f);
      }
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
};

Splicer::Splicer(int threads) {
  for (int i = 0; i < std::max(threads, 1); i++) loops_.push_back(std::make_unique<Loop>());
}

Splicer::~Splicer() = default;

void Splicer::Add(int client, int backend, Done done) {
  loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->Add(client, backend,
                                                                            std::move(done));
}

void Splicer::CloseAll() {
  for (auto& l : loops_) l->CloseAll();
}

}  // namespace wgengine::netstack

#include "util/execqueue/execqueue.h"

#include <mutex>
#include <utility>

#include "base/workerpool.h"

namespace util::execqueue {

struct ExecQueue::State {
  base::Mutex mu;                    // guards every field below
  std::optional<base::Context> ctx;  // made on first use, cancelled by shutdown
  base::CancelFunc cancel;
  bool closed = false;
  bool in_flight = false;  // the runner task exists
  // Made when someone waits while work is in flight; closed and dropped when the runner idles.
  std::optional<base::Chan<std::monostate>> done_waiter;
  std::deque<std::function<void()>> queue;  // waiting behind the function being run

  void InitCtxLocked() {
    if (ctx) return;
    auto [c, cancel_fn] = base::WithCancel(base::Background());
    ctx = std::move(c);
    cancel = std::move(cancel_fn);
  }
};

namespace {

void Run(std::shared_ptr<ExecQueue::State> s, std::function<void()> f) {
  f();
  f = nullptr;  // release what it captured before waiting for the lock
  std::unique_lock lk(s->mu);
  while (!s->queue.empty() && !s->closed) {
    std::function<void()> next = std::move(s->queue.front());
    s->queue.pop_front();
    lk.unlock();
    next();
    next = nullptr;
    lk.lock();
  }
  s->in_flight = false;
  // After a shutdown the functions still queued are discarded unrun; destroy them unlocked.
  std::deque<std::function<void()>> dropped;
  dropped.swap(s->queue);
  if (s->done_waiter) {
    s->done_waiter->Close();
    s->done_waiter.reset();
  }
  lk.unlock();
}

}  // namespace

ExecQueue::ExecQueue() : s_(std::make_shared<State>()) {}

ExecQueue::~ExecQueue() { Shutdown(); }

void ExecQueue::Add(std::function<void()> f) {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return;
  s_->InitCtxLocked();
  if (s_->in_flight) {
    s_->queue.push_back(std::move(f));
    return;
  }
  s_->in_flight = true;
  base::SharedPool().Submit(
      [s = s_, f = std::move(f)]() mutable { Run(std::move(s), std::move(f)); });
}

base::Error ExecQueue::Wait(const base::Context& ctx) {
  std::optional<base::Chan<std::monostate>> waiter;
  base::Context qctx;
  bool closed;
  {
    std::lock_guard lk(s_->mu);
    s_->InitCtxLocked();
    if (s_->in_flight && !s_->done_waiter) s_->done_waiter.emplace();
    waiter = s_->done_waiter;
    closed = s_->closed;
    qctx = *s_->ctx;
  }
  if (closed) return ErrExecQueueShutdown;
  if (!waiter) return {};
  base::Error err;
  base::Select(base::OnDone(ctx, [&] { err = ctx.Err(); }),
               base::OnDone(qctx, [&] { err = ErrExecQueueShutdown; }), base::Recv(*waiter, [] {}));
  return err;
}

void ExecQueue::Shutdown() {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    cancel = s_->cancel;
  }
  if (cancel) cancel();
}

base::Error ExecQueue::ShutdownAndWait(const base::Context& ctx) {
  base::CancelFunc cancel;
  std::optional<base::Chan<std::monostate>> waiter;
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    cancel = s_->cancel;
    if (s_->in_flight && !s_->done_waiter) s_->done_waiter.emplace();
    waiter = s_->done_waiter;
  }
  if (cancel) cancel();
  if (!waiter) return {};
  base::Error err;
  base::Select(base::OnDone(ctx, [&] { err = ctx.Err(); }), base::Recv(*waiter, [] {}));
  return err;
}

}  // namespace util::execqueue

#include "base/context.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "base/workerpool.h"

namespace base {
namespace detail {

class CancelNode;

// Something a cancellable context notifies when it is cancelled: a child context or an
// AfterFunc registration.
class Canceler {
 public:
  virtual ~Canceler() = default;
  virtual void CancelFromParent(const Error& err, const Error& cause) = 0;
};

class ContextNode {
 public:
  ContextNode(std::shared_ptr<ContextNode> p, CancelNode* c) : parent(std::move(p)), nearest(c) {}
  virtual ~ContextNode() = default;

  const std::shared_ptr<ContextNode> parent;
  // The nearest cancellable context: this node or an ancestor (kept alive through `parent`);
  // null when nothing above can be cancelled.
  CancelNode* nearest;
  // Set on value nodes.
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

class CancelNode final : public ContextNode,
                         public Canceler,
                         public std::enable_shared_from_this<CancelNode> {
 public:
  CancelNode(std::shared_ptr<ContextNode> p, std::optional<Time> own_deadline)
      : ContextNode(std::move(p), nullptr) {
    nearest = this;
    parent_cancel_ = parent ? parent->nearest : nullptr;
    deadline = own_deadline;
    if (!deadline && parent_cancel_) deadline = parent_cancel_->deadline;
  }

  ~CancelNode() override {
    // A child dropped without being cancelled unlinks itself.
    if (parent_cancel_) parent_cancel_->RemoveChild(this);
  }

  // Links this node under its nearest cancellable ancestor, or cancels it at once if that
  // ancestor is already done.
  void Propagate() {
    if (!parent_cancel_) return;
    Error err, cause;
    if (!parent_cancel_->AddChild(this, weak_from_this(), nullptr, &err, &cause)) {
      Cancel(false, err, cause);
    }
  }

  // Registers a child (held weakly, or strongly when `strong` is set). Returns false, with the
  // error and cause, if this context is already done.
  bool AddChild(Canceler* key, std::weak_ptr<Canceler> weak, std::shared_ptr<Canceler> strong,
                Error* err, Error* cause) {
    std::lock_guard lk(mu_);
    if (err_) {
      *err = err_;
      *cause = cause_;
      return false;
    }
    children_[key] = Child{std::move(weak), std::move(strong)};
    return true;
  }

  void RemoveChild(Canceler* key) {
    Child gone;
    std::lock_guard lk(mu_);
    auto it = children_.find(key);
    if (it == children_.end()) return;
    gone = std::move(it->second);
    children_.erase(it);
    // `gone` (possibly the last strong ref of an AfterFunc registration) dies after the unlock.
  }

  size_t ChildCount() {
    std::lock_guard lk(mu_);
    return children_.size();
  }

  // Attaches the deadline timer; stops it at once if the context is already done.
  void SetTimer(Timer t) {
    {
      std::lock_guard lk(mu_);
      if (!err_) {
        timer_ = std::move(t);
        return;
      }
    }
    t.Stop();
  }

  Error Err() {
    std::lock_guard lk(mu_);
    return err_;
  }

  Error CauseErr() {
    std::lock_guard lk(mu_);
    return cause_;
  }

  // Marks the context done with err (cause defaults to err), closes Done, stops the deadline
  // timer and cancels the children. Only the first call has any effect.
  void Cancel(bool remove_from_parent, const Error& err, Error cause) {
    if (!cause) cause = err;
    std::unordered_map<Canceler*, Child> children;
    Timer timer;
    {
      std::lock_guard lk(mu_);
      if (err_) return;
      err_ = err;
      cause_ = cause;
      children.swap(children_);
      // Dropping the timer handle also breaks the node -> timer -> callback -> node cycle.
      timer = std::move(timer_);
      timer_ = Timer();
      done.Close();
    }
    timer.Stop();
    for (auto& [key, c] : children) {
      if (c.strong) {
        c.strong->CancelFromParent(err, cause);
      } else if (auto s = c.weak.lock()) {
        s->CancelFromParent(err, cause);
      }
    }
    if (remove_from_parent && parent_cancel_) parent_cancel_->RemoveChild(this);
  }

  void CancelFromParent(const Error& err, const Error& cause) override {
    Cancel(false, err, cause);
  }

  Chan<std::monostate> done;     // closed on cancellation; never reassigned
  std::optional<Time> deadline;  // own or inherited; fixed at construction

 private:
  struct Child {
    std::weak_ptr<Canceler> weak;
    std::shared_ptr<Canceler> strong;
  };

  CancelNode* parent_cancel_ = nullptr;  // nearest cancellable ancestor, kept alive by `parent`
  std::mutex mu_;                        // guards err_, cause_, children_, timer_
  Error err_;
  Error cause_;
  std::unordered_map<Canceler*, Child> children_;
  Timer timer_;  // the deadline timer, if any
};

// A function waiting for a context to be done.
class AfterFuncNode final : public Canceler {
 public:
  explicit AfterFuncNode(std::function<void()> fn) : fn_(std::move(fn)) {}

  void CancelFromParent(const Error&, const Error&) override {
    int expected = kPending;
    if (state_.compare_exchange_strong(expected, kStarted)) {
      WorkerPool::Shared().Submit(std::move(fn_));
    }
  }

  bool Stop() {
    int expected = kPending;
    return state_.compare_exchange_strong(expected, kStopped);
  }

 private:
  enum { kPending, kStarted, kStopped };
  std::atomic<int> state_{kPending};
  std::function<void()> fn_;  // moved out by the transition to kStarted
};

Context ContextWithValue(const Context& parent, const void* key, std::shared_ptr<const void> v) {
  auto n = std::make_shared<ContextNode>(parent.node(), parent.node()->nearest);
  n->key = key;
  n->value = std::move(v);
  return Context(std::move(n));
}

const void* ContextValue(const Context& ctx, const void* key) {
  for (const ContextNode* n = ctx.node().get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

size_t ContextChildCount(const Context& ctx) {
  CancelNode* c = ctx.node()->nearest;
  return c ? c->ChildCount() : 0;
}

}  // namespace detail

namespace {

const std::shared_ptr<detail::ContextNode>& BackgroundNode() {
  static const auto* n = new std::shared_ptr<detail::ContextNode>(
      std::make_shared<detail::ContextNode>(nullptr, nullptr));
  return *n;
}

std::shared_ptr<detail::CancelNode> NewCancelNode(const Context& parent,
                                                  std::optional<Time> deadline) {
  auto n = std::make_shared<detail::CancelNode>(parent.node(), deadline);
  n->Propagate();
  return n;
}

}  // namespace

Context::Context() : n_(BackgroundNode()) {}

Chan<std::monostate> Context::Done() const {
  return n_->nearest ? n_->nearest->done : Chan<std::monostate>::Nil();
}

Error Context::Err() const { return n_->nearest ? n_->nearest->Err() : nullptr; }

std::optional<Time> Context::Deadline() const {
  return n_->nearest ? n_->nearest->deadline : std::nullopt;
}

void Context::Wait() const { Done().Recv(); }

bool Context::WaitFor(Duration d) const {
  detail::RecvCase<std::monostate, detail::NoCallback> c(Done(), {});
  detail::CaseBase* cases[1] = {&c};
  int64_t now = MonoNanos();
  int64_t ns = std::max<int64_t>(d.Nanoseconds(), 0);
  int64_t deadline = now > INT64_MAX - ns ? INT64_MAX : now + ns;
  return detail::SelectImpl(cases, 1, deadline) == 0;
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = NewCancelNode(parent, std::nullopt);
  return {Context(n), [n] { n->Cancel(true, Canceled, nullptr); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto n = NewCancelNode(parent, std::nullopt);
  return {Context(n), [n](Error cause) { n->Cancel(true, Canceled, std::move(cause)); }};
}

Error Cause(const Context& ctx) {
  detail::CancelNode* c = ctx.node()->nearest;
  return c ? c->CauseErr() : nullptr;
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock) {
  if (auto cur = parent.Deadline(); cur && cur->Before(deadline)) {
    // The parent's earlier deadline already governs.
    return WithCancel(parent);
  }
  auto n = NewCancelNode(parent, deadline);
  CancelFunc cancel = [n] { n->Cancel(true, Canceled, nullptr); };
  Duration d = deadline.Sub(clock.Now());
  if (d <= Duration(0)) {
    n->Cancel(true, DeadlineExceeded, nullptr);
    return {Context(n), std::move(cancel)};
  }
  n->SetTimer(clock.AfterFunc(d, [n] { n->Cancel(true, DeadlineExceeded, nullptr); }));
  return {Context(n), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Now().Add(timeout), clock);
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  auto a = std::make_shared<detail::AfterFuncNode>(std::move(fn));
  detail::CancelNode* c = ctx.node()->nearest;
  if (c) {
    Error err, cause;
    if (!c->AddChild(a.get(), {}, a, &err, &cause)) a->CancelFromParent(err, cause);
  }
  return [ctx, a, c] {
    bool stopped = a->Stop();
    if (stopped && c) c->RemoveChild(a.get());
    return stopped;
  };
}

}  // namespace base

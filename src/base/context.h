// Contexts: cancellation, deadlines and request-scoped values, passed down call chains.
//
// A Context is a cheap copyable handle. Derived contexts (WithCancel, WithDeadline, WithValue)
// form a tree; cancelling a context cancels everything derived from it. Done() is a channel
// closed on cancellation, so it works in Select (see OnDone) as well as with Wait/WaitFor.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, 5 * base::Second);
//   base::Select(base::Recv(results, [&](Result r, bool) { ... }),
//                base::OnDone(ctx, [&] { err = ctx.Err(); }));
//   cancel();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/chan.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/time.h"

namespace base {

// Err() of a context cancelled by its cancel function (or a cancelled ancestor).
inline const Error& Canceled = Sentinel("context canceled");
// Err() of a context whose deadline passed.
inline const Error& DeadlineExceeded = Sentinel("context deadline exceeded");

namespace detail {
class ContextNode;
}  // namespace detail

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();

  // A channel closed when the context is cancelled; nil for contexts that can never be.
  Chan<std::monostate> Done() const;
  // Null while the context is live; Canceled or DeadlineExceeded once done.
  Error Err() const;
  // The deadline, if the context or an ancestor has one.
  std::optional<Time> Deadline() const;
  // Blocks until the context is done (forever for the background context).
  void Wait() const;
  // Blocks up to d (real time) for the context to be done; reports whether it is.
  bool WaitFor(Duration d) const;

  // For the implementation.
  explicit Context(std::shared_ptr<detail::ContextNode> n) : n_(std::move(n)) {}
  const std::shared_ptr<detail::ContextNode>& node() const { return n_; }

 private:
  std::shared_ptr<detail::ContextNode> n_;
};

// Cancels a context (and its descendants) with Canceled; later calls do nothing.
using CancelFunc = std::function<void()>;
// Cancels with a cause reported by Cause (a null cause means Canceled).
using CancelCauseFunc = std::function<void(Error cause)>;

// The root of every context tree.
Context Background();

// A child of parent that is cancelled by the returned function or with parent. Dropping every
// handle of the child without cancelling it also unlinks it from parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel, with the cancel function taking a cause.
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// The cause ctx was cancelled with: the cause given to a CancelCauseFunc, else its Err(); null
// while ctx is live.
Error Cause(const Context& ctx);

// A child of parent that is cancelled with DeadlineExceeded at `deadline` on clock (which must
// outlive the context), by the returned function (Canceled), or with parent. The deadline timer
// is a timer of the clock's shared service, stopped on cancellation.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline,
                                            Clock& clock = RealClock());
// WithDeadline(parent, clock.Now() + timeout, clock).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Clock& clock = RealClock());

// A key for context values of type T; the key object's address is its identity, so define keys
// as long-lived objects (e.g. `inline const base::ContextKey<std::string> kTraceID{"trace"};`).
template <class T>
class ContextKey {
 public:
  explicit ContextKey(std::string name = "") : name_(std::move(name)) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A child of parent carrying value under key.
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
// The value of the nearest context in ctx's chain that carries key, if any.
template <class T>
std::optional<T> Value(const Context& ctx, const ContextKey<T>& key);

// Arranges for fn to run once, on the shared worker pool, when ctx is done (at once if it
// already is). The returned stop function cancels that: it reports true if it stopped fn from
// being run, false if fn has already been started or stop was already called.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

// A Select case taken when ctx is done.
template <class F>
auto OnDone(const Context& ctx, F fn) {
  return Recv(ctx.Done(), [fn = std::move(fn)](std::monostate, bool) mutable { fn(); });
}

namespace detail {
Context ContextWithValue(const Context& parent, const void* key, std::shared_ptr<const void> v);
const void* ContextValue(const Context& ctx, const void* key);
// The number of live children registered on ctx's nearest cancellable context (for tests).
size_t ContextChildCount(const Context& ctx);
}  // namespace detail

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return detail::ContextWithValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

template <class T>
std::optional<T> Value(const Context& ctx, const ContextKey<T>& key) {
  const void* v = detail::ContextValue(ctx, &key);
  if (!v) return std::nullopt;
  return *static_cast<const T*>(v);
}

}  // namespace base

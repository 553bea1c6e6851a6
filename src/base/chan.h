// Channels and Select.
//
// Chan<T> is a typed queue between threads with the semantics of Go channels: an unbuffered
// channel (capacity 0) hands each value from a sender directly to a receiver (rendezvous); a
// buffered one holds up to Cap() values. Close() ends the stream: receivers drain what is
// buffered and then see "closed". Chan is a shared handle; copies refer to the same channel.
// A nil channel (Chan<T>::Nil()) is never ready: operations on it block forever and Select
// never picks its cases.
//
// Select waits until one of several cases can proceed and runs exactly that one:
//
//   int taken = base::Select(
//       base::Recv(in, [&](Packet p, bool ok) { ... }),  // ok is false once in is closed
//       base::Send(out, v, [&] { ... }),
//       base::OnDone(ctx, [&] { ... }),                   // from base/context.h
//       base::Recv(timer.C(), [&](base::Time t, bool) { ... }),  // a Timer or Ticker
//       base::Default([&] { ... }));                      // optional: makes Select non-blocking
//
// When several cases are ready, one is chosen uniformly at random. A blocked Select sleeps until
// a peer operation or Close wakes it; nothing polls.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace base {

namespace detail {
template <class T>
class ChanState;
}  // namespace detail

template <class T>
class Chan {
 public:
  // A new unbuffered channel.
  Chan() : Chan(size_t{0}) {}
  // A new channel buffering up to `capacity` values (0: unbuffered).
  explicit Chan(size_t capacity) : s_(std::make_shared<detail::ChanState<T>>(capacity)) {}
  // The nil channel.
  static Chan Nil() { return Chan(nullptr); }

  bool IsNil() const { return s_ == nullptr; }

  // Sends v, blocking until a receiver takes it or buffer space frees up. Sending on a closed
  // channel is a programming error (Fatal).
  void Send(T v) const;
  // Receives the next value, blocking until one is available; nullopt once the channel is
  // closed and drained.
  std::optional<T> Recv() const;
  // Sends v if that can happen without blocking; reports whether it did (v is dropped if not).
  // Fatal on a closed channel.
  bool TrySend(T v) const;
  // Receives a value if one is available without blocking. On nullopt, *closed (if given) tells
  // whether that was because the channel is closed and drained.
  std::optional<T> TryRecv(bool* closed = nullptr) const;
  // Closes the channel, waking every blocked receiver (and Select). Closing twice, or closing
  // the nil channel, is a programming error (Fatal).
  void Close() const;

  // The number of buffered values.
  size_t Len() const;
  // The buffer capacity.
  size_t Cap() const;

  // Channels compare equal when they are the same channel.
  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

 private:
  explicit Chan(std::nullptr_t) {}
  std::shared_ptr<detail::ChanState<T>> s_;

 public:
  // For the Select machinery.
  detail::ChanState<T>* state() const { return s_.get(); }
};

namespace detail {

// A thread blocked in a channel operation or a Select. A peer completes the operation by
// claiming the waiter (the first claim wins, so a Select runs exactly one case), moving the
// value through the claimed entry, then waking it.
class Waiter {
 public:
  static constexpr int kNone = -1;
  static constexpr int kTimedOut = -2;

  bool Claim(int index) {
    int expected = kNone;
    return selected_.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  int selected() const { return selected_.load(std::memory_order_acquire); }
  void Wake();
  // Blocks until woken. With deadline_ns >= 0 (MonoNanos scale) it gives up at that time unless
  // already claimed, and then returns false.
  bool Park(int64_t deadline_ns);

 private:
  std::atomic<int> selected_{kNone};
  std::mutex mu_;  // guards woken_
  std::condition_variable cv_;
  bool woken_ = false;
};

// One waiter's registration on one channel for one case.
struct WaitEntry {
  Waiter* waiter = nullptr;
  int index = 0;
  void* slot = nullptr;  // receive: std::optional<T>* to fill; send: T* to move from
  bool closed = false;   // completed by Close rather than by a transfer
  bool queued = false;   // on a queue; guarded by the channel's mutex
  WaitEntry* prev = nullptr;
  WaitEntry* next = nullptr;
};

// An intrusive FIFO of wait entries; guarded by the owning channel's mutex.
class WaitQueue {
 public:
  void Push(WaitEntry* e);
  void Remove(WaitEntry* e);
  bool Empty() const { return head_ == nullptr; }
  // Pops entries until one whose waiter it can claim (dropping those already claimed by another
  // case) and returns it, or null.
  WaitEntry* PopClaimable();

 private:
  WaitEntry* head_ = nullptr;
  WaitEntry* tail_ = nullptr;
};

// The untyped part of a channel.
class ChanCore {
 public:
  std::mutex mu;  // guards closed, the queues and the typed buffer
  bool closed = false;
  WaitQueue recvq;  // blocked receivers (only while the buffer is empty)
  WaitQueue sendq;  // blocked senders (only while the buffer is full)

  // Marks the channel closed and completes every waiter with `closed`.
  void CloseLocked();
};

template <class T>
class ChanState : public ChanCore {
 public:
  explicit ChanState(size_t cap) : ring_(cap) {}

  size_t cap() const { return ring_.size(); }
  size_t LenLocked() const { return count_; }

  // Completes a receive now if it can: a buffered value, a blocked sender's value, or "closed"
  // (out left empty). Reports whether it completed.
  bool TryRecvLocked(std::optional<T>& out) {
    if (count_ > 0) {
      out.emplace(std::move(*ring_[head_]));
      ring_[head_].reset();
      head_ = (head_ + 1) % ring_.size();
      count_--;
      // A blocked sender waits for exactly the slot just freed.
      if (WaitEntry* s = sendq.PopClaimable()) {
        PushLocked(std::move(*static_cast<T*>(s->slot)));
        s->waiter->Wake();
      }
      return true;
    }
    if (WaitEntry* s = sendq.PopClaimable()) {
      out.emplace(std::move(*static_cast<T*>(s->slot)));
      s->waiter->Wake();
      return true;
    }
    if (closed) {
      out.reset();
      return true;
    }
    return false;
  }

  // Completes a send of v now if it can (to a blocked receiver or into the buffer), moving from
  // v only then. Fatal on a closed channel.
  bool TrySendLocked(T& v) {
    if (closed) Fatal("send on closed channel");
    if (WaitEntry* r = recvq.PopClaimable()) {
      static_cast<std::optional<T>*>(r->slot)->emplace(std::move(v));
      r->waiter->Wake();
      return true;
    }
    if (count_ < ring_.size()) {
      PushLocked(std::move(v));
      return true;
    }
    return false;
  }

 private:
  void PushLocked(T&& v) {
    ring_[(head_ + count_) % ring_.size()].emplace(std::move(v));
    count_++;
  }

  std::vector<std::optional<T>> ring_;  // the buffer, a ring of cap() slots
  size_t head_ = 0;
  size_t count_ = 0;
};

struct NoCallback {
  void operator()() const {}
};

// A Select case with its type erased.
class CaseBase {
 public:
  virtual ~CaseBase() = default;
  // Completes the operation now if it can; called with core->mu held.
  virtual bool TryLocked() { return false; }
  // Runs the case's callback after it was chosen.
  virtual void Run() = 0;

  ChanCore* core = nullptr;  // null: a nil channel, or the default case
  bool send = false;
  bool is_default = false;
  WaitEntry entry;  // slot is set by the typed case
};

// Waits on the cases and returns the index of the one completed, the index of the default case
// when none is ready, or Waiter::kTimedOut once deadline_ns (>= 0, MonoNanos scale) has passed.
int SelectImpl(CaseBase* const* cases, int n, int64_t deadline_ns);

template <class T, class F>
class RecvCase final : public CaseBase {
 public:
  RecvCase(const Chan<T>& ch, F fn) : fn_(std::move(fn)) {
    core = ch.state();
    entry.slot = &value_;
  }
  bool TryLocked() override { return static_cast<ChanState<T>*>(core)->TryRecvLocked(value_); }
  void Run() override {
    if constexpr (std::is_invocable_v<F&, T, bool>) {
      bool ok = value_.has_value();
      fn_(ok ? std::move(*value_) : T{}, ok);
    } else if constexpr (std::is_invocable_v<F&, std::optional<T>>) {
      fn_(std::move(value_));
    } else {
      static_assert(std::is_invocable_v<F&>, "Recv callback takes (T, bool), (optional<T>) or ()");
      fn_();
    }
  }
  std::optional<T>& value() { return value_; }

 private:
  F fn_;
  std::optional<T> value_;
};

template <class T, class F>
class SendCase final : public CaseBase {
 public:
  SendCase(const Chan<T>& ch, T v, F fn) : fn_(std::move(fn)), value_(std::move(v)) {
    core = ch.state();
    send = true;
    entry.slot = &value_;
  }
  bool TryLocked() override { return static_cast<ChanState<T>*>(core)->TrySendLocked(value_); }
  void Run() override { fn_(); }

 private:
  F fn_;
  T value_;
};

template <class F>
class DefaultCase final : public CaseBase {
 public:
  explicit DefaultCase(F fn) : fn_(std::move(fn)) { is_default = true; }
  void Run() override { fn_(); }

 private:
  F fn_;
};

template <class C>
inline constexpr bool kIsDefaultCase = false;
template <class F>
inline constexpr bool kIsDefaultCase<DefaultCase<F>> = true;

}  // namespace detail

// A receive case. fn is called as fn(value, ok) (ok false and value T{} once the channel is
// closed and drained), or fn(std::optional<T>), or fn().
template <class T, class F = detail::NoCallback>
detail::RecvCase<T, F> Recv(const Chan<T>& ch, F fn = F{}) {
  return detail::RecvCase<T, F>(ch, std::move(fn));
}

// A send case: sends v, then calls fn(). Choosing it on a closed channel is Fatal.
template <class T, class V, class F = detail::NoCallback>
detail::SendCase<T, F> Send(const Chan<T>& ch, V&& v, F fn = F{}) {
  return detail::SendCase<T, F>(ch, T(std::forward<V>(v)), std::move(fn));
}

// The default case, taken when no other case is ready; makes Select non-blocking.
template <class F = detail::NoCallback>
detail::DefaultCase<F> Default(F fn = F{}) {
  return detail::DefaultCase<F>(std::move(fn));
}

// Waits until one case can proceed, completes it, runs its callback and returns its index (the
// position among the arguments). Ready cases are chosen uniformly at random. Without a default
// case and with only nil channels it blocks forever.
template <class... Cases>
int Select(Cases&&... cases) {
  static_assert((0 + ... + int(detail::kIsDefaultCase<std::decay_t<Cases>>)) <= 1,
                "Select takes at most one Default case");
  std::array<detail::CaseBase*, sizeof...(Cases)> arr{static_cast<detail::CaseBase*>(&cases)...};
  int i = detail::SelectImpl(arr.data(), int(arr.size()), -1);
  arr[i]->Run();
  return i;
}

template <class T>
void Chan<T>::Send(T v) const {
  detail::SendCase<T, detail::NoCallback> c(*this, std::move(v), {});
  detail::CaseBase* arr[1] = {&c};
  detail::SelectImpl(arr, 1, -1);
}

template <class T>
std::optional<T> Chan<T>::Recv() const {
  detail::RecvCase<T, detail::NoCallback> c(*this, {});
  detail::CaseBase* arr[1] = {&c};
  detail::SelectImpl(arr, 1, -1);
  return std::move(c.value());
}

template <class T>
bool Chan<T>::TrySend(T v) const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return s_->TrySendLocked(v);
}

template <class T>
std::optional<T> Chan<T>::TryRecv(bool* closed) const {
  std::optional<T> out;
  bool done = false;
  if (s_) {
    std::lock_guard lk(s_->mu);
    done = s_->TryRecvLocked(out);
  }
  if (closed) *closed = done && !out;
  return out;
}

template <class T>
void Chan<T>::Close() const {
  if (!s_) Fatal("close of nil channel");
  std::lock_guard lk(s_->mu);
  if (s_->closed) Fatal("close of closed channel");
  s_->CloseLocked();
}

template <class T>
size_t Chan<T>::Len() const {
  if (!s_) return 0;
  std::lock_guard lk(s_->mu);
  return s_->LenLocked();
}

template <class T>
size_t Chan<T>::Cap() const {
  return s_ ? s_->cap() : 0;
}

}  // namespace base

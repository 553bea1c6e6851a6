// Duplicate-call suppression: while a function runs for a key, further requests for that key
// wait for and share its outcome instead of running it again. Nothing is cached once it ends.
//
//   singleflight::Group<std::string, Addrs> g;
//   auto r = g.Do(host, [&]() -> base::Result<Addrs> { return Resolve(host); });
//   // r.Val, r.Err, r.Shared
#pragma once

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/sync.h"
#include "base/workerpool.h"

namespace util::singleflight {

// The outcome of one execution as each caller receives it.
template <class V>
struct Result {
  V Val{};
  base::Error Err;
  bool Shared = false;  // more than one caller received this outcome
};

// The error recorded when the function failed abnormally (threw): the failure's text, a blank
// line, and the stack where it was caught.
class PanicError : public base::ErrorBase {
 public:
  PanicError(std::string value, std::string stack)
      : value_(std::move(value)), stack_(std::move(stack)) {}
  std::string Message() const override { return value_ + "\n\n" + stack_; }

 private:
  std::string value_;
  std::string stack_;
};

namespace detail {
// A PanicError for the exception being handled (call inside a catch block).
base::Error CaughtPanic();
}  // namespace detail

template <class K, class V, class Hash = std::hash<K>>
class Group {
 public:
  using Fn = std::function<base::Result<V>()>;
  using CtxFn = std::function<base::Result<V>(const base::Context&)>;

  // Runs fn for key unless a call for key is in flight, in which case it waits for that one and
  // returns its outcome with Shared true. A failure (exception) of fn is raised again in every
  // caller that shares it.
  Result<V> Do(const K& key, Fn fn);
  // As Do, delivering the one outcome on a one-slot channel; fn runs on a pool task.
  base::Chan<Result<V>> DoChan(const K& key, Fn fn);
  // As DoChan with per-caller cancellation: fn runs with a context of its own (not ctx), which is
  // cancelled only when every channel caller has given up. A caller whose ctx ends receives only
  // ctx's error. A failure of fn with channel callers ends the process.
  base::Chan<Result<V>> DoChanContext(const base::Context& ctx, const K& key, CtxFn fn);

 private:
  struct Call {
    base::WaitGroup wg;  // 1 while the function runs
    V val{};
    base::Error err;
    std::exception_ptr panic;                  // the function threw
    bool exited = false;                       // the function's thread ended without it returning
    int dups = 0;                              // guarded by the group's mu_
    std::vector<base::Chan<Result<V>>> chans;  // guarded by the group's mu_
    base::CancelFunc cancel;                   // channel form only
    std::atomic<int64_t> ctx_waiters{0};
  };
  using CallPtr = std::shared_ptr<Call>;

  void DoCall(const CallPtr& c, const K& key, const Fn& fn);
  void LeaveLocked(const CallPtr& c, const K& key);

  base::Mutex mu_;  // guards m_ and each call's dups and chans
  std::optional<std::unordered_map<K, CallPtr, Hash>> m_;
};

// ---------------------------------------------------------------------------------------------
// Implementation.

template <class K, class V, class H>
void Group<K, V, H>::LeaveLocked(const CallPtr& c, const K& key) {
  auto it = m_->find(key);
  if (it != m_->end() && it->second == c) m_->erase(it);
}

template <class K, class V, class H>
void Group<K, V, H>::DoCall(const CallPtr& c, const K& key, const Fn& fn) {
  // Waiters are released (wg.Done) only once the call has left the group and the group's
  // mutex is unlocked: a released waiter may destroy the group. From then on only c, which this
  // task shares, is touched.
  try {
    base::Result<V> r = fn();
    if (r) {
      c->val = std::move(*r);
    } else {
      c->err = std::move(r.error());
    }
  } catch (abi::__forced_unwind&) {
    // The thread is being ended (pthread_exit or cancellation): nothing is delivered.
    {
      std::lock_guard lk(mu_);
      c->exited = true;
      LeaveLocked(c, key);
    }
    c->wg.Done();
    throw;
  } catch (...) {
    c->panic = std::current_exception();
    c->err = detail::CaughtPanic();
  }
  std::unique_lock lk(mu_);
  LeaveLocked(c, key);
  // Nothing may catch a failure that channel callers share: it ends the process.
  if (c->panic && !c->chans.empty()) base::Fatal(c->err.String());
  Result<V> res{c->val, c->err, c->dups > 0};
  lk.unlock();
  c->wg.Done();
  if (c->panic) std::rethrow_exception(c->panic);
  for (auto& ch : c->chans) ch.TrySend(res);  // one slot each, one value each: never blocks
}

template <class K, class V, class H>
Result<V> Group<K, V, H>::Do(const K& key, Fn fn) {
  std::unique_lock lk(mu_);
  if (!m_) m_.emplace();
  if (auto it = m_->find(key); it != m_->end()) {
    CallPtr c = it->second;
    c->dups++;
    lk.unlock();
    c->wg.Wait();
    if (c->panic) std::rethrow_exception(c->panic);
    if (c->exited) pthread_exit(nullptr);  // end this caller's thread the same way
    return {c->val, c->err, true};
  }
  auto c = std::make_shared<Call>();
  c->wg.Add(1);
  m_->emplace(key, c);
  lk.unlock();
  DoCall(c, key, fn);
  return {c->val, c->err, c->dups > 0};
}

template <class K, class V, class H>
base::Chan<Result<V>> Group<K, V, H>::DoChan(const K& key, Fn fn) {
  base::Chan<Result<V>> ch(1);
  std::unique_lock lk(mu_);
  if (!m_) m_.emplace();
  if (auto it = m_->find(key); it != m_->end()) {
    it->second->dups++;
    it->second->chans.push_back(ch);
    return ch;
  }
  auto c = std::make_shared<Call>();
  c->chans.push_back(ch);
  c->wg.Add(1);
  m_->emplace(key, c);
  lk.unlock();
  base::SharedPool().Submit([this, c, key, fn = std::move(fn)] { DoCall(c, key, fn); });
  return ch;
}

template <class K, class V, class H>
base::Chan<Result<V>> Group<K, V, H>::DoChanContext(const base::Context& ctx, const K& key,
                                                    CtxFn fn) {
  base::Chan<Result<V>> call_ch(1);
  CallPtr c;
  {
    std::unique_lock lk(mu_);
    if (!m_) m_.emplace();
    if (auto it = m_->find(key); it != m_->end()) {
      c = it->second;
      c->dups++;
      c->ctx_waiters.fetch_add(1);
      c->chans.push_back(call_ch);
    } else {
      auto [cctx, cancel] = base::WithCancel(base::Background());
      c = std::make_shared<Call>();
      c->chans.push_back(call_ch);
      c->cancel = cancel;
      c->wg.Add(1);
      c->ctx_waiters.store(1);
      m_->emplace(key, c);
      lk.unlock();
      base::SharedPool().Submit([this, c, key, fn = std::move(fn), cctx = cctx] {
        DoCall(c, key, [&] { return fn(cctx); });
      });
    }
  }
  base::Chan<Result<V>> final_ch(1);
  base::SharedPool().Submit([c, call_ch, final_ch, ctx] {
    Result<V> res;
    base::Select(base::Recv(call_ch, [&](Result<V> r, bool) { res = std::move(r); }),
                 base::OnDone(ctx, [] {}));
    if (c->ctx_waiters.fetch_sub(1) == 1) {
      // The last caller still waiting gives up: stop the work and let it finish first.
      if (c->cancel) c->cancel();
      c->wg.Wait();
    }
    if (base::Error err = ctx.Err()) res = Result<V>{V{}, err, false};
    final_ch.Send(std::move(res));
  });
  return final_ch;
}

}  // namespace util::singleflight

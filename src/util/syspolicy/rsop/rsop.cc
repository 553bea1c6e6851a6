/*
 * Keeps merged policies up to date as stores are registered, changed, removed or closed. PolicyFor
 * returns an open policy or builds one, and registration changes reach open policies through
 * applySourcesChange. Once a policy has a source, a detached reload thread takes requests from
 * reloadCh_, while one watcher thread per source turns store notices into such requests. Each
 * reload merges the sources, swaps the snapshot and then waits for the callbacks. Closing closeCh_
 * ends these threads, and closeInternal then releases the sources and callbacks and removes the
 * policy from the registry.
 */
#include "util/syspolicy/rsop/rsop.h"

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "util/syspolicy/internal/loggerx/loggerx.h"

namespace util::syspolicy::rsop {

namespace loggerx = internal::loggerx;
using setting::Scope;

namespace {

constexpr base::Duration kReloadDelay = 5 * base::Second;

std::atomic<base::Clock*> testClock{nullptr};
base::Clock& PolicyClock() {
  base::Clock* c = testClock.load();
  return c ? *c : base::RealClock();
}

// The policy whose change callbacks the calling thread is running, if any.
thread_local const Policy* deliveringFor = nullptr;

// When both are needed, mu is taken before a policy's mutex, as policyForSlow does; the reverse
// order could deadlock.
struct Registry {
  std::mutex mu;                            // guards sources, policies, nextSeq
  std::vector<Policy::Registered> sources;  // registration order
  std::vector<std::shared_ptr<Policy>> policies;
  uint64_t nextSeq = 0;
  // One slot per scope kind, indexed by the kind's number, so policies of different users compete
  // for the same slot.
  syncs::AtomicValue<std::shared_ptr<Policy>> cache[3];
};
Registry& Reg() {
  // Deliberately never destroyed: detached policy threads may still use the registry while the
  // process exits.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

void SetClockForTest(base::Clock* clock) { testClock.store(clock); }

// ---- PolicyChange ---------------------------------------------------------------------------

namespace {
std::pair<setting::RawValue, base::Error> Lookup(const SnapshotPtr& s, const pkey::Key& key) {
  if (!s) return {setting::RawValue(), setting::ErrNotConfigured};
  return s->GetErr(key);
}
}  // namespace

bool PolicyChange::HasChanged(const pkey::Key& key) const {
  auto [nv, nerr] = Lookup(new_, key);
  auto [ov, oerr] = Lookup(old_, key);
  // Two failed lookups count as unchanged even if their errors differ: a key going from error
  // "one" to error "two" reports false.
  if (nerr && oerr) return false;
  if (nerr || oerr) return true;
  if (std::holds_alternative<std::monostate>(nv.content())) {
    loggerx::Printf("[unexpected] %q has an unsupported value type: %T", key, nv.TypeName());
  }
  // Same kind and same value (lists element by element, in order).
  return !(nv == ov);
}

bool PolicyChange::HasChangedAnyOf(const std::vector<pkey::Key>& keys) const {
  for (const auto& k : keys) {
    if (HasChanged(k)) return true;
  }
  return false;
}

// ---- Policy ---------------------------------------------------------------------------------

Policy::Policy(PolicyScope s) : scope_(std::move(s)) {}
Policy::~Policy() = default;

std::function<void()> Policy::RegisterChangeCallback(PolicyChangeCallback cb) {
  std::lock_guard lk(cbMu_);
  if (cbClosed_) return [] {};
  util::set::Handle h = cbs_.Add(std::move(cb));
  // A weak pointer keeps the returned remover from prolonging the policy's life; once the policy
  // is gone, calling it does nothing.
  std::weak_ptr<Policy> weak = weak_from_this();
  return [weak, h] {
    if (auto p = weak.lock()) {
      std::lock_guard lk(p->cbMu_);
      p->cbs_.Delete(h);
    }
  };
}

void Policy::invokeCallbacks(const SnapshotPtr& nu, const SnapshotPtr& old) {
  std::vector<PolicyChangeCallback> cbs;
  {
    std::lock_guard lk(cbMu_);
    // Copying lets callbacks run without cbMu_, so they can register or remove callbacks
    // themselves. One removed after this copy still receives the current delivery.
    for (auto& [h, cb] : cbs_) cbs.push_back(cb);
  }
  auto change = std::make_shared<const PolicyChange>(nu, old);
  std::vector<std::thread> tasks;
  for (auto& cb : cbs) {
    tasks.emplace_back([this, cb, change] {
      // Marks this thread so that reload() can tell it is being called from a callback and must
      // not wait for the delivery it is part of.
      deliveringFor = this;
      cb(*change);
      deliveringFor = nullptr;
    });
  }
  // Waiting here keeps deliveries in order, since the reload thread cannot start the next reload
  // until these callbacks return.
  for (auto& t : tasks) t.join();
}

// One unreadable source fails the whole creation and closes the sessions already added, whereas
// applySourcesChange keeps such a source in pending_ on an open policy.
base::Result<std::shared_ptr<Policy>> Policy::newPolicy(const PolicyScope& scope,
                                                        const std::vector<Registered>& srcs) {
  std::shared_ptr<Policy> p(new Policy(scope));
  std::lock_guard lk(p->mu_);
  for (const auto& r : srcs) {
    auto reader = r.src->Reader();
    if (!reader) {
      p->sources_.Close();
      return base::Unexpected(base::Errorf("failed to get a store reader: %w", reader.error()));
    }
    auto session = (*reader)->OpenSession();
    if (!session) {
      p->sources_.Close();
      return base::Unexpected(
          base::Errorf("failed to open a reading session: %w", session.error()));
    }
    p->sources_.list().push_back({r.src, *session});
    p->seq_[r.src.get()] = r.seq;
  }
  p->sortSourcesLocked();
  return p;
}

void Policy::sortSourcesLocked() {
  // Narrowest kind first; within a kind, registration order, so that the later registered
  // source is merged later and wins, whatever order registrations were applied in.
  std::stable_sort(sources_.list().begin(), sources_.list().end(),
                   [&](const source::ReadableSource& a, const source::ReadableSource& b) {
                     int c = a.Compare(b);
                     if (c != 0) return c < 0;
                     return seq_[a.Source.get()] < seq_[b.Source.get()];
                   });
}

base::Result<SnapshotPtr> Policy::readAndMerge(bool force) {
  std::lock_guard lk(mu_);
  // Sources that could not be read when they were applied get another chance at each reload.
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto reader = it->src->Reader();
    base::Result<std::shared_ptr<source::ReadingSession>> session =
        reader ? (*reader)->OpenSession() : base::Unexpected(reader.error());
    if (!session) {
      ++it;
      continue;
    }
    source::ReadableSource rs{it->src, *session};
    sources_.list().push_back(rs);
    // Keeps the number given at registration, so a source numbered 3 that opens after number 5
    // still sorts before it within their kind and gains no precedence.
    seq_[it->src.get()] = it->seq;
    // startWatchReloadIfNeeded starts watchers only for sources listed at that moment, so one
    // added later needs its own here.
    if (watcherStarted_) startChangeWatcherLocked(rs);
    it = pending_.erase(it);
    sortSourcesLocked();
  }
  // Starting from an empty snapshot that carries the scope means a policy without sources still
  // yields a non-null result.
  SnapshotPtr acc = setting::NewSnapshot({}, {scope_});
  for (auto& rs : sources_.list()) {
    SnapshotPtr s;
    if (force) {
      auto r = rs.Session->ReadSettings();
      // A failed forced read abandons the merge, so reloadNow leaves the previous effective
      // snapshot in place.
      if (!r) return base::Unexpected(r.error());
      s = *r;
    } else {
      s = rs.Session->GetSettings();
    }
    acc = setting::MergeSnapshots(acc, s);
  }
  return acc;
}

base::Result<SnapshotPtr> Policy::reloadNow(bool force) {
  auto merged = readAndMerge(force);
  if (!merged) return merged;
  // The swap comes before the callbacks, so Get() inside a callback already returns the new
  // snapshot. On the first load old is null and no callback runs.
  SnapshotPtr old = effective_.Swap(*merged);
  if (old && !setting::EqualItems(*merged, old)) invokeCallbacks(*merged, old);
  return *merged;
}

bool Policy::startWatchReloadIfNeeded() {
  std::lock_guard lk(mu_);
  // Tested before closing_, so a policy whose watcher has started still gives true while closing;
  // reload() then learns of the close through closeCh_.
  if (watcherStarted_) return true;
  if (sources_.list().empty() || closing_) return false;
  watcherStarted_ = true;
  // The thread owns a reference to the policy, which therefore stays alive until it is closed,
  // even if callers drop theirs.
  std::thread([self = shared_from_this()] { self->watchReload(); }).detach();
  for (const auto& rs : sources_.list()) startChangeWatcherLocked(rs);
  return true;
}

void Policy::startChangeWatcherLocked(const source::ReadableSource& rs) {
  std::thread([self = shared_from_this(), src = rs.Source, session = rs.Session] {
    self->watchPolicyChanges(src, session);
  }).detach();
}

base::Result<SnapshotPtr> Policy::reload(bool force) {
  if (!startWatchReloadIfNeeded()) return Get();
  // One slot of buffer lets the reload thread leave its answer without blocking, even if the
  // requester has already gone because of a close.
  ReloadRequest req{force, base::Chan<ReloadResponse>(size_t{1})};
  if (deliveringFor == this) {
    // Asked from one of this policy's own change callbacks, which the reload watcher is
    // waiting for: queue the reload (it runs right after this delivery) rather than wait.
    (void)reloadCh_.TrySend(req);
    return Get();
  }
  bool closed = false;
  base::Select(base::Send(reloadCh_, req, [] {}),
               base::Recv(closeCh_, [&](std::monostate, bool) { closed = true; }));
  if (closed) return base::Unexpected(ErrPolicyClosed);
  std::optional<ReloadResponse> resp;
  base::Select(base::Recv(req.respCh, [&](ReloadResponse r, bool) { resp = std::move(r); }),
               base::Recv(closeCh_, [&](std::monostate, bool) { closed = true; }));
  if (!resp) return base::Unexpected(ErrPolicyClosed);
  if (resp->err) return base::Unexpected(resp->err);
  return resp->policy;
}

base::Result<SnapshotPtr> Policy::Reload() { return reload(true); }

// Runs the reloads that follow the initial load, one at a time on this thread. Requests without a
// response channel are delayed and combined; those with one are served at once.
void Policy::watchReload() {
  bool force = false;
  base::Timer timer;
  bool timerPending = false;
  for (;;) {
    bool stop = false, fired = false;
    std::optional<ReloadRequest> req;
    base::Chan<base::Time> timerC = timerPending ? timer.C() : base::Chan<base::Time>::Nil();
    base::Select(base::Recv(closeCh_, [&](std::monostate, bool) { stop = true; }),
                 base::Recv(timerC, [&](base::Time, bool) { fired = true; }),
                 base::Recv(reloadCh_, [&](ReloadRequest r, bool ok) {
                   if (ok) req = std::move(r);
                 }));
    if (stop) break;
    base::Chan<ReloadResponse> respCh = base::Chan<ReloadResponse>::Nil();
    if (req) {
      if (req->force) force = true;
      if (req->respCh.IsNil()) {
        // Only the first notice of a burst arms the timer: with notices at 0, 2 and 4 seconds, the
        // reload still happens at 5.
        if (!timerPending) {
          timer = PolicyClock().NewTimer(kReloadDelay);
          timerPending = true;
        }
        continue;
      }
      respCh = req->respCh;
    } else if (!fired) {
      continue;
    }
    // This reload also covers the delayed notices, so a timer still pending would only cause a
    // redundant one.
    if (timerPending) {
      timer.Stop();
      timer = base::Timer();
      timerPending = false;
    }
    auto r = reloadNow(force);
    if (!r) loggerx::Printf("%v policy reload failed: %v\n", scope_.String(), r.error());
    if (!respCh.IsNil()) {
      ReloadResponse resp;
      if (r) {
        resp.policy = *r;
      } else {
        resp.err = r.error();
      }
      (void)respCh.TrySend(std::move(resp));
    }
    force = false;
  }
  if (timerPending) timer.Stop();
  closeInternal();
}

void Policy::watchPolicyChanges(std::shared_ptr<source::Source> src,
                                std::shared_ptr<source::ReadingSession> session) {
  base::Chan<std::monostate> changed = session->PolicyChanged();
  for (;;) {
    bool stop = false, ended = false;
    base::Select(base::Recv(closeCh_, [&](std::monostate, bool) { stop = true; }),
                 base::Recv(changed, [&](std::monostate, bool ok) { ended = !ok; }));
    if (stop) return;
    if (!ended) {
      // The send may fail because the queue holds one request; the one already there leads to a
      // reload after this change, so the notice can be dropped.
      if (startWatchReloadIfNeeded()) (void)reloadCh_.TrySend(ReloadRequest{});
      continue;
    }
    // An ended session is expected once applySourcesChange has removed the source. Checking the
    // list under mu_ separates that from a store that closed by itself.
    bool stillThere = false;
    {
      std::lock_guard lk(mu_);
      for (const auto& rs : sources_.list()) {
        if (rs.Source == src && rs.Session == session) stillThere = true;
      }
    }
    // The store closed while still part of the policy.
    if (stillThere) Close();
    return;
  }
}

void Policy::Close() {
  bool watchers;
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    closing_ = true;
    watchers = watcherStarted_;
  }
  // Set before closeCh_ is closed, so whoever that channel wakes already sees IsValid() as false.
  closingSignal_.store(true);
  closeCh_.Close();
  // A running reload thread calls closeInternal when its loop ends; otherwise a new thread does.
  // It cannot run inline, because policyForSlow may call Close() holding the registry mutex, which
  // closeInternal also takes.
  if (!watchers) std::thread([self = shared_from_this()] { self->closeInternal(); }).detach();
}

void Policy::closeInternal() {
  {
    std::lock_guard lk(mu_);
    sources_.Close();
    pending_.clear();
  }
  {
    std::lock_guard lk(cbMu_);
    cbs_ = {};
    cbClosed_ = true;
  }
  // Waiters may wake before the policy leaves the registry; lookups skip it meanwhile because
  // IsValid() is false.
  doneCh_.Close();
  // deletePolicy, after the policy's mutex is released: the registry mutex is never taken
  // while a policy's mutex is held.
  auto& reg = Reg();
  std::lock_guard lk(reg.mu);
  auto self = shared_from_this();
  std::erase(reg.policies, self);
  // Clears the slot only if it still holds this policy, so a newer one cached there is kept.
  auto& slot = reg.cache[int(scope_.Kind())];
  (void)slot.CompareAndSwap(self, nullptr);
}

base::Error Policy::applySourcesChange(const Registered* nu, const source::Source* old) {
  if ((nu == nullptr && old == nullptr) || (nu && nu->src.get() == old)) return nullptr;
  if (nu && !nu->src->Scope().Contains(scope_)) return base::NewError("scope mismatch");
  bool needReload = false;
  base::Error err;
  {
    std::lock_guard lk(mu_);
    if (nu) {
      bool present = false;
      for (const auto& rs : sources_.list()) present |= rs.Source == nu->src;
      if (!present) {
        auto reader = nu->src->Reader();
        base::Result<std::shared_ptr<source::ReadingSession>> session =
            reader ? (*reader)->OpenSession() : base::Unexpected(reader.error());
        if (!reader) {
          err = base::Errorf("failed to get a store reader: %w", reader.error());
        } else if (!session) {
          err = base::Errorf("failed to open a reading session: %w", session.error());
        }
        if (err) {
          // The error is still returned to the caller, but the source is remembered so that
          // readAndMerge can try it again.
          pending_.push_back(*nu);
        } else {
          source::ReadableSource rs{nu->src, *session};
          sources_.list().push_back(rs);
          seq_[nu->src.get()] = nu->seq;
          sortSourcesLocked();
          if (watcherStarted_) startChangeWatcherLocked(rs);
          needReload = true;
        }
      }
    }
    if (old) {
      // A source waiting for a retry must be dropped too, or a later reload would bring back a
      // store that was unregistered.
      std::erase_if(pending_, [&](const Registered& r) { return r.src.get() == old; });
      for (size_t i = 0; i < sources_.list().size(); i++) {
        if (sources_.list()[i].Source.get() == old) {
          sources_.DeleteAt(i);
          seq_.erase(old);
          needReload = true;
          break;
        }
      }
    }
  }
  if (err) return err;
  // Must run after mu_ is released: reload() takes it, and so does the reload thread whose answer
  // it waits for.
  if (needReload) {
    auto r = reload(false);
    if (!r) return r.error();
  }
  return nullptr;
}

// ---- PolicyFor ------------------------------------------------------------------------------

base::Result<std::shared_ptr<Policy>> policyForSlow(const PolicyScope& scope) {
  auto& reg = Reg();
  // Held from search to insertion, so concurrent callers cannot open two policies for one scope,
  // and a store being registered either is in srcs or finds the new policy in the registry.
  std::lock_guard lk(reg.mu);
  for (const auto& p : reg.policies) {
    if (p->Scope() == scope && p->IsValid()) return p;
  }
  std::vector<Policy::Registered> srcs;
  for (const auto& r : reg.sources) {
    if (r.src->Scope().Contains(scope)) srcs.push_back(r);
  }
  auto p = Policy::newPolicy(scope, srcs);
  if (!p) return p;
  // Safe under the registry mutex as regards callbacks: a first load has no old snapshot, so none
  // are invoked.
  if (auto r = (*p)->reloadNow(false); !r) {
    (*p)->Close();
    return base::Unexpected(r.error());
  }
  (void)(*p)->startWatchReloadIfNeeded();
  reg.policies.push_back(*p);
  return p;
}

base::Result<std::shared_ptr<Policy>> PolicyFor(const PolicyScope& scope) {
  if (auto err = setting::PolicyInit().Do()) return base::Unexpected(err);
  auto& slot = Reg().cache[int(scope.Kind())];
  // Fast path without the registry mutex. The scope must be compared because the slot may hold
  // another user's policy of the same kind.
  if (auto p = slot.Load(); p && p->Scope() == scope && p->IsValid()) return p;
  auto p = policyForSlow(scope);
  if (p) slot.Store(*p);
  return p;
}

// ---- Registration ---------------------------------------------------------------------------

namespace {
// The open, not closing policies a source applies to, taken under the registry mutex.
std::vector<std::shared_ptr<Policy>> EffectivePoliciesLocked(const source::Source& src) {
  std::vector<std::shared_ptr<Policy>> out;
  for (const auto& p : Reg().policies) {
    if (p->IsValid() && src.Scope().Contains(p->Scope())) out.push_back(p);
  }
  return out;
}

base::Error JoinIgnoringClosed(std::vector<base::Error> errs) {
  // A policy that closed meanwhile no longer needs the change, so its error must not fail the
  // registration or removal.
  std::erase_if(errs, [](const base::Error& e) { return !e || base::Is(e, ErrPolicyClosed); });
  return base::Join(std::move(errs));
}
}  // namespace

base::Result<std::shared_ptr<StoreRegistration>> newStoreRegistration(
    std::string name, PolicyScope scope, std::shared_ptr<source::Store> store) {
  auto src = std::make_shared<source::Source>(std::move(name), std::move(scope), std::move(store));
  Policy::Registered r;
  std::vector<std::shared_ptr<Policy>> affected;
  {
    auto& reg = Reg();
    std::lock_guard lk(reg.mu);
    r = {src, reg.nextSeq++};
    reg.sources.push_back(r);
    affected = EffectivePoliciesLocked(*src);
  }
  // Applied without the registry mutex: the reloads wait for change callbacks, which may
  // themselves ask for policies or register stores.
  std::vector<base::Error> errs;
  for (auto& p : affected) errs.push_back(p->applySourcesChange(&r, nullptr));
  if (auto err = JoinIgnoringClosed(std::move(errs))) return base::Unexpected(err);
  auto reg = std::make_shared<StoreRegistration>();
  reg->source_ = src;
  return reg;
}

base::Error StoreRegistration::Unregister() {
  const base::Error errInvalid = base::NewError("the store registration is no longer valid");
  if (consumed_.load()) return errInvalid;
  std::lock_guard lk(m_);
  // Checked again because another caller may have completed the removal while this one waited for
  // m_.
  if (consumed_.load()) return errInvalid;
  std::vector<std::shared_ptr<Policy>> affected;
  {
    auto& reg = Reg();
    std::lock_guard rlk(reg.mu);
    auto it = std::find_if(reg.sources.begin(), reg.sources.end(),
                           [&](const Policy::Registered& r) { return r.src == source_; });
    if (it != reg.sources.end()) {
      reg.sources.erase(it);
      // Collected under the same lock as the erase, so a policy opened afterwards is built without
      // this source and needs no update.
      affected = EffectivePoliciesLocked(*source_);
    }
  }
  std::vector<base::Error> errs;
  for (auto& p : affected) errs.push_back(p->applySourcesChange(nullptr, source_.get()));
  base::Error err = JoinIgnoringClosed(std::move(errs));
  if (!err) consumed_.store(true);
  return err;
}

}  // namespace util::syspolicy::rsop

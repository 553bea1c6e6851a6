// The resultant policy: the registered stores, and for each scope in use one Policy that merges
// the stores applying to it into an effective snapshot, reloads it 5 seconds after the first
// change of a burst (or at once on request) and tells change callbacks what changed.
//
// Locks: the registry mutex guards the registered sources and open policies and is never held
// while a policy reloads or callbacks run; a policy's mutex guards its sources. Change
// callbacks run on tasks of their own with no lock held. A reload that a callback asks for on
// its own policy is queued instead of waited for, so no callback can deadlock its policy.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/sync.h"
#include "syncs/syncs.h"
#include "util/set/set.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "util/syspolicy/setting/snapshot.h"
#include "util/syspolicy/source/source.h"

namespace util::syspolicy::rsop {

using setting::PolicyScope;
using setting::SnapshotPtr;

inline const base::Error& ErrPolicyClosed = base::Sentinel("effective policy closed");

// A change of an effective snapshot.
class PolicyChange final : public policyclient::PolicyChange {
 public:
  PolicyChange(SnapshotPtr n, SnapshotPtr o) : new_(std::move(n)), old_(std::move(o)) {}
  bool HasChanged(const pkey::Key& key) const override;
  bool HasChangedAnyOf(const std::vector<pkey::Key>& keys) const override;
  const SnapshotPtr& New() const { return new_; }
  const SnapshotPtr& Old() const { return old_; }

 private:
  SnapshotPtr new_, old_;
};

using PolicyChangeCallback = std::function<void(const PolicyChange&)>;
class StoreRegistration;

// The effective policy of one scope.
class Policy : public std::enable_shared_from_this<Policy> {
 public:
  ~Policy();
  // The current effective snapshot (never null).
  SnapshotPtr Get() const { return effective_.Load(); }
  const PolicyScope& Scope() const { return scope_; }
  bool IsValid() const { return !closingSignal_.load(); }
  // Calls cb after each change of the effective snapshot; the function removes it.
  std::function<void()> RegisterChangeCallback(PolicyChangeCallback cb);
  // Re-reads every store and returns the new effective snapshot.
  base::Result<SnapshotPtr> Reload();
  base::Chan<std::monostate> Done() const { return doneCh_; }
  void Close();

  // A registered source and its place in registration order (internal).
  struct Registered {
    std::shared_ptr<source::Source> src;
    uint64_t seq = 0;
  };

 private:
  friend base::Result<std::shared_ptr<Policy>> policyForSlow(const PolicyScope&);
  friend class StoreRegistration;
  friend base::Result<std::shared_ptr<StoreRegistration>> newStoreRegistration(
      std::string, PolicyScope, std::shared_ptr<source::Store>);
  struct ReloadResponse {
    SnapshotPtr policy;
    base::Error err;
  };
  struct ReloadRequest {
    bool force = false;
    base::Chan<ReloadResponse> respCh = base::Chan<ReloadResponse>::Nil();
  };
  explicit Policy(PolicyScope s);
  static base::Result<std::shared_ptr<Policy>> newPolicy(const PolicyScope& scope,
                                                         const std::vector<Registered>& srcs);
  base::Error applySourcesChange(const Registered* nu, const source::Source* old);
  base::Result<SnapshotPtr> reload(bool force);
  base::Result<SnapshotPtr> reloadNow(bool force);
  base::Result<SnapshotPtr> readAndMerge(bool force);
  bool startWatchReloadIfNeeded();
  void startChangeWatcherLocked(const source::ReadableSource& rs);
  void sortSourcesLocked();
  void watchReload();
  void watchPolicyChanges(std::shared_ptr<source::Source> src,
                          std::shared_ptr<source::ReadingSession> session);
  void closeInternal();
  void invokeCallbacks(const SnapshotPtr& nu, const SnapshotPtr& old);

  const PolicyScope scope_;
  base::Chan<ReloadRequest> reloadCh_{size_t{1}};
  base::Chan<std::monostate> closeCh_;
  base::Chan<std::monostate> doneCh_;
  std::atomic<bool> closingSignal_{false};
  syncs::AtomicValue<SnapshotPtr> effective_;

  std::mutex cbMu_;  // guards cbs_ and cbClosed_
  util::set::HandleSet<PolicyChangeCallback> cbs_;
  bool cbClosed_ = false;

  base::Mutex mu_;  // guards the fields below; held while reading the stores
  bool watcherStarted_ = false;
  bool closing_ = false;
  source::ReadableSources sources_;
  std::unordered_map<const source::Source*, uint64_t> seq_;  // registration order
  std::vector<Registered> pending_;  // applying sources whose reader failed; retried at reload
};

// The open policy of scope, created on first use.
base::Result<std::shared_ptr<Policy>> PolicyFor(const PolicyScope& scope);

// A registered store.
class StoreRegistration {
 public:
  // Unregisters the store from every open policy; the store is not closed.
  base::Error Unregister();
  const std::shared_ptr<source::Source>& Source() const { return source_; }

 private:
  friend base::Result<std::shared_ptr<StoreRegistration>> newStoreRegistration(
      std::string, PolicyScope, std::shared_ptr<source::Store>);
  std::shared_ptr<source::Source> source_;
  std::mutex m_;
  std::atomic<bool> consumed_{false};
};

// Registers store under name and scope; every open policy the scope contains merges it before
// this returns.
base::Result<std::shared_ptr<StoreRegistration>> newStoreRegistration(
    std::string name, PolicyScope scope, std::shared_ptr<source::Store> store);

// The clock of the reload debounce (tests); null restores the real clock.
void SetClockForTest(base::Clock* clock);

}  // namespace util::syspolicy::rsop

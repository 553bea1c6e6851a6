// The VAV bus: watchers subscribe with a mask, get a first message built from the backend's
// state and then every notification sent through sendToLocked, trimmed to their mask. Each
// watcher has a queue of kWatchQueueLen messages; sending never waits for a watcher (except an
// in-process one that asked to be waited for), and one that falls behind is suspended or closed.
#include <mutex>

#include "base/defer.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/rand.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"
#include "version/version.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {
namespace {

using vav::NotifyWatchOpt;

// Messages a watcher may have queued before it counts as fallen behind.
constexpr size_t kWatchQueueLen = 128;
// How often a watch of engine updates asks the engine for status.
constexpr base::Duration kEngineStatusPollInterval = 2 * base::Second;

// The bits that give a watch a first message.
constexpr NotifyWatchOpt kInitialBits =
    vav::NotifyInitialState | vav::NotifyInitialPrefs | vav::NotifyInitialDriveShares |
    vav::NotifyInitialSuggestedExitNode | vav::NotifyInitialClientVersion |
    vav::NotifyInitialStatus | vav::NotifySysPolicyChanges | vav::NotifyPeerWireGuardState;
// Either bit means the watcher wants peers.
constexpr NotifyWatchOpt kPeerBits = vav::NotifyPeerChanges | vav::NotifyPeerPatches;

bool HasAny(NotifyWatchOpt m, NotifyWatchOpt bits) { return (m & bits) != NotifyWatchOpt{}; }

// The slot of a watcher's trimmed copy: the three mask bits that decide the trimming.
size_t TrimIndex(NotifyWatchOpt m) {
  // Each bit fills its own place, giving 0 to 7: a mask with NotifyPeerChanges and
  // NotifyPeerWireGuardState gives 1 | 4 = 5. A new trimming rule in notifyForSessionLocked that
  // looks at another mask bit needs a place here too, or watchers with different needs would share
  // one copy.
  return size_t(vav::Has(m, vav::NotifyPeerChanges)) |
         size_t(vav::Has(m, vav::NotifyPeerPatches)) << 1 |
         size_t(vav::Has(m, vav::NotifyPeerWireGuardState)) << 2;
}

util::clientmetric::Metric* const metricCurrentWatches =
    util::clientmetric::NewGauge("localbackend_current_watch_vav_bus");
util::clientmetric::Metric* const metricBehindBlocked =
    util::clientmetric::NewCounter("localbackend_watch_vav_bus_behind_blocked");
util::clientmetric::Metric* const metricBehindSuspended =
    util::clientmetric::NewCounter("localbackend_watch_vav_bus_behind_suspended");
util::clientmetric::Metric* const metricBehindClosed =
    util::clientmetric::NewCounter("localbackend_watch_vav_bus_behind_closed");

// 16 lower-case hex digits from 8 random bytes.
std::string NewSessionID() {
  uint8_t b[8];
  base::CryptoRandom(b);
  return base::HexEncode(b);
}

// Whether n carries a warning with a primary action.
bool HasHealthActions(const vav::Notify& n) {
  if (!n.Health || !n.Health->Warnings) return false;
  for (const auto& [code, w] : *n.Health->Warnings) {
    if (w.PrimaryAction) return true;
  }
  return false;
}

// fn for a watcher that does not handle health actions: each action is folded into its
// warning's text.
std::function<bool(const vav::Notify&)> FoldHealthActions(
    std::function<bool(const vav::Notify&)> fn) {
  return [fn = std::move(fn)](const vav::Notify& n) {
    if (!HasHealthActions(n)) return fn(n);
    vav::Notify c = n;
    // Copying the Notify copies only the pointer to its Health, which other watchers' messages
    // share, so the state gets a copy of its own before its warnings are edited.
    c.Health = std::make_shared<health::State>(*n.Health);
    for (auto& [code, w] : *c.Health->Warnings) {
      if (!w.PrimaryAction) continue;
      w.Text = base::Sprintf("%s %s: %s", w.Text, w.PrimaryAction->Label, w.PrimaryAction->URL);
      w.PrimaryAction.reset();
    }
    return fn(c);
  };
}

// Empties the queue so that the TrySend that follows in its callers finds room. The sends into
// watch queues run under mu_, as do the callers of Drain, so nothing can refill the queue in
// between.
template <class T>
void Drain(const base::Chan<T>& ch) {
  while (ch.TryRecv()) {
  }
}

}  // namespace

// The state of one watch, shared by the thread that runs WatchNotificationsAs, which receives from
// ch, and by the senders, which hold mu_. notifyWatchers_ holds it by sessionID, and watchSlots_
// repeats the fields that sendToLocked reads for each message.
struct LocalBackend::watchSession {
  base::Chan<NotifyPtr> ch{kWatchQueueLen};
  base::Context ctx;
  std::shared_ptr<vav::ipnauth::Actor> owner;  // null for an in-process watcher
  std::string sessionID;
  base::CancelFunc cancel;
  NotifyWatchOpt mask{};
  // The fields below are guarded by the backend's mu_.
  std::map<larkcfg::UserID, larkcfg::UserProfile> lastSentUserProfile;
  std::shared_ptr<larkcfg::Node> lastSentSelf;
  vav::WindowsUserID policyUID;  // recorded only for NotifySysPolicyChanges
  // Change it through setWatchSuspendedLocked, which also updates the copy in watchSlots_ that
  // sendToLocked checks.
  bool suspended = false;
};

// An empty target matches everyone, in-process watchers without an owner included. Otherwise each
// part that is set must match: a target with a user and no client reaches that user's watchers on
// every client, and one with a client misses an owner whose client ID is unknown.
bool notificationTarget::match(const vav::ipnauth::Actor* owner) const {
  if (UserID.IsZero() && !ClientID.IsSet()) return true;
  if (owner == nullptr) return false;
  if (!UserID.IsZero() && UserID != owner->UserID()) return false;
  if (!ClientID.IsSet()) return true;
  auto [id, ok] = owner->ClientID();
  return ok && id == ClientID;
}

notificationTarget toNotificationTarget(const vav::ipnauth::Actor* actor) {
  if (actor == nullptr) return broadcastTarget;
  auto [id, ok] = actor->ClientID();
  return {actor->UserID(), ok ? id : vav::ipnauth::ClientID()};
}

void LocalBackend::WatchNotifications(const base::Context& ctx, NotifyWatchOpt mask,
                                      std::function<void()> onWatchAdded,
                                      std::function<bool(const vav::Notify&)> fn) {
  WatchNotificationsAs(ctx, nullptr, mask, std::move(onWatchAdded), std::move(fn));
}

// Runs the whole watch on the calling thread and returns when ctx ends, fn returns false or the
// queue is closed. The first message is built and the session registered before anything is
// delivered to fn.
void LocalBackend::WatchNotificationsAs(const base::Context& ctx,
                                        std::shared_ptr<vav::ipnauth::Actor> actor,
                                        NotifyWatchOpt mask, std::function<void()> onWatchAdded,
                                        std::function<bool(const vav::Notify&)> fn) {
  if (base::Error err = vav::ValidateNotifyWatchOpt(mask)) {
    vav::Notify n;
    n.Version = version::Long();
    n.ErrMessage = err.String();
    fn(n);
    return;
  }
  if (!vav::Has(mask, vav::NotifyHealthActions)) fn = FoldHealthActions(std::move(fn));

  // Done before mu_ is taken, since it queries the engine and may wait on a queue, which would
  // hold up every other user of the lock.
  auto sb = prepareInitial(ctx, mask);
  auto ws = std::make_shared<watchSession>();
  NotifyPtr initial;
  // Armed before the lock and disarmed after it: a done call that ends the guarded period
  // waits for a running probe, which may be waiting for mu_.
  auto disarm = CheckDeadlocks();
  {
    std::lock_guard lk(mu_);
    std::tie(ws->ctx, ws->cancel) = base::WithCancel(ctx);
    ws->owner = std::move(actor);
    ws->sessionID = NewSessionID();
    ws->mask = mask;
    if (vav::Has(mask, vav::NotifySysPolicyChanges) && ws->owner) {
      ws->policyUID = ws->owner->UserID();
    }
    // The snapshot and the registration share one hold of mu_, and senders hold it too: a
    // notification sent later is queued behind the first message, and what was sent earlier is
    // already reflected in the state read here.
    initial = buildInitialNotifyLocked(mask, ws->sessionID, ws->policyUID, sb.get());
    addWatchSessionLocked(ws);
  }
  disarm();

  std::function<void()> unregisterPolicy;
  if (vav::Has(mask, vav::NotifySysPolicyChanges)) {
    // The callback holds the session weakly, so one that fires late finds it gone or, in
    // sysPolicyChangedForSession, no longer registered, and does nothing.
    std::weak_ptr<watchSession> weak = ws;
    auto [unreg, err] = PolicyClient().RegisterChangeCallback(
        ws->policyUID.String(), [this, weak](const util::syspolicy::policyclient::PolicyChange&) {
          if (auto s = weak.lock()) sysPolicyChangedForSession(s);
        });
    if (err) {
      logf_("syspolicy: RegisterChangeCallback(%q): %v", ws->policyUID.String(), err);
    } else {
      unregisterPolicy = std::move(unreg);
    }
  }
  metricCurrentWatches->Add(1);

  bool endedAtFirst = false;
  // Leaving: the watch context ends first, so that a sender blocked on this queue under the
  // backend lock lets go before the lock is taken below.
  base::Defer cleanup([&] {
    ws->cancel();
    // The foreground session under this watch's ID ends with the watch, except when fn refused the
    // first message.
    if (!endedAtFirst) (void)DeleteForegroundSession(ws->sessionID);
    {
      std::lock_guard lk(mu_);
      removeWatchSessionLocked(ws);
    }
    metricCurrentWatches->Add(-1);
    if (unregisterPolicy) unregisterPolicy();
  });

  if (onWatchAdded) onWatchAdded();
  if (initial && !fn(*initial)) {
    endedAtFirst = true;
    return;
  }

  // The engine answers a status request through the engine-status intake, which sends Engine
  // notifications into this watch's queue.
  std::optional<base::Ticker> poll;
  // Without engine polling this channel stays nil and its select arm never fires, which matters
  // because that arm uses e_ unchecked.
  base::Chan<base::Time> pollC = base::Chan<base::Time>::Nil();
  if (vav::Has(mask, vav::NotifyWatchEngineUpdates) && e_) {
    poll = clock_->NewTicker(kEngineStatusPollInterval);
    pollC = poll->C();
    e_->RequestStatus();
  }
  for (;;) {
    NotifyPtr n;
    bool done = false;
    base::Select(base::Recv(ws->ch,
                            [&](NotifyPtr v, bool ok) {
                              if (ok) {
                                n = std::move(v);
                              } else {
                                done = true;
                              }
                            }),
                 base::OnDone(ws->ctx, [&] { done = true; }),
                 base::Recv(pollC, [&](base::Time, bool) { e_->RequestStatus(); }));
    if (done) break;
    if (n && !fn(*n)) break;
  }
  if (poll) poll->Stop();
}

base::Error LocalBackend::ResumeWatchNotifications(const base::Context& ctx,
                                                   const std::string& sessionID) {
  std::shared_ptr<watchSession> ws;
  {
    std::lock_guard lk(mu_);
    auto it = notifyWatchers_.find(sessionID);
    if (it == notifyWatchers_.end()) {
      return base::Errorf("no VAV bus watch session %q", sessionID);
    }
    ws = it->second;
  }
  auto sb = prepareInitial(ctx, ws->mask);
  std::lock_guard lk(mu_);
  // The lock was released for prepareInitial, so the watch may have ended meanwhile; it is looked
  // up again, and the pointer compared so that only the same session is resumed.
  auto it = notifyWatchers_.find(sessionID);
  if (it == notifyWatchers_.end() || it->second != ws) {
    return base::Errorf("VAV bus watch session %q closed", sessionID);
  }
  // What was sent before may have been drained unread when the watch was suspended, so the record
  // is cleared and user profiles go out in full again.
  ws->lastSentUserProfile.clear();
  ws->lastSentSelf.reset();
  setWatchSuspendedLocked(*ws, false);
  Drain(ws->ch);
  if (NotifyPtr n = buildInitialNotifyLocked(ws->mask, ws->sessionID, ws->policyUID, sb.get())) {
    ws->ch.TrySend(std::move(n));  // the queue was just drained
  }
  return nullptr;
}

void LocalBackend::SendNotify(const vav::Notify& n) { sendTo(broadcastTarget, n); }

void LocalBackend::sendTo(const notificationTarget& t, const vav::Notify& n) {
  std::lock_guard lk(mu_);
  sendToLocked(t, n);
}

void LocalBackend::sendToLocked(const notificationTarget& t, const vav::Notify& in) {
  mu_.AssertHeld();
  // The caller's message is copied once, so that stripping the keys, filling in the version and
  // running the hooks change the copy. The hooks run before the trimming and so act on what goes
  // to all watchers.
  auto n = std::make_shared<vav::Notify>(in);
  if (n->Prefs.Valid()) n->Prefs = stripKeysFromPrefs(n->Prefs);
  if (n->Version.empty()) n->Version = version::Long();
  for (const auto& hook : extHost_->Hooks().MutateNotifyLocked) hook(*n);
  TrimCache cache;
  if (n->PeersChanged || n->PeersRemoved) {
    // The lists move aside while the copy for watchers without peers is made.
    auto changed = std::move(n->PeersChanged);
    auto removed = std::move(n->PeersRemoved);
    n->PeersChanged.reset();
    n->PeersRemoved.reset();
    cache.peerless = std::make_shared<vav::Notify>(*n);
    n->PeersChanged = std::move(changed);
    n->PeersRemoved = std::move(removed);
  }
  const NotifyPtr shared = std::move(n);

  std::vector<std::shared_ptr<watchSession>> lagging;  // closed after the walk over the watchers
  // Without a self change or user profiles a watcher's copy depends on its mask alone: after
  // the first watcher of each kind the others take it straight from the cache.
  const bool byMaskOnly = !shared->SelfChange && !shared->UserProfiles;
  for (const watchSlot& s : watchSlots_) {
    if (s.suspended || !t.match(s.owner)) continue;
    // An empty slot means no watcher with this trim index has been served yet;
    // notifyForSessionLocked fills it. With a self change or user profiles that call has to run
    // for each watcher, as it updates the record of what was sent.
    const NotifyPtr* m = byMaskOnly ? &cache.byMask[s.trim] : nullptr;
    if (!m || !*m) m = &notifyForSessionLocked(*s.ws, s.mask, shared, cache);
    if (s.ch.TrySend(*m)) continue;
    watchSession* ws = s.ws;
    // This bit is tested first, so it wins over NotifySuspendWhenBehind if both are set. The send
    // waits, with mu_ held, for room in the queue or for the watch to end.
    if (vav::Has(ws->mask, vav::NotifyInProcessNoDisconnect)) {
      metricBehindBlocked->Add(1);
      base::Select(base::Send(ws->ch, *m), base::OnDone(ws->ctx, [] {}));
    } else if (vav::Has(ws->mask, vav::NotifySuspendWhenBehind)) {
      metricBehindSuspended->Add(1);
      logf_("VAV bus watcher %s fell behind; suspending it", ws->sessionID);
      // Can be done inside the walk because it only flips flags in watchSlots_; closing erases a
      // slot, which would break the iteration, so those sessions wait in lagging.
      suspendLaggingWatchSessionLocked(*ws);
    } else {
      metricBehindClosed->Add(1);
      logf_("VAV bus watcher %s fell behind; closing the watch", ws->sessionID);
      lagging.push_back(notifyWatchers_.at(ws->sessionID));
    }
  }
  for (const auto& ws : lagging) closeLaggingWatchSessionLocked(ws);
}

void LocalBackend::addWatchSessionLocked(const std::shared_ptr<watchSession>& ws) {
  mu_.AssertHeld();
  notifyWatchers_[ws->sessionID] = ws;
  watchSlots_.push_back(
      {ws.get(), ws->ch, ws->owner.get(), ws->mask, uint8_t(TrimIndex(ws->mask)), ws->suspended});
}

bool LocalBackend::removeWatchSessionLocked(const std::shared_ptr<watchSession>& ws) {
  mu_.AssertHeld();
  auto it = notifyWatchers_.find(ws->sessionID);
  // Compares the pointer as well as the ID, and returns false when the session is already gone, so
  // a second removal changes nothing.
  if (it == notifyWatchers_.end() || it->second != ws) return false;
  notifyWatchers_.erase(it);
  std::erase_if(watchSlots_, [&](const watchSlot& s) { return s.ws == ws.get(); });
  return true;
}

void LocalBackend::setWatchSuspendedLocked(watchSession& ws, bool suspended) {
  mu_.AssertHeld();
  ws.suspended = suspended;
  for (watchSlot& s : watchSlots_) {
    if (s.ws == &ws) s.suspended = suspended;
  }
}

// The session stays registered, so ResumeWatchNotifications can find it. Unread messages are
// thrown away and the notice is the only one left; until the resume, sendToLocked passes the
// watcher over.
void LocalBackend::suspendLaggingWatchSessionLocked(watchSession& ws) {
  mu_.AssertHeld();
  setWatchSuspendedLocked(ws, true);
  Drain(ws.ch);
  auto n = std::make_shared<vav::Notify>();
  n->Version = version::Long();
  n->Suspended = true;
  ws.ch.TrySend(std::move(n));
}

void LocalBackend::closeLaggingWatchSessionLocked(const std::shared_ptr<watchSession>& ws) {
  mu_.AssertHeld();
  // Removed first so that no later send reaches the channel once it is closed. The message put in
  // after the drain can still be read before the closed channel ends the watch.
  removeWatchSessionLocked(ws);
  Drain(ws->ch);
  auto n = std::make_shared<vav::Notify>();
  n->Version = version::Long();
  n->ErrMessage = "VAV bus consumer fell behind; closing watch";
  ws->ch.TrySend(std::move(n));
  ws->ch.Close();
}

// The reference returned points into cache: for messages with user profiles that is cache.own,
// which the next call overwrites, so the caller must send it before asking for another watcher.
const LocalBackend::NotifyPtr& LocalBackend::notifyForSessionLocked(watchSession& ws,
                                                                    NotifyWatchOpt mask,
                                                                    const NotifyPtr& in,
                                                                    TrimCache& cache) {
  mu_.AssertHeld();
  const vav::Notify& n = *in;
  if (n.SelfChange) {
    const auto& last = ws.lastSentSelf;
    // A different node or user starts the record afresh, so the watcher gets the profiles anew;
    // any other change to the self node keeps the record.
    if (!last || last->ID != n.SelfChange->ID || last->StableID != n.SelfChange->StableID ||
        last->User != n.SelfChange->User) {
      ws.lastSentUserProfile.clear();
    }
    ws.lastSentSelf = n.SelfChange;
  }
  const bool wantPeers = HasAny(mask, kPeerBits);
  const bool patches = vav::Has(mask, vav::NotifyPeerPatches);
  const bool wgState = vav::Has(mask, vav::NotifyPeerWireGuardState);
  // Without user profiles the result depends on these three bits alone, so watchers that trim
  // alike share one copy.
  NotifyPtr& slot = cache.byMask[TrimIndex(mask)];
  // The self record above has to be updated before this shortcut, or a cached copy would leave
  // lastSentSelf stale.
  if (!n.UserProfiles && slot) return slot;

  // A watcher without peers starts from the copy that never held them.
  const NotifyPtr& from = !wantPeers && cache.peerless ? cache.peerless : in;
  std::shared_ptr<vav::Notify> out;  // made on the first change
  auto edit = [&]() -> vav::Notify& {
    // Copies on the first change only, so watchers that get everything share the one message. The
    // shared message must not be altered, as other watchers' queues may hold it.
    if (!out) out = std::make_shared<vav::Notify>(*from);
    return *out;
  };
  if (!wantPeers) {
    if (from->PeersChanged) edit().PeersChanged.reset();
    if (from->PeersRemoved) edit().PeersRemoved.reset();
  }
  if (n.PeerChangedPatch && !patches) {
    // A watcher that takes whole nodes but not patches gets each patched peer as its full current
    // node, added to PeersChanged: patches for nodes 7 and 9, with 9 no longer known, add node 7
    // alone. One that wants neither just loses the patches.
    if (vav::Has(mask, vav::NotifyPeerChanges)) {
      auto& changed = edit().PeersChanged;
      if (!changed) changed.emplace();
      for (const auto& p : *n.PeerChangedPatch) {
        if (!p) continue;
        if (auto node = NodeByIDLocked(p->NodeID)) changed->push_back(node->AsStruct());
      }
    }
    edit().PeerChangedPatch.reset();
  }
  if (n.PeerState && !wgState) edit().PeerState.reset();
  if (n.UserProfiles) {
    if (!wantPeers) {
      edit().UserProfiles.reset();
    } else {
      std::map<larkcfg::UserID, larkcfg::UserProfile> fresh;
      for (const auto& [id, up] : *n.UserProfiles) {
        auto it = ws.lastSentUserProfile.find(id);
        if (it != ws.lastSentUserProfile.end() && it->second.Equal(up)) continue;
        fresh.emplace(id, up);
        // Recorded before the message is sent. If the queue turns out to be full, the sender
        // waits, closes the watch or suspends it, and a resume clears the record.
        ws.lastSentUserProfile.insert_or_assign(id, up);
      }
      // Of three profiles with one changed, the watcher gets a map of one; with none changed the
      // field is dropped; with all three new the map stays as it is.
      if (fresh.empty()) {
        edit().UserProfiles.reset();
      } else if (fresh.size() < n.UserProfiles->size()) {
        edit().UserProfiles = std::move(fresh);
      }
    }
  }
  NotifyPtr& result = n.UserProfiles ? cache.own : slot;
  result = out ? NotifyPtr(std::move(out)) : from;
  return result;
}

std::unique_ptr<vav::ipnstate::StatusBuilder> LocalBackend::prepareInitial(const base::Context& ctx,
                                                                           NotifyWatchOpt mask) {
  std::unique_ptr<vav::ipnstate::StatusBuilder> sb;
  if (vav::Has(mask, vav::NotifyInitialStatus)) {
    sb = std::make_unique<vav::ipnstate::StatusBuilder>();
    sb->WantPeers = HasAny(mask, kPeerBits);
    if (e_) e_->UpdateStatus(*sb);
  }
  if (vav::Has(mask, vav::NotifyPeerWireGuardState)) peerWGStateQueue_.Wait(ctx);
  return sb;
}

LocalBackend::NotifyPtr LocalBackend::buildInitialNotifyLocked(NotifyWatchOpt mask,
                                                               const std::string& sessionID,
                                                               const vav::WindowsUserID& policyUID,
                                                               vav::ipnstate::StatusBuilder* sb) {
  mu_.AssertHeld();
  if (!HasAny(mask, kInitialBits)) return nullptr;
  auto n = std::make_shared<vav::Notify>();
  n->Version = version::Long();
  if (vav::Has(mask, vav::NotifyInitialState)) {
    // The ID goes out only with NotifyInitialState; a watcher needs it to be resumed through
    // ResumeWatchNotifications.
    n->SessionID = sessionID;
    n->State = state_;
    if (state_ == vav::State::NeedsLogin && !authURL_.empty()) n->BrowseToURL = authURL_;
  }
  if (vav::Has(mask, vav::NotifyInitialPrefs)) n->Prefs = stripKeysFromPrefs(pm_->CurrentPrefs());
  // The engine's share was put in sb by prepareInitial; the backend adds its own here, under the
  // lock, and the result is copied since sb ends with the caller.
  if (vav::Has(mask, vav::NotifyInitialStatus) && sb != nullptr) {
    updateStatusLocked(*sb);
    n->InitialStatus = std::make_shared<vav::ipnstate::Status>(*sb->Status());
  }
  if (vav::Has(mask, vav::NotifyInitialDriveShares) && DriveSharingEnabledLocked()) {
    // Made even when there are no shares, so the watcher can tell an empty list from an unset one.
    auto& shares = n->DriveShares.emplace();
    if (auto ds = pm_->CurrentPrefs().DriveShares().AsSlice()) {
      for (auto& s : *ds) {
        if (s) shares.push_back(std::move(*s));
      }
    }
  }
  if (vav::Has(mask, vav::NotifyInitialHealthState) && health_) {
    n->Health = std::make_shared<health::State>(health_->CurrentState());
  }
  if (vav::Has(mask, vav::NotifyInitialSuggestedExitNode)) {
    if (auto sug = suggestExitNodeLocked()) n->SuggestedExitNode = sug->ID;
  }
  if (vav::Has(mask, vav::NotifyInitialClientVersion) && pm_->CurrentPrefs().AutoUpdate().Check) {
    n->ClientVersion = lastClientVersion_;
  }
  if (vav::Has(mask, vav::NotifySysPolicyChanges)) {
    auto [snap, err] = PolicyClient().GetPolicySnapshot(policyUID.String());
    if (err) {
      logf_("syspolicy: GetPolicySnapshot(%q): %v", policyUID.String(), err);
    } else if (snap) {
      n->Policy = std::make_shared<util::syspolicy::setting::Snapshot>(*snap);
    }
  }
  if (vav::Has(mask, vav::NotifyPeerWireGuardState)) n->PeerState = peerWGState_;
  return n;
}

void LocalBackend::sysPolicyChangedForSession(const std::shared_ptr<watchSession>& ws) {
  std::lock_guard lk(mu_);
  auto it = notifyWatchers_.find(ws->sessionID);
  // A suspended session must keep just its notice in the queue; it gets the current policy with
  // the first message after a resume.
  if (it == notifyWatchers_.end() || it->second != ws || ws->suspended) return;
  auto [snap, err] = PolicyClient().GetPolicySnapshot(ws->policyUID.String());
  if (err) {
    logf_("syspolicy: GetPolicySnapshot(%q): %v", ws->policyUID.String(), err);
    return;
  }
  if (!snap) return;
  auto n = std::make_shared<vav::Notify>();
  n->Version = version::Long();
  n->Policy = std::make_shared<util::syspolicy::setting::Snapshot>(*snap);
  for (const auto& hook : extHost_->Hooks().MutateNotifyLocked) hook(*n);
  ws->ch.TrySend(std::move(n));  // the one message dropped when the queue is full
}

// What the operations of the backend's other parts do while their features have nothing to do.

bool LocalBackend::DriveSharingEnabledLocked() const {
  mu_.AssertHeld();
  larkcfg::NodeView self = currentNode()->Self();
  return self.Valid() && self.HasCap("drive:share");
}

void LocalBackend::cancelWatchSessionLocked(const std::string& sessionID) {
  mu_.AssertHeld();
  // Only ends the session's context; WatchNotificationsAs then leaves its loop and removes the
  // session in its own cleanup. An unknown ID is ignored.
  if (auto it = notifyWatchers_.find(sessionID); it != notifyWatchers_.end()) it->second->cancel();
}

std::optional<larkcfg::NodeView> LocalBackend::NodeByIDLocked(larkcfg::NodeID id) const {
  mu_.AssertHeld();
  return currentNode()->PeerByID(id);
}

bool LocalBackend::watchersWantPeerChangesLocked() const {
  mu_.AssertHeld();
  // Suspended watchers count as well, as the walk looks only at the masks.
  for (const auto& [_, ws] : notifyWatchers_) {
    if (vav::Has(ws->mask, vav::NotifyPeerChanges) || vav::Has(ws->mask, vav::NotifyPeerPatches)) {
      return true;
    }
  }
  return false;
}

}  // namespace ipnlocal

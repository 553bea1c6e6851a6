// The coordination client's status reports: login progress, auth URLs, errors shown to the user,
// the login state merged into the preferences, and full network maps installed in the node
// state and the engine.

#include <mutex>
#include <set>

#include "base/io/io.h"
#include "envknob/envknob.h"
#include "health/tracker.h"
#include "net/dnsfallback/dnsfallback.h"
#include "util/vizerror/vizerror.h"
#include "vav/ipnlocal/expiry.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"
#include "wgengine/magicsock/conn.h"

namespace ipnlocal {

namespace {

// Both capability strings are passed to HasCap on the incoming map. The first feeds
// capLarknetLock_, the second matters only together with NoLogsNoSupport.
constexpr std::string_view kCapLarknetLock = "https://larkspire.com/cap/larknet-lock";
constexpr std::string_view kCapDataPlaneAuditLogs =
    "https://larkspire.com/cap/data-plane-audit-logs";
// One text serves as both the health warning and the ErrMessage shown to watchers, so the two
// agree.
constexpr std::string_view kNoLogsNoSupportText =
    "larknet requires logging to be enabled. Remove --no-logs-no-support from larkspired command "
    "line.";

// A null map yields an empty NetworkProfile, so callers may pass the effective map without
// checking it first.
vav::NetworkProfile networkProfileOf(const types::netmap::NetworkMap* nm) {
  vav::NetworkProfile np;
  if (nm == nullptr) return np;
  np.RurerUZOName = types::netmap::RurerUZOSuffix(nm);
  np.DomainName = nm->Domain;
  np.DisplayName = types::netmap::LarknetDisplayName(nm);
  return np;
}

}  // namespace

void LocalBackend::SetControlClientStatus(control::controlclient::Client* c,
                                          const control::controlclient::Status& st) {
  // Every return path has to call disarm, and only after mu_ is released: the watchdog's probe
  // takes mu_ itself, so disarming under the lock could leave the two waiting on each other.
  auto disarm = CheckDeadlocks();
  // Read before mu_ is taken, so a report arriving during client shutdown returns without waiting
  // for the lock.
  if (ignoreControlClientUpdates_.load()) {
    logf_("ignoring SetControlClientStatus during controlclient shutdown");
    disarm();
    return;
  }
  {
    std::lock_guard lk(mu_);
    setControlClientStatusLocked(c, st);
  }
  disarm();
}

void LocalBackend::setControlClientStatusLocked(control::controlclient::Client* c,
                                                const control::controlclient::Status& st) {
  mu_.AssertHeld();
  // Clients are compared by address. A null c passes when no client is attached, which is how a
  // map is applied without one.
  if (c != cc_.get()) {
    logf_("Ignoring SetControlClientStatus from old client");
    return;
  }
  if (st.Err) {
    // EOF gets a verbose log line and goes no further; watchers are not told.
    if (base::Is(st.Err, base::io::ErrEOF)) {
      logf_("[v1] Received error: EOF");
      return;
    }
    logf_("Received error: %v", st.Err);
    // Only errors that carry a user-visible message reach the watchers; others stay in the log.
    // Both kinds return before the call count moves, so an error report leaves a pending expiry
    // timer valid.
    if (auto ve = util::vizerror::As(st.Err)) {
      vav::Notify n;
      n.ErrMessage = ve->Message();
      sendToLocked(broadcastTarget, n);
    }
    return;
  }
  // Each accepted status takes a new number, and the expiry timer remembers the one it was armed
  // under. A later status, even one without a map, makes the older timer's callback do nothing.
  uint32_t callCount = numClientStatusCalls_.fetch_add(1) + 1;

  // A map whose expired peers are flagged, and the timer for the next expiry. The client's map
  // is used as it is while there is nothing to flag; `owned` is set once the map is a copy of
  // our own that may be edited.
  std::shared_ptr<const types::netmap::NetworkMap> nm;
  std::shared_ptr<types::netmap::NetworkMap> owned;
  base::Time now = clock_->Now();
  if (st.NetMap) {
    base::Time next;
    // When nothing needs flagging, this call has already filled in next. Otherwise next is worked
    // out again from the flagged copy.
    if (em_->wouldFlagExpiredPeers(*st.NetMap, now, &next)) {
      owned = std::make_shared<types::netmap::NetworkMap>(*st.NetMap);
      em_->flagExpiredPeers(*owned, now);
      next = em_->nextPeerExpiry(owned.get(), now);
      nm = owned;
    } else {
      nm = st.NetMap;
    }
    // The old timer belongs to the map being replaced, so it goes even when the new map has no
    // coming expiry.
    if (nmExpiryTimer_) {
      nmExpiryTimer_->Stop();
      nmExpiryTimer_.reset();
    }
    if (!next.IsZero()) {
      // The extra ten seconds put the callback past the expiry itself: a peer key that runs out in
      // 5 minutes is handled after 5 minutes 10 seconds.
      base::Duration delay = next.Sub(now) + 10 * base::Second;
      control::controlclient::Status saved = st;
      nmExpiryTimer_ = clock_->AfterFunc(delay, [this, c, callCount, delay, saved] {
        handleNetmapExpiry(c, callCount, delay, saved);
      });
    }
  }

  // Both values are taken before the code below clears blocked_ or authURL_, so a status that
  // renews the key and reports the login still sends LoginFinished.
  bool wasBlocked = blocked_;
  bool loginInProgress = !authURL_.empty();
  if (nm) {
    bool expired = false;
    // A map without a self node, or with a zero expiry, counts as not expired.
    if (nm->SelfNode.Valid()) {
      base::Time ke = nm->SelfKeyExpiry();
      expired = !ke.IsZero() && ke.Before(now);
    }
    // Only the change from expired to valid unblocks here; a block set while the key was valid
    // waits for a login.
    bool extended = keyExpired_ && !expired;
    keyExpired_ = expired;
    if (extended && blocked_) {
      logf_("blockEngineUpdates(%v)", false);
      blocked_ = false;
    }
  }
  // A repeated LoggedIn with nothing blocked and no URL pending skips this, so watchers get no
  // second LoginFinished. It is sent ahead of the preferences below.
  if (st.LoggedIn && (wasBlocked || loginInProgress)) {
    if (wasBlocked) {
      logf_("blockEngineUpdates(%v)", false);
      blocked_ = false;
    }
    authReconfigLocked();
    vav::Notify n;
    n.LoginFinished = vav::EmptyStruct{};
    sendToLocked(broadcastTarget, n);
  }

  // The preferences with the login state and the network the map names.
  auto prefs = pm_->CurrentPrefs().AsStruct();
  auto nb = currentNode();
  // Holding the previous map here keeps it alive after setNetMapLocked replaces it; the diff
  // further down needs it.
  auto curNM = nb->NetMap();
  // A status without a map keeps the network names of the map already installed.
  const types::netmap::NetworkMap* effective = nm ? nm.get() : curNM.get();
  bool prefsChanged = false;
  if (prefs->ControlURL.empty()) {
    prefs->ControlURL = prefs->View().ControlURLOrDefault(PolicyClient());
    prefsChanged = true;
  }
  // Compared by value, so receiving an equal Persist again does not cause a save.
  if (st.Persist && (!prefs->Persist || !prefs->Persist->Equals(*st.Persist))) {
    prefs->Persist = st.Persist->Clone();
    prefsChanged = true;
  }
  // WantRunning is switched on only when an auth URL was pending. A plain LoggedIn leaves the
  // user's choice alone.
  if (st.LoggedIn && loginInProgress) {
    authURL_.clear();
    authURLTime_ = {};
    authActor_.reset();
    if (!prefs->WantRunning) prefs->WantRunning = true;
    prefsChanged = true;
  }
  if (st.LoggedIn && prefs->LoggedOut) {
    prefs->LoggedOut = false;
    prefsChanged = true;
  }
  if (reconcilePrefsLocked(*prefs)) prefsChanged = true;
  vav::NetworkProfile curNP = pm_->CurrentProfile().NetworkProfile();
  // A profile with no network recorded yet is saved on the first map that names a domain, even if
  // no preference changed.
  if (curNP == vav::NetworkProfile{} && nm && !nm->Domain.empty()) prefsChanged = true;
  bool displayNameChanged = nm && types::netmap::LarknetDisplayName(nm.get()) != curNP.DisplayName;
  if (prefsChanged || displayNameChanged) {
    // A failed save is only logged; watchers still get the new preferences and the map is still
    // processed.
    if (base::Error err = pm_->SetPrefs(prefs->View(), networkProfileOf(effective))) {
      logf_("Failed to save new controlclient state: %v", err);
    }
    vav::Notify n;
    n.Prefs = stripKeysFromPrefs(prefs->View());
    sendToLocked(broadcastTarget, n);
  }
  vav::PrefsView pv = prefs->View();

  if (base::Error err = initLKALocked()) logf_("initLKALocked: %v", err);

  std::vector<larkcfg::NodeView> oldPeers;
  if (nm) {
    capLarknetLock_ = types::netmap::HasCap(nm.get(), kCapLarknetLock);
    setWebClientAtomicBoolLocked(nm.get());

    // The network-lock sync runs without the lock; a profile switch may replace the client in
    // that window, and a map from a client that is no longer attached must not be installed.
    mu_.Unlock();
    base::Error syncErr = lkaSyncIfNeeded(nm.get(), pv);
    mu_.Lock();
    if (syncErr) logf_("[v1] LKA sync error: %v", syncErr);
    // The preferences have been saved and announced by now. Returning here skips the installation
    // of the map, the auth URL and the state machine.
    if (c != cc_.get()) {
      logf_("Ignoring SetControlClientStatus from old client");
      return;
    }
    if (cc_) cc_->SetLKAHead(lkaHeadTextLocked());
    if (!envknob::LKASkipSignatureCheck()) {
      // Only a lock in force, or one whose state cannot be read, changes the map; without one
      // the filter only clears its warning.
      if (lkaFilteringLocked() && !owned) {
        // The filter edits its argument, and nm may still be the client's own map. If expiry
        // flagging already made a copy, that copy is reused.
        owned = std::make_shared<types::netmap::NetworkMap>(*nm);
        nm = owned;
      }
      if (owned) {
        lkaFilterNetmapLocked(*owned);
      } else {
        types::netmap::NetworkMap unchanged;
        lkaFilterNetmapLocked(unchanged);
      }
    }
    // Must be read before setNetMapLocked, since PeersRemoved is worked out from the peers that
    // were there before.
    if (watchersWantPeerChangesLocked()) oldPeers = currentNode()->Peers();
    setNetMapLocked(nm);
    updateFilterLocked(pv);
  }

  if (nm && envknob::NoLogsNoSupport() && types::netmap::HasCap(nm.get(), kCapDataPlaneAuditLogs)) {
    base::Error msg = base::NewError(std::string(kNoLogsNoSupportText));
    if (health_) health_->SetLocalLogConfigHealth(msg);
    auto p2 = pm_->CurrentPrefs().AsStruct();
    p2->WantRunning = false;
    if (base::Error err = pm_->SetPrefs(p2->View(), networkProfileOf(nm.get()))) {
      logf_("Failed to save new controlclient state: %v", err);
    }
    vav::Notify n;
    n.ErrMessage = std::string(kNoLogsNoSupportText);
    n.Prefs = stripKeysFromPrefs(p2->View());
    sendToLocked(broadcastTarget, n);
    return;
  }

  if (nm) {
    // The first map has nothing to be compared with, so it logs no diff line.
    if (curNM) {
      // The diff is built only when the line is formatted: a logger that drops verbose lines
      // never pays for it.
      logf_("[v1] netmap diff:%v",
            types::logger::ArgWriter{[&nm, &curNM](types::logger::BufWriter& w) {
              std::string diff = nm->ConciseDiffFrom(*curNM);
              if (diff.find_first_not_of(" \t\r\n") == std::string::npos) {
                w.Write(" (none)");
              } else {
                w.WriteByte('\n');
                w.Write(diff);
              }
            }});
    }
    if (e_) e_->SetSelfNode(nm->SelfNode);
    if (magicConn_) magicConn_->SetVARUMap(nm->VARUMap);
    if (c == nullptr && nm->Cached && health_) health_->SetOutOfPollNetMap();
    if (nm->VARUMap) {
      net::dnsfallback::UpdateCache(*nm->VARUMap, logf_);
      if (health_) health_->SetVARUMap(nm->VARUMap);
    }

    vav::Notify n;
    if (nm->SelfNode.Valid()) n.SelfChange = nm->SelfNode.AsStruct();
    // PeersChanged lists all valid peers of the new map, not just the differing ones. With old
    // peers 2 and 3 and new peers 3 and 4, it holds 3 and 4, and PeersRemoved holds 2.
    if (!oldPeers.empty() || watchersWantPeerChangesLocked()) {
      std::map<larkcfg::UserID, larkcfg::UserProfile> users;
      for (const auto& [id, u] : nm->UserProfiles) {
        if (u.Valid()) users.emplace(id, *u.AsStruct());
      }
      n.UserProfiles = std::move(users);
      std::vector<std::shared_ptr<larkcfg::Node>> changed;
      std::set<larkcfg::NodeID> newIDs;
      for (const auto& p : nm->Peers) {
        if (!p.Valid()) continue;
        changed.push_back(p.AsStruct());
        newIDs.insert(p.ID());
      }
      n.PeersChanged = std::move(changed);
      std::vector<larkcfg::NodeID> removed;
      for (const auto& p : oldPeers) {
        if (p.Valid() && !newIDs.contains(p.ID())) removed.push_back(p.ID());
      }
      n.PeersRemoved = std::move(removed);
    }
    sendToLocked(broadcastTarget, n);
    (void)suggestExitNodeLocked();
    refreshExitNodeLocked();
  }

  if (!st.URL.empty()) {
    // The precision shortens the URL, so the log does not hold it whole.
    logf_("Received auth URL: %.20v...", st.URL);
    setAuthURLLocked(st.URL);
  }
  // If this counter moves during stateMachineLocked, a reconfiguration has already run.
  const uint64_t reconfigs = authReconfigRuns_;
  stateMachineLocked();
  // Entering Starting reconfigures from this very state; once is enough.
  if (authReconfigRuns_ == reconfigs) authReconfigLocked();
}

// Runs on the clock's timer and feeds the saved status through the normal path again, which flags
// the expired peers and arms the timer for the next expiry. The count is compared under mu_, where
// it is also advanced, so no newer status can slip in between.
void LocalBackend::handleNetmapExpiry(control::controlclient::Client* c, uint32_t callCount,
                                      base::Duration delay,
                                      const control::controlclient::Status& st) {
  auto disarm = CheckDeadlocks();
  if (ignoreControlClientUpdates_.load()) {
    logf_("ignoring netmap expiry during controlclient shutdown");
    disarm();
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (callCount == numClientStatusCalls_.load()) {
      logf_("setClientStatus: netmap expiry timer triggered after %v", delay);
      control::controlclient::Status again = st;
      // Uses the node's current map with its peers instead of the saved one, so peer changes since
      // the timer was armed are not undone.
      again.NetMap = currentNode()->netMapWithPeers();
      setControlClientStatusLocked(c, again);
    }
  }
  disarm();
}

}  // namespace ipnlocal

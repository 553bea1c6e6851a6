// Preference editing: validation, edits on behalf of a caller, the one commit path every
// preference change goes through, reconciliation with system policy, and the always-on
// override with its reconnect timer.

#include <algorithm>
#include <fstream>
#include <mutex>

#include "appc/appc.h"
#include "base/format.h"
#include "control/controlclient/auto.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "health/tracker.h"
#include "larkcfg/clone.h"
#include "larkcfg/nodecap/nodecap.h"
#include "lkd/lkd.h"
#include "net/lkaddr/lkaddr.h"
#include "net/netmon/netmon.h"
#include "util/clientmetric/clientmetric.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/usermetric/usermetric.h"
#include "vav/conffile/conffile.h"
#include "vav/ipnlocal/engine_config.h"
#include "vav/ipnlocal/hooks.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/packet_filter.h"
#include "vav/ipnlocal/profile_manager.h"
#include "wgengine/magicsock/conn.h"

namespace ipnlocal {

namespace pkey = util::syspolicy::pkey;

namespace {

// Whether the host forwards no packets of a family it routes for peers: the kernel's switch of
// this network namespace ("0" in /proc/sys). A switch that cannot be read counts as on.
bool ipForwardingOff(bool v4, bool v6) {
  // True only for a switch that was read and holds exactly "0". A file that can't be opened, an
  // empty file or another value gives false, so no warning rests on a guess.
  auto off = [](const char* path) {
    std::ifstream in(path);
    std::string v;
    return in && std::getline(in, v) && v == "0";
  };
  // A family that isn't wanted is never opened: with v4 true and v6 false the answer rests on the
  // IPv4 switch alone.
  return (v4 && off("/proc/sys/net/ipv4/ip_forward")) ||
         (v6 && off("/proc/sys/net/ipv6/conf/all/forwarding"));
}

// Raised and cleared by updateWarnSync. The text is fixed, so raising it passes no arguments.
const health::Warnable* const syncDisabledWarnable = registerFixedTextWarnable(
    "sync-disabled", "Larkspire Sync is Disabled",
    "Larkspire control plane syncing is disabled; run `larkspire set --sync` to restore",
    health::kSeverityHigh);

const health::Warnable* const noSNATWithExitNodeWarnable = registerFixedTextWarnable(
    "nosnat-with-advertised-exit-node", "Exit node advertising may not work correctly",
    "snat-subnet-routes is disabled while advertising as an exit node; internet traffic through "
    "this exit node may not work as expected",
    health::kSeverityMedium);

// These counters belong to edits: onEditPrefsLocked adds to them, and a commit that calls
// setPrefsLocked directly leaves them as they are.
util::clientmetric::Metric* const metricWantRunningEnabled =
    util::clientmetric::NewCounter("prefs_want_running_enabled");
util::clientmetric::Metric* const metricWantRunningDisabled =
    util::clientmetric::NewCounter("prefs_want_running_disabled");
util::clientmetric::Metric* const metricExitNodeEnabled =
    util::clientmetric::NewCounter("prefs_exit_node_enabled");
util::clientmetric::Metric* const metricExitNodeEnabledSuggested =
    util::clientmetric::NewCounter("prefs_exit_node_enabled_suggested");
util::clientmetric::Metric* const metricExitNodeEnabledWireGuardOnly =
    util::clientmetric::NewCounter("prefs_exit_node_enabled_mullvad");

// checkEditPrefsAccessLocked wraps this with %w, which gives "exit node cannot be changed: managed
// by policy" and keeps the sentinel inside the error chain.
const base::Error& errManagedByPolicy = base::Sentinel("managed by policy");

// Raises the warning while NoSNAT is set on a node advertising itself as exit node.
void setNoSNATExitNodeWarning(health::Tracker* ht, const vav::PrefsView& p) {
  if (!ht) return;
  // The healthy branch is as necessary as the other: when NoSNAT or the advertised default routes
  // go away, it withdraws a warning that an earlier commit raised. Invalid preferences count as
  // healthy.
  if (p.Valid() && p->NoSNAT && p->AdvertisesExitNode()) {
    ht->SetUnhealthy(noSNATWithExitNodeWarnable, std::nullopt);
  } else {
    ht->SetHealthy(noSNATWithExitNodeWarnable);
  }
}

// The choice of an exit node is spread over three fields, so an edit touches it when any of their
// flags is set, even if the value is zero (a clearing).
bool anyExitNodeFlag(const vav::MaskedPrefs& mp) {
  return mp.ExitNodeIDSet || mp.ExitNodeIPSet || mp.AutoExitNodeSet;
}

// Steps 2 to 4 of the edit pipeline: an explicit clearing of the exit node forgets the
// remembered one, clearing the automatic choice clears its placeholder, and a manual choice
// ends automatic selection.
void normalizeExitNodeEdit(const vav::PrefsView& prefs, vav::MaskedPrefs& mp) {
  // An edit that sets the remembered node itself is left alone. This runs before the next step, so
  // a clearing that the next step adds does not forget the remembered node.
  if (mp.ExitNodeIDSet && mp.ExitNodeID.IsZero() && !mp.InternalExitNodePriorSet) {
    mp.InternalExitNodePriorSet = true;
    mp.InternalExitNodePrior = {};
  }
  // The placeholder is not a real node. Without this, turning automatic choice off would leave
  // "auto:any" behind as if it were the ID of a chosen exit node. A resolved ID is kept.
  if (mp.AutoExitNodeSet && mp.AutoExitNode.IsZero() && prefs.Valid() &&
      prefs->ExitNodeID == larkcfg::StableNodeID("auto:any")) {
    mp.ExitNodeIDSet = true;
    mp.ExitNodeID = {};
  }
  // An edit that sets both a node and AutoExitNode passes through unchanged. One that sets just
  // ExitNodeID to "exit1" also gets an empty AutoExitNode, since otherwise automatic selection
  // could stay on beside the manual choice.
  if ((mp.ExitNodeIDSet || mp.ExitNodeIPSet) && !mp.AutoExitNodeSet) {
    mp.AutoExitNodeSet = true;
    mp.AutoExitNode = {};
  }
}

// A copy of edit whose embedded preferences are a record of its own.
vav::MaskedPrefs cloneEdit(const vav::MaskedPrefs& edit) {
  vav::MaskedPrefs mp = edit;
  // The plain copy above shares what the preferences hold by pointer, such as Persist. Replacing
  // the Prefs base with a clone lets the caller change the copy without touching the edit it was
  // given.
  static_cast<vav::Prefs&>(mp) = *edit.Clone();
  return mp;
}

}  // namespace

base::Error LocalBackend::CheckPrefs(const vav::Prefs& p) {
  std::lock_guard lk(mu_);
  return checkPrefsLocked(p);
}

base::Error LocalBackend::checkPrefsLocked(const vav::Prefs& p) {
  mu_.AssertHeld();
  // Locked has three states, and an unset one counts as locked: with a file loaded, only an
  // explicit false lets the checks below run. The lock is reported alone, not joined with other
  // errors.
  if (conf_ && conf_->Parsed.Locked.Get() != std::optional<bool>(false)) {
    return base::NewError(
        "can't reconfigure larkspired when using a config file; config file is locked");
  }
  // Faults are collected rather than returned at the first one, so the user sees them all at once.
  // Their order here is the order of the lines in the joined message.
  std::vector<base::Error> errs;
  if (p.Hostname == "badhostname.larkspire.") errs.push_back(base::NewError("bad hostname [test]"));
  if (!p.ProfileName.empty()) {
    const vav::ProfileID id = pm_->ProfileIDForName(p.ProfileName);
    // A name that belongs to the current profile is no conflict, so saving unchanged preferences
    // again passes.
    if (!id.IsZero() && id != pm_->CurrentProfile()->ID) {
      errs.push_back(base::Errorf("profile name %q already in use", p.ProfileName));
    }
  }
  // Every edit whose result has RunSSH set stops here. A commit made through setPrefsLocked does
  // not pass this check, so the code there still handles RunSSH.
  if (p.RunSSH) {
    errs.push_back(base::NewError("The Larkspire SSH server is not supported on windows"));
  }
  // This judges the whole resulting record, not the edit. An edit that withdraws the default
  // routes and picks an exit node in one go therefore passes.
  if (exitNodeInUse(p) && p.AdvertisesExitNode()) {
    errs.push_back(
        base::NewError("Cannot advertise an exit node and use an exit node at the same time."));
  }
  if (p.ShieldsUp && serveConfig_.Valid() && serveConfig_.IsFunnelOn()) {
    errs.push_back(base::NewError("Cannot enable shields-up when Rurazo is enabled."));
  }
  // An unset Apply passes, as does false.
  if (p.AutoUpdate.Apply.EqualBool(true)) {
    errs.push_back(base::NewError("Auto-update support is disabled in this build"));
  }
  if (p.AdvertiseRoutes) {
    for (const Prefix& r : *p.AdvertiseRoutes) {
      if (r.IsValid() && r.Masked() != r) {
        errs.push_back(base::Errorf("route %s has non-address bits set; expected %s", r.String(),
                                    r.Masked().String()));
      }
    }
  }
  // With no errors collected the result is the null error, which callers read as success.
  return base::Join(std::move(errs));
}

base::Result<vav::PrefsView> LocalBackend::EditPrefsAs(const vav::MaskedPrefs& edit,
                                                       std::shared_ptr<vav::ipnauth::Actor> actor) {
  // Internal fields are written by the backend itself, as normalizeExitNodeEdit does with the
  // remembered exit node. Refusing them here keeps callers from setting that state;
  // editPrefsLocked does not repeat the check.
  if (edit.SetsInternal()) return base::Unexpected(base::NewError("can't set Internal fields"));
  // The share routes check the folder and record who shares it; an edit would pass both.
  if (edit.DriveSharesSet) {
    return base::Unexpected(base::NewError(
        "DriveShares can't be set through prefs; use the drive/shares route to change shares"));
  }
  // The lock is held from the access check to the commit, so the preferences that were checked are
  // the ones that get replaced.
  std::lock_guard lk(mu_);
  return editPrefsLocked(std::move(actor), edit);
}

base::Error LocalBackend::checkEditPrefsAccessLocked(vav::ipnauth::Actor* actor,
                                                     const vav::PrefsView& prefs,
                                                     const vav::MaskedPrefs& edit) {
  mu_.AssertHeld();
  std::vector<base::Error> errs;
  if (edit.RunSSHSet && edit.RunSSH && !envknob::CanSSHD()) {
    errs.push_back(base::NewError("Larkspire SSH server administratively disabled"));
  }
  // The daemon's own actor (null) may always disconnect.
  if (edit.WantRunningSet && !edit.WantRunning && prefs.Valid() && prefs->WantRunning && actor) {
    if (base::Error err = actor->CheckProfileAccess(pm_->CurrentProfile(),
                                                    vav::ipnauth::ProfileAccess::Disconnect,
                                                    extHost_->AuditLogger())) {
      errs.push_back(err);
    }
  }
  if (anyExitNodeFlag(edit)) {
    auto& polc = PolicyClient();
    base::Error err;
    // Either setting, an ID or an address, puts the exit node under policy. If the policy can't be
    // read, the change is refused rather than let through.
    auto [managed, perr] = polc.HasAnyOf({pkey::ExitNodeID, pkey::ExitNodeIP});
    if (perr) {
      err = base::Errorf("policy check failed: %w", perr);
    } else if (managed) {
      auto [allowOverride, oerr] = polc.GetBoolean(pkey::AllowExitNodeOverride, false);
      // Permission to override covers choosing another exit node, not going without one. With the
      // policy on "exitA" and overriding allowed, an edit to "mine" passes, but one that leaves no
      // exit node is still refused. A failed read counts as not allowed.
      if (oerr || !allowOverride || changeDisablesExitNodeLocked(prefs, edit)) {
        err = errManagedByPolicy;
      }
    }
    if (err) errs.push_back(base::Errorf("exit node cannot be changed: %w", err));
  }
  return base::Join(std::move(errs));
}

bool LocalBackend::changeDisablesExitNodeLocked(const vav::PrefsView& prefs,
                                                const vav::MaskedPrefs& edit) {
  mu_.AssertHeld();
  // With no exit node in use there is nothing to disable, so such an edit is never reported as
  // disabling.
  if (!anyExitNodeFlag(edit) || !prefs.Valid() || prefs->ExitNodeID.IsZero()) return false;
  // Plays the edit through on copies, with the same normalizing as the real edit, and looks at the
  // outcome. The flags alone would not tell: an edit can clear the ID and name an address that
  // resolves to a peer.
  vav::MaskedPrefs mp = cloneEdit(edit);
  normalizeExitNodeEdit(prefs, mp);
  auto p = prefs.AsStruct();
  p->ApplyEdits(mp);
  resolveExitNodeInPrefsLocked(*p);
  return p->ExitNodeID.IsZero();
}

base::Result<vav::PrefsView> LocalBackend::editPrefsLocked(
    std::shared_ptr<vav::ipnauth::Actor> actor, const vav::MaskedPrefs& edit) {
  mu_.AssertHeld();
  const vav::PrefsView prefs = pm_->CurrentPrefs();
  // Rights are checked against the edit as the caller wrote it, before normalizing adds flags of
  // its own. A refusal leaves the stored preferences untouched.
  if (base::Error err = checkEditPrefsAccessLocked(actor.get(), prefs, edit)) {
    logf_("EditPrefs(%v): %v", edit.Pretty(), err);
    return base::Unexpected(err);
  }
  vav::MaskedPrefs mp = cloneEdit(edit);
  normalizeExitNodeEdit(prefs, mp);
  if (mp.EggSet) {
    // The flag is consumed here, so it takes no part in the edit that is applied and logged. The
    // Hostinfo work goes to another task because mu_ is held here.
    mp.EggSet = false;
    egg_ = true;
    goTracker_.Go([this] { doSetHostinfoFilterServices(); });
  }
  // Edits are applied to a copy. The stored record stays as it was until setPrefsLocked, so a
  // failed check needs no undoing.
  auto p = prefs.Valid() ? prefs.AsStruct() : vav::NewPrefs();
  p->ApplyEdits(mp);
  if (base::Error err = checkPrefsLocked(*p)) {
    logf_("EditPrefs check error: %v", err);
    return base::Unexpected(err);
  }
  // An edit that changes nothing ends here: no metrics, no save, no engine work and no
  // notification. The result still has its keys stripped, as on the long path.
  if (prefs.Valid() && prefs->Equals(*p)) return stripKeysFromPrefs(prefs);

  logf_("EditPrefs: %v", mp.Pretty());
  const vav::PrefsView newPrefs = p->View();
  // This has to come before the commit. It sets the override flags, and setPrefsLocked applies
  // system policy while reconciling; with the flags set later, the policy would be applied without
  // regard to the user's fresh choice.
  onEditPrefsLocked(actor.get(), mp, prefs, newPrefs);
  base::Error saveErr;
  vav::PrefsView out = setPrefsLocked(newPrefs, &saveErr);
  // The edit is in force in memory, but a caller told of success would expect it to survive
  // a restart.
  if (saveErr) return base::Unexpected(saveErr);
  return out;
}

void LocalBackend::onEditPrefsLocked(vav::ipnauth::Actor* actor, const vav::MaskedPrefs& edit,
                                     const vav::PrefsView& oldPrefs,
                                     const vav::PrefsView& newPrefs) {
  mu_.AssertHeld();
  (void)actor;
  const bool oldRunning = oldPrefs.Valid() && oldPrefs->WantRunning;
  const bool newRunning = newPrefs.Valid() && newPrefs->WantRunning;
  // The old state is asked too, so repeating a disconnect neither sets the override nor restarts
  // the reconnect delay.
  if (edit.WantRunningSet && !edit.WantRunning && oldRunning) {
    overrideAlwaysOn_ = true;
    // Zero, also the default when the policy is not set, means no automatic reconnect. The
    // disconnect then lasts until someone turns the connection on again.
    auto [d, err] = PolicyClient().GetDuration(pkey::ReconnectAfter, base::Duration(0));
    if (!err && d > base::Duration(0)) startReconnectTimerLocked(d);
  }
  // Connecting or disconnecting hands the exit node back to the policy. The block below runs
  // afterwards, so an edit that also picks an exit node has the last word.
  if (oldRunning != newRunning) overrideExitNodePolicy_ = false;
  if (anyExitNodeFlag(edit)) {
    auto [allowOverride, err] = PolicyClient().GetBoolean(pkey::AllowExitNodeOverride, false);
    if (!err && allowOverride) {
      // The user's choice differs from the policy's when applying the policy changes it,
      // whichever form the policy takes (an ID, an address or an automatic expression).
      auto probe = newPrefs.AsStruct();
      // The policy is applied to a throwaway copy and just the "did it change anything" answer is
      // used. With policy "exitA", the choice "mine" would be changed, so the override is on; the
      // choice "exitA" would not, so it is off.
      overrideExitNodePolicy_ = applyExitNodeSysPolicyLocked(*probe);
    } else {
      overrideExitNodePolicy_ = false;
    }
  }

  // Edit metrics need the node state to tell whether the exit node names a current peer.
  auto nb = currentNode();
  // The override flags above are already set at this point; without a node state only the counting
  // is skipped.
  if (!nb) return;
  if (edit.WantRunningSet && !oldRunning && newRunning) metricWantRunningEnabled->Add(1);
  if (edit.WantRunningSet && oldRunning && !newRunning) metricWantRunningDisabled->Add(1);
  if ((edit.ExitNodeIDSet || edit.ExitNodeIPSet) && newPrefs.Valid() &&
      !newPrefs->ExitNodeID.IsZero()) {
    // An ID that no peer in the current map carries is not counted, so choosing an unknown node
    // leaves all three exit-node counters unchanged.
    if (auto peer = nb->PeerByStableID(newPrefs->ExitNodeID)) {
      metricExitNodeEnabled->Add(1);
      if (newPrefs->ExitNodeID == lastSuggestedExitNode_) metricExitNodeEnabledSuggested->Add(1);
      if (peer->IsWireGuardOnly()) metricExitNodeEnabledWireGuardOnly->Add(1);
    }
  }
}

// For callers that have no use for a failed save: it is logged, and the preferences are returned
// as usual.
vav::PrefsView LocalBackend::setPrefsLocked(vav::PrefsView p) { return setPrefsLocked(p, nullptr); }

vav::PrefsView LocalBackend::setPrefsLocked(vav::PrefsView in, base::Error* saveErr) {
  mu_.AssertHeld();
  auto nb = currentNode();
  auto nm = nb ? nb->NetMap() : nullptr;
  const vav::PrefsView oldp = pm_->CurrentPrefs();
  auto newp = in.Valid() ? in.AsStruct() : vav::NewPrefs();

  setAtomicValuesFromPrefsLocked(newp->View());
  // The login state is never changed through a preference record.
  if (oldp.Valid()) newp->Persist = oldp->Persist ? oldp->Persist->Clone() : nullptr;
  // Reconciling edits the record in place, ahead of the Hostinfo, the filter and the save, so all
  // three work from the values that policy has settled.
  reconcilePrefsLocked(*newp);

  // Work is done on a copy that then replaces the old record. Holders of the old pointer keep a
  // record that doesn't change under them, and the two can be compared for hostInfoChanged.
  auto hi = hostinfo_ ? larkcfg::Clone(hostinfo_.get()) : std::make_shared<larkcfg::Hostinfo>();
  applyPrefsToHostinfoLocked(*hi, newp->View());
  const bool hostInfoChanged = !larkcfg::Equal(hostinfo_.get(), hi.get());
  hostinfo_ = hi;

  auto cc = cc_;
  updateFilterLocked(newp->View());

  const bool oldSSH = oldp.Valid() && oldp->WantRunning && oldp->RunSSH;
  // The server is running for a commit that ends SSH, by RunSSH or by WantRunning. Shutdown
  // happens on another task, which holds its own reference, so resetting sshServer_ here doesn't
  // destroy the server early and mu_ isn't held while it stops.
  if (oldSSH && !(newp->WantRunning && newp->RunSSH) && sshServer_) {
    goTracker_.Go([srv = sshServer_] { srv->Shutdown(); });
    sshServer_.reset();
  }

  if (nm) {
    // The map's idea of the user is newer than the stored one. It is copied in before SetPrefs
    // below, so the save carries it.
    if (auto up = nb->UserByID(nm->User()); up && !(*up)->LoginName.empty()) {
      const std::string& login = (*up)->LoginName;
      if (newp->Persist) {
        if (login != newp->Persist->UserProfile.LoginName) {
          logf_("active login: %q (changed from %q)", login, newp->Persist->UserProfile.LoginName);
        }
        newp->Persist->UserProfile = **up;
      } else {
        logf_("active login: %s", login);
      }
    }
  }

  const vav::PrefsView newView = newp->View();
  vav::NetworkProfile np = nb ? nb->NetworkProfile() : vav::NetworkProfile{};
  // Without a usable profile from the node state, the one already stored with the login profile is
  // kept instead of being overwritten.
  if (np.RequiresBackfill()) np = pm_->CurrentProfile()->NetworkProfile;
  if (base::Error err = pm_->SetPrefs(newView, np)) {
    // A failed save does not stop the commit: everything below still applies the new preferences,
    // and the caller learns of it through saveErr.
    logf_("failed to save new controlclient state: %v", err);
    if (saveErr) *saveErr = err;
  } else if (newp->WantRunning) {
    // Once preferences that want to run are stored, the user's disconnect is over. This is also
    // what cancels a pending reconnect when the connection is turned on by hand.
    resetAlwaysOnOverrideLocked();
  }

  pauseOrResumeControlClientLocked();
  updateWarnSync(newView);
  setNoSNATExitNodeWarning(health_.get(), newView);

  const bool oldShields = oldp.Valid() && oldp->ShieldsUp;
  if (oldShields != newp->ShieldsUp || hostInfoChanged) doSetHostinfoFilterServicesLocked();

  if (nm && magicConn_ && nm->VARUMap) magicConn_->SetVARUMap(nm->VARUMap);

  const bool oldRunning = oldp.Valid() && oldp->WantRunning;
  // Login is requested on the change from off to on, before the state machine runs below. An edit
  // made while already running does not log in again.
  if (!oldRunning && newp->WantRunning && cc) {
    logf_("transitioning to running; doing Login...");
    cc->Login(loginFlags_);
  }
  // One of the two paths is taken, never both. With WantRunning unchanged, say for a new route,
  // the engine is reconfigured directly; with a change, the state machine decides what follows.
  if (oldRunning != newp->WantRunning) {
    stateMachineLocked();
  } else {
    authReconfigLocked();
  }

  const bool oldCheck = oldp.Valid() && oldp->AutoUpdate.Check;
  // Turning the update check on sends watchers the version that is already known, so they need not
  // wait for the next report.
  if (!oldCheck && newp->AutoUpdate.Check && lastClientVersion_) {
    vav::Notify n;
    n.ClientVersion = lastClientVersion_;
    sendToLocked(broadcastTarget, n);
  }
  vav::Notify n;
  // Watchers and the caller both get the stripped form. The private keys stay in the stored
  // record, from which the engine gets its key.
  n.Prefs = stripKeysFromPrefs(newView);
  sendToLocked(broadcastTarget, n);
  return stripKeysFromPrefs(newView);
}

void LocalBackend::updateNoSNATExitNodeWarning() {
  setNoSNATExitNodeWarning(health_.get(), pm_->CurrentPrefs());
}

void LocalBackend::updateWarnSync(const vav::PrefsView& p) {
  if (!health_) return;
  // Unset counts as enabled; just an explicit false raises the warning.
  if (p.Valid() && p->Sync.Get() == std::optional<bool>(false)) {
    health_->SetUnhealthy(syncDisabledWarnable, std::nullopt);
  } else {
    health_->SetHealthy(syncDisabledWarnable);
  }
}

bool LocalBackend::reconcilePrefsLocked(vav::Prefs& p) {
  mu_.AssertHeld();
  // Policy goes first because it may name the exit node by address or by an automatic expression,
  // which the second step then resolves. Both results are stored before testing, so the second
  // step is not skipped when the first changed something.
  const bool policyChanged = applySysPolicyLocked(p);
  const bool exitChanged = resolveExitNodeInPrefsLocked(p);
  if (!policyChanged && !exitChanged) return false;
  logf_("prefs reconciled: %v", p.Pretty("windows"));
  return true;
}

void LocalBackend::setAtomicValuesFromPrefsLocked(const vav::PrefsView& p) {
  mu_.AssertHeld();
  // These values are atomics, so they can be read without mu_. Each is recomputed in full from p,
  // and invalid preferences give false here.
  sshAtomicBool_.store(p.Valid() && p->RunSSH && envknob::CanSSHD());
  std::vector<Prefix> via;
  if (p.Valid() && p->AdvertiseRoutes) {
    for (const Prefix& r : *p->AdvertiseRoutes) {
      if (net::lkaddr::IsViaPrefix(r)) via.push_back(r);
    }
  }
  // The predicate owns its list and is swapped in whole: a reader still holding the former one
  // goes on with consistent data. With no via routes it answers false for each address.
  containsViaIPFuncAtomic_.Store(
      std::make_shared<const AddrPred>([via = std::move(via)](const base::netip::Addr& a) {
        return std::any_of(via.begin(), via.end(), [&](const Prefix& r) { return r.Contains(a); });
      }));
  if (p.Valid()) {
    setTCPPortsInterceptedFromNetmapAndPrefsLocked(p);
  } else {
    // No preferences means nothing may be intercepted, so the ports go, the VIP-service ports go
    // through the hook if one is registered, and the serve configuration goes with its cached
    // JSON.
    setTCPPortsIntercepted({});
    if (auto f = HookClearVIPServiceTCPPorts.GetOk()) (*f)(*this);
    serveConfig_ = {};
    lastServeConfJSON_.reset();
  }
}

void LocalBackend::applyPrefsToHostinfoLocked(larkcfg::Hostinfo& hi, const vav::PrefsView& p) {
  mu_.AssertHeld();
  if (!p.Valid()) return;
  // hi starts as a copy of the previous Hostinfo, so an empty Hostname keeps the name already
  // there.
  if (!p->Hostname.empty()) hi.Hostname = p->Hostname;
  std::vector<Prefix> routes = p->AdvertiseRoutes ? *p->AdvertiseRoutes : std::vector<Prefix>{};
  std::sort(routes.begin(), routes.end(), [](const Prefix& a, const Prefix& b) {
    if (a.Addr().Is4() != b.Addr().Is4()) return a.Addr().Is4();
    if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
    return a.Addr() < b.Addr();
  });
  routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
  hi.RoutableIPs = routes;
  std::vector<std::string> tags = p->AdvertiseTags ? *p->AdvertiseTags : std::vector<std::string>{};
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  hi.RequestTags = tags;
  hi.ShieldsUp = p->ShieldsUp;
  hi.RemoteConfig = p->RemoteConfig && feature::IsRegistered("remoteconfig");
  hi.AllowsUpdate = false;
  if (metrics_.advertisedRoutes) {
    // Counted as advertised, a repeated route as often as it is given.
    size_t n = 0;
    if (p->AdvertiseRoutes) {
      for (const Prefix& r : *p->AdvertiseRoutes) n += r.Bits() != 0;
    }
    metrics_.advertisedRoutes->Set(double(n));
  }
  if (health_) {
    // Routes the OS forwards need IP forwarding; the check holds the monitor it reads.
    std::shared_ptr<net::netmon::Monitor> mon;
    if (auto m = sys_ ? sys_->NetMon.GetOK() : std::nullopt; m) mon = *m;
    // When netstack does the routing the kernel's switch doesn't matter, so no check is installed.
    // The wanted families are captured by value, since the check runs after this call has
    // returned.
    if (!routes.empty() && mon && !sys_->IsNetstackRouter() && !sys_->IsNetstack()) {
      bool want4 = false, want6 = false;
      for (const Prefix& r : routes) (r.Addr().Is4() ? want4 : want6) = true;
      health_->SetIPForwardingCheck([mon, want4, want6] {
        (void)mon->InterfaceState();
        return ipForwardingOff(want4, want6);
      });
    } else {
      // Removing the check also releases the monitor that an earlier one captured.
      health_->SetIPForwardingCheck(nullptr);
    }
  }
  hi.SSH_HostKeys.reset();
  hi.PeerRelay = p->RelayServerPort.has_value();
  // Hooks come after the fields above, so they see the new Hostname and routes. AppConnector and
  // ExitNodeID are written after them.
  for (const auto& f : HostinfoUpdateHooks) f(*this, hi, p);
  hi.AppConnector.Set(p->AppConnector.Advertise);
  // With the unresolved placeholder, the exit node copied from the previous Hostinfo stays.
  if (p->ExitNodeID != larkcfg::StableNodeID("auto:any")) hi.ExitNodeID = p->ExitNodeID;
}

void LocalBackend::resetAlwaysOnOverrideLocked() {
  mu_.AssertHeld();
  overrideAlwaysOn_ = false;
  if (reconnectTimer_) {
    reconnectTimer_->Stop();
    reconnectTimer_.reset();
  }
  // Stop may come too late for a callback that is already waiting for mu_. The new generation
  // makes that callback return without acting.
  ++reconnectTimerGen_;
}

void LocalBackend::startReconnectTimerLocked(base::Duration d) {
  mu_.AssertHeld();
  if (reconnectTimer_) reconnectTimer_->Stop();
  const vav::LoginProfileView profile = pm_->CurrentProfile();
  // ID and name are copied now because the current profile may be another one when the timer
  // fires; the callback must not connect a profile other than the one disconnected.
  const vav::ProfileID profileID = profile->ID;
  const std::string name = profile->Name;
  const uint64_t gen = ++reconnectTimerGen_;
  reconnectTimer_ = clock_->AfterFunc(d, [this, gen, profileID, name, d] {
    std::lock_guard lk(mu_);
    // A newer timer or a reset has raised the generation, so a late callback from an earlier timer
    // ends here.
    if (gen != reconnectTimerGen_ || !reconnectTimer_) return;
    if (pm_->CurrentProfile()->ID != profileID) return;
    reconnectTimer_.reset();
    vav::MaskedPrefs mp;
    mp.WantRunningSet = true;
    mp.WantRunning = true;
    // The reconnect is an ordinary edit by the daemon itself (null actor), so it passes the same
    // validation and commit. A successful commit also clears the always-on override.
    if (auto r = editPrefsLocked(nullptr, mp); !r) {
      logf_("failed to automatically reconnect as %q after %v: %v", name, d, r.error());
    } else {
      logf_("automatically reconnected as %q after %v", name, d);
    }
  });
  logf_("reconnect for %q has been scheduled and will be performed in %v", name, d);
}

std::string LocalBackend::sshOnButUnusableHealthCheckMessageLocked() {
  mu_.AssertHeld();
  const vav::PrefsView p = pm_->CurrentPrefs();
  if (!p.Valid() || !p->RunSSH) return "";
  auto nb = currentNode();
  auto nm = nb ? nb->NetMap() : nullptr;
  if (!nm) return "";
  // One rule is enough to stay silent; whether it lets anybody in is not examined. The empty
  // string means there is nothing to report.
  if (nm->SSHPolicy && nm->SSHPolicy->Rules && !nm->SSHPolicy->Rules->empty()) return "";
  static constexpr std::string_view kPrefix =
      "Larkspire SSH enabled, but access controls don't allow anyone to access this device. ";
  if (!nm->AllCaps.Contains(std::string(larkcfg::nodecap::kCapIsAdmin))) {
    return std::string(kPrefix) + "Ask your admin to update your larknet's ACLs to allow access.";
  }
  if (isDefaultServerLocked()) {
    return std::string(kPrefix) + "Update your larknet's ACLs at " +
           envknob::String("LK_SSH_POLICY_DOC_URL");
  }
  return std::string(kPrefix) + "Update your larknet's ACLs to allow access.";
}

bool LocalBackend::isDefaultServerLocked() {
  mu_.AssertHeld();
  const vav::PrefsView p = pm_->CurrentPrefs();
  if (!p.Valid()) return true;
  return p->ControlURLOrDefault(PolicyClient()) == vav::kDefaultControlURL;
}

base::Error LocalBackend::MaybeClearAppConnector(const vav::MaskedPrefs& edit) {
  std::shared_ptr<appc::AppConnector> ac;
  {
    std::lock_guard lk(mu_);
    // Just the pointer is taken under mu_. The local reference keeps the connector alive while
    // ClearRoutes runs without the lock.
    ac = appConnector_;
  }
  if (!ac || !edit.AdvertiseRoutesSet) return nullptr;
  base::Error err = ac->ClearRoutes();
  if (err) logf_("appc: clear routes error: %v", err);
  return err;
}

base::Error LocalBackend::SetExpirySooner(const base::Context& ctx, base::Time t) {
  control::controlclient::Auto* cc;
  std::shared_ptr<control::controlclient::Client> hold;
  {
    std::lock_guard lk(mu_);
    cc = ccAuto_;
    // ccAuto_ is a bare pointer. Holding a reference to cc_ keeps the client alive during the
    // request, which runs without mu_ and so doesn't block the backend.
    hold = cc_;
  }
  if (!cc) return base::NewError("not running");
  return cc->direct().SetExpirySooner(ctx, t);
}

base::Error LocalBackend::SetDeviceAttrs(const base::Context& ctx,
                                         const larkcfg::AttrUpdate& attrs) {
  control::controlclient::Auto* cc;
  std::shared_ptr<control::controlclient::Client> hold;
  {
    std::lock_guard lk(mu_);
    cc = ccAuto_;
    hold = cc_;
  }
  // Without a control client there is nobody to send the attributes to; this is an error, not a
  // silent success.
  if (!cc) return base::NewError("not running");
  return cc->direct().SetDeviceAttrs(ctx, attrs);
}

}  // namespace ipnlocal

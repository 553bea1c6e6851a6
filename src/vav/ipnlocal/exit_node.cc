// Exit-node choice in the backend: switching exit-node use off and on, resolving automatic and
// by-address exit nodes inside the preferences, and the suggestion over the current node state.

#include <mutex>
#include <utility>

#include "vav/ipnlocal/exit_suggest.h"
#include "vav/ipnlocal/hooks.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"
#include "wgengine/magicsock/conn.h"

namespace ipnlocal {

using client::larkspire::apitype::ExitNodeSuggestionResponse;
using larkcfg::StableNodeID;

namespace {

// The placeholder exit node while an automatic choice is unresolved.
const StableNodeID kAutoAny("auto:any");
// Marks a remembered exit node as an automatic choice: switching off with the expression "any"
// stores "auto:any", which switching on parses back into the expression.
constexpr std::string_view kAutoPrefix = "auto:";

}  // namespace

// Switching off stores the current choice in InternalExitNodePrior, and switching on restores it
// from there. Both go through editPrefsLocked as one edit, so the choice and its memory change
// together.
base::Result<vav::PrefsView> LocalBackend::SetUseExitNodeEnabled(
    std::shared_ptr<vav::ipnauth::Actor> actor, bool enabled) {
  std::lock_guard lk(mu_);
  const vav::PrefsView p = pm_->CurrentPrefs();
  // Already in the wanted state: no edit is made, but the keys are still stripped from the
  // returned preferences.
  if (enabled == !p->ExitNodeID.IsZero()) return stripKeysFromPrefs(p);
  // Nothing to restore. The two errors tell apart having no exit node address at all and having
  // one that was not resolved to a node.
  if (enabled && p->InternalExitNodePrior.IsZero()) {
    if (!p->ExitNodeIP.IsValid()) {
      return std::unexpected(base::NewError(
          "no exit node IP to enable & prior exit node IP was never resolved an a node"));
    }
    return std::unexpected(base::NewError("no prior exit node to enable"));
  }
  vav::MaskedPrefs mp;
  mp.ExitNodeIDSet = true;
  if (enabled) {
    std::string_view prior = p->InternalExitNodePrior.String();
    if (auto expr = vav::ParseAutoExitNodeString(prior)) {
      mp.AutoExitNodeSet = true;
      mp.AutoExitNode = *expr;
      // Only a placeholder; the commit resolves it to a real node when a suggestion is available.
      mp.ExitNodeID = kAutoAny;
    } else {
      mp.ExitNodeID = p->InternalExitNodePrior;
    }
  } else {
    mp.ExitNodeID = {};
    mp.AutoExitNodeSet = true;
    mp.AutoExitNode = {};
    // Taken from p, the view from before this edit, so clearing the fields above does not lose it.
    // A fixed choice such as "exit2" is stored without the prefix.
    mp.InternalExitNodePriorSet = true;
    mp.InternalExitNodePrior =
        p->AutoExitNode.IsSet()
            ? StableNodeID(std::string(kAutoPrefix) + std::string(p->AutoExitNode.String()))
            : p->ExitNodeID;
  }
  return editPrefsLocked(std::move(actor), mp);
}

void LocalBackend::RefreshExitNode() {
  std::lock_guard lk(mu_);
  refreshExitNodeLocked();
}

void LocalBackend::refreshExitNodeLocked() {
  mu_.AssertHeld();
  if (resolveExitNodeLocked()) authReconfigLocked();
}

// Resolves the exit node in a copy of the preferences and, if that changed something, saves,
// updates the host information and notifies. It does not reconfigure the engine: a true result
// leaves that to the caller, as refreshExitNodeLocked does.
bool LocalBackend::resolveExitNodeLocked() {
  mu_.AssertHeld();
  std::shared_ptr<vav::Prefs> p = pm_->CurrentPrefs().AsStruct();
  if (!resolveExitNodeInPrefsLocked(*p)) return false;
  const vav::PrefsView view = p->View();
  // A storage failure leaves the change in memory; the engine and the watchers still get it.
  if (base::Error err = pm_->SetPrefs(view, currentNode()->NetworkProfile())) {
    logf_("failed to save exit node changes: %v", err);
  }
  // The unresolved placeholder is kept out of the host information.
  if (p->ExitNodeID != kAutoAny && hostinfo_ && hostinfo_->ExitNodeID != p->ExitNodeID) {
    hostinfo_->ExitNodeID = p->ExitNodeID;
    goTracker_.Go([this] { doSetHostinfoFilterServices(); });
  }
  vav::Notify n;
  n.Prefs = stripKeysFromPrefs(view);
  sendToLocked(broadcastTarget, n);
  return true;
}

bool LocalBackend::resolveExitNodeInPrefsLocked(vav::Prefs& p) {
  mu_.AssertHeld();
  // Both results are stored first, because a direct || would skip the address step whenever the
  // automatic one changed something.
  const bool autoChanged = resolveAutoExitNodeLocked(p);
  const bool ipChanged = resolveExitNodeIPLocked(p);
  return autoChanged || ipChanged;
}

base::Result<ExitNodeSuggestionResponse> LocalBackend::SuggestExitNode() {
  std::lock_guard lk(mu_);
  return suggestExitNodeLocked();
}

// Gathers relay latencies, the route check and the current peers for suggestExitNode. A failure
// returns early and keeps the last suggestion, which is also an input to the next choice.
base::Result<ExitNodeSuggestionResponse> LocalBackend::suggestExitNodeLocked() {
  mu_.AssertHeld();
  larkcfg::VARURegionID preferred;
  net::netcheck::RegionLatency latencies;
  // Without a magic socket the preferred region stays at its default and there are no latencies.
  if (magicConn_) {
    if (auto report = magicConn_->lastNetCheckReport()) preferred = report->PreferredVARU;
    for (const auto& [region, d] : magicConn_->RecentRegionLatency()) latencies[region] = d;
  }
  std::shared_ptr<const RouteCheckReport> report;
  if (auto hook = HookRouteCheckReport.GetOk()) report = (*hook)(*this);

  std::shared_ptr<nodeBackend> nb = currentNode();
  // The current peers in ascending node ID order, deltas included.
  std::shared_ptr<const types::netmap::NetworkMap> nm = nb->netMapWithPeersShared();
  suggestionNodeState st{nm.get(), [&nb](const RouteCheckReport* r, const larkcfg::NodeView& p) {
                           return nb->PeerIsReachable(r, p);
                         }};
  auto res = suggestExitNode(preferred, latencies, report.get(), st, lastSuggestedExitNode_,
                             randomRegion, randomNode, getAllowedSuggestions(), logf_);
  if (!res) return res;
  // Compared before the field is overwritten below, so watchers hear only of changes. A change to
  // an empty ID is announced as well.
  if (res->ID != lastSuggestedExitNode_) {
    vav::Notify n;
    n.SuggestedExitNode = res->ID;
    sendToLocked(broadcastTarget, n);
  }
  lastSuggestedExitNode_ = res->ID;
  return res;
}

// Reads the policy again. suggestExitNodeLocked uses the list held here and does not refresh it
// itself.
void LocalBackend::refreshAllowedSuggestions() {
  allowedSuggestedExitNodes_.refreshAllowedSuggestions(PolicyClient(), logf_);
}

AllowedSuggestions LocalBackend::getAllowedSuggestions() const {
  return allowedSuggestedExitNodes_.getAllowedSuggestions();
}

}  // namespace ipnlocal

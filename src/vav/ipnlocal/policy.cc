// System policy applied to the preferences: the settings that force or preset preferences,
// the exit-node policy, the device-wide change callback and the reconciliation it runs.

#include <mutex>

#include "base/defer.h"
#include "util/syspolicy/pkey/pkey.h"
#include "vav/ipnlocal/exit_suggest.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {

namespace pkey = util::syspolicy::pkey;
using util::syspolicy::ptype::PreferenceOption;

namespace {

constexpr std::string_view kHostnameDefault = "HostnameDefaultValue";

// One preference bound to a policy setting of type PreferenceOption.
struct preferencePolicy {
  const pkey::Key* key;
  bool (*get)(const vav::Prefs&);
  void (*set)(vav::Prefs&, bool);
};

// The eight preferences that policy can force on or off, in the order they are applied.
const preferencePolicy kPreferencePolicies[] = {
    {&pkey::EnableIncomingConnections, [](const vav::Prefs& p) { return !p.ShieldsUp; },
     [](vav::Prefs& p, bool v) { p.ShieldsUp = !v; }},
    {&pkey::EnableServerMode, [](const vav::Prefs& p) { return p.ForceDaemon; },
     [](vav::Prefs& p, bool v) { p.ForceDaemon = v; }},
    {&pkey::ExitNodeAllowLANAccess, [](const vav::Prefs& p) { return p.ExitNodeAllowLANAccess; },
     [](vav::Prefs& p, bool v) { p.ExitNodeAllowLANAccess = v; }},
    {&pkey::EnableLarkspireDNS, [](const vav::Prefs& p) { return p.CorpDNS; },
     [](vav::Prefs& p, bool v) { p.CorpDNS = v; }},
    {&pkey::EnableLarkspireSubnets, [](const vav::Prefs& p) { return p.RouteAll; },
     [](vav::Prefs& p, bool v) { p.RouteAll = v; }},
    {&pkey::CheckUpdates, [](const vav::Prefs& p) { return p.AutoUpdate.Check; },
     [](vav::Prefs& p, bool v) { p.AutoUpdate.Check = v; }},
    {&pkey::InstallUpdates, [](const vav::Prefs& p) { return p.AutoUpdate.Apply.EqualBool(true); },
     [](vav::Prefs& p, bool v) { p.AutoUpdate.Apply.Set(v); }},
    {&pkey::EnableRunExitNode, [](const vav::Prefs& p) { return p.AdvertisesExitNode(); },
     [](vav::Prefs& p, bool v) { p.SetAdvertiseExitNode(v); }},
};

}  // namespace

bool LocalBackend::applySysPolicyLocked(vav::Prefs& p) {
  mu_.AssertHeld();
  auto& polc = PolicyClient();
  bool changed = false;

  if (auto [url, err] = polc.GetString(pkey::ControlURL, p.ControlURL);
      !err && url != p.ControlURL) {
    p.ControlURL = url;
    changed = true;
  }

  // An empty policy value clears the name and always counts, so every reconciliation saves.
  auto [hostname, herr] = polc.GetString(pkey::Hostname, std::string(kHostnameDefault));
  (void)herr;
  if (hostname.empty()) {
    p.Hostname.clear();
    changed = true;
  } else if (hostname != kHostnameDefault && hostname != p.Hostname) {
    p.Hostname = hostname;
    changed = true;
  }

  if (!overrideExitNodePolicy_ && applyExitNodeSysPolicyLocked(p)) changed = true;

  if (auto [alwaysOn, err] = polc.GetBoolean(pkey::AlwaysOn, false);
      !err && alwaysOn && !overrideAlwaysOn_ && !p.WantRunning) {
    p.WantRunning = true;
    changed = true;
  }

  for (const auto& row : kPreferencePolicies) {
    auto [opt, err] = polc.GetPreferenceOption(*row.key, PreferenceOption::UserDecides());
    if (err) continue;
    const bool cur = row.get(p);
    bool want = cur;
    if (opt.value() == PreferenceOption::kAlways) want = true;
    if (opt.value() == PreferenceOption::kNever) want = false;
    if (want != cur) {
      row.set(p, want);
      changed = true;
    }
  }
  return changed;
}

bool LocalBackend::applyExitNodeSysPolicyLocked(vav::Prefs& p) {
  mu_.AssertHeld();
  auto& polc = PolicyClient();
  bool changed = false;
  auto [id, iderr] = polc.GetString(pkey::ExitNodeID, "");
  if (!iderr && !id.empty()) {
    const vav::ExitNodeExpression expr =
        vav::ParseAutoExitNodeString(id).value_or(vav::ExitNodeExpression());
    if (p.AutoExitNode != expr) {
      p.AutoExitNode = expr;
      changed = true;
    }
    const larkcfg::StableNodeID target(expr.IsSet() ? std::string("auto:any") : id);
    if (p.ExitNodeID != target) {
      if (!expr.IsSet()) {
        p.ExitNodeID = target;
        changed = true;
      } else if (!isAllowedAutoExitNodeID(polc, p.ExitNodeID)) {
        // An already resolved id that the allow list accepts stays.
        p.ExitNodeID = target;
        changed = true;
      }
    }
    if (p.ExitNodeIP.IsValid()) {
      p.ExitNodeIP = {};
      changed = true;
    }
    return changed;
  }

  auto [ip, iperr] = polc.GetString(pkey::ExitNodeIP, "");
  if (iperr || ip.empty()) return false;
  if (p.AutoExitNode.IsSet()) {
    p.AutoExitNode = {};
    changed = true;
  }
  auto addr = base::netip::ParseAddr(ip);
  if (!addr) return changed;
  if (!p.ExitNodeID.IsZero()) {
    p.ExitNodeID = {};
    changed = true;
  }
  if (p.ExitNodeIP != *addr) {
    p.ExitNodeIP = *addr;
    changed = true;
  }
  return changed;
}

base::Result<std::function<void()>> LocalBackend::registerSysPolicyWatch() {
  auto [unregister, err] = PolicyClient().RegisterChangeCallback(
      "", [this](const util::syspolicy::policyclient::PolicyChange& c) { sysPolicyChanged(c); });
  if (err) {
    return base::Unexpected(
        base::Errorf("syspolicy: LocalBackend failed to register policy change callback: %v", err));
  }
  if (auto [prefs, changed] = reconcilePrefs(); changed) {
    logf_("syspolicy: changed initial profile prefs: %v", prefs->Pretty("windows"));
  }
  refreshAllowedSuggestions();
  return unregister ? unregister : std::function<void()>([] {});
}

std::pair<vav::PrefsView, bool> LocalBackend::reconcilePrefs() {
  std::lock_guard lk(mu_);
  auto p = pm_->CurrentPrefs().AsStruct();
  if (!p) p = vav::NewPrefs();
  if (!reconcilePrefsLocked(*p)) return {p->View(), false};
  return {setPrefsLocked(p->View()), true};
}

void LocalBackend::sysPolicyChanged(const util::syspolicy::policyclient::PolicyChange& change) {
  base::Defer disarm(CheckDeadlocks());
  if (change.HasChangedAnyOf({pkey::AlwaysOn, pkey::AlwaysOnOverrideWithReason})) {
    std::lock_guard lk(mu_);
    // The user's override ends with any change of the always-on settings.
    overrideAlwaysOn_ = false;
  }
  if (change.HasChangedAnyOf({pkey::ExitNodeID, pkey::ExitNodeIP, pkey::AllowExitNodeOverride})) {
    std::lock_guard lk(mu_);
    overrideExitNodePolicy_ = false;
  }
  if (change.HasChanged(pkey::AllowedSuggestedExitNodes)) {
    refreshAllowedSuggestions();
    if (auto r = SuggestExitNode(); !r && !base::Is(r.error(), ErrNoPreferredVARU)) {
      logf_("failed to select auto exit node: %v", r.error());
    }
  }
  if (auto [prefs, changed] = reconcilePrefs(); changed) {
    logf_("syspolicy: changed profile prefs: %v", prefs->Pretty("windows"));
  }
}

}  // namespace ipnlocal

// Least forms of backend operations that the LocalAPI routes call, for as long as their own
// definitions have not landed.

#include "base/defer.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {

base::Result<vav::PrefsView> LocalBackend::SetUseExitNodeEnabled(
    std::shared_ptr<vav::ipnauth::Actor> actor, bool enabled) {
  base::Defer disarm(CheckDeadlocks());
  std::lock_guard lk(mu_);
  vav::PrefsView p = pm_->CurrentPrefs();
  if (enabled == !p->ExitNodeID.IsZero()) return stripKeysFromPrefs(p);
  vav::MaskedPrefs mp;
  mp.ExitNodeIDSet = true;
  if (enabled) {
    if (p->InternalExitNodePrior.IsZero()) {
      if (!p->ExitNodeIP.IsValid()) {
        return base::Unexpected(base::NewError(
            "no exit node IP to enable & prior exit node IP was never resolved an a node"));
      }
      return base::Unexpected(base::NewError("no prior exit node to enable"));
    }
    if (auto expr = vav::ParseAutoExitNodeString(p->InternalExitNodePrior.String())) {
      mp.AutoExitNodeSet = true;
      mp.AutoExitNode = *expr;
      mp.ExitNodeID = larkcfg::StableNodeID("auto:any");
    } else {
      mp.ExitNodeID = p->InternalExitNodePrior;
    }
  } else {
    mp.AutoExitNodeSet = true;
    mp.InternalExitNodePriorSet = true;
    mp.InternalExitNodePrior = p->AutoExitNode.IsSet()
                                   ? larkcfg::StableNodeID("auto:" + p->AutoExitNode.String())
                                   : p->ExitNodeID;
  }
  return editPrefsLocked(std::move(actor), mp);
}

}  // namespace ipnlocal

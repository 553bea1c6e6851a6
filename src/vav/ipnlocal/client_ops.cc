// Small operations that the LocalAPI, the VAV server, features and the engine call: each takes
// mu_ only to read or write backend fields and calls into the magic socket, the coordination
// client or the state store after releasing it.

#include <mutex>

#include "base/format.h"
#include "control/controlclient/auto.h"
#include "lkd/lkd.h"
#include "net/lkaddr/lkaddr.h"
#include "net/lktun/lktun.h"
#include "net/netmon/netmon.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/profile_manager.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/magicsock/endpoint.h"
#include "winapi/sid.h"

namespace ipnlocal {

std::string LocalBackend::OperatorUserName() {
  std::lock_guard lk(mu_);
  vav::PrefsView p = pm_->CurrentPrefs();
  return p.Valid() ? p->OperatorUser : std::string();
}

std::string LocalBackend::OperatorUserID() {
  const std::string name = OperatorUserName();
  if (name.empty()) return "";
  auto u = winapi::LookupUserByName(name);
  if (!u) {
    logf_("error looking up operator %q uid: %v", name, u.error());
    return "";
  }
  return u->Uid;
}

base::Error LocalBackend::SetDNS(const base::Context& ctx, const std::string& name,
                                 const std::string& value) {
  larkcfg::SetDNSRequest req;
  req.Version = 1;
  req.Type = "TXT";
  req.Name = name;
  req.Value = value;

  control::controlclient::Auto* cc;
  std::shared_ptr<control::controlclient::Client> hold;  // keeps cc alive outside mu_
  {
    std::lock_guard lk(mu_);
    cc = ccAuto_;
    hold = cc_;
    vav::PrefsView p = pm_->CurrentPrefs();
    if (p.Valid() && p->Persist) req.NodeKey = p->Persist->PublicNodeKey();
  }
  if (!cc) return base::NewError("not connected");
  if (req.NodeKey.IsZero()) return base::NewError("no nodekey");
  if (name.empty()) return base::NewError("missing 'name'");
  if (value.empty()) return base::NewError("missing 'value'");
  return cc->direct().SetDNS(ctx, req);
}

base::Error LocalBackend::CheckIPForwarding() { return nullptr; }

base::Error LocalBackend::CheckUDPGROForwarding() { return nullptr; }

base::Error LocalBackend::SetUDPGROForwarding() {
  if (sys_ && (sys_->IsNetstackRouter() || sys_->IsNetstack())) {
    return base::NewError("UDP GRO forwarding cannot be enabled in userspace mode");
  }
  auto tun = sys_ ? sys_->Tun.GetOK() : std::nullopt;
  if (!tun || !*tun)
    return base::NewError("[unexpected] unable to retrieve tun device configuration");
  if (!(*tun)->Name()) {
    return base::NewError("[unexpected] unable to determine name of the tun device");
  }
  auto mon = sys_->NetMon.GetOK();
  if (!mon || !*mon) {
    return base::NewError("[unexpected] unable to retrieve larkspire netmon configuration");
  }
  if (!(*mon)->InterfaceState()) {
    return base::NewError("[unexpected] unable to retrieve machine's network interface state");
  }
  return nullptr;
}

bool LocalBackend::OfferingExitNode() {
  std::lock_guard lk(mu_);
  vav::PrefsView p = pm_->CurrentPrefs();
  if (!p.Valid() || !p->AdvertiseRoutes) return false;
  return net::lkaddr::ContainsExitRoutes(*p->AdvertiseRoutes);
}

std::shared_ptr<util::eventbus::Bus> LocalBackend::EventBus() {
  if (!sys_) return nullptr;
  auto bus = sys_->Bus.GetOK();
  return bus ? *bus : nullptr;
}

base::Error LocalBackend::SetDevStateStore(const std::string& key, const std::string& value) {
  if (!store_) return base::NewError("no state store");
  base::Error err = store_->WriteState(vav::StateKey{key}, std::string_view(value));
  logf_("SetDevStateStore: key=%q err=%v", key, err);
  if (err) return err;
  std::lock_guard lk(mu_);
  setTCPPortsInterceptedFromNetmapAndPrefsLocked(pm_->CurrentPrefs());
  return nullptr;
}

base::Error LocalBackend::DebugRebind() {
  if (magicConn_) magicConn_->Rebind();
  return nullptr;
}

base::Error LocalBackend::DebugReSTUN() {
  if (magicConn_) magicConn_->ReSTUN("explicit-debug");
  return nullptr;
}

base::Error LocalBackend::DebugBreakVARUConns() {
  if (!magicConn_) return nullptr;
  return magicConn_->DebugBreakVARUConns();
}

base::Error LocalBackend::DebugRotateDiscoKey() {
  if (!magicConn_) return base::NewError("no magic socket");
  magicConn_->RotateDiscoKey();
  const types::key::DiscoPublic key = magicConn_->DiscoPublicKey();
  if (sys_) {
    if (auto tun = sys_->Tun.GetOK(); tun && *tun) (*tun)->SetDiscoKey(key);
  }
  std::shared_ptr<control::controlclient::Client> cc;
  bool wantRunning;
  {
    std::lock_guard lk(mu_);
    cc = cc_;
    vav::PrefsView p = pm_->CurrentPrefs();
    wantRunning = p.Valid() && p->WantRunning;
  }
  if (cc) cc->SetDiscoPublicKey(key);
  if (!wantRunning) return nullptr;
  // Restart the connection as the daemon itself: WantRunning off, then on again.
  for (bool on : {false, true}) {
    vav::MaskedPrefs mp;
    mp.WantRunning = on;
    mp.WantRunningSet = true;
    if (auto r = EditPrefsAs(mp, nullptr); !r) return r.error();
  }
  return nullptr;
}

std::set<base::netip::Addr> LocalBackend::DebugPeerRelayServers() {
  if (!magicConn_) return {};
  auto relays = magicConn_->PeerRelays();
  return {relays.begin(), relays.end()};
}

std::map<types::key::NodePublic, types::key::DiscoPublic> LocalBackend::DebugPeerDiscoKeys() {
  auto nb = currentNode();
  return nb ? nb->peerDiscoKeys() : std::map<types::key::NodePublic, types::key::DiscoPublic>{};
}

base::Result<std::vector<wgengine::magicsock::EndpointChange>> LocalBackend::GetPeerEndpointChanges(
    const base::Context&, const base::netip::Addr& ip) {
  auto pip = PeerForIP(ip);
  if (!pip) return base::Unexpected(base::NewError("no matching peer"));
  if (pip->IsSelf) return base::Unexpected(base::Errorf("%v is local Larkspire IP", ip));
  if (!magicConn_)
    return base::Unexpected(base::NewError("getting endpoint changes: no magic socket"));
  auto chs = magicConn_->GetEndpointChanges(pip->Node);
  if (!chs) return base::Unexpected(base::Errorf("getting endpoint changes: %w", chs.error()));
  return std::move(*chs);
}

void LocalBackend::setNetInfo(const larkcfg::NetInfo& ni) {
  // Asked before mu_: the magic socket may report from inside its own lock's reach.
  const bool haveVARU = magicConn_ && magicConn_->VARUs() > 0;
  std::shared_ptr<control::controlclient::Client> cc;
  bool refresh = false;
  {
    std::lock_guard lk(mu_);
    cc = cc_;
    // The pending exit-node refresh waits for a VARU connection and for a client to tell.
    if (cc && haveVARU && refreshAutoExitNode_) {
      refresh = true;
      refreshAutoExitNode_ = false;
    }
  }
  if (!cc) return;
  cc->SetNetInfo(&ni);
  if (refresh) {
    std::lock_guard lk(mu_);
    refreshExitNodeLocked();
  }
}

base::Result<base::http::Response> LocalBackend::DoNoiseRequest(base::http::Request& req) {
  control::controlclient::Auto* cc;
  std::shared_ptr<control::controlclient::Client> hold;
  {
    std::lock_guard lk(mu_);
    cc = ccAuto_;
    hold = cc_;
  }
  if (!cc) return base::Unexpected(base::NewError("no client"));
  return cc->direct().DoNoiseRequest(req);
}

}  // namespace ipnlocal

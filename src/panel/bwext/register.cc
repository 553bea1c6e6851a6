// The extension's registration at program start and its construction over the daemon's backend.
#include <memory>
#include <string>
#include <utility>

#include "larkcfg/map.h"
#include "net/netmon/state.h"
#include "panel/bwext/bwext.h"
#include "panel/bwext/routes.h"
#include "vav/ipnlocal/extension_host.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/notify.h"
#include "vav/prefs.h"
#include "wgengine/netstack/netstack.h"

namespace panel::bwext {
namespace {

class backendNode final : public Node {
 public:
  explicit backendNode(ipnlocal::LocalBackend& lb) : lb_(lb) {}

  std::string RunningNodeKey() override {
    if (lb_.State() != vav::State::Running) return "";
    types::key::NodePublic k = lb_.NodeKey();
    if (k.IsZero()) return "";
    return k.String();
  }

  std::string VarRoot() override { return lb_.LarkspireVarRoot(); }

  std::optional<std::vector<base::netip::Prefix>> AdvertisedRoutes() override {
    vav::PrefsView p = lb_.Prefs();
    if (!p.Valid()) return std::nullopt;
    if (!p->AdvertiseRoutes) return std::vector<base::netip::Prefix>{};
    return *p->AdvertiseRoutes;
  }

  base::Error SetAdvertisedRoutes(std::vector<base::netip::Prefix> routes) override {
    vav::MaskedPrefs mp;
    mp.AdvertiseRoutes = std::move(routes);
    mp.AdvertiseRoutesSet = true;
    auto r = lb_.EditPrefsAs(mp, nullptr);
    return r ? nullptr : r.error();
  }

  std::vector<vav::ipnstate::PeerStatus> Peers() override {
    vav::ipnstate::StatusBuilder sb;
    sb.WantPeers = true;
    lb_.UpdateStatus(sb);
    std::vector<vav::ipnstate::PeerStatus> out;
    vav::ipnstate::Status* st = sb.Status();
    if (st->Peer) {
      for (const auto& [k, p] : *st->Peer) {
        if (p) out.push_back(*p);
      }
    }
    return out;
  }

  base::Result<vav::ipnstate::PingResult> Ping(const base::Context& ctx,
                                               const base::netip::Addr& ip) override {
    return lb_.Ping(ctx, ip, std::string(larkcfg::kPingDisco), 0);
  }

  base::Error NewProfile() override { return lb_.NewProfile(); }

  std::optional<bool> RunSSH() override {
    vav::PrefsView p = lb_.Prefs();
    if (!p.Valid()) return std::nullopt;
    return p->RunSSH;
  }

  base::Error SetRunSSH(bool on) override {
    vav::MaskedPrefs mp;
    mp.RunSSH = on;
    mp.RunSSHSet = true;
    auto r = lb_.EditPrefsAs(mp, nullptr);
    return r ? nullptr : r.error();
  }

  base::Error Start(const vav::Options& opts) override { return lb_.Start(opts); }

  base::Error StartLoginInteractive(const base::Context& ctx) override {
    return lb_.StartLoginInteractive(ctx);
  }

 private:
  ipnlocal::LocalBackend& lb_;
};

base::Result<std::shared_ptr<ipnext::Extension>> newExtension(types::logger::Logf logf,
                                                              ipnext::SafeBackend& sb) {
  auto* hb = dynamic_cast<ipnlocal::Backend*>(&sb);
  ipnlocal::LocalBackend* lb = hb != nullptr ? hb->AsLocalBackend() : nullptr;
  if (lb == nullptr) return base::Unexpected(ipnext::ErrSkipExtension);
  auto e = std::make_shared<Extension>(std::move(logf), std::make_shared<backendNode>(*lb));
  if (lkd::System* sys = lb->Sys()) {
    if (auto ns = sys->Netstack.GetOK()) {
      if (auto impl = std::dynamic_pointer_cast<wgengine::netstack::Impl>(*ns)) {
        Extension::attach(e, *impl);
      }
    }
  }
  return std::shared_ptr<ipnext::Extension>(e);
}

const bool kRegistered = [] {
  ipnext::RegisterExtension("ostrel", newExtension);
  registerRoutes();
  return true;
}();

}  // namespace

bool Registered() {
  // Not from a static initialiser: the network monitor's own default may be set after it.
  net::netmon::SetProxyProbeURL(std::string(bwconfig::kBuiltinPanelURL) + "/");
  return kRegistered;
}

}  // namespace panel::bwext

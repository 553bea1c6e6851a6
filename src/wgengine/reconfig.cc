/*
 * Applies a new configuration to the magic socket, the WireGuard device, the router, the dialer
 * and DNS, and installs the functions through which the device looks up peers. Reconfig compares
 * the input with what was last recorded, then applies the key and port before the router, and the
 * router before DNS. wgLock_ serializes it with the methods that change a single device peer.
 * Lookup functions and the DNS predicate are instead published as whole shared objects, which
 * readers such as pickLink and peerForIP load without that lock.
 */
#include <mutex>
#include <unordered_set>

#include "base/format.h"
#include "control/controlknobs/controlknobs.h"
#include "health/tracker.h"
#include "wgengine/userspace.h"

namespace wgengine {

namespace {

using base::netip::Addr;
using base::netip::Prefix;
using types::key::NodePublic;

// The IP of a resolver address given as an IP or an IP and port.
std::optional<Addr> resolverIP(const std::string& s) {
  if (auto a = base::netip::ParseAddr(s)) return *a;
  if (auto ap = base::netip::ParseAddrPort(s)) return ap->Addr();
  return std::nullopt;
}

// An absent list and an empty one both contain nothing.
bool anyContains(const std::optional<std::vector<Prefix>>& ps, const Addr& ip) {
  if (!ps) return false;
  for (const auto& p : *ps) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

}  // namespace

// The DNS servers of dnsCfg that the router sends into the tunnel, each once.
std::vector<Prefix> dnsIPsOverLarkspire(const net::dns::Config& dnsCfg,
                                        const router::Config& routerCfg) {
  std::vector<Prefix> out;
  std::unordered_set<Addr> seen;
  auto add = [&](const types::dnstype::Resolver& r) {
    auto ip = resolverIP(r.Addr);
    if (!ip) return;
    if (!anyContains(routerCfg.Routes, *ip) || anyContains(routerCfg.LocalRoutes, *ip)) return;
    // Duplicates are judged by IP alone, so one server listed with two ports gives one entry, at
    // its first position.
    if (!seen.insert(*ip).second) return;
    // The full bit length makes a single-host prefix: /32 for IPv4, /128 for IPv6.
    out.push_back(base::netip::PrefixFrom(*ip, ip->BitLen()));
  };
  for (const auto& r : dnsCfg.DefaultResolvers) add(r);
  for (const auto& [_, rs] : dnsCfg.Routes) {
    for (const auto& r : rs) add(r);
  }
  return out;
}

// Null configurations are fatal. With nothing changed it returns ErrNoEngineChanges, which callers
// must tell apart from a failure; otherwise it returns the router, DNS and VPN errors joined.
base::Error userspaceEngine::Reconfig(const wgcfg::Config& cfg, const router::Config* routerCfg,
                                      net::dns::ConfigView dnsCfg) {
  if (!routerCfg) base::Fatal("routerCfg must not be nil");
  if (!dnsCfg) base::Fatal("dnsCfg must not be nil");
  std::lock_guard lk(wgLock_);

  // The wrapper reads the WireGuard configuration only in TAP mode, which this platform's
  // adapter never runs in; there is nothing to hand it.

  uint16_t listenPort = confListenPort_;
  // Port 0 asks the operating system to choose a free port.
  if (controlKnobs_ && controlKnobs_->RandomizeClientPort.load()) listenPort = 0;

  const bool engineChanged = !wgcfg::Equal(&lastCfg_, &cfg);
  const bool routerChanged = !router::Equal(lastRouter_ ? &*lastRouter_ : nullptr, routerCfg);
  const bool dnsChanged = !net::dns::Equal(lastDNSConfig_, dnsCfg);
  const bool listenPortChanged = listenPort != magicConn_->LocalPort();
  if (!engineChanged && !routerChanged && !dnsChanged && !listenPortChanged) {
    return ErrNoEngineChanges;
  }

  {
    auto ips = dnsIPsOverLarkspire(*dnsCfg, *routerCfg);
    std::unordered_set<Addr> set;
    for (const auto& p : ips) set.insert(p.Addr());
    // Stored before DNS is set, so pickLink already knows the new resolvers by then. The set is
    // never changed once published; the next call replaces the whole predicate.
    isDNSIPOverLarkspire_.Store(std::make_shared<const IPPredicate>(
        [set = std::move(set)](const Addr& ip) { return set.contains(ip); }));
  }

  if (!lastCfg_.PrivateKey.Equal(cfg.PrivateKey)) {
    if (auto err = magicConn_->SetPrivateKey(cfg.PrivateKey)) {
      logf_("wgengine: Reconfig: SetPrivateKey: %v", err);
    }
    if (auto err = wgdev_->SetPrivateKey(cfg.PrivateKey.UntypedBytes())) {
      logf_("wgengine: Reconfig: wgdev.SetPrivateKey: %v", err);
    }
    // A new key is a new node (another login profile, or none): the device's peers belong to the
    // old one. Each holds the magic socket's endpoint it was made with, which the old node's
    // network map dropped; a peer of both nodes kept would send through that orphan, whose
    // pongs no longer reach it, over the relay for good. Peers are made again on demand.
    wgdev_->RemoveAllPeers();
  }
  lastCfg_ = *wgcfg::Clone(&cfg);

  magicConn_->SetPreferredPort(listenPort);

  // A configuration is recorded as applied only once it was, so that the same configuration
  // handed in again after a failure is tried again rather than answered with "no changes".
  base::Error routerErr;
  if (routerChanged) {
    logf_("wgengine: Reconfig: configuring router");
    routerErr = router_->Set(routerCfg);
    if (health_) health_->SetRouterHealth(routerErr);
    if (routerErr) {
      logf_(
          "wgengine: Reconfig: router config failed (%v); continuing to DNS config so name "
          "resolution still works",
          routerErr);
    } else {
      lastRouter_ = router::Clone(routerCfg);
    }
  }

  base::Error dnsErr, vpnErr;
  // A router change alone also runs this step, because the dialer's routes come from routerCfg.
  if (routerChanged || dnsChanged) {
    if (net::dns::ShouldUseRoutes(controlKnobs_)) {
      logf_("wgengine: Reconfig: user dialer");
      dialer_->SetRoutes(routerCfg->Routes.value_or(std::vector<Prefix>{}),
                         routerCfg->LocalRoutes.value_or(std::vector<Prefix>{}));
    } else {
      dialer_->SetRoutes({}, {});
    }
    logf_("wgengine: Reconfig: configuring DNS");
    dnsErr = dns_->Set(*dnsCfg);
    if (health_) health_->SetDNSHealth(dnsErr);
    if (!dnsErr) {
      lastDNSConfig_ = dnsCfg;
      // Runs only after DNS was set without error.
      if (reconfigureVPN_) vpnErr = reconfigureVPN_();
    }
  }

  logf_("[v1] wgengine: Reconfig done");
  return base::Join(routerErr, dnsErr, vpnErr);
}

base::Result<Status> userspaceEngine::ResetAndStop() {
  router::Config emptyRouter;
  // Reconfig aborts on null, so stopping passes empty configurations instead. If those were
  // already in force it answers ErrNoEngineChanges, which counts as success here.
  auto err = Reconfig(wgcfg::Config{}, &emptyRouter, std::make_shared<const net::dns::Config>());
  if (err && err != ErrNoEngineChanges) return std::unexpected(err);
  auto st = getStatus();
  if (!st) return std::unexpected(st.error());
  if (!*st) return Status{};
  return std::move(**st);
}

std::string userspaceEngine::pickLink(const Addr& ip) {
  // Until the first Reconfig stores a predicate, no address is given the tunnel's name.
  auto pred = isDNSIPOverLarkspire_.Load();
  if (pred && (*pred)(ip)) return tunName_;
  return "";
}

void userspaceEngine::SetPeerConfigFunc(wgcfg::PeerConfigFunc fn) {
  if (!fn) base::Fatal("SetPeerConfigFunc: nil fn");
  // SyncDevicePeer and the device's lookup share this one function, so both draw a peer's
  // configuration from the same source.
  auto shared = std::make_shared<const wgcfg::PeerConfigFunc>(std::move(fn));
  peerConfigFn_.Store(shared);
  wgdev_->SetPeerLookupFunc(wgcfg::NewPeerLookupFunc(
      logf_, magicConn_->Bind(), [shared](const NodePublic& k) { return (*shared)(k); }));
}

void userspaceEngine::SyncDevicePeer(const NodePublic& key) {
  auto fn = peerConfigFn_.Load();
  if (!fn) return;
  std::lock_guard lk(wgLock_);
  wgLogger_->Invalidate();
  auto pc = (*fn)(key);
  const auto& raw = reinterpret_cast<const wireguard::device::NoisePublicKey&>(key);
  static_assert(sizeof(NodePublic) == sizeof(wireguard::device::NoisePublicKey));
  if (pc) {
    // Only a peer the device already has active is updated. One that isn't needs nothing here,
    // since the lookup function supplies its configuration when it is made. A key without a
    // configuration is removed below.
    if (auto p = wgdev_->LookupActivePeer(raw)) {
      p->SetPresharedKey(pc->PresharedKey);
      p->SetAllowedIPs(pc->AllowedIPs);
    }
    return;
  }
  wgdev_->RemovePeer(raw);
}

void userspaceEngine::MarkDevicePeerForHandshake(const NodePublic& key) {
  std::lock_guard lk(wgLock_);
  wgLogger_->Invalidate();
  wgdev_->ScheduleHandshakeOnUserSend(
      reinterpret_cast<const wireguard::device::NoisePublicKey&>(key));
}

void userspaceEngine::SetPeerByIPPacketFunc(PeerByIPFunc fn) {
  if (!fn) {
    peerByIPFn_.Store(nullptr);
    wgdev_->SetPeerByIPPacketFunc(nullptr);
    return;
  }
  // The lambda holds its own reference, so the function lives as long as the device can call it,
  // even after peerByIPFn_ is replaced.
  auto shared = std::make_shared<const PeerByIPFunc>(std::move(fn));
  peerByIPFn_.Store(shared);
  wgdev_->SetPeerByIPPacketFunc(
      [shared](const Addr&, const Addr& dst,
               std::span<const uint8_t>) -> std::optional<wireguard::device::NoisePublicKey> {
        auto k = (*shared)(dst);
        if (!k) return std::nullopt;
        // The key is copied into the returned optional, so it outlives the local k.
        return reinterpret_cast<const wireguard::device::NoisePublicKey&>(*k);
      },
      /*byDst=*/true);
}

void userspaceEngine::SetPeerSessionStateFunc(
    std::function<void(const NodePublic&, PeerWireGuardState)> fn) {
  wgdev_->SetSessionStateFunc([fn = std::move(fn)](const wireguard::device::NoisePublicKey& pk,
                                                   wireguard::device::PeerSessionState s) {
    // An empty fn still leaves a callback installed, which then does nothing.
    if (!fn) return;
    auto v = uint8_t(s);
    // The number carries over unchanged, so both enums must number their states alike; a value
    // above 3 stops the program rather than become an undefined state.
    if (v > 3) base::Fatal(base::Sprintf("unexpected WireGuard session state %d", v));
    fn(types::key::NodePublicFromRaw32(pk), PeerWireGuardState(v));
  });
}

void userspaceEngine::SetPeerPriorityMessageOnEstablishmentFunc(
    std::function<std::vector<uint8_t>(const NodePublic&)> fn) {
  if (!fn) {
    wgdev_->SetPriorityMessageOnEstablishmentFunc(nullptr);
    return;
  }
  wgdev_->SetPriorityMessageOnEstablishmentFunc(
      [fn = std::move(fn)](const wireguard::device::NoisePublicKey& pk) {
        return fn(types::key::NodePublicFromRaw32(pk));
      });
}

void userspaceEngine::SetPeerForIPFunc(PeerForIPFunc fn) {
  if (!fn) {
    peerForIPFn_.Store(nullptr);
    return;
  }
  peerForIPFn_.Store(std::make_shared<const PeerForIPFunc>(std::move(fn)));
}

// An invalid address, a function not set and an unknown IP all give nullopt, which onOpenTimeout
// reports as "no-peer".
std::optional<PeerForIP> userspaceEngine::peerForIP(const Addr& ip) {
  if (!ip.IsValid()) return std::nullopt;
  auto fn = peerForIPFn_.Load();
  if (!fn) return std::nullopt;
  return (*fn)(ip);
}

void userspaceEngine::SetWGPeerLookup(WGPeerLookup fn) {
  // An empty fn is stored as a null pointer, not as a pointer to an empty function.
  wgPeerLookup_.Store(fn ? std::make_shared<const WGPeerLookup>(std::move(fn)) : nullptr);
}

}  // namespace wgengine

// The agent's backend: the Panel's engine configuration put in force, and what the report says
// of the Services and the certificate.
#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "base/format.h"
#include "panel/bwext/bwext.h"

namespace panel::bwext {

using base::netip::Addr;

// gen_ is fixed at construction while the extension's number rises with a profile change. The
// answer holds just for the moment, because mu_ is released on return.
bool Applier::current() {
  std::lock_guard l(e_->mu_);
  return !e_->shut_ && gen_ == e_->gen_;
}

std::string Applier::NodeKey() {
  if (!current() || e_->node_ == nullptr) return "";
  std::string k = e_->node_->RunningNodeKey();
  // The profile may have changed while the node was asked, and the key would then belong to
  // another login, hence the second check.
  if (k.empty() || !current()) return "";
  return k;
}

// Translates the configuration without a lock, then puts it in force under applyMu_. One bad entry
// does not fail the call: identities and sources that do not parse are skipped, and a TCP Service
// without a usable address is logged and left out.
base::Error Applier::Apply(const bwconfig::EngineConfig& cfg) {
  svcrouter::IdentityMap ids;
  for (const auto& [key, id] : cfg.identities) {
    auto a = base::netip::ParseAddr(key);
    if (!a) continue;
    ids[*a] = svcrouter::Identity{id.device_id, id.device_name, id.member_id, id.email, id.name};
  }
  std::vector<svcrouter::Service> web;
  std::vector<svcaddr::Service> tcp;
  for (const bwconfig::Service& s : cfg.services) {
    std::vector<Addr> sources;
    for (const std::string& src : s.allowed_sources) {
      if (auto a = base::netip::ParseAddr(src)) sources.push_back(*a);
    }
    if (s.kind == "tcp") {
      auto a = base::netip::ParseAddr(s.address);
      if (!a || !ServiceRange().Contains(a->Unmap())) {
        e_->logf_("TCP Service %s has no usable Service address %q", s.id, s.address);
        continue;
      }
      svcaddr::Service t{s.id, *a, {}, s.target, std::move(sources)};
      for (int64_t p : s.ports) {
        // The range is checked before narrowing to 16 bits; otherwise 65616 would turn into port
        // 80.
        if (p >= 1 && p <= 65535) t.Ports.push_back(static_cast<uint16_t>(p));
      }
      tcp.push_back(std::move(t));
    } else if (s.kind == "web") {
      // A Service of another kind matches neither branch and is passed over without a log line.
      web.push_back({s.id, s.hostnames, s.target, s.identity_headers, std::move(sources)});
    }
  }

  {
    std::lock_guard a(e_->applyMu_);
    // Checked with applyMu_ held: if the profile changes just after this, teardown waits for the
    // mutex and then clears what was applied here.
    if (!current()) return base::NewError("the login profile changed");
    // This flag and addrs are taken now because web and tcp are moved away below.
    bool anyWeb = !web.empty();
    std::vector<Addr> addrs;
    for (const svcaddr::Service& t : tcp) addrs.push_back(t.Address.Unmap());
    // The router and the table know the new Services before publish lets packets for them be
    // taken.
    e_->router_->Update(std::move(web), std::move(ids));
    e_->tcp_->Update(std::move(tcp));
    std::string domain, directory;
    if (cfg.https && anyWeb) {
      domain = cfg.https->domain;
      directory = cfg.https->acme_directory;
    }
    e_->publish([&](interceptState& s) {
      s.setServices(addrs);
      s.web = e_->router_->Active();
      s.https = !domain.empty();
    });
    std::lock_guard l(e_->mu_);
    if (e_->certs_) e_->certs_->Configure(domain, directory);
    e_->routes_ = e_->tcp_->Prefixes();
    e_->applied_ = true;
  }

  // Both mutexes are released by now. They are not recursive, so a callee that locked either one
  // inside the block would hang.
  e_->ssh_.configure(cfg.ssh);
  e_->advertise();
  return nullptr;
}

// A peer is reported while active or written to within this window.
constexpr base::Duration kRecentWrite = 120 * base::Second;

// Pings the chosen peers in parallel, a thread for each, so the 2 s limit applies to them together
// and does not add up.
std::vector<bwconfig::Connection> Applier::Connections(const base::Context& ctx) {
  if (!current() || e_->node_ == nullptr) return {};
  base::Time now = base::Now();
  std::vector<std::pair<Addr, vav::ipnstate::PeerStatus>> taken;
  for (vav::ipnstate::PeerStatus& p : e_->node_->Peers()) {
    if (!p.Active && !(now.Sub(p.LastWrite) < kRecentWrite)) continue;
    if (!p.LarkspireIPs || p.LarkspireIPs->empty()) continue;
    Addr addr = p.LarkspireIPs->front();
    // The first address is the fallback; an IPv4 address replaces it, the last one if there are
    // several.
    for (const Addr& a : *p.LarkspireIPs) {
      if (a.Is4()) addr = a;
    }
    taken.emplace_back(addr, std::move(p));
  }

  std::mutex mu;
  std::vector<bwconfig::Connection> out;
  std::vector<std::thread> pings;
  for (const auto& [addr, peer] : taken) {
    // The threads point into taken, which must not grow from here on. Joining them before the
    // return keeps it and the other captured locals alive.
    pings.emplace_back([&, addr = addr, peer = &peer] {
      bwconfig::Connection c;
      c.peer_address = addr.String();
      c.tx_bytes = peer->TxBytes;
      c.rx_bytes = peer->RxBytes;
      std::string relay = peer->Relay;
      bool direct = false;
      auto [pctx, cancel] = base::WithTimeout(ctx, 2 * base::Second);
      auto r = e_->node_->Ping(pctx, addr);
      cancel();
      // A ping can return a result that itself carries an error. In both failures latency stays
      // unset and the path is judged by the peer's last known address.
      if (r && r->Err.empty()) {
        c.latency_ms = r->LatencySeconds * 1000;
        if (!r->VARURegionCode.empty()) relay = r->VARURegionCode;
        direct = !r->Endpoint.empty();
      } else {
        direct = !peer->CurAddr.empty();
      }
      c.mode = direct ? "direct" : "relayed";
      if (!direct && !relay.empty()) c.relay = relay;
      std::lock_guard l(mu);
      out.push_back(std::move(c));
    });
  }
  for (std::thread& t : pings) t.join();
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    auto x = base::netip::ParseAddr(a.peer_address), y = base::netip::ParseAddr(b.peer_address);
    return *x < *y;
  });
  return out;
}

std::vector<bwconfig::ServiceHealth> Applier::Health(const base::Context& ctx) {
  std::vector<bwconfig::ServiceHealth> out;
  auto add = [&](const std::string& id, const base::Error& err) {
    bwconfig::ServiceHealth h;
    h.id = id;
    h.ok = !err;
    if (err) h.error = err.String();
    out.push_back(std::move(h));
  };
  for (const svcrouter::Service& s : e_->router_->Services())
    add(s.ID, e_->router_->Health(ctx, s));
  for (const svcaddr::Service& s : e_->tcp_->Services()) add(s.ID, e_->tcp_->Health(ctx, s));
  return out;
}

std::optional<bwconfig::CertificateStatus> Applier::Certificate() {
  std::shared_ptr<svccert::Manager> m;
  {
    std::lock_guard l(e_->mu_);
    if (e_->shut_ || gen_ != e_->gen_) return std::nullopt;
    // The copied pointer keeps the manager alive if stopLocked drops it while Status runs without
    // the lock.
    m = e_->certs_;
  }
  if (m == nullptr) return std::nullopt;
  auto st = m->Status();
  if (!st) return std::nullopt;
  bwconfig::CertificateStatus out;
  out.domain = st->Domain;
  if (!st->NotAfter.IsZero()) out.not_after = st->NotAfter;
  if (!st->Error.empty()) out.error = st->Error;
  return out;
}

}  // namespace panel::bwext

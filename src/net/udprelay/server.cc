#include "net/udprelay/server.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/net/net.h"
#include "base/rand.h"
#include "net/netcheck/netcheck.h"
#include "net/netmon/netmon.h"
#include "net/sockopts/sockopts.h"
#include "net/udprelay/server_endpoint.h"
#include "util/cloudinfo/cloudinfo.h"
#include "util/eventbus/bus.h"

namespace net::udprelay {

disco::AllocateUDPRelayEndpointResponse AllocResponseFor(ServerEndpoint ep, uint32_t generation) {
  disco::AllocateUDPRelayEndpointResponse m;
  m.Generation = generation;
  m.ServerDisco = ep.ServerDisco;
  m.ClientDisco = ep.ClientDisco;
  m.LamportID = ep.LamportID;
  m.VNI = ep.VNI;
  m.BindLifetime = ep.BindLifetime;
  m.SteadyStateLifetime = ep.SteadyStateLifetime;
  m.AddrPorts = std::move(ep.AddrPorts);
  return m;
}

std::string ErrServerNotReady::Message() const {
  return base::Sprintf("server not ready, retry after %v", RetryAfter);
}

Server::Server(types::logger::Logf logf, bool onlyStaticAddrPorts, ServerOptions opts)
    : logf_(std::move(logf)),
      clock_(opts.Clock ? opts.Clock : &base::RealClock()),
      opts_(std::move(opts)),
      disco_(types::key::NewDisco()),
      discoPublic_(disco_.Public()),
      onlyStaticAddrPorts_(onlyStaticAddrPorts) {
  std::tie(closeCtx_, closeCancel_) = base::WithCancel(base::Background());
  serverEndpointByVNI_.Store(std::make_shared<const vniTable>());
  if (!opts_.PublicIPs) cloudInfo_ = util::cloudinfo::CloudInfo::New(logf_);
}

base::Result<std::shared_ptr<Server>> Server::NewServer(types::logger::Logf logf, uint16_t port,
                                                        bool onlyStaticAddrPorts,
                                                        util::usermetric::Registry* registry,
                                                        ServerOptions opts) {
  std::shared_ptr<Server> s(new Server(std::move(logf), onlyStaticAddrPorts, std::move(opts)));
  s->bus_ = util::eventbus::New();
  auto mon = net::netmon::Monitor::New(s->bus_, s->logf_);
  if (!mon) {
    s->bus_->Close();
    return base::Unexpected(mon.error());
  }
  s->netMon_ = std::move(*mon);
  // STUN probes leave from the server's own sockets, so STUN observes their mapped addresses.
  auto makeChecker = s->opts_.NewNetChecker ? s->opts_.NewNetChecker : NewNetcheckChecker;
  s->netChecker_ = makeChecker(types::logger::WithPrefix(s->logf_, "netcheck: "), s->netMon_,
                               [raw = s.get()](std::span<const uint8_t> pkt, AddrPort dst) {
                                 return raw->sendSTUN(pkt, dst);
                               });
  if (base::Error e = s->bindSockets(port)) {
    (void)s->netMon_->Close();
    s->bus_->Close();
    return base::Unexpected(e);
  }
  // The metrics are joined only once the server can run, so a failed start leaves those of a
  // running server alone.
  s->metrics_ = std::make_unique<serverMetrics>(registry);
  s->startPacketReaders();
  if (!s->onlyStaticAddrPorts_) s->wg_.Go([raw = s.get()] { raw->addrDiscoveryLoop(); });
  s->wg_.Go([raw = s.get()] { raw->endpointGCLoop(); });
  return s;
}

Server::~Server() {
  (void)Close();
  for (std::thread& t : readers_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

// ---- Sockets ----

base::Error Server::bindSockets(uint16_t port) {
  struct Family {
    const char* network;
    const std::string& host;
    std::vector<std::shared_ptr<Conn>>* conns;
    uint16_t* port;
  };
  for (const Family& f : {Family{"udp4", opts_.ListenHost4, &uc4_, &uc4Port_},
                          Family{"udp6", opts_.ListenHost6, &uc6_, &uc6Port_}}) {
    bool v4 = f.conns == &uc4_;
    if (!v4 && !opts_.BindIPv6) continue;
    auto fail = [&](base::Error e) -> base::Error {
      if (v4) return e;
      logf_("ignoring IPv6 bind failure: %v", e);
      return nullptr;
    };
    auto pc =
        base::net::ListenPacket(f.network, base::net::JoinHostPort(f.host, std::to_string(port)));
    if (!pc) {
      if (base::Error e = fail(pc.error())) return e;
      continue;
    }
    std::shared_ptr<base::net::PacketConn> c(std::move(*pc));
    net::sockopts::TrySetUDPSocketOptions(*c, logf_);
    base::net::Addr la = c->LocalAddr();
    if (!la.IP.IsValid()) {
      (void)c->Close();
      if (base::Error e = fail(base::Errorf("local address %q has no port", la.String()))) {
        return e;
      }
      continue;
    }
    f.conns->push_back(NewBatchingConn(std::move(c)));
    *f.port = la.IP.Port();
  }
  logf_("listening on udp4:%d sockets=%d", uc4Port_, uc4_.size());
  if (!uc6_.empty()) logf_("listening on udp6:%d sockets=%d", uc6Port_, uc6_.size());
  return nullptr;
}

base::Result<size_t> Server::sendSTUN(std::span<const uint8_t> pkt, AddrPort dst) {
  if (dst.Addr().Is4()) {
    if (uc4_.empty()) return base::Unexpected(base::NewError("IPv4 socket is not bound"));
    return uc4_.front()->WriteToUDPAddrPort(pkt, dst);
  }
  if (uc6_.empty()) return base::Unexpected(base::NewError("IPv6 socket is not bound"));
  return uc6_.front()->WriteToUDPAddrPort(pkt, dst);
}

// ---- Allocation ----

base::Result<uint32_t> Server::getNextVNILocked() {
  mu_.AssertHeld();
  const vniTable& t = *serverEndpointByVNI_.Load();
  for (uint32_t i = 0; i < kMaxVNI; i++) {
    uint32_t vni = nextVNI_;
    nextVNI_ = nextVNI_ == kMaxVNI ? 1 : nextVNI_ + 1;
    if (!t.contains(vni)) return vni;
  }
  return base::Unexpected(base::NewError("VNI pool exhausted"));
}

std::vector<AddrPort> Server::getAllAddrPortsCopyLocked() const {
  mu_.AssertHeld();
  std::vector<AddrPort> out;
  out.reserve(staticAddrPorts_.size() + dynamicAddrPorts_.size());
  out.insert(out.end(), staticAddrPorts_.begin(), staticAddrPorts_.end());
  out.insert(out.end(), dynamicAddrPorts_.begin(), dynamicAddrPorts_.end());
  return out;
}

void Server::publishVNITableLocked(vniTable t) {
  mu_.AssertHeld();
  serverEndpointByVNI_.Store(std::make_shared<const vniTable>(std::move(t)));
}

base::Result<ServerEndpoint> Server::AllocateEndpoint(const DiscoPublic& a, const DiscoPublic& b) {
  std::lock_guard lk(mu_);
  if (closed_) return base::Unexpected(base::NewError("server closed"));
  if (a.IsZero() || b.IsZero()) return base::Unexpected(base::NewError("zero client disco key"));
  if (staticAddrPorts_.empty() && dynamicAddrPorts_.empty()) {
    return base::Unexpected(base::MakeError<ErrServerNotReady>(3 * base::Second));
  }
  if (a == discoPublic_ || b == discoPublic_) {
    return base::Unexpected(
        base::Errorf("client disco equals server disco: %s", discoPublic_.ShortString()));
  }
  auto pair = types::key::NewSortedPairOfDiscoPublic(a, b);
  auto result = [&](const serverEndpoint& e) {
    return ServerEndpoint{
        discoPublic_, e.discoPubKeys, e.lamportID,         getAllAddrPortsCopyLocked(),
        e.vni,        bindLifetime_,  steadyStateLifetime_};
  };
  if (auto it = serverEndpointByDisco_.find(pair); it != serverEndpointByDisco_.end()) {
    return result(*it->second);
  }
  std::array<DiscoPublic, 2> keys = a < b ? std::array{a, b} : std::array{b, a};
  // A low-order key from a hostile requester has no shared key: an error, never an endpoint.
  auto s0 = disco_.Shared(keys[0]);
  if (!s0) return base::Unexpected(base::Errorf("client disco key: %w", s0.error()));
  auto s1 = disco_.Shared(keys[1]);
  if (!s1) return base::Unexpected(base::Errorf("client disco key: %w", s1.error()));
  auto vni = getNextVNILocked();
  if (!vni) return base::Unexpected(vni.error());
  lamportID_++;
  auto e = std::make_shared<serverEndpoint>();
  e->discoPubKeys = keys;
  e->discoSharedSecrets = {std::move(*s0), std::move(*s1)};
  e->lamportID = lamportID_;
  e->vni = *vni;
  e->allocatedAt = clock_->Now();
  serverEndpointByDisco_.emplace(pair, e);
  vniTable t = *serverEndpointByVNI_.Load();
  t.emplace(*vni, e);
  publishVNITableLocked(std::move(t));
  logf_("allocated endpoint vni=%d lamportID=%d disco[0]=%v disco[1]=%v", e->vni, e->lamportID,
        keys[0].ShortString(), keys[1].ShortString());
  metrics_->updateEndpoint(endpointState::closed, endpointState::connecting);
  return result(*e);
}

void Server::setNextVNIForTesting(uint32_t v) {
  std::lock_guard lk(mu_);
  nextVNI_ = v;
}

// ---- Expiry ----

void Server::endpointGCLoop() {
  base::Ticker ticker = clock_->NewTicker(bindLifetime_);
  for (;;) {
    bool done = false;
    base::Select(base::Recv(closeCh_, [&](std::monostate, bool) { done = true; }),
                 base::Recv(ticker.C(), [](base::Time, bool) {}));
    if (done) break;
    endpointGC();
  }
  ticker.Stop();
}

void Server::endpointGC() {
  base::Time now = clock_->Now();
  std::lock_guard lk(mu_);
  std::vector<uint32_t> expired;
  for (auto it = serverEndpointByDisco_.begin(); it != serverEndpointByDisco_.end();) {
    serverEndpoint& e = *it->second;
    std::lock_guard elk(e.mu);
    endpointState before = e.stateLocked();
    if (!e.isExpiredLocked(now, bindLifetime_, steadyStateLifetime_)) {
      ++it;
      continue;
    }
    e.closed = true;
    metrics_->updateEndpoint(before, endpointState::closed);
    expired.push_back(e.vni);
    it = serverEndpointByDisco_.erase(it);
  }
  if (expired.empty()) return;
  vniTable t = *serverEndpointByVNI_.Load();
  for (uint32_t vni : expired) t.erase(vni);
  publishVNITableLocked(std::move(t));
}

// ---- Handshake secrets ----

void Server::maybeRotateMACSecretLocked(base::Time now) {
  mu_.AssertHeld();
  if (!macSecretRotatedAt_.IsZero() && now.Sub(macSecretRotatedAt_) < kMACSecretRotationInterval) {
    return;
  }
  // Readers of the previous list keep it; the copy becomes the current one.
  auto next = std::make_shared<secretList>();
  next->resize(1);
  if (macSecrets_ && !macSecrets_->empty()) next->push_back(macSecrets_->front());
  base::CryptoRandom(next->front());
  macSecretRotatedAt_ = now;
  macSecrets_ = std::move(next);
}

std::shared_ptr<const Server::secretList> Server::getMACSecrets(base::Time now) {
  std::lock_guard lk(mu_);
  maybeRotateMACSecretLocked(now);
  return macSecrets_;
}

std::vector<std::array<uint8_t, 32>> Server::macSecretsForTesting(base::Time now) {
  return *getMACSecrets(now);
}

// ---- Address discovery ----

namespace {

class netcheckChecker final : public NetChecker {
 public:
  netcheckChecker(types::logger::Logf logf, std::shared_ptr<net::netmon::Monitor> netMon,
                  SendPacketFunc send) {
    c_.NetMon = std::move(netMon);
    c_.Logf = std::move(logf);
    c_.SendPacket = std::move(send);
  }
  base::Result<STUNReport> GetReport(const base::Context& ctx,
                                     std::shared_ptr<const larkcfg::VARUMap> varuMap) override {
    net::netcheck::GetReportOpts opts;
    opts.OnlySTUN = true;
    auto rep = c_.GetReport(ctx, std::move(varuMap), &opts);
    if (!rep) return base::Unexpected(rep.error());
    STUNReport out;
    std::tie(out.GlobalV4, out.GlobalV6) = (*rep)->GetGlobalAddrs();
    out.MappingVariesByDestIP = (*rep)->MappingVariesByDestIP.Get();
    return out;
  }
  void ReceiveSTUNPacket(std::span<const uint8_t> pkt, AddrPort src) override {
    c_.ReceiveSTUNPacket(pkt, src);
  }

 private:
  net::netcheck::Client c_;
};

}  // namespace

std::unique_ptr<NetChecker> NewNetcheckChecker(types::logger::Logf logf,
                                               std::shared_ptr<net::netmon::Monitor> netMon,
                                               SendPacketFunc send) {
  return std::make_unique<netcheckChecker>(std::move(logf), std::move(netMon), std::move(send));
}

void Server::addrDiscoveryLoop() {
  base::Timer timer = clock_->NewTimer(base::Duration(0));
  for (;;) {
    bool done = false;
    base::Select(base::Recv(closeCh_, [&](std::monostate, bool) { done = true; }),
                 base::Recv(timer.C(), [](base::Time, bool) {}));
    if (done) break;
    timer.Reset(20 * base::Second +
                base::Duration(base::RandInt63n((6 * base::Second).Nanoseconds())));
    runDiscovery();
  }
  timer.Stop();
}

void Server::runDiscovery() {
  auto addrs = discoverSafeAddrPorts();
  if (!addrs) logf_("error discovering IP:port candidates: %v", addrs.error());
  std::lock_guard lk(mu_);
  dynamicAddrPorts_ = addrs ? std::move(*addrs) : std::vector<AddrPort>{};
}

std::shared_ptr<const larkcfg::VARUMap> Server::getVARUMap() {
  std::lock_guard lk(mu_);
  return varuMap_;
}

base::Result<std::vector<AddrPort>> Server::discoverSafeAddrPorts() {
  std::set<AddrPort> found;
  // Candidates need a real port: with no socket of a family its addresses are left out.
  auto addOwn = [&](const base::netip::Addr& a) {
    if (!a.IsValid()) return;
    uint16_t port = a.Is4() ? uc4Port_ : uc6Port_;
    if (port != 0) found.insert(base::netip::AddrPortFrom(a, port));
  };
  if (opts_.LocalAddresses) {
    auto local = opts_.LocalAddresses();
    if (!local) return base::Unexpected(local.error());
    for (const auto& a : *local) addOwn(a);
  } else {
    auto local = net::netmon::LocalAddresses();
    if (!local) return base::Unexpected(local.error());
    for (const auto& a : local->regular) addOwn(a);
  }
  auto pub = opts_.PublicIPs ? opts_.PublicIPs(closeCtx_) : cloudInfo_->GetPublicIPs(closeCtx_);
  if (pub) {
    for (const auto& a : *pub) addOwn(a);
  }
  if (auto dm = getVARUMap(); dm && netChecker_) {
    auto rep = netChecker_->GetReport(closeCtx_, dm);
    if (!rep) return base::Unexpected(rep.error());
    for (const auto* list : {&rep->GlobalV4, &rep->GlobalV6}) {
      for (const AddrPort& ap : *list) {
        if (ap.IsValid()) found.insert(ap);
      }
    }
    // Behind a NAT whose mapping varies by destination, the observed port says little; the
    // address with the socket's own port may still work (a port forward, a 1:1 NAT).
    if (!rep->GlobalV4.empty() && rep->GlobalV4.front().IsValid() &&
        rep->MappingVariesByDestIP.value_or(false) && uc4Port_ != 0) {
      found.insert(base::netip::AddrPortFrom(rep->GlobalV4.front().Addr(), uc4Port_));
    }
  }
  return std::vector<AddrPort>(found.begin(), found.end());
}

void Server::SetVARUMapView(const larkcfg::VARUMapView& view) {
  std::shared_ptr<const larkcfg::VARUMap> copy = view.AsStruct();
  std::lock_guard lk(mu_);
  varuMap_ = std::move(copy);
}

void Server::SetStaticAddrPorts(std::vector<AddrPort> addrPorts) {
  std::lock_guard lk(mu_);
  staticAddrPorts_ = std::move(addrPorts);
}

// ---- Sessions ----

std::vector<status::ServerSession> Server::GetSessions() {
  std::lock_guard lk(mu_);
  std::vector<status::ServerSession> out;
  if (closed_) return out;
  out.reserve(serverEndpointByDisco_.size());
  for (const auto& [pair, e] : serverEndpointByDisco_) {
    std::lock_guard elk(e->mu);
    status::ServerSession s;
    s.VNI = e->vni;
    s.Client1 = e->extractClientInfoLocked(0);
    s.Client2 = e->extractClientInfoLocked(1);
    out.push_back(std::move(s));
  }
  return out;
}

// ---- Close ----

base::Error Server::Close() {
  closeImpl(true);
  return nullptr;
}

void Server::closeImpl(bool wait) {
  // The first caller closes; later callers wait for it, except a reader, which the closer is
  // about to join.
  if (closing_.exchange(true)) {
    if (wait) (void)closeDone_.Recv();
    return;
  }
  for (const auto& c : uc4_) (void)c->Close();
  for (const auto& c : uc6_) (void)c->Close();
  closeCh_.Close();
  closeCancel_();
  wg_.Wait();
  {
    std::lock_guard lk(readersMu_);
    for (std::thread& t : readers_) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
  }
  {
    std::lock_guard lk(mu_);
    publishVNITableLocked({});
    serverEndpointByDisco_.clear();
    closed_ = true;
  }
  if (netMon_) (void)netMon_->Close();
  if (bus_) bus_->Close();
  if (metrics_) metrics_->deregisterMetrics();
  closeDone_.Close();
}

}  // namespace net::udprelay

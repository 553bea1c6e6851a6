// The peer-API listeners on the self node's addresses, the address-to-port table the TUN
// wrapper reads, the Hostinfo that advertises them, and the per-profile data directories.

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/net/forwarding_conn.h"
#include "base/net/net.h"
#include "control/controlclient/client.h"
#include "larkcfg/hostinfo.h"
#include "lkd/lkd.h"
#include "net/dns/manager.h"
#include "net/dns/resolver/resolver.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/peerapi.h"
#include "vav/ipnlocal/profile_manager.h"

namespace ipnlocal {

namespace {

using base::netip::Addr;
using base::netip::AddrPort;
using base::netip::Prefix;

// Turns the self node's addresses into HTTP listeners and carries connections to a handler that
// knows its peer. One peerAPIServer per address set supplies the limiter, bounds and resolver,
// with one peerAPIListener per address. Connections come in through serve() or handlePeerAPIConn
// and meet in ServeConn, which counts and identifies them and starts serveHTTP on a tracked task.
// Replacing the listeners leaves running connections alone: a task keeps its listener alive, and
// weak references let closePeerAPIConnsLocked still reach it. Methods whose names end in Locked
// need mu_ held.
uint32_t crc32IEEE(std::span<const uint8_t> b) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) {
    c ^= x;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A connection shared with the listener's set of served connections, so that closing it at
// shutdown never races with its server freeing it; it carries the handler made for it.
class sharedConn final : public base::net::ForwardingConn<std::shared_ptr<base::net::Conn>> {
 public:
  sharedConn(std::shared_ptr<base::net::Conn> c, std::shared_ptr<peerAPIHandler> h)
      : ForwardingConn(std::move(c)), h(std::move(h)) {}
  const std::shared_ptr<peerAPIHandler> h;
};

// Ties requests to their connection: ConnContext stores the handler under this key, and the
// server's Handler looks it up for each request.
const base::ContextKey<std::shared_ptr<peerAPIHandler>> kHandlerKey("peerapi.handler");

// The HTTP/2 streams one peer API connection runs at once.
constexpr uint32_t kStreamsPerConn = 16;

// The key a connection's peer is counted by in the connection limiter: its address, no zone.
std::string peerKey(const AddrPort& src) { return src.Addr().WithZone("").String(); }
// Streams are counted under the same kind of key as connections, so both draw on one peer's share,
// and StreamDone releases exactly the key that AdmitStream acquired.
std::string peerKey(const sharedConn& c) { return peerKey(c.h->remoteAddr); }

// The DNS manager's resolver as the peer API's DNS query handler.
class resolverDNSQueryHandler final : public peerDNSQueryHandler {
 public:
  explicit resolverDNSQueryHandler(std::shared_ptr<net::dns::resolver::Resolver> r)
      : r_(std::move(r)) {}
  base::Result<std::string> HandlePeerDNSQuery(
      const base::Context& ctx, std::span<const uint8_t> query, const AddrPort& from,
      const std::function<bool(std::string_view)>& allowName) override {
    return r_->HandlePeerDNSQuery(ctx, query, from, allowName);
  }
  base::Result<std::string> ForwardPeerDNSQuery(
      const base::Context& ctx, std::span<const uint8_t> query, const AddrPort&,
      const std::function<bool(std::string_view)>& allowName) override {
    // Neither r_ nor the peer's address is used on this path; allowName is what limits the names.
    return net::dns::resolver::forwardPeerDNSQuery(ctx, query, allowName);
  }

 private:
  std::shared_ptr<net::dns::resolver::Resolver> r_;
};

// The port a listener is bound to, or 0.
int boundPort(const base::net::Listener& ln) { return ln.LocalAddr().IP.Port(); }

}  // namespace

std::array<uint16_t, 5> peerAPIPortCandidates(const Addr& ip) {
  std::array<uint16_t, 5> out{};
  const auto b16 = ip.As16();
  const std::span<const uint8_t> tail(b16.data() + 13, 3);
  for (int i = 0; i < 5; ++i) {
    // Each candidate changes the first of the three bytes, wrapping at 256: a byte of 254 gives
    // 254, 255, 0, 1 and 2.
    std::array<uint8_t, 3> in{uint8_t(tail[0] + i), tail[1], tail[2]};
    // Keeping the low 16 bits and setting the top one puts the port in 32768 to 65535: 0x1234
    // becomes 0x9234, or 37428. The address alone decides the ports, so a restarted node tries the
    // same ones in the same order.
    out[i] = uint16_t(crc32IEEE(in)) | 0x8000;
  }
  return out;
}

std::pair<uint16_t, uint16_t> peerAPIPorts(const larkcfg::NodeView& node) {
  uint16_t p4 = 0, p6 = 0;
  if (!node.Valid() || !node->Hostinfo.Valid() || !node->Hostinfo->Services) return {0, 0};
  // A later entry replaces an earlier one of the same protocol, and a port left at 0 means that
  // none was advertised.
  for (const larkcfg::Service& s : *node->Hostinfo->Services) {
    if (s.Proto == larkcfg::kPeerAPI4) p4 = s.Port;
    if (s.Proto == larkcfg::kPeerAPI6) p6 = s.Port;
  }
  return {p4, p6};
}

base::Result<std::unique_ptr<base::net::Conn>> fakePeerAPIListener::Accept() {
  std::unique_lock lk(mu_);
  // Blocks until Close, so that serve() rests here instead of spinning, and then returns the error
  // that serve() takes as a normal end.
  cv_.wait(lk, [&] { return closed_; });
  return base::Unexpected(base::net::ErrClosed);
}

base::Error fakePeerAPIListener::Close() {
  {
    // The flag is set under the mutex that Accept waits with; otherwise the notification could
    // fall between its test and its sleep and be lost.
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  return nullptr;
}

peerAPIServer::peerAPIServer(LocalBackend& b, peerAPIBounds bounds)
    : b(b),
      bounds(bounds),
      conns(std::make_shared<base::net::ConnLimiter>(
          bounds.conns, [&b, l = bounds.conns](std::string_view peer, bool total) {
            if (total) {
              b.Logf()("peerapi: %d connections open; refusing more until some close", l.Total);
            } else {
              b.Logf()("peerapi: peer %s holds %d connections; refusing more until some close",
                       peer, l.PerClient);
            }
          })) {
  // Without a system or a DNS manager the resolver stays empty, and handleDNSQuery then answers
  // 501.
  if (!b.Sys()) return;
  if (auto m = b.Sys()->DNSManager.GetOK(); m && *m) {
    if (auto r = (*m)->Resolver()) resolver = std::make_shared<resolverDNSQueryHandler>(r);
  }
}

std::shared_ptr<peerAPIListener> peerAPIServer::listen(const Addr& ip) {
  // The server must already be owned by a shared_ptr for shared_from_this to work. The listener's
  // share keeps the server alive as long as the listener is.
  auto pln = std::make_shared<peerAPIListener>(shared_from_this(), b, ip);
  const bool netstackOnly = b.Sys() && b.Sys()->IsNetstack();
  const std::string network = ip.Is6() ? "tcp6" : "tcp4";
  // In netstack mode the socket is bound to no particular address, and initPeerAPIListenerLocked
  // lets further addresses reuse its port.
  const std::string host = netstackOnly ? "" : ip.String();
  base::Error lastErr;
  auto tryPort = [&](uint16_t port) {
    auto ln = base::net::Listen(network, base::net::JoinHostPort(host, std::to_string(port)));
    if (!ln) {
      lastErr = ln.error();
      return false;
    }
    pln->port = boundPort(**ln);
    pln->ln = std::move(*ln);
    return true;
  };
  // The derived ports come first, then 0 for a port of the system's choice. When that fails too,
  // lastErr holds the error of the last attempt.
  for (uint16_t port : peerAPIPortCandidates(ip)) {
    if (tryPort(port)) return pln;
  }
  if (tryPort(0)) return pln;
  b.Logf()("peerapi: failed to do peerAPI listen, harmless (netstack available) but error was: %v",
           lastErr);
  // A listener is returned even when nothing could be bound, so the address keeps its entry in the
  // port table and handlePeerAPIConn can still deliver connections to it. Port 1 is then a number
  // to advertise, with no socket behind it.
  pln->ln = std::make_unique<fakePeerAPIListener>(ip);
  pln->port = 1;
  return pln;
}

peerAPIListener::peerAPIListener(std::shared_ptr<peerAPIServer> ps, LocalBackend& lb, Addr ip)
    : ps(std::move(ps)), ip(ip), lb(lb) {
  // The parameter ps has been moved from at this point, so the body has to go through this->ps.
  const peerAPIBounds& bounds = this->ps->bounds;
  srv_.ReadHeaderTimeout = bounds.readHeader;
  srv_.IdleTimeout = bounds.idle;
  srv_.MaxHeaderBytes = bounds.maxHeaderBytes;
  // An HTTP/2 connection runs a few streams' handlers at once (more wait), and each running
  // stream holds one of its peer's connection slots: one peer's handlers, over all its
  // connections, stay within its connection bound.
  srv_.MaxConcurrentStreams = kStreamsPerConn;
  // A connection that is not a sharedConn is let through uncounted, and StreamDone skips the same
  // ones, so acquired and released slots stay in balance. The captured shared_ptr keeps the
  // limiter alive for the callbacks.
  srv_.AdmitStream = [conns = this->ps->conns](base::net::Conn& c) {
    auto* sc = dynamic_cast<sharedConn*>(&c);
    return sc == nullptr || conns->Acquire(peerKey(*sc));
  };
  srv_.StreamDone = [conns = this->ps->conns](base::net::Conn& c) {
    if (auto* sc = dynamic_cast<sharedConn*>(&c)) conns->Release(peerKey(*sc));
  };
  srv_.ConnContext = [](const base::Context& ctx, base::net::Conn& c) {
    auto* sc = dynamic_cast<sharedConn*>(&c);
    return sc ? base::WithValue(ctx, kHandlerKey, sc->h) : ctx;
  };
  srv_.Handler = [](base::http::ResponseWriter& w, base::http::Request& r) {
    if (auto h = base::Value(r.Context(), kHandlerKey); h && *h) (*h)->ServeHTTP(w, r);
  };
}

peerAPIListener::~peerAPIListener() { (void)Close(); }

base::Error peerAPIListener::Close() {
  {
    std::lock_guard lk(mu_);
    // Close can be called by serve(), the destructor and closePeerAPIListenersLocked; the first
    // call closes the socket and later ones return at once.
    if (closed_) return nullptr;
    closed_ = true;
  }
  return ln ? ln->Close() : nullptr;
}

void peerAPIListener::closeConns() {
  std::vector<std::shared_ptr<base::net::Conn>> conns;
  {
    std::lock_guard lk(mu_);
    // The set is copied so that the closing happens without mu_, which serveHTTP has to take to
    // unregister a connection. The copies also keep the connections alive meanwhile.
    conns.assign(conns_.begin(), conns_.end());
  }
  // Closing a connection ends its server, which then unregisters it.
  for (const auto& c : conns) (void)c->Close();
}

void peerAPIListener::serve() {
  // A further address in netstack mode has no socket of its own; its connections come through
  // handlePeerAPIConn.
  if (!ln) return;
  for (;;) {
    auto c = ln->Accept();
    if (!c) {
      // An Accept error of whatever kind ends the loop, but the one that Close causes is not
      // logged.
      if (!base::Is(c.error(), base::net::ErrClosed)) lb.Logf()("peerapi.Accept: %v", c.error());
      break;
    }
    const base::net::Addr ra = (*c)->RemoteAddr();
    if (ra.Network.rfind("tcp", 0) != 0) {
      lb.Logf()("peerapi: unexpected RemoteAddr %#v", ra.String());
      (void)(*c)->Close();
      continue;
    }
    const AddrPort src = AddrPortFrom(ra.IP.Addr().Unmap(), ra.IP.Port());
    if (!src.Addr().IsValid()) {
      lb.Logf()("peerapi: bogus TCPAddr %#v", ra.String());
      (void)(*c)->Close();
      continue;
    }
    ServeConn(src, std::move(*c));
  }
  (void)Close();
}

void peerAPIListener::ServeConn(const AddrPort& src, std::unique_ptr<base::net::Conn> c) {
  // Counted by source address before anything else, so that refusing a flood costs no lock.
  c = ps->conns->Admit(std::move(c), peerKey(src));
  // Null means that the limiter refused the connection; it was moved into Admit, so nothing is
  // left to close here.
  if (!c) return;
  auto who = lb.WhoIs("tcp", src);
  if (!who) {
    lb.Logf()("peerapi: unknown peer %v", src);
    (void)c->Close();
    return;
  }
  std::shared_ptr<const types::netmap::NetworkMap> nm = lb.NetMapNoPeers();
  if (!nm || !nm->SelfNode.Valid()) {
    lb.Logf()("peerapi: no netmap");
    (void)c->Close();
    return;
  }
  const larkcfg::NodeView& peer = who->first;
  // This compares users, not machines: another node of the same user counts as self.
  const bool isSelf = nm->SelfNode->User == peer->User;
  // The handler gets a bare pointer to the server. It stays valid while serving because the task
  // started below holds this listener, which holds the server.
  auto h = std::make_shared<peerAPIHandler>(ps.get(), src, isSelf, nm->SelfNode, peer,
                                            std::move(who->second));
  // Capturing the unique_ptr directly would make the lambda move-only; the shared_ptr around it
  // keeps the lambda copyable.
  auto held = std::make_shared<std::unique_ptr<base::net::Conn>>(std::move(c));
  lb.goTracker_.Go([self = shared_from_this(), held, h] { self->serveHTTP(std::move(*held), h); });
}

void peerAPIListener::serveHTTP(std::unique_ptr<base::net::Conn> c,
                                std::shared_ptr<peerAPIHandler> h) {
  // The handler is given this inner connection and not the sharedConn wrapper. The wrapper holds
  // the handler, so pointing the handler back at it could form an ownership cycle.
  std::shared_ptr<base::net::Conn> shared = std::move(c);
  // What the handler closes when a request body stalls (peerAPIHandler::boundBody).
  h->conn = shared;
  {
    std::lock_guard lk(mu_);
    conns_.insert(shared);
  }
  // Served on this task until the peer goes away or a bound's timeout ends it: HTTP/1.1, or
  // HTTP/2 when the connection opens with the HTTP/2 client preface.
  srv_.ServeConn(std::make_unique<sharedConn>(shared, std::move(h)));
  std::lock_guard lk(mu_);
  // Without this, the set would keep finished connections alive for as long as the listener lives.
  conns_.erase(shared);
}

void LocalBackend::initPeerAPIListener() {
  std::lock_guard lk(mu_);
  initPeerAPIListenerLocked();
}

void LocalBackend::initPeerAPIListenerLocked() {
  mu_.AssertHeld();
  logf_("[v1] initPeerAPIListener: entered");
  if (shutdownCalled_) {
    logf_("[v1] initPeerAPIListener: shutting down");
    return;
  }
  std::shared_ptr<nodeBackend> nb = currentNode();
  std::shared_ptr<const types::netmap::NetworkMap> nm = nb ? nb->NetMap() : nullptr;
  if (!nm) {
    logf_("[v1] initPeerAPIListener: no netmap");
    return;
  }
  std::vector<Prefix> addrs;
  if (nm->SelfNode.Valid() && nm->SelfNode->Addresses) addrs = *nm->SelfNode->Addresses;
  // Addresses are compared by position, so the same set in another order counts as a change and
  // rebuilds the listeners.
  if (!addrs.empty() && addrs.size() == peerAPIListeners_.size()) {
    bool match = true;
    for (size_t i = 0; i < addrs.size(); ++i) {
      if (peerAPIListeners_[i]->ip != addrs[i].Addr()) match = false;
    }
    if (match) {
      logf_("[v1] initPeerAPIListener: %d netmap addresses match existing listeners",
            int(addrs.size()));
      return;
    }
  }
  // The old sockets are closed before new ones bind: an address in both sets derives the same
  // candidate ports and would otherwise find its preferred one taken. With no addresses left, this
  // close is the whole effect.
  closePeerAPIListenersLocked();
  if (addrs.empty()) {
    logf_("[v1] initPeerAPIListener: no addresses in netmap");
    return;
  }
  auto ps =
      std::make_shared<peerAPIServer>(*this, peerAPIBounds_ ? *peerAPIBounds_ : peerAPIBounds{});
  peerAPIServer_ = ps;
  auto ports = std::make_shared<std::map<Addr, uint16_t>>();
  const bool netstackOnly = sys_ && sys_->IsNetstack();
  for (size_t i = 0; i < addrs.size(); ++i) {
    const Addr a = addrs[i].Addr();
    std::shared_ptr<peerAPIListener> pln;
    // Further netstack addresses borrow the first listener's port: if that one got 40000, the
    // second address is served and advertised at 40000 too. The list was emptied above, so front()
    // is the listener made for index 0.
    if (i > 0 && netstackOnly) {
      pln = std::make_shared<peerAPIListener>(ps, *this, a);
      pln->port = peerAPIListeners_.front()->port;
    } else {
      pln = ps->listen(a);
    }
    pln->urlStr = "http://" + base::netip::AddrPortFrom(a, uint16_t(pln->port)).String();
    logf_("peerapi: serving on %s", pln->urlStr);
    goTracker_.Go([pln] { pln->serve(); });
    peerAPIListeners_.push_back(pln);
    (*ports)[a] = uint16_t(pln->port);
  }
  // The table is published whole, after the loop. GetPeerAPIPort reads it without mu_ and so does
  // not see a half-filled map.
  peerAPIPorts_.Store(std::move(ports));
  // Run as a separate task because doSetHostinfoFilterServices takes mu_, which is held here; a
  // direct call would deadlock.
  goTracker_.Go([this] { doSetHostinfoFilterServices(); });
}

void LocalBackend::closePeerAPIListenersLocked() {
  mu_.AssertHeld();
  peerAPIServer_.reset();
  // Entries whose listener is gone are dropped first, so that the list does not grow with each
  // change of addresses.
  std::erase_if(retiredPeerAPIListeners_, [](const auto& w) { return w.expired(); });
  for (const auto& pln : peerAPIListeners_) {
    (void)pln->Close();
    // A closed listener may still be serving connections. The weak reference keeps it reachable
    // for closePeerAPIConnsLocked without prolonging its life.
    retiredPeerAPIListeners_.push_back(pln);
  }
  peerAPIListeners_.clear();
  // An empty table replaces the old one at once, so the ports of closed listeners are no longer
  // handed out.
  peerAPIPorts_.Store(std::make_shared<const std::map<Addr, uint16_t>>());
}

void LocalBackend::closePeerAPIConnsLocked() {
  mu_.AssertHeld();
  for (const auto& pln : peerAPIListeners_) pln->closeConns();
  for (const auto& w : retiredPeerAPIListeners_) {
    if (auto pln = w.lock()) pln->closeConns();
  }
}

std::optional<uint16_t> LocalBackend::GetPeerAPIPort(const Addr& ip) const {
  auto ports = peerAPIPorts_.Load();
  if (!ports) return std::nullopt;
  auto it = ports->find(ip);
  if (it == ports->end()) return std::nullopt;
  return it->second;
}

void LocalBackend::handlePeerAPIConn(const AddrPort& src, const AddrPort& dst,
                                     std::unique_ptr<base::net::Conn> c) {
  // The shared_ptr keeps the listener alive if the address set changes between the release of mu_
  // and the call to ServeConn.
  std::shared_ptr<peerAPIListener> pln;
  {
    std::lock_guard lk(mu_);
    for (const auto& l : peerAPIListeners_) {
      if (l->ip == dst.Addr()) {
        pln = l;
        break;
      }
    }
    if (!pln) {
      logf_("[unexpected] no peerAPI listener found for %v", dst);
      (void)c->Close();
      return;
    }
  }
  // Identifying the peer takes the backend's lock.
  pln->ServeConn(src, std::move(c));
}

bool LocalBackend::isLocalIP(const Addr& ip) const {
  std::shared_ptr<nodeBackend> nb = currentNode();
  auto nm = nb ? nb->NetMap() : nullptr;
  if (!nm || !nm->SelfNode.Valid() || !nm->SelfNode->Addresses) return false;
  const Addr a = ip.WithZone("");
  const Prefix want = base::netip::PrefixFrom(a, a.BitLen());
  for (const Prefix& p : *nm->SelfNode->Addresses) {
    if (p == want) return true;
  }
  return false;
}

void LocalBackend::setPortlistServices(const std::vector<larkcfg::Service>& services) {
  {
    std::lock_guard lk(mu_);
    if (!hostinfo_) hostinfo_ = std::make_shared<larkcfg::Hostinfo>();
    hostinfo_->Services = services;
  }
  // Called after the block above has released mu_, since it takes the lock itself. The list is
  // stored even when it may not be uploaded; hostInfoWithServicesLocked decides that at each
  // sending.
  doSetHostinfoFilterServices();
}

void LocalBackend::doSetHostinfoFilterServices() {
  std::lock_guard lk(mu_);
  doSetHostinfoFilterServicesLocked();
}

void LocalBackend::doSetHostinfoFilterServicesLocked() {
  mu_.AssertHeld();
  // Without a control client nothing is sent, and hostinfo_ keeps its services for a later call.
  if (!cc_) return;
  if (!hostinfo_) {
    logf_("[unexpected] doSetHostinfoFilterServices with nil hostinfo");
    return;
  }
  larkcfg::Hostinfo hi = hostInfoWithServicesLocked();
  cc_->SetHostinfo(&hi);
}

larkcfg::Hostinfo LocalBackend::hostInfoWithServicesLocked() {
  mu_.AssertHeld();
  std::vector<larkcfg::Service> own;
  for (const auto& pln : peerAPIListeners_) {
    own.push_back(larkcfg::Service{
        larkcfg::ServiceProto(pln->ip.Is4() ? larkcfg::kPeerAPI4 : larkcfg::kPeerAPI6),
        uint16_t(pln->port), ""});
  }
  own.push_back(larkcfg::Service{larkcfg::ServiceProto(larkcfg::kPeerAPIDNS), 1, ""});
  if (egg_) own.push_back(larkcfg::Service{larkcfg::ServiceProto("egg"), 1, ""});

  // The entries are added to a copy; adding them to hostinfo_ would pile up another set with each
  // call.
  larkcfg::Hostinfo hi = hostinfo_ ? *hostinfo_ : larkcfg::Hostinfo{};
  std::vector<larkcfg::Service> services;
  auto upload = extHost_->Hooks().ShouldUploadServices.GetOk();
  // If the hook is unset or says no, the stored port list is left out and the node's own entries
  // go out alone.
  if (upload && (*upload)() && hi.Services) services = *hi.Services;
  // The node's own entries come last because readers such as peerAPIPorts keep the last port they
  // find for a protocol.
  services.insert(services.end(), own.begin(), own.end());
  hi.Services = std::move(services);
  {
    // This lock is taken while mu_ is held, so code that holds pushDeviceTokenMu_ must not wait
    // for mu_.
    std::lock_guard lk(pushDeviceTokenMu_);
    hi.PushDeviceToken = pushDeviceToken_;
  }

  auto lastPorts = [](const std::vector<larkcfg::Service>& l) {
    std::pair<uint16_t, uint16_t> p{0, 0};
    for (const larkcfg::Service& s : l) {
      if (s.Proto == larkcfg::kPeerAPI4) p.first = s.Port;
      if (s.Proto == larkcfg::kPeerAPI6) p.second = s.Port;
    }
    return p;
  };
  const auto want = lastPorts(own), got = lastPorts(*hi.Services);
  // Own entries come last, so a difference arises when the port list names a peer API protocol for
  // which this node has no listener: with no IPv4 listener and a listed port of 8080, 0 is
  // expected and 8080 found.
  if (want != got) {
    logf_("Hostinfo peerAPI ports changed: expected {%d %d}, got {%d %d}", want.first, want.second,
          got.first, got.second);
  }
  return hi;
}

std::string LocalBackend::profileDataPathLocked(const vav::ProfileID& id,
                                                std::initializer_list<std::string_view> elems) {
  mu_.AssertHeld();
  // A zero ID ends the process here, which is why profileMkdirAllLocked tests for it first and
  // returns an error instead.
  if (id.IsZero()) base::Fatal("invalid empty profile ID");
  if (varRoot_.empty()) return "";
  std::filesystem::path p = std::filesystem::path(varRoot_) / "profile-data" / id.String();
  // The elements must be relative, because appending an absolute path discards what was joined
  // before it.
  for (std::string_view e : elems) p /= e;
  return p.string();
}

base::Result<std::string> LocalBackend::profileMkdirAllLocked(
    const vav::ProfileID& id, std::initializer_list<std::string_view> elems) {
  mu_.AssertHeld();
  if (id.IsZero()) return base::Unexpected(base::NewError("profile not found"));
  if (varRoot_.empty()) {
    return base::Unexpected(base::NewError("profile local data storage unavailable"));
  }
  const std::string dir = profileDataPathLocked(id, elems);
  // Each directory made here is private to the daemon; existing ones keep their mode.
  std::error_code ec;
  std::filesystem::path cur;
  // create_directory makes one level at a time, so the path is walked from its root; this also
  // shows which levels are new and need their mode set.
  for (const auto& part : std::filesystem::path(dir)) {
    cur /= part;
    if (std::filesystem::exists(cur, ec)) continue;
    if (!std::filesystem::create_directory(cur, ec) && ec) break;
    // A new directory's mode depends on the umask, so it is replaced with owner-only access (0700)
    // before the next level is made.
    std::filesystem::permissions(cur, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) break;
  }
  if (ec) return base::Unexpected(base::Errorf("create profile directory: %v", ec.message()));
  return dir;
}

}  // namespace ipnlocal

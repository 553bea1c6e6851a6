/*
 * Opens connections for the daemon and on behalf of users, choosing a path for each destination. A
 * user dial first turns host:port into addresses, then goes through the userspace stack, the peer
 * dialer, SystemDial or a plain dialer. SystemDial needs a monitor set first and keeps its
 * connections in a map under mu_; LinkChanged, Close and the connection's own wrapper take them
 * out again. The route table and the resolver hook are swapped atomically, so dials read them
 * without the lock. The peer HTTP client dials through dialPeerAPI and also carries the DNS
 * exchanges with the exit node.
 */
#include "net/lkdial/lkdial.h"

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "base/io/io.h"
#include "base/net/lookup.h"
#include "base/net/net.h"
#include "envknob/envknob.h"
#include "net/dnscache/dnscache.h"
#include "net/netutil/netutil.h"
#include "net/netx/netx.h"
#include "util/clientmetric/clientmetric.h"

namespace net::lkdial {

namespace {

using base::Error;
namespace um = util::clientmetric;

um::Metric* const metricLinkChangeCloses = um::NewCounter("lkdial_linkchange_closes");
um::Metric* const metricNoDefaultRoute = um::NewCounter("lkdial_changedelta_no_default_route");
const envknob::Knob<bool> kPreferIPv6 = envknob::RegisterBool("LK_DEBUG_PREFER_IPV6_USERDIAL");

const Error& ErrNotInitialized = base::Sentinel("Dialer not initialized correctly");

// Closes c on a task of its own, so that no socket close blocks the caller's lock.
void CloseAsync(std::shared_ptr<base::net::Conn> c) {
  std::thread([c = std::move(c)] { c->Close(); }).detach();
}

base::net::Addr TodoAddr() {
  return base::net::Addr{.Network = "unused", .IP = {}, .Name = "unused-todoAddr"};
}

// One DNS-over-HTTPS exchange presented as a datagram connection: a write sends one query,
// reads return the reply.
class DoHConn final : public base::net::Conn {
 public:
  // ctx is kept for the life of the connection, because Write has no context argument and the
  // exchange needs one.
  DoHConn(base::Context ctx, std::string baseURL, std::shared_ptr<base::http::Client> hc,
          std::shared_ptr<net::dnscache::MessageCache> cache)
      : ctx_(std::move(ctx)),
        baseURL_(std::move(baseURL)),
        hc_(std::move(hc)),
        cache_(std::move(cache)) {}

  // Runs the whole exchange before returning. Unread bytes of an earlier reply are dropped first,
  // so after a failed exchange Read reports end of file and not a stale answer.
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    rbuf_.clear();
    roff_ = 0;
    auto r = DoHExchange(ctx_, *hc_, baseURL_, cache_.get(),
                         std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
    if (!r) return {0, r.error()};
    rbuf_ = std::move(*r);
    return {p.size(), nullptr};
  }
  // Hands the reply out in pieces: 100 bytes read through a 60-byte buffer give 60, then 40, then
  // end of file. The empty-buffer test comes first, so a zero-length read is not taken for the
  // end.
  base::io::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {0, nullptr};
    if (roff_ >= rbuf_.size()) return {0, base::io::ErrEOF};
    size_t n = std::min(p.size(), rbuf_.size() - roff_);
    std::copy_n(rbuf_.data() + roff_, n, p.data());
    roff_ += n;
    return {n, nullptr};
  }
  Error Close() override { return nullptr; }
  // Deadlines are accepted but have no effect; the context given at construction is what the
  // exchange runs under.
  Error SetDeadline(base::Time) override { return nullptr; }
  Error SetReadDeadline(base::Time) override { return nullptr; }
  Error SetWriteDeadline(base::Time) override { return nullptr; }
  base::net::Addr LocalAddr() const override { return TodoAddr(); }
  base::net::Addr RemoteAddr() const override { return TodoAddr(); }

 private:
  base::Context ctx_;
  std::string baseURL_;
  std::shared_ptr<base::http::Client> hc_;
  std::shared_ptr<net::dnscache::MessageCache> cache_;
  std::string rbuf_;
  size_t roff_ = 0;
};

// Collects a cached reply in memory, so that DoHExchange can return it in the same form as a
// fetched body.
class StringWriter final : public base::io::Writer {
 public:
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    out.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), nullptr};
  }
  std::string out;
};

// Parses a port as a 16-bit decimal number.
std::optional<uint16_t> ParsePort(std::string_view s) {
  // Five digits at most keep v at or below 99999, so the sum cannot overflow. The range test after
  // the loop then refuses values such as 70000. Signs and service names fail on their first
  // non-digit.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

// ---- RouteTable ----

void RouteTable::Insert(const Prefix& p, bool value) {
  Prefix m = p.Masked();
  byBits_[m.Addr().Is6() ? 1 : 0][m.Bits()][m.Addr()] = value;
}

std::optional<bool> RouteTable::Lookup(const Addr& in) const {
  Addr a = in.Unmap();
  for (const auto& [bits, entries] : byBits_[a.Is6() ? 1 : 0]) {
    auto p = a.Prefix(bits);
    if (!p) continue;
    auto it = entries.find(p->Addr());
    if (it != entries.end()) return it->second;
  }
  return std::nullopt;
}

size_t RouteTable::Size() const {
  size_t n = 0;
  for (const auto& fam : byBits_) {
    for (const auto& [bits, entries] : fam) n += entries.size();
  }
  return n;
}

// ---- DoH ----

base::Result<std::string> DoHExchange(const base::Context& ctx, base::http::Client& hc,
                                      const std::string& baseURL,
                                      net::dnscache::MessageCache* cache, std::string_view query) {
  if (cache) {
    StringWriter w;
    // A null error means the cache wrote a full reply into w. Any error counts as a miss and falls
    // through to the network.
    if (!cache->ReplyFromCache(w, query)) return std::move(w.out);
  }
  auto resp = hc.Post(ctx, baseURL, "application/dns-message", std::string(query));
  if (!resp) return base::Unexpected(resp.error());
  // Closes the body on every return below, the error paths included.
  struct Closer {
    base::http::Response& r;
    ~Closer() {
      if (r.Body) r.Body->Close();
    }
  } closer{*resp};
  if (resp->StatusCode != 200) return base::Unexpected(base::NewError(resp->Status));
  std::string ct = resp->Header.Get("Content-Type");
  // The match is exact: a type with parameters after it is refused too.
  if (ct != "application/dns-message") {
    return base::Unexpected(base::Errorf("unexpected response Content-Type %q", ct));
  }
  // An exit node could send any amount; a DNS message is at most 65,535 bytes.
  auto body = base::io::ReadAll(*resp->Body, kMaxDoHResponse);
  if (!body) {
    // The size limit gets its own message; other read failures are passed on as they are.
    if (base::Is(body.error(), base::io::ErrReadLimit)) {
      return base::Unexpected(
          base::Errorf("DNS-over-HTTPS response larger than %d bytes", kMaxDoHResponse));
    }
    return base::Unexpected(body.error());
  }
  // Reached only after the status, type and size checks, so refused responses are not cached.
  // Failing to store the answer does not fail the lookup.
  if (cache) (void)cache->AddCacheEntry(query, *body);
  return std::move(*body);
}

// ---- SysConn ----

class Dialer::SysConn final : public base::net::Conn, public base::net::SysConn {
 public:
  SysConn(std::shared_ptr<base::net::Conn> c, int64_t id, Dialer* d)
      : c_(std::move(c)), id_(id), d_(d) {}
  base::io::IoResult Read(std::span<uint8_t> p) override { return c_->Read(p); }
  base::io::IoResult Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override {
    // Goes through the map and not straight to c_. A second Close, or one after a link change,
    // finds no entry and does nothing.
    d_->closeSysConn(id_);
    return nullptr;
  }
  // Half-closes where the transport can; success either way.
  Error CloseWrite() override {
    (void)c_->CloseWrite();
    return nullptr;
  }
  Error SetDeadline(base::Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error Control(const std::function<void(int fd)>& f) override {
    // The wrapped connection need not be a socket, so the interface is looked for at run time.
    if (auto* sc = dynamic_cast<base::net::SysConn*>(c_.get())) return sc->Control(f);
    return base::NewError("control: not a socket");
  }

 private:
  std::shared_ptr<base::net::Conn> c_;
  int64_t id_;
  Dialer* d_;
};

// ---- Dialer ----

Dialer::Dialer() = default;
// Close is also fine to run a second time here: it finds the callback, the bus client and the map
// already gone.
Dialer::~Dialer() { Close(); }

void Dialer::SetTUNName(std::string name) {
  std::lock_guard lk(mu_);
  tunName_ = std::move(name);
}

std::shared_ptr<net::netmon::Monitor> Dialer::NetMon() {
  std::lock_guard lk(mu_);
  return netMon_;
}

// Called with lk held and returns with it held, but lets go of it in between, so callers must not
// rely on state read earlier. The members are moved out first, so that another caller entering
// meanwhile finds nothing to close.
void Dialer::unsubscribeBusLocked(std::unique_lock<std::mutex>& lk) {
  std::shared_ptr<util::eventbus::Client> c = std::move(eventClient_);
  std::shared_ptr<void> sub = std::move(eventSub_);
  if (!c) return;
  // A running delivery may be inside LinkChanged waiting for mu_; waiting for it with the lock
  // held would never end.
  lk.unlock();
  c->Close();  // waits for a running delivery
  lk.lock();
}

// The monitor's callback and the bus subscription both feed LinkChanged, and only one is kept:
// whichever setter last installed something new takes over from the other.
void Dialer::SetNetMon(std::shared_ptr<net::netmon::Monitor> m) {
  std::unique_lock lk(mu_);
  if (m == netMon_) return;
  if (netMonUnregister_) {
    // Detached, so this call does not wait for the old callback to be removed. A change from the
    // old monitor may still arrive for a moment.
    std::thread(std::move(netMonUnregister_)).detach();
    // A moved-from std::function may still test as set, so it is cleared explicitly for the checks
    // in SetBus and Close.
    netMonUnregister_ = nullptr;
  }
  netMon_ = m;
  unsubscribeBusLocked(lk);
  netMonUnregister_ = netMon_->RegisterChangeCallback(
      [this](const net::netmon::ChangeDelta& d) { LinkChanged(d); });
}

void Dialer::SetBus(std::shared_ptr<util::eventbus::Bus> bus) {
  std::unique_lock lk(mu_);
  if (bus == bus_) return;
  if (bus_) base::Fatal("different eventbus has already been set");
  // From here on changes arrive over the bus; keeping the callback as well would handle each of
  // them twice.
  if (netMonUnregister_) {
    netMonUnregister_();
    netMonUnregister_ = nullptr;
  }
  bus_ = std::move(bus);
  eventClient_ = bus_->Client("lkdial.Dialer");
  eventSub_ = util::eventbus::SubscribeFunc<net::netmon::ChangeDelta>(
      eventClient_, [this](net::netmon::ChangeDelta d) { LinkChanged(d); });
}

void Dialer::SetRoutes(const std::vector<Prefix>& routes, const std::vector<Prefix>& localRoutes) {
  // No table and a table without a match differ: without a table dialOneUser uses a plain dialer,
  // while a miss goes to SystemDial.
  if (routes.empty() && localRoutes.empty()) {
    routes_.Store(nullptr);
    return;
  }
  // Built in full before it is published. A dial already holding the former table keeps it alive
  // and finishes with it.
  auto t = std::make_shared<RouteTable>();
  for (const Prefix& p : routes) t->Insert(p, true);
  // Inserted second, so the host wins for an equal prefix. A more specific mesh route still wins
  // over a shorter local one, since Lookup goes by length.
  for (const Prefix& p : localRoutes) t->Insert(p, false);
  if (Logf) Logf("lkdial: routes %d", t->Size());
  routes_.Store(std::move(t));
}

void Dialer::SetResolveRurerUZO(ResolveFunc f) {
  // An empty function is stored as a null pointer, so the lookup needs one test to know whether
  // there is a hook.
  resolveRurerUZO_.Store(f ? std::make_shared<const ResolveFunc>(std::move(f)) : nullptr);
}

void Dialer::SetExitDNSDoH(std::string doh) {
  std::lock_guard lk(mu_);
  if (doh == exitDNSDoHBase_) return;
  exitDNSDoHBase_ = std::move(doh);
  // Created with the first address and kept from then on, even when the address is cleared.
  if (!exitDNSDoHBase_.empty() && !dnsCache_)
    dnsCache_ = std::make_shared<net::dnscache::MessageCache>();
  // Runs on each change of address, so that answers already cached from one exit node are not
  // given out for the next.
  if (dnsCache_) dnsCache_->Flush();
}

base::Error Dialer::Close() {
  {
    std::unique_lock lk(mu_);
    unsubscribeBusLocked(lk);
    // Makes later SystemDial calls fail with ErrClosed, unless SystemDialFunc is set, which is
    // consulted before this flag.
    closed_ = true;
    if (netMonUnregister_) {
      netMonUnregister_();
      netMonUnregister_ = nullptr;
    }
    if (activeSysConns_) {
      // Closes the inner connections directly. Going through the wrappers would call closeSysConn,
      // which takes mu_ again.
      for (auto& [id, c] : *activeSysConns_) c->Close();
      activeSysConns_.reset();
    }
  }
  // Done after mu_ is released. If the peer client was never used, this call builds it first.
  PeerAPITransport()->CloseIdleConnections();
  return nullptr;
}

void Dialer::ProbeLocks() { std::lock_guard lk(mu_); }

size_t Dialer::ActiveSysConnsForTest() {
  std::lock_guard lk(mu_);
  return activeSysConns_ ? activeSysConns_->size() : 0;
}

// The entry is taken out under the lock and closed after it. An unknown id is normal: a link
// change or Close may have removed it already.
void Dialer::closeSysConn(int64_t id) {
  std::shared_ptr<base::net::Conn> c;
  {
    std::lock_guard lk(mu_);
    if (!activeSysConns_) return;
    auto it = activeSysConns_->find(id);
    if (it == activeSysConns_->end()) return;
    c = std::move(it->second);
    activeSysConns_->erase(it);
  }
  CloseAsync(std::move(c));
}

void Dialer::LinkChanged(const net::netmon::ChangeDelta& delta) {
  if (delta.DefaultRouteInterface.empty()) metricNoDefaultRoute->Add(1);
  bool anyClosed = false;
  std::lock_guard lk(mu_);
  if (!activeSysConns_) return;
  // erase returns the next iterator and the other branch advances by hand, so the loop can remove
  // entries as it goes.
  for (auto it = activeSysConns_->begin(); it != activeSysConns_->end();) {
    base::net::Addr local = it->second->LocalAddr(), remote = it->second->RemoteAddr();
    bool tcp = local.Network.starts_with("tcp") && remote.Network.starts_with("tcp") &&
               local.IsIP() && remote.IsIP();
    bool affected =
        tcp && !delta.IsInitialState &&
        (delta.DefaultInterfaceChanged || delta.HasPACOrProxyConfigChanged ||
         delta.DefaultRouteInterface.empty() || delta.InterfaceIPDisappeared(local.IP.Addr()));
    if (!affected) {
      ++it;
      continue;
    }
    if (Logf) {
      Logf("lkdial: closing system connection %v->%v due to link change", local.String(),
           remote.String());
    }
    CloseAsync(std::move(it->second));
    it = activeSysConns_->erase(it);
    anyClosed = true;
  }
  // Counts link changes that closed something, not connections: three closed at once add 1.
  if (anyClosed) metricLinkChangeCloses->Add(1);
}

ConnResult Dialer::SystemDial(const base::Context& ctx, std::string_view network,
                              std::string_view address) {
  // The hook replaces everything below, so it needs no monitor and its connections are not closed
  // by link changes.
  if (SystemDialFunc) return SystemDialFunc(ctx, network, address);
  std::shared_ptr<net::netns::Dialer> d;
  {
    std::lock_guard lk(mu_);
    if (!netMon_) {
      return base::Unexpected(
          base::NewError("SystemDial requires a netmon.Monitor; call SetNetMon first"));
    }
    if (closed_) return base::Unexpected(base::net::ErrClosed);
    // Built on first use, as it needs the monitor, and then shared by later dials.
    if (!netnsDialer_) {
      base::net::Dialer plain;
      plain.KeepAlive = 30 * base::Second;
      netnsDialer_ = net::netns::FromDialer(Logf, netMon_, plain);
    }
    d = netnsDialer_;
  }
  // Dialing can take long, so it happens without mu_; d keeps the dialer alive meanwhile.
  auto c = d->DialContext(ctx, network, address);
  if (!c) return c;
  std::shared_ptr<base::net::Conn> shared(std::move(*c));
  std::lock_guard lk(mu_);
  // Ids are not reused, so a late Close of an old wrapper cannot remove a newer connection.
  int64_t id = nextSysConnID_++;
  if (!activeSysConns_) activeSysConns_.emplace();
  (*activeSysConns_)[id] = shared;
  return std::unique_ptr<base::net::Conn>(new SysConn(shared, id, this));
}

// Tries a literal address, then the resolver hook, then DNS. On success the list has at least one
// entry; UserDial and UserDialPlan rely on that when they take front().
base::Result<std::vector<AddrPort>> Dialer::userDialResolveAll(const base::Context& ctx,
                                                               std::string_view network,
                                                               std::string_view address) {
  std::string doh;
  std::shared_ptr<net::dnscache::MessageCache> cache;
  {
    // Address and cache are copied together, so a lookup under way keeps its pair when
    // SetExitDNSDoH is called.
    std::lock_guard lk(mu_);
    doh = exitDNSDoHBase_;
    cache = dnsCache_;
  }
  auto hp = base::net::SplitHostPort(address);
  if (!hp) return base::Unexpected(hp.error());
  auto port = ParsePort(hp->second);
  if (!port) return base::Unexpected(base::Errorf("invalid port in address %q", address));
  const std::string& host = hp->first;
  if (auto ip = base::netip::ParseAddr(host)) {
    return std::vector<AddrPort>{base::netip::AddrPortFrom(*ip, *port)};
  }
  if (std::shared_ptr<const ResolveFunc> f = resolveRurerUZO_.Load()) {
    // The hook gets names in one form: Host.Example. becomes host.example. A single trailing dot
    // is removed, and only ASCII letters are lowered.
    std::string canon = host;
    if (!canon.empty() && canon.back() == '.') canon.pop_back();
    for (char& c : canon) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto [ip, found] = (*f)(canon, std::string(network));
    if (found) return std::vector<AddrPort>{base::netip::AddrPortFrom(ip, *port)};
  }
  // Network tcp4 gives ip4, udp6 gives ip6, and plain tcp gives ip, which allows both families.
  std::string fam = network.ends_with('4') ? "ip4" : network.ends_with('6') ? "ip6" : "ip";
  std::vector<Addr> ips;
  if (doh.empty()) {
    auto r = base::net::LookupIP(ctx, fam, host);
    if (!r) return base::Unexpected(r.error());
    ips = std::move(*r);
  } else {
    // The server name is never contacted: Dial below ignores the address and returns a DoHConn.
    net::dnscache::StubResolver stub({"doh:53"});
    std::shared_ptr<base::http::Client> hc = PeerAPIHTTPClient();
    stub.Dial = [doh, hc, cache](const base::Context& c, std::string_view,
                                 std::string_view) -> ConnResult {
      return std::unique_ptr<base::net::Conn>(new DoHConn(c, doh, hc, cache));
    };
    auto r = stub.LookupNetIP(ctx, host);
    if (!r) return base::Unexpected(r.error());
    for (const Addr& a : *r) {
      // The stub lookup is not told the family, so the filter is applied here. An IPv4-mapped
      // answer counts as IPv4.
      if ((fam == "ip4" && !a.Unmap().Is4()) || (fam == "ip6" && a.Unmap().Is4())) continue;
      ips.push_back(a);
    }
  }
  std::vector<AddrPort> out;
  for (const Addr& a : ips) out.push_back(base::netip::AddrPortFrom(a.Unmap(), *port));
  // Also reached when the name has addresses but none of the wanted family.
  if (out.empty()) {
    return base::Unexpected(base::Errorf("DNS lookup returned no results for %q", host));
  }
  if (kPreferIPv6()) {
    // Stable, so the resolver's order is kept within each family.
    std::stable_sort(out.begin(), out.end(), [](const AddrPort& a, const AddrPort& b) {
      return a.Addr().Is6() && !b.Addr().Is6();
    });
  }
  return out;
}

ConnResult Dialer::dialOneUser(const base::Context& ctx, std::string_view network,
                               const AddrPort& ap) {
  if (UseNetstackForIP && UseNetstackForIP(ap.Addr())) {
    // Both hooks must be set even though this dial uses one, so an incomplete setup fails on the
    // first dial of either kind.
    if (!NetstackDialTCP || !NetstackDialUDP) return base::Unexpected(ErrNotInitialized);
    if (network.starts_with("udp")) return NetstackDialUDP(ctx, ap);
    return NetstackDialTCP(ctx, ap);
  }
  std::string addr = ap.String();
  if (std::shared_ptr<const RouteTable> t = routes_.Load()) {
    // Only a prefix marked true goes to the peer dialer. A local route and no route at all both
    // end up in SystemDial, where the connection is tracked.
    if (t->Lookup(ap.Addr()).value_or(false)) return peerDialer().Dial(ctx, network, addr);
    return SystemDial(ctx, network, addr);
  }
  return base::net::Dialer().Dial(ctx, network, addr);
}

ConnResult Dialer::UserDial(const base::Context& ctx, std::string_view network,
                            std::string_view address) {
  auto ips = userDialResolveAll(ctx, network, address);
  if (!ips) return base::Unexpected(ips.error());
  // A UDP dial succeeds without hearing from the other side, so a race would prove nothing; the
  // first address is used.
  if (ips->size() == 1 || network.starts_with("udp"))
    return dialOneUser(ctx, network, ips->front());
  return net::netx::RaceDial(
      ctx, "tcp", *ips, 300 * base::Millisecond,
      [this](const base::Context& c, std::string_view, std::string_view addr) -> ConnResult {
        // The race passes addresses as text, so they are parsed back. Each candidate picks its own
        // path and may differ from its rivals.
        auto ap = base::netip::ParseAddrPort(addr);
        if (!ap) return base::Unexpected(ap.error());
        return dialOneUser(c, "tcp", *ap);
      });
}

// Resolves as UserDial does, which may send DNS queries, but opens no connection to the target. It
// reports the first address, whereas a TCP UserDial with several may end up on another.
base::Result<std::pair<AddrPort, bool>> Dialer::UserDialPlan(const base::Context& ctx,
                                                             std::string_view network,
                                                             std::string_view address) {
  auto ips = userDialResolveAll(ctx, network, address);
  if (!ips) return base::Unexpected(ips.error());
  const AddrPort& ap = ips->front();
  if (UseNetstackForIP && UseNetstackForIP(ap.Addr())) return std::pair(ap, true);
  if (std::shared_ptr<const RouteTable> t = routes_.Load()) {
    return std::pair(ap, t->Lookup(ap.Addr()).value_or(false));
  }
  return std::pair(ap, false);
}

// Built once and not replaced, so the returned reference stays valid as long as the Dialer does.
base::net::Dialer& Dialer::peerDialer() {
  std::call_once(peerDialerOnce_, [this] {
    base::net::Dialer d;
    d.Timeout = 30 * base::Second;
    d.KeepAlive = 30 * base::Second;
    d.Control = PeerDialControlFunc();
    peerDialer_ = d;
  });
  return *peerDialer_;
}

ConnResult Dialer::dialPeerAPI(const base::Context& ctx, std::string_view network,
                               std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Unexpected(base::Errorf("peerAPI dial requires tcp; %q not supported", network));
  }
  // Only a literal ip:port passes; a host name fails here without any lookup.
  auto ap = base::netip::ParseAddrPort(address);
  if (!ap) {
    return base::Unexpected(
        base::Errorf("peerAPI dial requires ip:port, not name resolution: %w", ap.error()));
  }
  if (UseNetstackForIP && UseNetstackForIP(ap->Addr())) {
    if (!NetstackDialTCP) return base::Unexpected(ErrNotInitialized);
    return NetstackDialTCP(ctx, *ap);
  }
  return peerDialer().Dial(ctx, network, address);
}

std::shared_ptr<base::http::Transport> Dialer::PeerAPITransport() {
  // Called for its effect: it makes sure peerTransport_ is set before it is read.
  PeerAPIHTTPClient();
  return peerTransport_;
}

std::shared_ptr<base::http::Client> Dialer::PeerAPIHTTPClient() {
  std::call_once(peerClientOnce_, [this] {
    peerTransport_ = net::netutil::NewDefaultTransport();
    // With no proxy function the requests go straight to the peer.
    peerTransport_->Proxy = nullptr;
    // Holds the Dialer by raw pointer, so the client, though shared, must not make requests once
    // the Dialer is gone.
    peerTransport_->Dial = [this](const base::Context& ctx, std::string_view network,
                                  std::string_view address) {
      return dialPeerAPI(ctx, network, address);
    };
    peerClient_ = std::make_shared<base::http::Client>();
    peerClient_->Transport = peerTransport_;
  });
  return peerClient_;
}

}  // namespace net::lkdial

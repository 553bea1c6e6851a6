#include "wgengine/netstack/udpforward.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/defer.h"
#include "base/demangle.h"
#include "base/errno.h"
#include "base/net/net.h"
#include "base/workerpool.h"
#include "net/dns/manager.h"
#include "net/lkaddr/lkaddr.h"
#include "proxymap/proxymap.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/netstack/tcpforward_tracked.h"

namespace wgengine::netstack {

using base::Error;
using base::netip::Addr;
using base::netip::AddrPort;

namespace {

constexpr base::Duration kQuad100Wait = 150 * base::Millisecond;
constexpr base::Duration kDNSIdleTimeout = 30 * base::Second;
constexpr base::Duration kIdleTimeout = 2 * base::Minute;
// Datagrams of a new flow that reach the listener before the flow's socket exists, kept for it.
constexpr size_t kMaxEarlyDatagrams = 16;

// One pooled packet buffer: one byte more than the largest datagram, so that a longer one shows
// as filling it and is dropped rather than relayed cut.
using Buffer = std::array<uint8_t, kMaxUDPDatagram + 1>;

class bufferPool {
 public:
  std::unique_ptr<Buffer> Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<Buffer>();
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::unique_ptr<Buffer> b) {
    std::lock_guard lock(mu_);
    if (free_.size() < 1024) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;  // guards free_
  std::vector<std::unique_ptr<Buffer>> free_;
};

bufferPool& pool() {
  static bufferPool* p = new bufferPool;
  return *p;
}

// Holds a pooled buffer for a scope.
struct pooledBuffer {
  std::unique_ptr<Buffer> b = pool().Get();
  ~pooledBuffer() { pool().Put(std::move(b)); }
};

Addr loopback(bool v4) {
  return v4 ? base::netip::AddrFrom4({127, 0, 0, 1}) : base::netip::IPv6Loopback();
}

}  // namespace

// The flows that have a socket of their own, so that a datagram the listener still receives
// for one (sent before its socket existed) reaches it.
struct UDPForwarder::FlowTable {
  struct Early {
    std::mutex mu;  // guards q
    std::deque<std::vector<uint8_t>> q;
  };
  // Guards m. Lookups (the listener's reader, the packet path) share it; only a flow's
  // creation and its end take it alone.
  mutable std::shared_mutex mu;
  std::unordered_map<FlowID, std::shared_ptr<Early>, FlowIDHash> m;

  bool Has(const FlowID& id) const {
    std::shared_lock lock(mu);
    return m.count(id) != 0;
  }
};

namespace {

// The stack side of a flow: its socket, connected to the client and sending from the address
// the client sent to, and the flow's datagrams that arrived on the listener, read first.
class flowConn final : public base::net::PacketConn {
 public:
  flowConn(std::unique_ptr<base::net::PacketConn> c, AddrPort client,
           std::shared_ptr<UDPForwarder::FlowTable> table, FlowID id,
           std::shared_ptr<UDPForwarder::FlowTable::Early> early)
      : c_(std::move(c)),
        client_(client),
        table_(std::move(table)),
        id_(id),
        early_(std::move(early)) {}
  ~flowConn() override { Close(); }

  base::Result<std::pair<size_t, AddrPort>> ReadFrom(std::span<uint8_t> p) override {
    {
      std::lock_guard lock(early_->mu);
      if (!early_->q.empty()) {
        auto d = std::move(early_->q.front());
        early_->q.pop_front();
        size_t n = std::min(d.size(), p.size());
        std::copy_n(d.begin(), n, p.begin());
        return std::make_pair(n, client_);
      }
    }
    return c_->ReadFrom(p);
  }
  base::Result<size_t> WriteTo(std::span<const uint8_t> p, AddrPort dst) override {
    return c_->WriteTo(p, dst.IsValid() ? dst : client_);
  }
  // Leaves the table first, so that the client's next datagram opens a new flow.
  Error Close() override {
    {
      std::unique_lock lock(table_->mu);
      auto it = table_->m.find(id_);
      if (it != table_->m.end() && it->second == early_) table_->m.erase(it);
    }
    return c_->Close();
  }
  base::net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  std::unique_ptr<base::net::PacketConn> c_;
  AddrPort client_;
  std::shared_ptr<UDPForwarder::FlowTable> table_;
  FlowID id_;
  std::shared_ptr<UDPForwarder::FlowTable::Early> early_;
};

}  // namespace

// One relayed flow.
struct UDPForwarder::Relay {
  std::shared_ptr<base::net::PacketConn> client, backend;
  AddrPort listen, remote;
  std::optional<AddrPort> identity;  // registered with the proxy mapper
  std::optional<Addr> subnet;        // admission's subnet registration, released at the end
  base::Duration timeout;
  base::Context ctx;
  base::CancelFunc cancel;

  std::mutex mu;  // guards everything below
  base::Timer timer;
  bool timerDone = false;  // fired or stopped: no re-arm
  bool subnetReleased = false;

  // Ends the relay's context and releases admission's subnet registration (once).
  void finish(FlowHost& host) {
    cancel();
    std::lock_guard lock(mu);
    if (subnet && !subnetReleased) {
      subnetReleased = true;
      host.RemoveSubnetAddress(*subnet);
    }
  }
};

UDPForwarder::UDPForwarder(FlowHost& host, base::Clock& clock)
    : host_(host),
      clock_(clock),
      logf_(host.Logf()),
      live_(std::make_shared<TrackedConns>()),
      flows_(std::make_shared<FlowTable>()) {}

UDPForwarder::~UDPForwarder() {
  Close();
  tasks_.Wait();
}

Error UDPForwarder::Start() {
  std::lock_guard lock(mu_);
  if (closed_) return base::net::ErrClosed;
  if (reader_.joinable()) return base::NewError("netstack: udp forwarder already started");
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return base::SyscallErr("netstack: eventfd", errno);
  reader_ = std::thread([this] { readLoop(); });
  return nullptr;
}

void UDPForwarder::Close() {
  std::vector<std::shared_ptr<Relay>> relays;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [p, r] : relays_) relays.push_back(r);
    relays_.clear();
  }
  if (reader_.joinable()) {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    reader_.join();
  }
  if (wake_ >= 0) close(wake_);
  wake_ = -1;
  for (auto& r : relays) endRelay(r, false);
  live_->CloseAll();
}

bool UDPForwarder::HasEndpoint(const FlowID& id) const { return flows_->Has(id); }

std::function<bool(const FlowID&)> UDPForwarder::EndpointLookup() const {
  return [t = std::shared_ptr<const FlowTable>(flows_)](const FlowID& id) { return t->Has(id); };
}

bool UDPForwarder::runTask(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    tasks_.Add(1);
  }
  base::SharedPool().Submit([this, fn = std::move(fn)] {
    fn();
    tasks_.Done();
  });
  return true;
}

void UDPForwarder::readLoop() {
  base::ipstack::Stack& stack = host_.Stack();
  pollfd p[3] = {{wake_, POLLIN, 0},
                 {stack.UDPListener(AF_INET), POLLIN, 0},
                 {stack.UDPListener(AF_INET6), POLLIN, 0}};
  pooledBuffer buf;
  for (;;) {
    if (poll(p, 3, -1) < 0 && errno != EINTR) return;
    if (p[0].revents) return;
    for (int i = 1; i < 3; i++) {
      if (!(p[i].revents & POLLIN)) continue;
      // Drain what is queued, a bounded number at a time, so the other family gets its turn.
      for (int k = 0; k < 64; k++) {
        AddrPort src, dst;
        auto n = base::ipstack::Stack::RecvUDP(p[i].fd, *buf.b, &src, &dst);
        if (!n) break;
        if (*n > kMaxUDPDatagram) continue;
        std::span<const uint8_t> d(buf.b->data(), *n);
        FlowID id{dst, src};
        {
          std::shared_lock lock(flows_->mu);
          if (auto it = flows_->m.find(id); it != flows_->m.end()) {
            std::lock_guard elock(it->second->mu);
            if (it->second->q.size() < kMaxEarlyDatagrams)
              it->second->q.emplace_back(d.begin(), d.end());
            continue;
          }
        }
        // Admission of a new flow.
        Addr local = dst.Addr().Unmap();
        if (!local.IsValid()) {
          logf_("netstack: could not parse local address for incoming connection");
          continue;
        }
        std::optional<Addr> subnet;
        if (!host_.IsLocalIP(local)) {
          host_.AddSubnetAddress(local);
          subnet = local;
        }
        acceptUDP(id, d, subnet);
      }
    }
  }
}

void UDPForwarder::acceptUDP(const FlowID& id, std::span<const uint8_t> first,
                             std::optional<Addr> subnet) {
  if (debugNetstack()) logf_("[v2] UDP ForwarderRequest: %v", stringifyTEI(id));
  auto releaseSubnet = [&] {
    if (subnet) host_.RemoveSubnetAddress(*subnet);
  };
  const AddrPort client = id.remote;
  AddrPort dst = id.local;
  auto fd = host_.Stack().UDPFlowSocket(dst, client);
  if (!fd) {
    logf_("acceptUDP: could not create endpoint: %v", fd.error());
    return releaseSubnet();
  }
  auto pc = base::net::NewPacketConnFromFD(*fd, "udp");
  if (!pc) {
    logf_("acceptUDP: could not create endpoint: %v", pc.error());
    return releaseSubnet();
  }
  auto early = std::make_shared<FlowTable::Early>();
  early->q.emplace_back(first.begin(), first.end());
  {
    std::unique_lock lock(flows_->mu);
    flows_->m[id] = early;
  }
  std::unique_ptr<base::net::PacketConn> tracked = live_->Track(
      std::make_unique<flowConn>(std::move(*pc), client, flows_, id, std::move(early)));
  if (!client.IsValid() || !dst.IsValid()) return;  // closed with tracked

  const Addr d = dst.Addr();
  if (d == net::lkaddr::LarkspireServiceIP() || d == net::lkaddr::LarkspireServiceIPv6()) {
    if (dst.Port() == 53) {
      std::shared_ptr<base::net::PacketConn> conn = std::move(tracked);
      runTask([this, client, conn] { handleRurerUZOUDP(client, conn); });
      return;
    }
    std::optional<uint16_t> lp = host_.LoopbackPort();
    if (!lp || *lp != dst.Port()) return;  // dropped, without an ICMP answer
    dst = base::netip::AddrPortFrom(loopback(d.Is4()), dst.Port());
  }
  if (auto [h, intercept] = host_.UDPHandlerForFlow(client, dst); intercept) {
    if (!h) return;
    // The handler owns its connection; Close still ends it, as it is tracked.
    auto own = std::make_shared<std::unique_ptr<base::net::PacketConn>>(std::move(tracked));
    runTask([h, own] { h(std::move(*own)); });
    return;
  }
  std::shared_ptr<base::net::PacketConn> conn = std::move(tracked);
  if (!runTask([this, conn, client, dst, subnet] { forwardUDP(conn, client, dst, subnet); }))
    releaseSubnet();
}

void UDPForwarder::handleRurerUZOUDP(AddrPort client, std::shared_ptr<base::net::PacketConn> c) {
  pooledBuffer buf;
  base::Defer closeConn([&] { c->Close(); });
  net::dns::Manager* dns = host_.DNS();
  for (;;) {
    c->SetReadDeadline(base::Now().Add(kQuad100Wait));
    auto r = c->ReadFrom(*buf.b);
    if (!r) {
      if (!base::net::IsTimeout(r.error())) logf_("dns udp read: %v", r.error());
      return;
    }
    if (r->first > kMaxUDPDatagram) continue;
    if (!dns) return;
    auto answer = dns->Query(base::Context(), std::span<const uint8_t>(buf.b->data(), r->first),
                             "udp", client);
    if (!answer) {
      logf_("dns udp query: %v", answer.error());
      return;
    }
    (void)c->WriteTo(std::span(reinterpret_cast<const uint8_t*>(answer->data()), answer->size()),
                     client);
  }
}

namespace {

// One copy direction. Only datagrams from onlyFrom (when set) are taken.
void startPacketCopy(const base::Context& ctx, const std::function<void()>& cancel,
                     base::net::PacketConn& dst, AddrPort dstAddr, base::net::PacketConn& src,
                     std::optional<AddrPort> onlyFrom, const types::logger::Logf& logf,
                     const std::function<void()>& extend) {
  if (debugNetstack())
    logf("[v2] netstack: startPacketCopy to %v (%s) from %s", dstAddr, base::DynamicTypeName(dst),
         base::DynamicTypeName(src));
  pooledBuffer buf;
  while (!ctx.Err()) {
    auto r = src.ReadFrom(*buf.b);
    if (!r) {
      if (!ctx.Err()) logf("read packet from %s failed: %v", AddrPort(), r.error());
      break;
    }
    auto [n, from] = *r;
    // A datagram longer than the buffer, or (on the backend socket) from anyone but the
    // destination, is not the flow's: dropped.
    if (n > kMaxUDPDatagram) continue;
    if (onlyFrom && base::netip::AddrPortFrom(from.Addr().Unmap(), from.Port()) != *onlyFrom)
      continue;
    if (auto w = dst.WriteTo(std::span<const uint8_t>(buf.b->data(), n), dstAddr); !w) {
      if (!ctx.Err()) logf("write packet to %s failed: %v", dstAddr, w.error());
      break;
    }
    extend();
    if (debugNetstack()) logf("[v2] wrote UDP packet %s -> %s", from, dstAddr);
  }
  cancel();
}

}  // namespace

void UDPForwarder::forwardUDP(std::shared_ptr<base::net::PacketConn> c, AddrPort client,
                              AddrPort dst, std::optional<Addr> subnet) {
  if (debugNetstack())
    logf_("[v2] netstack: forwarding incoming UDP connection on port %v", dst.Port());
  auto abandon = [&] {
    c->Close();
    if (subnet) host_.RemoveSubnetAddress(*subnet);
  };
  const Addr d = dst.Addr();
  const bool isLocal = host_.IsLocalIP(d);
  AddrPort remote, listen;
  if (isLocal) {
    remote = base::netip::AddrPortFrom(loopback(true), dst.Port());
    listen = base::netip::AddrPortFrom(loopback(true), client.Port());
  } else if (d == loopback(true) || d == loopback(false)) {
    remote = dst;
    listen = base::netip::AddrPortFrom(d, client.Port());
  } else {
    if (net::lkaddr::LarkspireViaRange().Contains(d)) {
      Addr v4 = net::lkaddr::UnmapVia(d);
      if (!host_.ShouldForwardToVia(d)) {
        MetricViaHostScopedDropped().Add(1);
        logf_("netstack: dropping UDP flow to host-scoped 4via6 target %v from %v",
              base::netip::AddrPortFrom(v4, dst.Port()), client);
        return abandon();
      }
      dst = base::netip::AddrPortFrom(v4, dst.Port());
    }
    remote = dst;
    listen = base::netip::AddrPortFrom(
        dst.Addr().Is4() ? base::netip::IPv4Unspecified() : base::netip::IPv6Unspecified(),
        client.Port());
  }

  auto sock = base::net::ListenPacket("udp", listen.String());
  if (!sock) {
    logf_("netstack: could not bind local port %v: %v, trying again with random port",
          client.Port(), sock.error());
    sock = base::net::ListenPacket("udp", base::netip::AddrPortFrom(listen.Addr(), 0).String());
    if (!sock) {
      logf_("netstack: could not create UDP socket, preventing forwarding to %v: %v", dst,
            sock.error());
      return abandon();
    }
  }
  std::shared_ptr<base::net::PacketConn> backend = live_->Track(std::move(*sock));
  AddrPort sockLocal = backend->LocalAddr().IP;
  AddrPort backendLocal = base::netip::AddrPortFrom(
      listen.Addr().Unmap().WithZone(sockLocal.Addr().Zone()), sockLocal.Port());
  if (!sockLocal.IsValid())
    logf_("could not get backend local IP:port from %v:%v", sockLocal.Addr(), sockLocal.Port());

  auto r = std::make_shared<Relay>();
  r->client = c;
  r->backend = backend;
  r->listen = listen;
  r->remote = remote;
  r->subnet = subnet;
  r->timeout = dst.Port() == 53 ? kDNSIdleTimeout : kIdleTimeout;
  if (isLocal) {
    if (Error err = host_.ProxyMapper().RegisterIPPortIdentity("udp", backendLocal,
                                                               client.Addr().Unmap())) {
      logf_("netstack: could not register UDP mapping %s: %v", backendLocal, err);
      backend->Close();
      return abandon();
    }
    r->identity = backendLocal;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context());
  r->ctx = ctx;
  r->cancel = cancel;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      return endRelay(r, false);
    }
    relays_[r.get()] = r;
    std::lock_guard rlock(r->mu);
    std::weak_ptr<Relay> weak = r;
    r->timer = clock_.AfterFunc(r->timeout, [this, weak] {
      // Runs only while the forwarder is open: Close ends every relay itself.
      std::shared_ptr<Relay> r;
      {
        std::lock_guard lock(mu_);
        auto it = relays_.find(weak.lock().get());
        if (closed_ || it == relays_.end()) return;
        r = it->second;
        relays_.erase(it);
        tasks_.Add(1);
      }
      endRelay(r, true);
      tasks_.Done();
    });
  }

  // Ending the relay's context (a copy failed, or the timer fired) releases the subnet
  // registration of admission at once.
  auto done = [r, this] { r->finish(host_); };
  auto extend = [r] {
    std::lock_guard lock(r->mu);
    if (!r->timerDone) r->timer.Reset(r->timeout);
  };
  bool ok = runTask([r, done, extend, logf = logf_, client] {
    startPacketCopy(r->ctx, done, *r->client, client, *r->backend, r->remote, logf, extend);
  });
  ok = ok && runTask([r, done, extend, logf = logf_] {
         startPacketCopy(r->ctx, done, *r->backend, r->remote, *r->client, std::nullopt, logf,
                         extend);
       });
  if (!ok) done();
}

void UDPForwarder::endRelay(const std::shared_ptr<Relay>& r, bool timedOut) {
  {
    std::lock_guard lock(r->mu);
    r->timerDone = true;
    r->timer.Stop();
  }
  if (r->identity) host_.ProxyMapper().UnregisterIPPortIdentity("udp", *r->identity);
  if (timedOut) logf_("netstack: UDP session between %s and %s timed out", r->listen, r->remote);
  r->finish(host_);
  r->client->Close();
  r->backend->Close();
}

}  // namespace wgengine::netstack

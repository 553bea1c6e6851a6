#include "wgengine/netstack/udpforward.h"

#include <fcntl.h>
#include <netinet/in.h>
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
#include "base/net/poller.h"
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
  std::unordered_map<Addr, int> perClient;  // flows of each client (its address unmapped)

  bool Has(const FlowID& id) const {
    std::shared_lock lock(mu);
    return m.count(id) != 0;
  }
  // Enters a new flow; false (nothing entered) past the bounds, with the client's count.
  bool Add(const FlowID& id, std::shared_ptr<Early> e, int* count) {
    std::unique_lock lock(mu);
    int& n = perClient[id.remote.Addr().Unmap()];
    *count = n;
    if (n >= kMaxUDPFlowsPerClient || m.size() >= size_t(kMaxUDPFlows)) {
      if (n == 0) perClient.erase(id.remote.Addr().Unmap());
      return false;
    }
    m[id] = std::move(e);
    n++;
    return true;
  }
  // Removes the flow, if e is still its entry.
  void Remove(const FlowID& id, const std::shared_ptr<Early>& e) {
    std::unique_lock lock(mu);
    auto it = m.find(id);
    if (it == m.end() || it->second != e) return;
    m.erase(it);
    auto c = perClient.find(id.remote.Addr().Unmap());
    if (c != perClient.end() && --c->second <= 0) perClient.erase(c);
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
    table_->Remove(id_, early_);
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

// One relayed flow: the stack-side socket of the flow (connected to the client) and a host
// socket toward the destination. Datagrams are copied on the shared poller's threads as they
// arrive; between them the relay holds its two descriptors and no thread. Each pending wait
// holds the relay, so the descriptors close once the relay has ended and its last wait is gone.
struct UDPForwarder::Relay {
  FlowID id;
  int fds[2] = {-1, -1};  // the client's side, the host's side
  std::shared_ptr<FlowTable::Early> early;
  AddrPort client, listen, remote;
  std::optional<AddrPort> identity;  // registered with the proxy mapper
  std::optional<Addr> subnet;        // admission's subnet registration, released at the end
  base::Duration timeout;

  std::mutex mu;  // guards everything below
  base::Timer timer;
  bool ended = false;
  base::net::Poller::WaitID waits[2] = {0, 0};

  ~Relay() {
    for (int fd : fds) {
      if (fd < 0) continue;
      base::net::Poller::Shared().Forget(fd);
      close(fd);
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
  if (!client.IsValid() || !dst.IsValid()) return releaseSubnet();

  // Who serves the flow: quad-100's DNS, the hook's handler, or a relay.
  enum class Road { kDNS, kHandler, kRelay } road = Road::kRelay;
  UDPFlowHandler handler;
  const Addr d = dst.Addr();
  if (d == net::lkaddr::LarkspireServiceIP() || d == net::lkaddr::LarkspireServiceIPv6()) {
    if (dst.Port() == 53) {
      road = Road::kDNS;
    } else {
      std::optional<uint16_t> lp = host_.LoopbackPort();
      if (!lp || *lp != dst.Port()) return releaseSubnet();  // dropped, without an ICMP answer
      dst = base::netip::AddrPortFrom(loopback(d.Is4()), dst.Port());
    }
  }
  if (road == Road::kRelay) {
    if (auto [h, intercept] = host_.UDPHandlerForFlow(client, dst); intercept) {
      if (!h) return releaseSubnet();
      road = Road::kHandler;
      handler = std::move(h);
    }
  }

  auto early = std::make_shared<FlowTable::Early>();
  early->q.emplace_back(first.begin(), first.end());
  int count = 0;
  if (!flows_->Add(id, early, &count)) {
    uint64_t n = flowsDropped_.fetch_add(1) + 1;
    if (n == 1 || n % 1000 == 0)
      logf_(
          "netstack: dropping a new UDP flow from %v to %v: the client has %d flows, %d in all"
          " (%d dropped)",
          client, dst, count, kMaxUDPFlows, n);
    return releaseSubnet();
  }
  auto fd = host_.Stack().UDPFlowSocket(id.local, client);
  if (!fd) {
    logf_("acceptUDP: could not create endpoint: %v", fd.error());
    flows_->Remove(id, early);
    return releaseSubnet();
  }
  if (road == Road::kRelay) {
    fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) | O_NONBLOCK);
    return forwardUDP(id, *fd, dst, subnet);
  }
  auto pc = base::net::NewPacketConnFromFD(*fd, "udp");
  if (!pc) {
    logf_("acceptUDP: could not create endpoint: %v", pc.error());
    flows_->Remove(id, early);
    return releaseSubnet();
  }
  std::unique_ptr<base::net::PacketConn> tracked = live_->Track(
      std::make_unique<flowConn>(std::move(*pc), client, flows_, id, std::move(early)));
  if (road == Road::kDNS) {
    std::shared_ptr<base::net::PacketConn> conn = std::move(tracked);
    runTask([this, client, conn] { handleRurerUZOUDP(client, conn); });
    return;
  }
  // The handler owns its connection; Close still ends it, as it is tracked.
  auto own = std::make_shared<std::unique_ptr<base::net::PacketConn>>(std::move(tracked));
  runTask([h = std::move(handler), own] { h(std::move(*own)); });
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

// A non-blocking UDP socket bound to listen (IPv6 sockets take IPv4 too).
base::Result<int> hostSocket(const AddrPort& listen) {
  sockaddr_storage ss;
  const socklen_t len = base::net::ToSockaddr(listen, &ss);
  int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(base::SyscallErr("socket", errno));
  if (ss.ss_family == AF_INET6) {
    int v6only = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    close(fd);
    return base::Unexpected(base::Errorf("listen udp %s: %w", listen, base::SyscallErr("bind", e)));
  }
  return fd;
}

AddrPort sockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return base::net::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

// Datagrams one side copies per wake-up before it yields the polling thread.
constexpr int kCopiesPerTurn = 64;

}  // namespace

void UDPForwarder::forwardUDP(const FlowID& id, int fd, AddrPort dst, std::optional<Addr> subnet) {
  const AddrPort client = id.remote;
  if (debugNetstack())
    logf_("[v2] netstack: forwarding incoming UDP connection on port %v", dst.Port());
  auto r = std::make_shared<Relay>();
  r->id = id;
  r->fds[0] = fd;  // closed with r from here on
  r->client = client;
  {
    std::shared_lock lock(flows_->mu);
    if (auto it = flows_->m.find(id); it != flows_->m.end()) r->early = it->second;
  }
  auto abandon = [&] {
    if (r->early) flows_->Remove(id, r->early);
    if (subnet) host_.RemoveSubnetAddress(*subnet);
  };
  if (!r->early) return abandon();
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

  auto sock = hostSocket(listen);
  if (!sock) {
    logf_("netstack: could not bind local port %v: %v, trying again with random port",
          client.Port(), sock.error());
    sock = hostSocket(base::netip::AddrPortFrom(listen.Addr(), 0));
    if (!sock) {
      logf_("netstack: could not create UDP socket, preventing forwarding to %v: %v", dst,
            sock.error());
      return abandon();
    }
  }
  r->fds[1] = *sock;
  AddrPort sockLocal = sockName(*sock);
  AddrPort backendLocal = base::netip::AddrPortFrom(
      listen.Addr().Unmap().WithZone(sockLocal.Addr().Zone()), sockLocal.Port());
  if (!sockLocal.IsValid())
    logf_("could not get backend local IP:port from %v:%v", sockLocal.Addr(), sockLocal.Port());

  r->listen = listen;
  r->remote = remote;
  r->subnet = subnet;
  r->timeout = dst.Port() == 53 ? kDNSIdleTimeout : kIdleTimeout;
  if (isLocal) {
    if (Error err = host_.ProxyMapper().RegisterIPPortIdentity("udp", backendLocal,
                                                               client.Addr().Unmap())) {
      logf_("netstack: could not register UDP mapping %s: %v", backendLocal, err);
      return abandon();
    }
    r->identity = backendLocal;
  }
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
        tasks_.Add(1);
      }
      endRelay(r, true);
      tasks_.Done();
    });
  }
  if (debugNetstack())
    logf_("[v2] netstack: startPacketCopy to %v (%s) from %s", remote, "udp", "udp");
  // The first datagram (and any since) waits in the early queue: copy it now.
  relayCopy(r, 0);
  relayWait(r, 1);
}

void UDPForwarder::relayWait(const std::shared_ptr<Relay>& r, int side) {
  std::lock_guard lock(r->mu);
  if (r->ended || r->waits[side] != 0) return;
  // The wait holds the relay and counts as a task of the forwarder until it is gone.
  tasks_.Add(1);
  std::shared_ptr<void> task(nullptr, [this](void*) { tasks_.Done(); });
  r->waits[side] = base::net::Poller::Shared().Wait(
      r->fds[side], true, base::Time(), [this, r, side, task](base::net::Poller::Event) {
        {
          std::lock_guard lock(r->mu);
          r->waits[side] = 0;
          if (r->ended) return;
        }
        relayCopy(r, side);
      });
}

void UDPForwarder::relayCopy(const std::shared_ptr<Relay>& r, int side) {
  // Polling threads copy through a buffer of their own: nothing is allocated per datagram.
  thread_local Buffer buf;
  const int src = r->fds[side], dst = r->fds[1 - side];
  bool copied = false;
  // The timer is re-armed once per turn; a debug line comes after its datagram's re-arming, so
  // whoever reads the line knows the flow's idle time restarted. Whether to write the line is
  // read before the datagram is sent on: a line tells of a datagram read after the knob was set,
  // never of one sent before.
  auto rearm = [&] {
    std::lock_guard lock(r->mu);
    if (!r->ended) r->timer.Reset(r->timeout);
  };
  auto debugWrote = [&](bool debug, const AddrPort& from, const AddrPort& to) {
    if (!debug) return;
    rearm();
    logf_("[v2] wrote UDP packet %s -> %s", from, to);
  };
  auto fail = [&](const char* what, const AddrPort& where, int e) {
    logf_("%s packet %s %v failed: %v", what, what[0] == 'r' ? "from" : "to", where,
          base::SyscallErr(what[0] == 'r' ? "read" : "write", e));
    endRelay(r, false);
  };
  // Client to destination: the early datagrams first, then the flow's socket.
  auto toRemote = [&](std::span<const uint8_t> p) {
    const bool debug = debugNetstack();
    sockaddr_storage ss;
    socklen_t len = base::net::ToSockaddr(r->remote, &ss);
    if (sendto(dst, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0 &&
        errno != EAGAIN) {
      fail("write", r->remote, errno);
      return false;
    }
    copied = true;
    debugWrote(debug, r->client, r->remote);
    return true;
  };
  if (side == 0) {
    for (;;) {
      std::vector<uint8_t> e;
      {
        std::lock_guard lock(r->early->mu);
        if (r->early->q.empty()) break;
        e = std::move(r->early->q.front());
        r->early->q.pop_front();
      }
      if (!toRemote(e)) return;
    }
  }
  for (int i = 0; i < kCopiesPerTurn; i++) {
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(src, buf.data(), buf.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      return fail("read", side == 0 ? r->client : r->remote, errno);
    }
    // A datagram longer than the buffer, or (on the host socket) from anyone but the
    // destination, is not the flow's: dropped.
    if (size_t(n) > kMaxUDPDatagram) continue;
    std::span<const uint8_t> p(buf.data(), size_t(n));
    if (side == 0) {
      if (!toRemote(p)) return;
      continue;
    }
    AddrPort f = base::net::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), fl);
    if (base::netip::AddrPortFrom(f.Addr().Unmap(), f.Port()) != r->remote) continue;
    const bool debug = debugNetstack();
    if (send(dst, p.data(), p.size(), 0) < 0 && errno != EAGAIN)
      return fail("write", r->client, errno);
    copied = true;
    debugWrote(debug, f, r->client);
  }
  if (copied) rearm();
  relayWait(r, side);
}

void UDPForwarder::endRelay(const std::shared_ptr<Relay>& r, bool timedOut) {
  base::net::Poller::WaitID waits[2];
  {
    std::lock_guard lock(r->mu);
    if (r->ended) return;
    r->ended = true;
    r->timer.Stop();
    waits[0] = std::exchange(r->waits[0], 0);
    waits[1] = std::exchange(r->waits[1], 0);
  }
  {
    std::lock_guard lock(mu_);
    relays_.erase(r.get());
  }
  // The client's next datagram opens a new flow.
  if (r->early) flows_->Remove(r->id, r->early);
  if (r->identity) host_.ProxyMapper().UnregisterIPPortIdentity("udp", *r->identity);
  if (timedOut) logf_("netstack: UDP session between %s and %s timed out", r->listen, r->remote);
  if (r->subnet) host_.RemoveSubnetAddress(*r->subnet);
  // Pending waits let the relay go; one that is running sees it ended.
  for (auto id : waits) base::net::Poller::Shared().Cancel(id);
}

}  // namespace wgengine::netstack

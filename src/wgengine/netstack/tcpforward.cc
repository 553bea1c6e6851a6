#include "wgengine/netstack/tcpforward.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/defer.h"
#include "base/errno.h"
#include "base/net/net.h"
#include "base/workerpool.h"
#include "envknob/envknob.h"
#include "net/dns/manager.h"
#include "net/lkaddr/lkaddr.h"
#include "proxymap/proxymap.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/netstack/tcpforward_tracked.h"

namespace wgengine::netstack {

using base::Error;
using base::netip::Addr;
using base::netip::AddrPort;

util::clientmetric::Metric& MetricViaHostScopedDropped() {
  static util::clientmetric::Metric* const m =
      util::clientmetric::NewCounter("netstack_via_host_scoped_dropped");
  return *m;
}

namespace {

util::clientmetric::Metric* const metricPerClientDropped =
    util::clientmetric::NewCounter("netstack_tcp_forward_dropped_attempts_per_client");
[[maybe_unused]] util::clientmetric::Metric* const metricViaInit = &MetricViaHostScopedDropped();

const envknob::Knob<bool> debugKnob = envknob::RegisterBool("LK_DEBUG_NETSTACK");
const envknob::Knob<base::Duration> keepaliveIdle =
    envknob::RegisterDuration("LK_NETSTACK_KEEPALIVE_IDLE");
const envknob::Knob<base::Duration> keepaliveInterval =
    envknob::RegisterDuration("LK_NETSTACK_KEEPALIVE_INTERVAL");

// How long the client has to finish a handshake once its SYN is let through; the kernel
// retransmits its SYN-ACK meanwhile.
constexpr base::Duration kHandshakeTimeout = 30 * base::Second;

std::string sideText(const AddrPort& ap) {
  std::string a = ap.Addr().String();
  if (a.find(':') != std::string::npos) a = "[" + a + "]";
  return a + ":" + std::to_string(ap.Port());
}

AddrPort unmapped(const AddrPort& ap) {
  return base::netip::AddrPortFrom(ap.Addr().Unmap(), ap.Port());
}

// Whole seconds for a socket option, at least 1.
int wholeSeconds(base::Duration d) {
  int64_t s = (d.Milliseconds() + 999) / 1000;
  return int(std::clamp<int64_t>(s, 1, INT32_MAX));
}

}  // namespace

bool debugNetstack() { return debugKnob(); }

std::string stringifyTEI(const FlowID& id) {
  return sideText(id.remote) + " -> " + sideText(id.local);
}

struct TCPForwarder::EndpointTable {
  // Guards m. Lookups (the packet path) share it; only a socket's acceptance and its close take
  // it alone. A count per 4-tuple: a reset socket leaves the kernel's tables before we close it,
  // so a new connection of the same 4-tuple may be accepted meanwhile.
  mutable std::shared_mutex mu;
  std::unordered_map<FlowID, int, FlowIDHash> m;

  bool Has(const FlowID& id) const {
    std::shared_lock lock(mu);
    return m.count(id) != 0;
  }
  void Add(const FlowID& id) {
    std::unique_lock lock(mu);
    m[id]++;
  }
  void Remove(const FlowID& id) {
    std::unique_lock lock(mu);
    auto it = m.find(id);
    if (it != m.end() && --it->second <= 0) m.erase(it);
  }
};

// One admitted attempt, from admission to its decision.
struct TCPForwarder::Request {
  base::ipstack::Attempt attempt;
  FlowID id;
  Addr client;                 // the in-flight record's key: the remote address as it came
  bool released = false;       // the in-flight record is released
  std::optional<Addr> subnet;  // registered as a subnet address by admission
};

TCPForwarder::TCPForwarder(FlowHost& host)
    : host_(host),
      logf_(host.Logf()),
      live_(std::make_shared<TrackedConns>()),
      endpoints_(std::make_shared<EndpointTable>()),
      splicer_(int(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u))) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
}

TCPForwarder::~TCPForwarder() {
  Close();
  tasks_.Wait();
}

void TCPForwarder::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cancel_();
  live_->CloseAll();
  splicer_.CloseAll();
}

// Starts fn on the pool; called from a task already counted, so the count is above zero.
void TCPForwarder::runTask(std::function<void()> fn) {
  tasks_.Add(1);
  base::SharedPool().Submit([this, fn = std::move(fn)] {
    fn();
    tasks_.Done();
  });
}

void TCPForwarder::OnAttempt(base::ipstack::Attempt a) {
  FlowID id{a.Dst(), a.Src()};
  auto refuse = [&] {
    uint8_t rst[80];
    if (size_t n = a.Reset(rst)) host_.InjectOutbound({rst, n});
  };
  Addr local = id.local.Addr().Unmap();
  if (!local.IsValid()) {
    logf_("netstack: could not parse local address for incoming connection");
    return refuse();
  }
  Addr client = id.remote.Addr();
  if (!client.IsValid()) {
    logf_("netstack: could not parse remote address for incoming connection");
    return refuse();
  }
  int n;
  {
    std::lock_guard lock(mu_);
    if (closed_) return refuse();
    // A repeated SYN of an attempt being handled: dropped (a is forgotten undecided).
    if (packetsInFlight_.contains(id)) return;
    int& count = connsInFlightByClient_[client];
    n = count;
    if (n < maxInFlightConnectionAttemptsPerClient()) {
      count++;
      packetsInFlight_.insert(id);
      // Counted while closed_ is known false, so the destructor's wait covers the task.
      tasks_.Add(1);
    }
  }
  if (debugNetstack()) logf_("[v2] netstack: in-flight connections for client %v: %d", client, n);
  if (n >= maxInFlightConnectionAttemptsPerClient()) {
    logf_(
        "netstack: ignoring a new TCP connection from %v to %v because the client already has %d "
        "in-flight connections",
        client, local, n);
    metricPerClientDropped->Add(1);
    perClientDropped_.fetch_add(1);
    return refuse();
  }
  auto r = std::make_shared<Request>(Request{std::move(a), id, client, false, std::nullopt});
  if (!host_.IsLocalIP(local) && !host_.IsVIPServiceIP(local)) {
    host_.AddSubnetAddress(local);
    r->subnet = local;
  }
  base::SharedPool().Submit([this, r] {
    acceptTCP(*r);
    tasks_.Done();
  });
}

void TCPForwarder::decrementInFlightTCPForward(const FlowID& id, const Addr& client) {
  std::lock_guard lock(mu_);
  packetsInFlight_.erase(id);
  auto it = connsInFlightByClient_.find(client);
  if (it == connsInFlightByClient_.end()) return;
  if (it->second <= 1) {
    connsInFlightByClient_.erase(it);
  } else {
    it->second--;
  }
}

bool TCPForwarder::HasEndpoint(const FlowID& id) const { return endpoints_->Has(id); }

std::function<bool(const FlowID&)> TCPForwarder::EndpointLookup() const {
  return [t = std::shared_ptr<const EndpointTable>(endpoints_)](const FlowID& id) {
    return t->Has(id);
  };
}

int64_t TCPForwarder::InFlight() const {
  std::lock_guard lock(mu_);
  int64_t sum = 0;
  for (auto& [ip, n] : connsInFlightByClient_) sum += n;
  return sum;
}

int64_t TCPForwarder::ClientsAtLimit() const {
  std::lock_guard lock(mu_);
  int64_t at = 0;
  for (auto& [ip, n] : connsInFlightByClient_) at += n == maxInFlightConnectionAttemptsPerClient();
  return at;
}

void TCPForwarder::reset(Request& r) {
  uint8_t rst[80];
  if (size_t n = r.attempt.Reset(rst)) host_.InjectOutbound({rst, n});
}

void TCPForwarder::acceptTCP(Request& r) {
  if (debugNetstack()) logf_("[v2] TCP ForwarderRequest: %s", stringifyTEI(r.id));
  base::Defer release([&] {
    if (!r.released) decrementInFlightTCPForward(r.id, r.client);
  });

  Addr clientIP = r.id.remote.Addr().Unmap();
  if (!clientIP.Is4() && !clientIP.Is6()) {
    logf_("invalid RemoteAddress in TCP ForwarderRequest: %s", stringifyTEI(r.id));
    return reset(r);
  }
  AddrPort client = unmapped(r.id.remote);
  AddrPort dst = unmapped(r.id.local);
  const uint16_t port = dst.Port();
  bool isMesh = net::lkaddr::IsLarkspireIP(dst.Addr());
  const bool isLocal = host_.IsLocalIP(dst.Addr());
  Addr dialAddr = dst.Addr();
  const bool via = net::lkaddr::LarkspireViaRange().Contains(dst.Addr());
  if (via) {
    isMesh = false;
    dialAddr = net::lkaddr::UnmapVia(dst.Addr());
  }
  // The subnet registration of admission lasts as long as the flow is served here: until this
  // returns, or for a forwarded flow until its splice ends.
  std::shared_ptr<void> subnetHold;
  if (!isMesh && r.subnet) {
    subnetHold = std::shared_ptr<void>(
        nullptr, [&host = host_, a = *r.subnet](void*) { host.RemoveSubnetAddress(a); });
  }

  if (via && !host_.ShouldForwardToVia(dst.Addr())) {
    MetricViaHostScopedDropped().Add(1);
    logf_("netstack: rejecting TCP connection to host-scoped 4via6 target %v from %v",
          base::netip::AddrPortFrom(dialAddr, port), client);
    return reset(r);
  }

  const bool quad100 = dst.Addr() == net::lkaddr::LarkspireServiceIP() ||
                       dst.Addr() == net::lkaddr::LarkspireServiceIPv6();
  if (quad100 && port == 53) {
    net::dns::Manager* dns = host_.DNS();
    if (!dns) return reset(r);
    std::shared_ptr<base::net::Conn> c = createConn(r);
    if (!c) return;
    runTask([dns, c, client] { dns->HandleTCPConn(c, client); });
    return;
  }

  if (TCPFlowHandler h = host_.TCPHandlerForDst(client, dst)) {
    if (auto c = createConn(r)) h(std::move(c));
    return;
  }
  if (auto [h, intercept] = host_.TCPHandlerForFlow(client, dst); intercept) {
    if (!h) return reset(r);
    if (auto c = createConn(r)) h(std::move(c));
    return;
  }

  if (quad100) {
    std::optional<uint16_t> lp = host_.LoopbackPort();
    if (!lp || *lp != port) return reset(r);
    dialAddr =
        dst.Addr().Is4() ? base::netip::AddrFrom4({127, 0, 0, 1}) : base::netip::IPv6Loopback();
  } else if (host_.IsVIPServiceIP(dst.Addr())) {
    return reset(r);
  } else if (isMesh) {
    dialAddr = base::netip::AddrFrom4({127, 0, 0, 1});
  }
  if (!forwardTCP(r, clientIP, base::netip::AddrPortFrom(dialAddr, port), isLocal,
                  std::move(subnetHold)))
    reset(r);
}

int TCPForwarder::createEndpoint(Request& r) {
  auto fd = r.attempt.Complete(kHandshakeTimeout);
  if (!fd) {
    logf_("CreateEndpoint error for %s: %v", stringifyTEI(r.id), fd.error());
    reset(r);
    return -1;
  }
  if (base::Duration d = keepaliveIdle(); d > base::Duration()) {
    int s = wholeSeconds(d);
    if (setsockopt(*fd, IPPROTO_TCP, TCP_KEEPIDLE, &s, sizeof s) != 0)
      logf_("netstack: SetSockOpt(KeepaliveIdle=%v) failed: %v", d,
            base::SyscallErr("setsockopt", errno));
  }
  if (base::Duration d = keepaliveInterval(); d > base::Duration()) {
    int s = wholeSeconds(d);
    if (setsockopt(*fd, IPPROTO_TCP, TCP_KEEPINTVL, &s, sizeof s) != 0)
      logf_("netstack: SetSockOpt(KeepaliveInterval=%v) failed: %v", d,
            base::SyscallErr("setsockopt", errno));
  }
  int on = 1;
  setsockopt(*fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  endpoints_->Add(r.id);
  decrementInFlightTCPForward(r.id, r.client);
  r.released = true;
  return *fd;
}

std::unique_ptr<base::net::Conn> TCPForwarder::createConn(Request& r) {
  const int fd = createEndpoint(r);
  if (fd < 0) return nullptr;
  auto c = base::net::NewStreamConnFromFD(fd, "tcp");
  if (!c) {
    logf_("CreateEndpoint error for %s: %v", stringifyTEI(r.id), c.error());
    endpoints_->Remove(r.id);
    return nullptr;
  }
  return live_->Track(std::move(*c), [t = endpoints_, id = r.id] { t->Remove(id); });
}

namespace {

// A plain connect to dst, waiting until it completes or ctx ends: the connected non-blocking
// socket.
base::Result<int> dialTCP(const base::Context& ctx, const AddrPort& dst) {
  auto fail = [&](const char* op, int e, int fd) {
    if (fd >= 0) close(fd);
    return base::Unexpected(base::Errorf("dial tcp %s: %w", dst, base::SyscallErr(op, e)));
  };
  sockaddr_storage ss;
  const socklen_t len = base::net::ToSockaddr(dst, &ss);
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno, -1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS)
    return fail("connect", errno, fd);
  for (;;) {
    if (Error err = ctx.Err()) {
      close(fd);
      return base::Unexpected(base::Errorf("dial tcp %s: %w", dst, err));
    }
    pollfd p{fd, POLLOUT, 0};
    const int n = poll(&p, 1, 50);  // the context's end is seen within this wait
    if (n > 0) break;
    if (n < 0 && errno != EINTR) return fail("poll", errno, fd);
  }
  int soErr = 0;
  socklen_t sl = sizeof soErr;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0) return fail("connect", errno, fd);
  if (soErr != 0) return fail("connect", soErr, fd);
  return fd;
}

AddrPort localAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return unmapped(base::net::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len));
}

}  // namespace

bool TCPForwarder::forwardTCP(Request& r, const Addr& clientIP, const AddrPort& dial,
                              bool registerIdentity, std::shared_ptr<void> hold) {
  if (debugNetstack()) logf_("[v2] netstack: forwarding incoming connection to %s", dial);
  // Close cancels a dial still waiting for the backend.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::Defer cancelCtx([&] { cancel(); });

  auto dialed = dialTCP(ctx, dial);
  if (!dialed) {
    logf_("netstack: could not connect to local backend server at %s: %v", dial, dialed.error());
    return false;
  }
  int backend = *dialed;
  base::Defer closeBackend([&] {
    if (backend >= 0) close(backend);
  });
  const AddrPort backendLocal = localAddrOf(backend);
  proxymap::Mapper& pm = host_.ProxyMapper();
  bool registered = false;
  if (registerIdentity) {
    if (Error err = pm.RegisterIPPortIdentity("tcp", backendLocal, clientIP)) {
      logf_("netstack: could not register TCP mapping %s: %v", backendLocal, err);
      return false;
    }
    registered = true;
  }
  base::Defer unregisterIdentity([&] {
    if (registered) pm.UnregisterIPPortIdentity("tcp", backendLocal);
  });

  const int client = createEndpoint(r);
  if (client < 0) return true;  // the client already received a reset

  // The splicer moves the bytes both ways, half-closing each destination at the end of its
  // direction so that the other keeps flowing; the flow holds no thread meanwhile.
  tasks_.Add(1);
  splicer_.Add(client, backend,
               [this, id = r.id, client, backend, dial, backendLocal, registered, &pm,
                hold = std::move(hold)](const Splicer::Result& res) mutable {
                 if (res.upClose) logf_("client -> backend close connection: %v", res.upClose);
                 if (res.downClose) logf_("backend -> client close connection: %v", res.downClose);
                 for (const Error& err : {res.down, res.up})
                   if (err) logf_("proxy connection closed with error: %v", err);
                 logf_("[v2] netstack: forwarder connection to %s closed", dial);
                 endpoints_->Remove(id);
                 close(client);
                 if (registered) pm.UnregisterIPPortIdentity("tcp", backendLocal);
                 close(backend);
                 hold.reset();
                 tasks_.Done();
               });
  backend = -1;
  registered = false;
  return true;
}

}  // namespace wgengine::netstack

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
#include "base/net/poller.h"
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
// How long a dial to a backend may take: a backend that never answers holds no more.
constexpr base::Duration kDialTimeout = 30 * base::Second;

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

// One admitted attempt, from admission until its flow is served or refused. The last holder
// (a task, a handshake or a dial under way) releases its in-flight record, if the endpoint was
// never created, and the forwarder's count of it.
struct TCPForwarder::Request {
  Request(TCPForwarder& f, base::ipstack::Attempt a, FlowID id, Addr client)
      : f(f), attempt(std::move(a)), id(id), client(client) {}
  ~Request() {
    if (!released) f.decrementInFlightTCPForward(id, client);
    f.tasks_.Done();
  }
  TCPForwarder& f;
  base::ipstack::Attempt attempt;
  FlowID id;
  Addr client;                 // the in-flight record's key: the remote address as it came
  bool released = false;       // the in-flight record is released
  std::optional<Addr> subnet;  // registered as a subnet address by admission
};

// A handshake or dial under way, which Close ends through the abort watch keeps.
struct TCPForwarder::Wait {
  std::mutex mu;  // guards both below
  uint64_t key = 0;
  bool over = false;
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
  std::unordered_map<uint64_t, std::function<void()>> aborts;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    aborts.swap(aborts_);
  }
  cancel_();
  for (auto& [key, abort] : aborts) abort();
  live_->CloseAll();
  splicer_.CloseAll();
}

void TCPForwarder::watch(const std::shared_ptr<Wait>& w, std::function<void()> abort) {
  {
    std::lock_guard wl(w->mu);
    if (w->over) return;
    std::lock_guard lock(mu_);
    if (!closed_) {
      w->key = ++nextAbort_;
      aborts_.emplace(w->key, std::move(abort));
      return;
    }
  }
  abort();  // closed meanwhile
}

void TCPForwarder::unwatch(const std::shared_ptr<Wait>& w) {
  uint64_t key;
  {
    std::lock_guard wl(w->mu);
    w->over = true;
    key = w->key;
  }
  if (key == 0) return;
  std::function<void()> drop;
  std::lock_guard lock(mu_);
  if (auto it = aborts_.find(key); it != aborts_.end()) {
    drop = std::move(it->second);
    aborts_.erase(it);
  }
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
    // The bound of all clients: the stack holds no more, so this only covers attempts whose
    // slot it already freed; dropped silently, the client retries.
    if (inFlight_ >= maxInFlightConnectionAttempts()) return;
    int& count = connsInFlightByClient_[client];
    n = count;
    if (n < maxInFlightConnectionAttemptsPerClient()) {
      count++;
      inFlight_++;
      packetsInFlight_.insert(id);
      // Counted while closed_ is known false, so the destructor's wait covers the request.
      tasks_.Add(1);
    } else if (n == 0) {
      connsInFlightByClient_.erase(client);
    }
  }
  if (debugNetstack()) logf_("[v2] netstack: in-flight connections for client %v: %d", client, n);
  if (n >= maxInFlightConnectionAttemptsPerClient()) {
    // One line per thousand refusals: a client's flood of SYNs must not turn into a flood of
    // log lines written on the packet path.
    if (perClientDropped_.fetch_add(1) % 1000 == 0)
      logf_(
          "netstack: ignoring a new TCP connection from %v to %v because the client already has "
          "%d in-flight connections",
          client, local, n);
    metricPerClientDropped->Add(1);
    return refuse();
  }
  auto r = std::make_shared<Request>(*this, std::move(a), id, client);
  if (!host_.IsLocalIP(local) && !host_.IsVIPServiceIP(local)) {
    host_.AddSubnetAddress(local);
    r->subnet = local;
  }
  base::SharedPool().Submit([this, r = std::move(r)] { acceptTCP(r); });
}

void TCPForwarder::decrementInFlightTCPForward(const FlowID& id, const Addr& client) {
  std::lock_guard lock(mu_);
  packetsInFlight_.erase(id);
  auto it = connsInFlightByClient_.find(client);
  if (it == connsInFlightByClient_.end()) return;
  inFlight_--;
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

void TCPForwarder::acceptTCP(const RequestPtr& rp) {
  Request& r = *rp;
  if (debugNetstack()) logf_("[v2] TCP ForwarderRequest: %s", stringifyTEI(r.id));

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
  // The subnet registration of admission lasts as long as the flow is served here: until its
  // handler returns, or for a forwarded flow until its splice ends.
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
    createConn(rp, [this, dns, client](std::unique_ptr<base::net::Conn> c) {
      if (!c) return;
      std::shared_ptr<base::net::Conn> conn = std::move(c);
      runTask([dns, conn, client] { dns->HandleTCPConn(conn, client); });
    });
    return;
  }

  // A handler runs on a task of its own once the handshake is done; it may block for the life
  // of the connection.
  auto serve = [&](TCPFlowHandler h) {
    createConn(rp, [this, h = std::move(h), hold = subnetHold](std::unique_ptr<base::net::Conn> c) {
      if (!c) return;
      auto own = std::make_shared<std::unique_ptr<base::net::Conn>>(std::move(c));
      runTask([h, own, hold] { h(std::move(*own)); });
    });
  };
  if (TCPFlowHandler h = host_.TCPHandlerForDst(client, dst)) return serve(std::move(h));
  if (auto [h, intercept] = host_.TCPHandlerForFlow(client, dst); intercept) {
    if (!h) return reset(r);
    return serve(std::move(h));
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
  forwardTCP(rp, clientIP, base::netip::AddrPortFrom(dialAddr, port), isLocal,
             std::move(subnetHold));
}

void TCPForwarder::createEndpoint(const RequestPtr& rp, std::function<void(int fd)> then) {
  auto w = std::make_shared<Wait>();
  base::ipstack::Completion c = rp->attempt.CompleteAsync(
      kHandshakeTimeout, [this, rp, w, then = std::move(then)](base::Result<int> fd) {
        unwatch(w);
        Request& r = *rp;
        if (!fd) {
          logf_("CreateEndpoint error for %s: %v", stringifyTEI(r.id), fd.error());
          reset(r);
          return then(-1);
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
        then(*fd);
      });
  watch(w, [c]() mutable { c.Abort(); });
}

void TCPForwarder::createConn(const RequestPtr& rp,
                              std::function<void(std::unique_ptr<base::net::Conn>)> then) {
  createEndpoint(rp, [this, id = rp->id, then = std::move(then)](int fd) {
    if (fd < 0) return then(nullptr);
    auto c = base::net::NewStreamConnFromFD(fd, "tcp");
    if (!c) {
      logf_("CreateEndpoint error for %s: %v", stringifyTEI(id), c.error());
      endpoints_->Remove(id);
      return then(nullptr);
    }
    then(live_->Track(std::move(*c), [t = endpoints_, id] { t->Remove(id); }));
  });
}

namespace {

AddrPort localAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return unmapped(base::net::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len));
}

}  // namespace

base::Result<int> StartBackendConnect(const AddrPort& dst, bool exclusivePort) {
  auto fail = [&](const char* op, int e, int fd) -> base::Result<int> {
    if (fd >= 0) close(fd);
    return base::Unexpected(base::Errorf("dial tcp %s: %w", dst, base::SyscallErr(op, e)));
  };
  sockaddr_storage ss;
  const socklen_t len = base::net::ToSockaddr(dst, &ss);
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno, -1);
  if (exclusivePort) {
    // The wildcard address with port 0: a port no other socket of the host holds.
    sockaddr_storage any{};
    any.ss_family = ss.ss_family;
    if (bind(fd, reinterpret_cast<sockaddr*>(&any),
             ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0) {
      return fail("bind", errno, fd);
    }
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    return fail("connect", errno, fd);
  }
  return fd;
}

void TCPForwarder::dialTCP(const AddrPort& dst, bool exclusivePort,
                           std::function<void(base::Result<int>)> done) {
  base::Result<int> started = StartBackendConnect(dst, exclusivePort);
  if (!started) return done(std::move(started));
  const int fd = *started;
  // The connect's end is a readiness wait of the shared poller: no thread waits for it.
  auto w = std::make_shared<Wait>();
  auto state = std::make_shared<std::function<void(base::Result<int>)>>(std::move(done));
  base::net::Poller& poller = base::net::Poller::Shared();
  base::net::Poller::WaitID id =
      poller.Wait(fd, false, base::Now().Add(kDialTimeout),
                  [this, w, state, fd, dst](base::net::Poller::Event ev) {
                    unwatch(w);
                    base::net::Poller::Shared().Forget(fd);
                    auto done = std::move(*state);
                    if (ev == base::net::Poller::Event::kTimeout) {
                      close(fd);
                      return done(base::Unexpected(base::Errorf(
                          "dial tcp %s: %w", dst, base::SyscallErr("connect", ETIMEDOUT))));
                    }
                    int soErr = 0;
                    socklen_t sl = sizeof soErr;
                    int e = getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0 ? errno : soErr;
                    if (e != 0) {
                      close(fd);
                      return done(base::Unexpected(
                          base::Errorf("dial tcp %s: %w", dst, base::SyscallErr("connect", e))));
                    }
                    done(fd);
                  });
  watch(w, [this, id, fd, state, dst] {
    if (!base::net::Poller::Shared().Cancel(id)) return;  // ended on its own meanwhile
    base::net::Poller::Shared().Forget(fd);
    close(fd);
    (*state)(base::Unexpected(base::Errorf("dial tcp %s: %w", dst, ctx_.Err())));
  });
}

void TCPForwarder::forwardTCP(const RequestPtr& r, const Addr& clientIP, const AddrPort& dial,
                              bool registerIdentity, std::shared_ptr<void> hold) {
  if (debugNetstack()) logf_("[v2] netstack: forwarding incoming connection to %s", dial);
  // Close ends a dial still waiting for the backend.
  dialTCP(dial, registerIdentity,
          [this, r, clientIP, dial, registerIdentity,
           hold = std::move(hold)](base::Result<int> dialed) mutable {
            if (!dialed) {
              logf_("netstack: could not connect to local backend server at %s: %v", dial,
                    dialed.error());
              return reset(*r);
            }
            forwardDialed(r, clientIP, dial, registerIdentity, std::move(hold), *dialed);
          });
}

void TCPForwarder::forwardDialed(const RequestPtr& r, const Addr& clientIP, const AddrPort& dial,
                                 bool registerIdentity, std::shared_ptr<void> hold, int backend) {
  const AddrPort backendLocal = localAddrOf(backend);
  proxymap::Mapper& pm = host_.ProxyMapper();
  if (registerIdentity) {
    if (Error err = pm.RegisterIPPortIdentity("tcp", backendLocal, clientIP)) {
      logf_("netstack: could not register TCP mapping %s: %v", backendLocal, err);
      close(backend);
      return reset(*r);
    }
  }
  createEndpoint(r, [this, id = r->id, backend, dial, backendLocal, registered = registerIdentity,
                     &pm, hold = std::move(hold)](int client) mutable {
    if (client < 0) {  // the client already received a reset
      if (registered) pm.UnregisterIPPortIdentity("tcp", backendLocal);
      close(backend);
      return;
    }
    // The splicer moves the bytes both ways, half-closing each destination at the end of its
    // direction so that the other keeps flowing; the flow holds no thread meanwhile.
    tasks_.Add(1);
    splicer_.Add(client, backend,
                 [this, id, client, backend, dial, backendLocal, registered, &pm,
                  hold = std::move(hold)](const base::net::Splicer::Result& res) mutable {
                   if (res.upClose) logf_("client -> backend close connection: %v", res.upClose);
                   if (res.downClose)
                     logf_("backend -> client close connection: %v", res.downClose);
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
  });
}

}  // namespace wgengine::netstack

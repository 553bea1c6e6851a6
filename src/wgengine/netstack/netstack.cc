/*
 * Builds a userspace network node around one kernel-backed stack and ties it to the tunnel device.
 * Create makes the stack, the link endpoint and the tunnel hooks; Start adds the backend, the
 * forwarders and the two injection threads; Close undoes it all in a fixed order. Inbound packets
 * enter through the hooks, and the stack's own packets leave through the link endpoint. Dialers
 * open sockets inside the stack under a shared lock that Close takes exclusively. Address tables
 * are swapped whole through atomics, so packet code can consult them without taking mu_.
 */
#include "wgengine/netstack/netstack.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cxxabi.h>

#include <climits>

#include "base/errno.h"
#include "base/format.h"
#include "base/net/net.h"
#include "base/net/netfd.h"
#include "envknob/envknob.h"
#include "net/ipset/ipset.h"
#include "net/lkaddr/lkaddr.h"
#include "syncs/syncs.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/ipnlocal/local_backend.h"
#include "wgengine/netstack/tcpforward.h"
#include "wgengine/netstack/udpforward.h"

namespace wgengine::netstack {

using base::netip::Addr;
using base::netip::AddrPort;
using base::netip::Prefix;

namespace {

// The live stacks, for the dropped-attempts metric.
std::mutex instancesMu;  // guards instances
// Allocated once and never freed, so the metric callback and a late Impl::Close can still use the
// set while statics are torn down.
std::set<Impl*>& instances() {
  static auto* s = new std::set<Impl*>;
  return *s;
}

// Metrics registered at program start.
[[maybe_unused]] util::clientmetric::Metric* const droppedAttemptsMetric =
    util::clientmetric::NewCounterFunc("netstack_tcp_forward_dropped_attempts", [] {
      // Close erases a stack from the set under this lock before it resets ipstack_, so the
      // Stack() used below cannot vanish during the sum.
      std::lock_guard lock(instancesMu);
      uint64_t sum = 0;
      for (Impl* ns : instances()) {
        sum += ns->Stack().Held().limitDropped;
        // Checked after each addition: the metric is signed, so the sum stops at INT64_MAX instead
        // of turning negative in the cast.
        if (sum > uint64_t(INT64_MAX)) return INT64_MAX;
      }
      return int64_t(sum);
    });

// The backend's answers, from the LocalBackend.
class localBackend final : public Backend {
 public:
  // Shares ownership of the LocalBackend, so the forwarded calls stay valid for as long as the
  // Impl, or whoever else holds this Backend, keeps it.
  explicit localBackend(std::shared_ptr<ipnlocal::LocalBackend> b) : b_(std::move(b)) {}
  std::optional<uint16_t> PeerAPIPort(const Addr& ip) const override {
    return b_->GetPeerAPIPort(ip);
  }
  bool ShouldInterceptTCPPort(uint16_t port) const override {
    return b_->ShouldInterceptTCPPort(port);
  }
  bool ShouldInterceptVIPServiceTCPPort(const AddrPort& ap) const override {
    return b_->ShouldInterceptVIPServiceTCPPort(ap);
  }
  bool ShouldHandleViaIP(const Addr& ip) const override { return b_->ShouldHandleViaIP(ip); }
  bool ShouldForwardToVia(const Addr& ip) const override { return b_->ShouldForwardToVia(ip); }
  TCPFlowHandler TCPHandlerForDst(const AddrPort& src, const AddrPort& dst) override {
    return b_->TCPHandlerForDst(src, dst);
  }

 private:
  std::shared_ptr<ipnlocal::LocalBackend> b_;
};

// A stream or connected datagram socket of the stack's namespace.
class fdConn final : public base::net::Conn {
 public:
  // Members are initialized in declaration order, local_ before remote_, so network is copied
  // first and moved only at its last use. Swapping the two fields would leave local_ with a
  // moved-from name.
  fdConn(std::shared_ptr<base::net::NetFD> fd, std::string network, AddrPort local, AddrPort remote)
      : fd_(std::move(fd)), local_{network, local, ""}, remote_{std::move(network), remote, ""} {}
  ~fdConn() override { fd_->Close(); }
  // Turns an error into a bool: true means the callback was registered, false that NotifyReady
  // refused it.
  bool NotifyReadable(std::function<void()> fn) override {
    return !fd_->NotifyReady(base::net::NetFD::kRead, std::move(fn));
  }
  void SetReadPoll(base::Duration d) override { fd_->SetReadPoll(d); }
  base::io::IoResult Read(std::span<uint8_t> p) override {
    auto n =
        fd_->Run(base::net::NetFD::kRead, [&](int fd) { return ::read(fd, p.data(), p.size()); });
    if (!n) return {0, n.error()};
    // A zero-byte read into a non-empty buffer is reported as end of stream. With an empty p, zero
    // is simply the answer and no error is given.
    if (*n == 0 && !p.empty()) return {0, base::io::ErrEOF};
    return {size_t(*n), nullptr};
  }
  // Repeats until all of p is sent, since send may take only part of it. For 1000 bytes of which
  // the first call takes 600, the next starts at offset 600 with 400 left. On failure the count
  // tells how much had already gone out.
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size()) {
      auto n = fd_->Run(base::net::NetFD::kWrite, [&](int fd) {
        // MSG_NOSIGNAL makes a write to a closed stream fail with EPIPE; otherwise SIGPIPE could
        // end the process.
        return ::send(fd, p.data() + done, p.size() - done, MSG_NOSIGNAL);
      });
      if (!n) return {done, n.error()};
      done += size_t(*n);
    }
    return {done, nullptr};
  }
  base::Error Close() override { return fd_->Close(); }
  // Ends only the sending direction, so the rest of the peer's data can still be read. The
  // descriptor stays open until Close.
  base::Error CloseWrite() override {
    if (::shutdown(fd_->Sysfd(), SHUT_WR) < 0) return base::SyscallErr("shutdown", errno);
    return nullptr;
  }
  base::Error SetReadDeadline(base::Time t) override {
    return fd_->SetDeadline(base::net::NetFD::kRead, t);
  }
  base::Error SetWriteDeadline(base::Time t) override {
    return fd_->SetDeadline(base::net::NetFD::kWrite, t);
  }
  base::net::Addr LocalAddr() const override { return local_; }
  base::net::Addr RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<base::net::NetFD> fd_;
  base::net::Addr local_, remote_;
};

// Returns the socket's own address, or the remote one when peer is set. A failed call gives an
// invalid AddrPort, which DialContextTCP relies on to tell that a socket is not connected yet.
AddrPort sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r < 0) return {};
  return base::net::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace

// The returned Impl already receives packets through the hooks, but has no backend, forwarders or
// injection threads until Start. pm is kept as a plain pointer and must outlive the Impl. dns is
// the one argument that may be null without an error here.
base::Result<std::shared_ptr<Impl>> Create(types::logger::Logf logf,
                                           std::shared_ptr<net::lktun::Wrapper> tundev,
                                           std::shared_ptr<wgengine::Engine> e,
                                           std::shared_ptr<wgengine::magicsock::Conn> mc,
                                           std::shared_ptr<net::lkdial::Dialer> dialer,
                                           std::shared_ptr<net::dns::Manager> dns,
                                           proxymap::Mapper* pm) {
  if (!mc) return base::Unexpected(base::NewError("nil magicsock.Conn"));
  if (!tundev) return base::Unexpected(base::NewError("nil tundev"));
  if (!logf) return base::Unexpected(base::NewError("nil logger"));
  if (!e) return base::Unexpected(base::NewError("nil Engine"));
  if (!pm) return base::Unexpected(base::NewError("nil proxymap.Mapper"));
  if (!dialer) return base::Unexpected(base::NewError("nil Dialer"));

  std::shared_ptr<Impl> ns(new Impl());
  ns->logf_ = std::move(logf);
  ns->tundev_ = std::move(tundev);
  ns->e_ = std::move(e);
  ns->mc_ = std::move(mc);
  ns->dialer_ = std::move(dialer);
  ns->dns_ = std::move(dns);
  ns->pm_ = pm;
  // Must come before the stack, the reader thread and the hooks exist, because it fills the
  // atomics that their callbacks may read.
  ns->init();

  // The stack: cubic, RACK when asked, the buffer ranges, as many held attempts as the TCP
  // forwarder takes in flight.
  base::ipstack::Options o;
  // The same MTU is given to the link endpoint below, so stack and endpoint agree on it.
  o.mtu = net::lktun::DefaultTUNMTU();
  o.rack = envknob::LookupBool("LK_NETSTACK_ENABLE_RACK").value_or(false);
  o.maxPending = uint32_t(maxInFlightConnectionAttempts());
  // The stack and the endpoint belong to the Impl and are shut down by its Close, so their
  // callbacks can use a plain pointer. A shared_ptr captured here would make the Impl own itself
  // and never be destroyed.
  Impl* raw = ns.get();
  auto s = base::ipstack::Stack::New(o, [raw](base::ipstack::Attempt a) {
    // tcpFwd_ is null until Start, so attempts arriving earlier are not passed on.
    if (raw->tcpFwd_) raw->tcpFwd_->OnAttempt(std::move(a));
  });
  // Returning here destroys a half-built Impl, whose destructor runs Close. That is why Close
  // tests the endpoint and the forwarders for null.
  if (!s) return base::Unexpected(base::Errorf("could not create netstack NIC: %v", s.error()));
  ns->ipstack_ = std::move(*s);
  // Inbound TCP segments of one batch from WireGuard are coalesced into super-packets.
  ns->linkEP_ = std::make_unique<linkEndpoint>(
      o.mtu, 1, [raw](const PacketBuffer& p) { return raw->outboundQueueForPacket(p); });
  // Has to precede Attach: that call starts the reader thread, which reads the sink without a
  // lock.
  ns->linkEP_->SetWireGuardSink([raw](PacketBufferPtr p) {
    base::Error err = raw->tundev_->InjectOutboundPacketBuffer(std::move(p));
    if (err) raw->logf_("netstack injectToWireGuard err: %v", err);
    return err;
  });
  ns->linkEP_->Attach(ns->ipstack_.get());

  // The wrapper is shared and can outlive this Impl, so its hooks hold a weak reference. Each call
  // locks it for its own duration; once the Impl is gone, the packet is dropped silently and the
  // GRO batch is handed back unchanged.
  std::weak_ptr<Impl> weak = ns;
  ns->tundev_->PostFilterPacketInboundFromWireGuard = [weak](net::packet::Parsed& p,
                                                             net::lktun::Wrapper& w,
                                                             net::lktun::GRO* g) {
    if (auto n = weak.lock()) return n->injectInbound(p, w, g);
    return std::pair<net::lktun::Response, net::lktun::GRO*>{net::lktun::Response::DropSilently, g};
  };
  ns->tundev_->PreFilterPacketOutboundToWireGuardNetstackIntercept = [weak](net::packet::Parsed& p,
                                                                            net::lktun::Wrapper& w,
                                                                            net::lktun::GRO* g) {
    if (auto n = weak.lock()) return n->handleLocalPackets(p, w, g);
    return std::pair<net::lktun::Response, net::lktun::GRO*>{net::lktun::Response::DropSilently, g};
  };
  {
    // Registered last, when ipstack_ is set, because the metric calls Stack() on each entry
    // without a check.
    std::lock_guard lock(instancesMu);
    instances().insert(ns.get());
  }
  return ns;
}

Impl::Impl() = default;

void Impl::init() {
  // A value outside 0 to 65535 is ignored rather than truncated: 70000 leaves loopbackPort_ unset
  // instead of turning into 4464.
  if (auto v = envknob::LookupInt("LK_DEBUG_NETSTACK_LOOPBACK_PORT"); v && *v >= 0 && *v <= 65535)
    loopbackPort_ = uint16_t(*v);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  ctxCancel_ = cancel;
  // Each atomic gets a non-null object at once, since readers such as isLocalIP and sourceFor
  // dereference what they load without testing it.
  auto none = std::make_shared<const net::ipset::ContainsIPFunc>();
  atomicIsLocalIPFunc_.Store(none);
  atomicIsVIPServiceIPFunc_.Store(none);
  atomicIPVIPServiceMap_.Store(std::make_shared<const types::netmap::IPServiceMappings>());
  atomicActiveVIPServices_.Store(std::make_shared<const std::set<larkcfg::ServiceName>>());
  selfAddrs_.Store(std::make_shared<const std::vector<Prefix>>());
}

Impl::~Impl() { (void)Close(); }

// Accepts an empty value (no backend), a shared_ptr to LocalBackend, or a shared_ptr to Backend.
// any_cast matches the exact type, so a shared_ptr to a class derived from Backend must be
// converted by the caller first. A null pointer or another type is fatal, as is a second Start.
base::Error Impl::Start(std::any lb) {
  if (lb.has_value()) {
    if (auto* b = std::any_cast<std::shared_ptr<ipnlocal::LocalBackend>>(&lb)) {
      if (!*b) base::Fatal("nil LocalBackend");
      lb_ = std::make_shared<localBackend>(*b);
    } else if (auto* t = std::any_cast<std::shared_ptr<Backend>>(&lb)) {
      if (!*t) base::Fatal("nil LocalBackend");
      lb_ = *t;
    } else {
      int status = 0;
      char* name = abi::__cxa_demangle(lb.type().name(), nullptr, nullptr, &status);
      // Falls back to the raw type name when demangling fails, because name is then null.
      base::Fatal(base::Sprintf("unexpected type for LocalBackend: %s",
                                std::string(status == 0 ? name : lb.type().name())));
    }
  }
  if (ready_.load()) base::Fatal("already started");
  if (ipstack_) {  // a stack made without its kernel side (unit tests) forwards nothing
    {
      // The counters page reads the forwarders under this lock.
      std::unique_lock lock(stackMu_);
      // Built under the exclusive lock so that a reader holding it shared sees both forwarders or
      // neither.
      tcpFwd_ = std::make_unique<TCPForwarder>(*this);
      udpFwd_ = std::make_unique<UDPForwarder>(*this);
    }
    // A failure here is only logged: TCP forwarding and the injection threads still start.
    if (base::Error err = udpFwd_->Start()) logf_("netstack: UDP forwarder: %v", err);
    // The closure keeps its own lookup object instead of going through udpFwd_, which Close
    // resets.
    udpEndpoint_ = [has = udpFwd_->EndpointLookup()](const AddrPort& local,
                                                     const AddrPort& remote) {
      return has(FlowID{local, remote});
    };
    tcpEndpoint_ = [has = tcpFwd_->EndpointLookup()](const AddrPort& local,
                                                     const AddrPort& remote) {
      return has(FlowID{local, remote});
    };
  }
  // The threads start only after lb_ and the forwarders are in place. Close joins them, so it must
  // not be called from either one.
  injectTasks_.emplace_back([this] {
    pthread_setname_np(pthread_self(), "ns-to-host");
    injectToHost();
  });
  injectTasks_.emplace_back([this] {
    pthread_setname_np(pthread_self(), "ns-loopback");
    injectLoopback();
  });
  // The exchange also catches a second Start that passed the earlier load before this one
  // finished.
  if (ready_.exchange(true)) base::Fatal("already started");
  return nullptr;
}

// Only the first call does the work, so an explicit Close followed by the destructor is fine. The
// order matters: whatever feeds or uses the stack is stopped before the stack itself is freed.
base::Error Impl::Close() {
  if (closed_.exchange(true)) return nullptr;
  {
    std::lock_guard lock(instancesMu);
    instances().erase(this);
  }
  // Cancelled first so that a queue reader woken by the steps below finds its context ended.
  if (ctxCancel_) ctxCancel_();
  if (tcpFwd_) tcpFwd_->Close();
  if (udpFwd_) udpFwd_->Close();
  // Must precede the joins: closing the queues wakes a thread waiting in Read at once, and it gets
  // null when nothing is left. It also detaches the stack, so no later delivery reaches it.
  if (linkEP_) linkEP_->Close();
  for (auto& t : injectTasks_) t.join();
  injectTasks_.clear();
  {
    // Waits for dialers still creating a socket under the shared lock. Later ones find ipstack_
    // null and fail with a closed error.
    std::unique_lock lock(stackMu_);
    tcpFwd_.reset();
    udpFwd_.reset();
    ipstack_.reset();
  }
  if (CurrentLeakMode() != LeakMode::kDisabled) {
    // Live counts buffers of the whole process, so the number includes packets held by any other
    // stack still running.
    if (int64_t live = PacketBuffer::Live(); live != 0) {
      const std::string msg =
          base::Sprintf("netstack: %d packet buffers not released (PacketBuffer)", live);
      if (CurrentLeakMode() == LeakMode::kPanic) base::Fatal(msg);
      logf_("%s", msg);
    }
  }
  return nullptr;
}

// Uses the function last stored by UpdateNetstackIPs; until the first network map arrives, that is
// the default one from init.
bool Impl::isLocalIP(const Addr& ip) const { return (*atomicIsLocalIPFunc_.Load())(ip); }
bool Impl::isVIPServiceIP(const Addr& ip) const { return (*atomicIsVIPServiceIPFunc_.Load())(ip); }

// Returns a copy, so the caller can compare sets without holding nicMu_.
std::set<Prefix> Impl::NICAddresses() const {
  std::lock_guard lock(nicMu_);
  return nic_;
}

// Changes only the recorded set. A duplicate is an error, which addSubnetAddress deliberately
// ignores because the network map may already have listed the address.
base::Error Impl::addNICAddress(const Prefix& p) {
  std::lock_guard lock(nicMu_);
  if (!nic_.insert(p).second) return base::NewError("address already exists");
  return nullptr;
}

base::Error Impl::removeNICAddress(const Prefix& p) {
  std::lock_guard lock(nicMu_);
  if (nic_.erase(p) == 0) return base::NewError("address not found");
  return nullptr;
}

// Recomputes the wanted addresses and applies only the difference. A null map wants nothing, so
// all goes except addresses pinned by open connections.
void Impl::UpdateNetstackIPs(std::shared_ptr<const types::netmap::NetworkMap> nm) {
  std::vector<Prefix> self, want;
  std::vector<Prefix> vip;
  if (nm) {
    if (nm->SelfNode.Valid()) {
      for (const auto& p : nm->SelfNode.Addresses()) self.push_back(p);
    }
    if (auto m = types::netmap::GetVIPServiceIPMap(nm.get())) {
      for (const auto& [name, addrs] : *m) {
        if (!addrs) continue;
        // A service address becomes a full-length prefix, /32 for IPv4 or /128 for IPv6, so it
        // matches just itself.
        for (const auto& a : *addrs) vip.push_back(base::netip::PrefixFrom(a, a.BitLen()));
      }
    }
  }
  atomicIsLocalIPFunc_.Store(
      std::make_shared<const net::ipset::ContainsIPFunc>(net::ipset::NewContainsIPFunc(self)));
  atomicIsVIPServiceIPFunc_.Store(
      std::make_shared<const net::ipset::ContainsIPFunc>(net::ipset::NewContainsIPFunc(vip)));
  selfAddrs_.Store(std::make_shared<const std::vector<Prefix>>(self));

  std::set<Prefix> newSet(self.begin(), self.end());
  // Subnet routes are added only when ProcessSubnets is set; the node's own and the service
  // addresses are added regardless.
  if (nm && ProcessSubnets && nm->SelfNode.Valid()) {
    for (const auto& p : nm->SelfNode.AllowedIPs()) newSet.insert(p);
  }
  newSet.insert(vip.begin(), vip.end());
  const std::set<Prefix> oldSet = NICAddresses();
  std::vector<Prefix> toAdd, toRemove;
  for (const auto& p : newSet)
    if (!oldSet.count(p)) toAdd.push_back(p);
  for (const auto& p : oldSet)
    if (!newSet.count(p)) toRemove.push_back(p);
  {
    std::lock_guard lock(mu_);
    std::erase_if(toRemove, [&](const Prefix& p) {
      return p.IsSingleIP() && connsOpenBySubnetIP_.count(p.Addr());
    });
  }
  for (const auto& p : toRemove) {
    if (base::Error err = removeNICAddress(p)) {
      logf_("netstack: could not deregister IP %s: %v", p.String(), err);
    } else {
      logf_("[v2] netstack: deregistered IP %s", p.String());
    }
  }
  for (const auto& p : toAdd) {
    if (!p.IsValid()) {
      logf_("netstack: [unexpected] skipping invalid IP (%v/%v)", p.Addr(), -1);
      continue;
    }
    if (base::Error err = addNICAddress(p)) {
      logf_("netstack: could not register IP %s: %v", p.String(), err);
    } else {
      logf_("[v2] netstack: registered IP %s", p.String());
    }
  }
}

// Counts connections per address and registers it only on the step from 0 to 1. Each call needs
// one matching removeSubnetAddress.
void Impl::addSubnetAddress(const Addr& ip) {
  int n;
  {
    std::lock_guard lock(mu_);
    n = ++connsOpenBySubnetIP_[ip];
  }
  if (n == 1) (void)addNICAddress(base::netip::PrefixFrom(ip, ip.BitLen()));
}

void Impl::removeSubnetAddress(const Addr& ip) {
  // mu_ is held while removeNICAddress takes nicMu_. Code needing both must keep that order, or
  // two threads could deadlock.
  std::lock_guard lock(mu_);
  auto it = connsOpenBySubnetIP_.find(ip);
  if (it == connsOpenBySubnetIP_.end()) return;
  // Of two connections, the first to end takes the count from 2 to 1 and changes nothing; the
  // second reaches 0 and unregisters the address.
  if (--it->second <= 0) {
    (void)removeNICAddress(base::netip::PrefixFrom(ip, ip.BitLen()));
    connsOpenBySubnetIP_.erase(it);
  }
}

void Impl::UpdateIPServiceMappings(const types::netmap::IPServiceMappings& m) {
  // The map is copied and published whole. mu_ keeps writers apart, while readers load the atomic.
  std::lock_guard lock(mu_);
  atomicIPVIPServiceMap_.Store(std::make_shared<const types::netmap::IPServiceMappings>(m));
}

void Impl::UpdateActiveVIPServices(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  auto set = std::make_shared<std::set<larkcfg::ServiceName>>();
  for (const auto& n : names) {
    larkcfg::ServiceName s(n);
    // Validate returns an error for a bad name; such names all collapse into one default
    // ServiceName entry instead of rejecting the list.
    set->insert(s.Validate() ? larkcfg::ServiceName() : s);
  }
  atomicActiveVIPServices_.Store(std::move(set));
}

// Picks the first of the node's addresses in dst's family. With none, dialSocket skips the bind
// and the kernel chooses the source.
std::optional<Addr> Impl::sourceFor(const Addr& dst) const {
  for (const auto& p : *selfAddrs_.Load())
    if (p.Addr().Is4() == dst.Is4()) return p.Addr();
  return std::nullopt;
}

namespace {

// Makes a socket of the stack's namespace, bound to the node's address when it has one, and
// starts connecting it to dst (a stream socket's connect goes on in the background).
base::Result<std::pair<std::shared_ptr<base::net::NetFD>, int>> dialSocket(
    base::ipstack::Stack& s, int type, const AddrPort& dst, const std::optional<Addr>& src) {
  const int domain = dst.Addr().Is4() ? AF_INET : AF_INET6;
  auto fd = s.Socket(domain, type, true);
  if (!fd) return base::Unexpected(fd.error());
  auto nfd = base::net::NetFD::New(*fd);
  // NetFD owns the descriptor only once New succeeds; on failure it is still ours to close.
  if (!nfd) {
    ::close(*fd);
    return base::Unexpected(nfd.error());
  }
  if (src) {
    sockaddr_storage ss{};
    // Port 0 fixes only the address and lets the kernel pick a free port.
    socklen_t len = base::net::ToSockaddr(base::netip::AddrPortFrom(*src, 0), &ss);
    if (::bind((*nfd)->Sysfd(), reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      // Saved before Close, which may overwrite errno.
      const int e = errno;
      (*nfd)->Close();
      return base::Unexpected(base::SyscallErr("bind", e));
    }
  }
  sockaddr_storage ss{};
  socklen_t len = base::net::ToSockaddr(dst, &ss);
  // EINPROGRESS is the normal result of a non-blocking stream connect; DialContextTCP waits for
  // the outcome.
  if (::connect((*nfd)->Sysfd(), reinterpret_cast<sockaddr*>(&ss), len) < 0 &&
      errno != EINPROGRESS) {
    const int e = errno;
    (*nfd)->Close();
    return base::Unexpected(base::SyscallErr("connect", e));
  }
  // The raw number is for socket calls only and is valid just as long as the NetFD beside it stays
  // open.
  return std::pair{*nfd, (*nfd)->Sysfd()};
}

}  // namespace

base::Result<std::unique_ptr<base::net::Conn>> Impl::DialContextTCP(const base::Context& ctx,
                                                                    const AddrPort& dst) {
  std::shared_lock stackLock(stackMu_);
  if (!ipstack_) return base::Unexpected(base::NewError("netstack: closed"));
  auto sock = dialSocket(*ipstack_, SOCK_STREAM, dst, sourceFor(dst.Addr()));
  // Released before the wait, so a slow connect does not hold up Close, which needs this lock
  // exclusively.
  stackLock.unlock();
  if (!sock) return base::Unexpected(sock.error());
  auto [nfd, fd] = *sock;
  // The context cancels the connect: its end wakes the wait.
  auto stop = base::AfterFunc(ctx, [nfd = nfd] { nfd->Wake(); });
  for (;;) {
    // Tested on each round because Wake only ends the wait; the reason has to be read from the
    // context.
    if (base::Error err = ctx.Err()) {
      stop();
      nfd->Close();
      return base::Unexpected(err);
    }
    if (base::Error err = nfd->WaitReady(base::net::NetFD::kWrite)) {
      stop();
      nfd->Close();
      return base::Unexpected(err);
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    // Writability alone does not mean success: a refused connect also makes the socket writable,
    // and SO_ERROR tells them apart.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
      stop();
      nfd->Close();
      return base::Unexpected(base::SyscallErr("connect", soerr));
    }
    // No error but no peer address either means the wake came before the connect finished, so the
    // loop waits again.
    if (sockName(fd, true).IsValid()) break;
  }
  stop();
  return std::unique_ptr<base::net::Conn>(new fdConn(nfd, "tcp", sockName(fd, false), dst));
}

// The context goes unused because connecting a datagram socket only records the peer and completes
// at once.
base::Result<std::unique_ptr<base::net::Conn>> Impl::DialContextUDP(const base::Context&,
                                                                    const AddrPort& dst) {
  std::shared_lock stackLock(stackMu_);
  if (!ipstack_) return base::Unexpected(base::NewError("netstack: closed"));
  auto sock = dialSocket(*ipstack_, SOCK_DGRAM, dst, sourceFor(dst.Addr()));
  stackLock.unlock();
  if (!sock) return base::Unexpected(sock.error());
  auto [nfd, fd] = *sock;
  return std::unique_ptr<base::net::Conn>(new fdConn(nfd, "udp", sockName(fd, false), dst));
}

void Impl::InjectOutbound(std::span<const uint8_t> pkt) {
  PacketBufferPtr b = PacketBuffer::New(pkt);
  // A packet longer than kCapacity yields null, as no segmentation options are passed, and is
  // dropped without a log line.
  if (!b) return;
  // The packet goes where the stack's own packets to that client go: a local client's refusal
  // to the host, a peer's toward WireGuard. It is sent from the packet path (the tunnel's reader,
  // a receive task, the loopback task) or a handshake's timer, which may be the very task that
  // empties the way it takes: it never waits, and is dropped when that way is full (the client's
  // retransmitted packet gets another answer).
  const outboundQueue q = linkEP_ ? outboundQueueForPacket(*b) : outboundQueueWireGuard;
  base::Error err = q == outboundQueueWireGuard
                        ? tundev_->TryInjectOutboundPacketBuffer(std::move(b))
                        : linkEP_->TryQueue(q, b);
  // A closed queue is expected during shutdown, so it is neither counted nor logged.
  if (!err || err == ErrClosedForSend) return;
  // One line per thousand drops: a flood of refusals must not become a flood of log lines.
  static std::atomic<uint64_t> dropped{0};
  // fetch_add returns the old value, so drops 1, 1001 and 2001 are logged. The counter is static
  // and shared by every Impl.
  if (dropped.fetch_add(1, std::memory_order_relaxed) % 1000 == 0)
    logf_("netstack: dropped an answer toward %s: %v",
          q == outboundQueueWireGuard ? "WireGuard"
          : q == outboundQueueHost    ? "the host"
                                      : "the stack",
          err);
}

// Without a backend the answer is false.
bool Impl::ShouldForwardToVia(const Addr& via) const { return lb_ && lb_->ShouldForwardToVia(via); }

TCPFlowHandler Impl::TCPHandlerForDst(const AddrPort& src, const AddrPort& dst) {
  if (!lb_) return {};
  return lb_->TCPHandlerForDst(src, dst);
}

// The hook is optional. When unset, the false flag lets a caller tell a missing hook from one that
// answered with an empty handler.
std::pair<TCPFlowHandler, bool> Impl::TCPHandlerForFlow(const AddrPort& src, const AddrPort& dst) {
  if (!GetTCPHandlerForFlow) return {{}, false};
  return GetTCPHandlerForFlow(src, dst);
}

std::pair<UDPFlowHandler, bool> Impl::UDPHandlerForFlow(const AddrPort& src, const AddrPort& dst) {
  if (!GetUDPHandlerForFlow) return {{}, false};
  return GetUDPHandlerForFlow(src, dst);
}

}  // namespace wgengine::netstack

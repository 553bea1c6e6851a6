// The TCP and UDP forwarders over a real stack: a kernel client in a namespace of its own
// reaches the stack through a TUN; backends listen on this process's loopback, where the
// daemon's own services would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/io/io.h"
#include "base/ipstack/ipstack.h"
#include "base/ipstack/packet.h"
#include "base/workerpool.h"
#include "envknob/envknob.h"
#include "health/tracker.h"
#include "net/dns/manager.h"
#include "net/lkdial/lkdial.h"
#include "net/netmon/netmon.h"
#include "proxymap/proxymap.h"
#include "testing/nettest/nettest.h"
#include "util/clientmetric/clientmetric.h"
#include "util/eventbus/bus.h"
#include "wgengine/netstack/flowhost.h"
#include "wgengine/netstack/tcpforward.h"
#include "wgengine/netstack/testdns_test.h"
#include "wgengine/netstack/udpforward.h"

// A namespace of its own: the module's test files share unity batches.
namespace wgengine::netstack::forward_test {
namespace {

using base::netip::Addr;
using base::netip::AddrPort;
using base::netip::MustParseAddr;
using testing::nettest::Eventually;

constexpr const char* kClient4 = "100.101.1.2";
constexpr const char* kClient6 = "fd7a:115c:a1e0::2";
constexpr const char* kNode4 = "100.100.1.1";
constexpr const char* kNode6 = "fd7a:115c:a1e0::1";
constexpr const char* kVIP = "100.100.2.2";
// 4via6 addresses of site 1 holding 127.0.0.1: the daemon's own loopback stands in for a
// subnet host, so no traffic leaves this machine.
constexpr const char* kViaLoopback = "fd7a:115c:a1e0:b1a:0:1:7f00:1";

// One outbound TCP segment or ICMP message toward the client, as the test sees it.
struct Out {
  int proto = 0;
  uint16_t sport = 0, dport = 0;
  uint8_t flags = 0;
  std::chrono::steady_clock::time_point at;
};

std::optional<Out> ParseOut(std::span<const uint8_t> p) {
  Out o;
  o.at = std::chrono::steady_clock::now();
  size_t ip;
  if (p.size() >= 20 && p[0] >> 4 == 4) {
    o.proto = p[9], ip = size_t(p[0] & 15) * 4;
  } else if (p.size() >= 40 && p[0] >> 4 == 6) {
    o.proto = p[6], ip = 40;
  } else {
    return std::nullopt;
  }
  if (o.proto == 6 && p.size() >= ip + 20) {
    o.sport = uint16_t(p[ip] << 8 | p[ip + 1]);
    o.dport = uint16_t(p[ip + 2] << 8 | p[ip + 3]);
    o.flags = p[ip + 13];
  }
  return o;
}

constexpr uint8_t kSYN = 0x02, kRST = 0x04, kACK = 0x10;

// A setting the test changes while flow tasks read it.
template <class T>
class Guarded {
 public:
  Guarded& operator=(T v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
    return *this;
  }
  T Get() const {
    std::lock_guard lock(mu_);
    return v_;
  }

 private:
  mutable std::mutex mu_;  // guards v_
  T v_{};
};

// The stack, a forwarder pair and the client's namespace.
class Env : public FlowHost {
 public:
  explicit Env(base::Clock& clock = base::RealClock()) : tcp_(*this), udp_(*this, clock) {}
  ~Env() override { Stop(); }

  // False (with a failure) when the stack or the client cannot be made.
  bool Start() {
    cli_ = testing::nettest::Netns::New("fwdc");
    if (!cli_) return false;
    cli_->RunIn([&] {
      ctun_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      ifreq ifr{};
      std::strcpy(ifr.ifr_name, "ctun0");
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
      if (ioctl(ctun_, TUNSETIFF, &ifr) < 0 ||
          ioctl(ctun_, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) {
        close(ctun_);
        ctun_ = -1;
      }
    });
    if (ctun_ < 0) {
      ADD_FAILURE() << "client tun";
      return false;
    }
    cli_->MustRun(std::string("ip link set ctun0 mtu 1280 up && ip addr add ") + kClient4 +
                  "/32 dev ctun0 && ip addr add " + kClient6 +
                  "/128 dev ctun0 nodad && ip route add 100.64.0.0/10 dev ctun0 && "
                  "ip -6 route add fd7a:115c:a1e0::/48 dev ctun0");
    auto s = base::ipstack::Stack::New(
        {}, [this](base::ipstack::Attempt a) { tcp_.OnAttempt(std::move(a)); });
    if (!s) {
      ADD_FAILURE() << "Stack::New: " << s.error().String();
      return false;
    }
    stack_ = std::move(*s);
    if (base::Error err = udp_.Start()) {
      ADD_FAILURE() << err.String();
      return false;
    }
    in_ = std::thread([this] { pumpIn(); });
    out_ = std::thread([this] { pumpOut(); });
    return true;
  }

  // Closes the forwarders with whatever is live, then the stack and the namespace.
  void Stop() {
    tcp_.Close();
    udp_.Close();
    stop_ = true;
    if (in_.joinable()) in_.join();
    if (out_.joinable()) out_.join();
  }

  // --- FlowHost ---
  types::logger::Logf Logf() const override {
    return [this](std::string_view f, std::span<const types::logger::Arg> a) {
      std::lock_guard lock(mu_);
      logs_.push_back(types::logger::FormatLine(f, a));
    };
  }
  base::ipstack::Stack& Stack() override { return *stack_; }
  void InjectOutbound(std::span<const uint8_t> pkt) override { toClient(pkt, nullptr); }
  bool IsLocalIP(const Addr& ip) const override {
    return ip == MustParseAddr(kNode4) || ip == MustParseAddr(kNode6);
  }
  bool IsVIPServiceIP(const Addr& ip) const override { return ip == MustParseAddr(kVIP); }
  void AddSubnetAddress(const Addr& ip) override {
    std::lock_guard lock(mu_);
    subnets_[ip]++;
  }
  void RemoveSubnetAddress(const Addr& ip) override {
    std::lock_guard lock(mu_);
    if (--subnets_[ip] == 0) subnets_.erase(ip);
  }
  std::optional<uint16_t> LoopbackPort() const override { return loopbackPort.Get(); }
  net::dns::Manager* DNS() const override { return dns.Get(); }
  proxymap::Mapper& ProxyMapper() const override { return pm_; }
  bool ShouldForwardToVia(const Addr&) const override { return viaAllowed.Get(); }
  TCPFlowHandler TCPHandlerForDst(const AddrPort& src, const AddrPort& dst) override {
    auto f = tcpForDst.Get();
    return f ? f(src, dst) : nullptr;
  }
  std::pair<TCPFlowHandler, bool> TCPHandlerForFlow(const AddrPort& src,
                                                    const AddrPort& dst) override {
    auto f = tcpHook.Get();
    return f ? f(src, dst) : std::pair<TCPFlowHandler, bool>{};
  }
  std::pair<UDPFlowHandler, bool> UDPHandlerForFlow(const AddrPort& src,
                                                    const AddrPort& dst) override {
    auto f = udpHook.Get();
    return f ? f(src, dst) : std::pair<UDPFlowHandler, bool>{};
  }

  // --- test's view ---
  int Subnet(const std::string& ip) {
    std::lock_guard lock(mu_);
    auto it = subnets_.find(MustParseAddr(ip));
    return it == subnets_.end() ? 0 : it->second;
  }
  int Logged(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& l : logs_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string Logs() {
    std::lock_guard lock(mu_);
    std::string all;
    for (auto& l : logs_) all += l + "\n";
    return all;
  }
  // Outbound TCP segments to the client's port, and ICMP messages when port is 0.
  std::vector<Out> Sent(uint16_t clientPort) {
    std::lock_guard lock(mu_);
    std::vector<Out> v;
    for (auto& o : out_log_)
      if (clientPort ? o.proto == 6 && o.dport == clientPort : o.proto == 1 || o.proto == 58)
        v.push_back(o);
    return v;
  }
  std::vector<Out> SentAll() {
    std::lock_guard lock(mu_);
    return out_log_;
  }
  const testing::nettest::Netns& Client() const { return *cli_; }
  proxymap::Mapper& PM() { return pm_; }

  TCPForwarder& TCP() { return tcp_; }
  UDPForwarder& UDP() { return udp_; }

  Guarded<std::optional<uint16_t>> loopbackPort;
  Guarded<net::dns::Manager*> dns;
  Guarded<bool> viaAllowed;
  Guarded<std::function<TCPFlowHandler(const AddrPort&, const AddrPort&)>> tcpForDst;
  Guarded<std::function<std::pair<TCPFlowHandler, bool>(const AddrPort&, const AddrPort&)>> tcpHook;
  Guarded<std::function<std::pair<UDPFlowHandler, bool>(const AddrPort&, const AddrPort&)>> udpHook;

 private:
  void toClient(std::span<const uint8_t> pkt, const base::ipstack::VnetHdr* h) {
    if (auto o = ParseOut(pkt)) {
      std::lock_guard lock(mu_);
      out_log_.push_back(*o);
    }
    base::ipstack::VnetHdr zero;
    iovec iov[2] = {{const_cast<base::ipstack::VnetHdr*>(h ? h : &zero), sizeof zero},
                    {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
    (void)!writev(ctun_, iov, 2);
  }
  void pumpIn() {
    std::vector<uint8_t> buf(65536 + 64);
    while (!stop_) {
      pollfd p{ctun_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      base::ipstack::VnetHdr h;
      iovec iov[2] = {{&h, sizeof h}, {buf.data(), buf.size()}};
      ssize_t n = readv(ctun_, iov, 2);
      if (n > ssize_t(sizeof h)) (void)stack_->WriteInbound({buf.data(), size_t(n) - sizeof h}, &h);
    }
  }
  void pumpOut() {
    std::vector<uint8_t> buf(65536 + 64);
    while (!stop_) {
      base::ipstack::VnetHdr h;
      auto n = stack_->ReadOutbound(buf, &h, 50 * base::Millisecond);
      if (n && *n) toClient({buf.data(), *n}, &h);
    }
  }

  // Declared before the forwarders, whose tasks use them until the forwarders are destroyed.
  mutable std::mutex mu_;  // guards the three below
  mutable std::vector<std::string> logs_;
  std::map<Addr, int> subnets_;
  std::vector<Out> out_log_;
  std::unique_ptr<testing::nettest::Netns> cli_;
  int ctun_ = -1;
  mutable proxymap::Mapper pm_;
  std::unique_ptr<base::ipstack::Stack> stack_;
  TCPForwarder tcp_;
  UDPForwarder udp_;
  std::atomic<bool> stop_{false};
  std::thread in_, out_;

 public:
  // Declared last: destroyed first, so the forwarders end before the stack they use.
  struct Closer {
    Env* e;
    ~Closer() { e->Stop(); }
  } closer_{this};
};

#define REQUIRE_ENV(env)     \
  LK_NETTEST_REQUIRE_ROOT(); \
  ASSERT_TRUE((env).Start())

// A TCP server on this process's 127.0.0.1 (an ephemeral port), serving each connection with
// serve on a thread of its own.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serve, int backlog = 16)
      : serve_(std::move(serve)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(fd_, backlog), 0);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~LoopbackServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
  }
  // Starts accepting (a test may first leave the accept queue full).
  void Run() {
    acceptor_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, c] {
          serve_(c);
          close(c);
        });
      }
    });
  }
  uint16_t Port() const { return port_; }
  int Fd() const { return fd_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

void Echo(int fd) {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    if (write(fd, buf, size_t(n)) != n) return;
}

sockaddr_storage SockAddr(const std::string& ip, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  *len = base::net::ToSockaddr(base::netip::AddrPortFrom(MustParseAddr(ip), port), &ss);
  return ss;
}

// Connects from the client's namespace; the socket (5 s timeouts) and the connect's errno.
std::pair<int, int> Dial(const Env& env, const std::string& ip, uint16_t port) {
  int fd = -1, err = 0;
  env.Client().RunIn([&] {
    socklen_t len;
    sockaddr_storage ss = SockAddr(ip, port, &len);
    fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    err = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
  });
  return {fd, err};
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return base::net::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).Port();
}

std::string ReadAll(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  return got;
}

// A handler that writes text and closes.
TCPFlowHandler Says(std::string text) {
  return [text](std::unique_ptr<base::net::Conn> c) {
    c->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    c->Close();
  };
}

using testdns::DNS;

// Each road of a TCP attempt, from the client's side: who answers, or that it is reset and
// never sees a SYN-ACK.
TEST(TCPForwarder, Roads) {
  Env env;
  REQUIRE_ENV(env);
  DNS dns;
  env.dns = dns.m.get();
  LoopbackServer echo(Echo);
  echo.Run();
  const uint16_t p = echo.Port();
  env.loopbackPort = p;
  env.tcpForDst = [](const AddrPort&, const AddrPort& dst) -> TCPFlowHandler {
    return dst.Port() == 4444 ? Says("dispatch") : nullptr;
  };
  env.tcpHook = [](const AddrPort&, const AddrPort& dst) -> std::pair<TCPFlowHandler, bool> {
    if (dst.Port() == 4445) return {Says("hook"), true};
    if (dst.Port() == 4446) return {nullptr, true};
    return {nullptr, false};
  };
  auto& viaDropped = MetricViaHostScopedDropped();

  struct Case {
    const char* name;
    std::string ip;
    uint16_t port;
    bool via;
    std::string want;  // the reply to "ping"; "" for a reset
  } cases[] = {
      {"node address to its loopback", kNode4, p, false, "ping"},
      {"node IPv6 address to 127.0.0.1", kNode6, p, false, "ping"},
      {"node address, no listener", kNode4, 1, false, ""},
      {"backend dispatch", kNode4, 4444, false, "dispatch"},
      {"hook with a handler", kNode4, 4445, false, "hook"},
      {"hook without a handler", kNode4, 4446, false, ""},
      {"quad-100 on the loopback port", "100.100.100.100", p, false, "ping"},
      {"quad-100 IPv6 on the loopback port (::1 has no listener)", "fd7a:115c:a1e0::53", p, false,
       ""},
      {"quad-100 on another port", "100.100.100.100", 80, false, ""},
      {"VIP service address", kVIP, p, false, ""},
      {"4via6 allowed", kViaLoopback, p, true, "ping"},
      {"4via6 host-scoped", kViaLoopback, p, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.viaAllowed = c.via;
    int64_t viaBefore = viaDropped.Value();
    auto [fd, err] = Dial(env, c.ip, c.port);
    uint16_t cport = LocalPort(fd);
    if (c.want.empty()) {
      EXPECT_EQ(err, ECONNREFUSED) << strerror(err);
      for (const Out& o : env.Sent(cport))
        EXPECT_NE(o.flags & (kSYN | kACK), kSYN | kACK) << "a refused attempt saw a SYN-ACK";
    } else {
      ASSERT_EQ(err, 0) << strerror(err);
      ASSERT_EQ(write(fd, "ping", 4), 4);
      shutdown(fd, SHUT_WR);
      EXPECT_EQ(ReadAll(fd), c.want);
    }
    close(fd);
    bool refusedVia = std::string(c.ip) == kViaLoopback && !c.via;
    EXPECT_EQ(viaDropped.Value() - viaBefore, refusedVia ? 1 : 0);
  }
  EXPECT_EQ(env.Logged("netstack: rejecting TCP connection to host-scoped 4via6 target "
                       "127.0.0.1:" +
                       std::to_string(p) + " from [" + kClient6 + "]:"),
            1)
      << env.Logs();
  // The 4via6 address's registrations all ended with their attempts; quad-100's stay.
  EXPECT_TRUE(Eventually([&] { return env.Subnet(kViaLoopback) == 0; }, 3 * base::Second));
  EXPECT_GT(env.Subnet("100.100.100.100"), 0);
  EXPECT_EQ(env.Subnet(kNode4), 0);

  // DNS over TCP to quad-100, asked by dig.
  for (const char* server : {"100.100.100.100", "fd7a:115c:a1e0::53"}) {
    auto [rc, out] = env.Client().Run(std::string("dig +tcp +short +time=3 +tries=1 @") + server +
                                      " a.ts.example. A 2>&1");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "100.64.0.1\n") << server;
  }
  EXPECT_TRUE(Eventually([&] { return env.TCP().InFlight() == 0; }, 3 * base::Second));

  // The keepalive knobs apply to every stack-side connection, and keepalive is on.
  envknob::Setenv("LK_NETSTACK_KEEPALIVE_IDLE", "30s");
  envknob::Setenv("LK_NETSTACK_KEEPALIVE_INTERVAL", "7s");
  struct Unset {
    ~Unset() {
      envknob::Setenv("LK_NETSTACK_KEEPALIVE_IDLE", "");
      envknob::Setenv("LK_NETSTACK_KEEPALIVE_INTERVAL", "");
    }
  } unset;
  // A handler's connection is the stack's endpoint until the handler drops it.
  const auto lookup = env.TCP().EndpointLookup();
  std::atomic<bool> heldEndpoint{false};
  Guarded<FlowID> handled;
  env.tcpForDst = [&](const AddrPort& src, const AddrPort& dst) -> TCPFlowHandler {
    handled = FlowID{dst, src};
    return [&](std::unique_ptr<base::net::Conn> c) {
      heldEndpoint = lookup(handled.Get());
      int idle = 0, intvl = 0, on = 0;
      socklen_t l = sizeof(int);
      auto* sc = dynamic_cast<base::net::SysConn*>(c.get());
      ASSERT_TRUE(sc);
      sc->Control([&](int fd) {
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &l);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &l);
        getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &l);
      });
      Says(std::to_string(idle) + " " + std::to_string(intvl) + " " +
           std::to_string(on))(std::move(c));
    };
  };
  auto [fd, err] = Dial(env, kNode4, 4444);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(ReadAll(fd), "30 7 1");
  close(fd);
  EXPECT_TRUE(heldEndpoint);
  EXPECT_TRUE(Eventually([&] { return !lookup(handled.Get()); }, 3 * base::Second))
      << "endpoint outlived the handler's connection";
}

// A node-address connection: the client's handshake is answered only once the backend accepted
// the dial; the backend sees 127.0.0.1, and the proxy mapper names the client while the
// connection lives. Half-close works both ways.
TEST(TCPForwarder, DialFirstIdentityHalfClose) {
  Env env;
  REQUIRE_ENV(env);
  std::atomic<uint16_t> peerPort{0};
  // The backend reads to the end, then answers what it read and "+bye".
  LoopbackServer b(
      [&](int fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
        EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        peerPort = ntohs(peer.sin_port);
        std::string got = ReadAll(fd);
        std::string reply = got + "+bye";
        (void)!write(fd, reply.data(), reply.size());
      },
      0);
  // Fill the accept queue (backlog 0 holds one) so the forwarder's dial waits.
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(b.Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  std::pair<int, int> dialed{-1, 0};
  std::thread client([&] { dialed = Dial(env, kNode4, b.Port()); });
  // The attempt waits in the forwarder; the client sees no SYN-ACK.
  ASSERT_TRUE(Eventually([&] { return env.TCP().InFlight() == 1; }, 3 * base::Second));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const Out& o : env.SentAll())
    EXPECT_NE(o.flags & (kSYN | kACK), kSYN | kACK) << "SYN-ACK while the dial waits";
  // Free the queue: the dial's retransmitted SYN is taken, then the client's handshake ends.
  int taken = accept4(b.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(taken, 0);
  auto freed = std::chrono::steady_clock::now();
  close(taken);
  close(filler);
  b.Run();
  client.join();
  auto [fd, err] = dialed;
  ASSERT_EQ(err, 0) << strerror(err) << env.Logs();
  uint16_t cport = LocalPort(fd);
  bool sawSynAck = false;
  for (const Out& o : env.Sent(cport)) {
    if ((o.flags & (kSYN | kACK)) == (kSYN | kACK)) {
      sawSynAck = true;
      EXPECT_GT(o.at, freed) << "the SYN-ACK came before the backend accepted";
    }
  }
  EXPECT_TRUE(sawSynAck);
  // The record ends once the stack has the connection (just after the client's ACK).
  EXPECT_TRUE(Eventually([&] { return env.TCP().InFlight() == 0; }, 3 * base::Second));

  // The identity of the backend's peer, while the connection lives.
  ASSERT_TRUE(Eventually([&] { return peerPort != 0; }, 3 * base::Second));
  AddrPort seen = base::netip::AddrPortFrom(MustParseAddr("127.0.0.1"), peerPort);
  auto who = env.PM().WhoIsIPPort("tcp", seen);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->String(), kClient4);
  // The stack has the flow's endpoint while the connection lives, and only for its 4-tuple.
  const FlowID flow{base::netip::AddrPortFrom(MustParseAddr(kNode4), b.Port()),
                    base::netip::AddrPortFrom(MustParseAddr(kClient4), cport)};
  const auto lookup = env.TCP().EndpointLookup();
  EXPECT_TRUE(lookup(flow));
  EXPECT_FALSE(env.TCP().HasEndpoint(
      {flow.local, base::netip::AddrPortFrom(flow.remote.Addr(), uint16_t(cport + 1))}));

  // Client half-closes; the backend sees the end and still answers.
  ASSERT_EQ(write(fd, "abc", 3), 3);
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadAll(fd), "abc+bye");
  close(fd);
  EXPECT_TRUE(Eventually([&] { return !env.PM().WhoIsIPPort("tcp", seen); }, 3 * base::Second))
      << "mapping outlived the connection";
  EXPECT_TRUE(Eventually([&] { return !lookup(flow); }, 3 * base::Second))
      << "endpoint outlived the connection";
  EXPECT_TRUE(Eventually(
      [&] { return env.Logged("[v2] netstack: forwarder connection to 127.0.0.1:") == 1; },
      3 * base::Second));

  // The backend half-closes first: the client reads to the end, then still sends.
  std::mutex lateMu;
  std::optional<std::string> late;
  LoopbackServer first([&](int fd) {
    (void)!write(fd, "hello", 5);
    shutdown(fd, SHUT_WR);
    std::string got = ReadAll(fd);
    std::lock_guard lock(lateMu);
    late = got;
  });
  first.Run();
  auto [fd2, err2] = Dial(env, kNode4, first.Port());
  ASSERT_EQ(err2, 0) << strerror(err2);
  EXPECT_EQ(ReadAll(fd2), "hello");
  ASSERT_EQ(write(fd2, "late", 4), 4);
  shutdown(fd2, SHUT_WR);
  char c;
  EXPECT_EQ(read(fd2, &c, 1), 0);  // the forwarder closes once both directions ended
  close(fd2);
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(lateMu);
        return late.has_value();
      },
      3 * base::Second));
  EXPECT_EQ(*late, "late");
  EXPECT_EQ(env.Logged("proxy connection closed with error"), 0) << env.Logs();
}

// Dials to local backends hold ports of their own. In a namespace whose connects have four ports,
// four held dials to one backend take them all; a dial to a second backend then fails rather than
// share a port, which would give both backends one peer address for two clients.
TEST(TCPForwarder, LocalBackendDialsShareNoPort) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = testing::nettest::Netns::New("fwdp");
  ASSERT_TRUE(ns);
  ns->RunIn([] {
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40003";
    auto listen = [](uint16_t port) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
      EXPECT_EQ(::listen(fd, 16), 0);
      return fd;
    };
    const int l1 = listen(39001), l2 = listen(39002);
    const AddrPort b1 = base::netip::AddrPortFrom(MustParseAddr("127.0.0.1"), 39001);
    const AddrPort b2 = base::netip::AddrPortFrom(MustParseAddr("127.0.0.1"), 39002);
    std::vector<int> held;
    std::set<uint16_t> ports;
    for (int i = 0; i < 4; i++) {
      auto fd = StartBackendConnect(b1, true);
      ASSERT_TRUE(fd) << fd.error().String();
      held.push_back(*fd);
      ports.insert(LocalPort(*fd));
    }
    EXPECT_EQ(ports.size(), 4u);
    auto other = StartBackendConnect(b2, true);
    EXPECT_FALSE(other) << "a dial to another backend took held port " << LocalPort(*other);
    if (other) held.push_back(*other);
    // Once a held dial ends (reset, so that its port is free at once), the other backend's dial
    // takes its port.
    linger reset{1, 0};
    setsockopt(held[0], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(held[0]);
    held.erase(held.begin());
    ASSERT_TRUE(Eventually(
        [&] {
          auto fd = StartBackendConnect(b2, true);
          if (fd) held.push_back(*fd);
          return bool(fd);
        },
        5 * base::Second));
    for (int fd : held) close(fd);
    close(l1);
    close(l2);
  });
}

// Many flows live at once, each half-closed by its client and answered only once all are: the
// splicing holds no thread per flow, and every flow still ends cleanly both ways.
TEST(TCPForwarder, ManyHalfClosedFlowsHoldNoThreads) {
  Env env;
  REQUIRE_ENV(env);
  constexpr int kFlows = 64;
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;  // backends that read their client's end
  bool answer = false;
  LoopbackServer b(
      [&](int fd) {
        std::string reply = ReadAll(fd) + "+bye";
        std::unique_lock lock(mu);
        ended++;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return answer; });
        lock.unlock();
        (void)!write(fd, reply.data(), reply.size());
      },
      kFlows);
  b.Run();
  const int poolBefore = base::SharedPool().Threads();
  std::vector<int> fds;
  for (int i = 0; i < kFlows; i++) {
    auto [fd, err] = Dial(env, kNode4, b.Port());
    ASSERT_EQ(err, 0) << i << ": " << strerror(err);
    const std::string msg = "flow" + std::to_string(i);
    ASSERT_EQ(write(fd, msg.data(), msg.size()), ssize_t(msg.size()));
    shutdown(fd, SHUT_WR);
    fds.push_back(fd);
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ended == kFlows; }))
        << ended << " of " << kFlows << " backends saw their client's end";
    EXPECT_LT(base::SharedPool().Threads(), poolBefore + kFlows / 2)
        << "the held flows took pool threads";
    answer = true;
    cv.notify_all();
  }
  for (int i = 0; i < kFlows; i++) {
    EXPECT_EQ(ReadAll(fds[size_t(i)]), "flow" + std::to_string(i) + "+bye");
    close(fds[size_t(i)]);
  }
  EXPECT_TRUE(Eventually(
      [&] { return env.Logged("[v2] netstack: forwarder connection to 127.0.0.1:") == kFlows; },
      5 * base::Second));
  EXPECT_EQ(env.Logged("proxy connection closed with error"), 0) << env.Logs();
}

// A client that resets its connection ends the flow: the backend sees the end, and the error of
// that direction is logged once both directions ended.
TEST(TCPForwarder, ClientResetEndsTheFlow) {
  Env env;
  REQUIRE_ENV(env);
  std::atomic<bool> backendEnded{false};
  LoopbackServer b([&](int fd) {
    (void)ReadAll(fd);
    backendEnded = true;
  });
  b.Run();
  auto [fd, err] = Dial(env, kNode4, b.Port());
  ASSERT_EQ(err, 0) << strerror(err);
  ASSERT_EQ(write(fd, "x", 1), 1);
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
  EXPECT_TRUE(Eventually([&] { return backendEnded.load(); }, 5 * base::Second));
  EXPECT_TRUE(Eventually(
      [&] { return env.Logged("proxy connection closed with error: client -> backend: ") == 1; },
      5 * base::Second))
      << env.Logs();
}

// An IPv4 SYN from src:sport to dst:dport with good checksums.
std::vector<uint8_t> SynPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  std::vector<uint8_t> p(40);
  base::ipstack::FlowKey k;
  k.family = 4;
  inet_pton(AF_INET, src, k.src);
  inet_pton(AF_INET, dst, k.dst);
  p[0] = 0x45, p[3] = 40, p[8] = 64, p[9] = 6;
  std::memcpy(&p[12], k.src, 4);
  std::memcpy(&p[16], k.dst, 4);
  uint16_t c = base::ipstack::ChecksumFinish(base::ipstack::ChecksumAdd({p.data(), 20}, 0));
  p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
  uint8_t* t = &p[20];
  t[0] = uint8_t(sport >> 8), t[1] = uint8_t(sport), t[2] = uint8_t(dport >> 8);
  t[3] = uint8_t(dport), t[7] = 1, t[12] = 5 << 4, t[13] = kSYN, t[14] = 0xff, t[15] = 0xff;
  c = base::ipstack::ChecksumFinish(
      base::ipstack::ChecksumAdd({t, 20}, base::ipstack::PseudoHeaderSum(k, 6, 20)));
  t[16] = uint8_t(c >> 8), t[17] = uint8_t(c);
  return p;
}

// One client's 1366th pending attempt is reset and counted; another client is still admitted;
// once one of the first client's attempts ends, it is admitted again.
TEST(TCPForwarder, PerClientBound) {
  // The hook holds every attempt pending until the test lets it go (then: intercepted, no
  // handler: reset). Declared before env, which waits for the hook's calls.
  std::mutex mu;
  std::condition_variable cv;
  int permits = 0;
  Env env;
  REQUIRE_ENV(env);
  env.tcpHook = [&](const AddrPort&, const AddrPort&) -> std::pair<TCPFlowHandler, bool> {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return permits > 0; });
    permits--;
    return {nullptr, true};
  };
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    int& permits;
    ~Release() {
      std::lock_guard lock(mu);
      permits = 1 << 20;
      cv.notify_all();
    }
  } release{mu, cv, permits};

  constexpr int kMax = maxInFlightConnectionAttemptsPerClient();
  static_assert(kMax == 512);
  auto* metric = util::clientmetric::GetOrNew("netstack_tcp_forward_dropped_attempts_per_client",
                                              util::clientmetric::Type::Counter)
                     .value();
  int64_t metricBefore = metric->Value();
  const char* a = "100.101.1.7";
  for (int i = 0; i < kMax; i++)
    ASSERT_FALSE(env.Stack().WriteInbound(SynPacket(a, uint16_t(10000 + i), kNode4, 80)));
  EXPECT_EQ(env.TCP().InFlight(), kMax);
  EXPECT_EQ(env.TCP().ClientsAtLimit(), 1);
  // A repeated SYN of a pending attempt changes nothing.
  ASSERT_FALSE(env.Stack().WriteInbound(SynPacket(a, 10000, kNode4, 80)));
  EXPECT_EQ(env.TCP().InFlight(), kMax);

  const uint16_t over = 10000 + kMax;
  ASSERT_FALSE(env.Stack().WriteInbound(SynPacket(a, over, kNode4, 80)));
  EXPECT_EQ(env.TCP().InFlightPerClientDropped(), 1u);
  EXPECT_EQ(metric->Value() - metricBefore, 1);
  ASSERT_TRUE(Eventually(
      [&] {
        for (const Out& o : env.Sent(over))
          if (o.flags & kRST) return true;
        return false;
      },
      3 * base::Second))
      << "no reset for the attempt past the bound";
  EXPECT_EQ(env.Logged("netstack: ignoring a new TCP connection from 100.101.1.7 to " +
                       std::string(kNode4) +
                       " because the client already has 512 in-flight "
                       "connections"),
            1);

  ASSERT_FALSE(env.Stack().WriteInbound(SynPacket("100.101.1.8", 20000, kNode4, 80)));
  EXPECT_EQ(env.TCP().InFlight(), kMax + 1);

  {
    std::lock_guard lock(mu);
    permits = 1;
    cv.notify_all();
  }
  ASSERT_TRUE(Eventually([&] { return env.TCP().InFlight() == kMax; }, 10 * base::Second));
  EXPECT_EQ(env.TCP().ClientsAtLimit(), 0);
  ASSERT_FALSE(env.Stack().WriteInbound(SynPacket(a, over, kNode4, 80)));
  EXPECT_EQ(env.TCP().InFlight(), kMax + 1);
  EXPECT_EQ(env.TCP().InFlightPerClientDropped(), 1u);
}

// Attempts whose handshake never completes (the client's address is not the client's, so the
// SYN-ACKs go unanswered), and attempts whose backend never answers the dial (its accept queue is
// full), hold no pool thread while they wait; Close ends them at once.
TEST(TCPForwarder, HeldAttemptsHoldNoThreads) {
  Env env;
  REQUIRE_ENV(env);
  LoopbackServer echo(Echo);
  echo.Run();
  LoopbackServer full([](int) {}, 1);  // never accepts: dials past its queue wait
  const int poolBefore = base::SharedPool().Threads();
  constexpr int kHeld = 200, kDials = 100;
  for (int i = 0; i < kHeld; i++)
    ASSERT_FALSE(env.Stack().WriteInbound(
        SynPacket("100.101.1.9", uint16_t(30000 + i), kNode4, echo.Port())));
  for (int i = 0; i < kDials; i++)
    ASSERT_FALSE(env.Stack().WriteInbound(
        SynPacket("100.101.1.10", uint16_t(30000 + i), kNode4, full.Port())));
  // Every dial to the echo backend answered: its attempts wait for their handshakes now.
  ASSERT_TRUE(
      Eventually([&] { return env.Stack().Held().held == kHeld + kDials; }, 5 * base::Second));
  // A pool whose tasks block grows by a thread every 20 ms: two seconds show it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(env.TCP().InFlight(), kHeld + kDials);
  EXPECT_LT(base::SharedPool().Threads(), poolBefore + 16) << "waiting attempts took pool threads";
  const auto start = std::chrono::steady_clock::now();
  env.TCP().Close();
  EXPECT_TRUE(Eventually([&] { return env.TCP().InFlight() == 0; }, 3 * base::Second))
      << env.TCP().InFlight() << " attempts outlived Close";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A UDP socket in the client's namespace, bound to port (0: any).
int ClientUDP(const Env& env, bool v6, uint16_t port = 0) {
  int fd = -1;
  env.Client().RunIn([&] {
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len;
    sockaddr_storage ss = SockAddr(v6 ? kClient6 : kClient4, port, &len);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
  });
  return fd;
}

void SendTo(int fd, const std::string& ip, uint16_t port, std::string_view data) {
  socklen_t len;
  sockaddr_storage ss = SockAddr(ip, port, &len);
  ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
            ssize_t(data.size()));
}

// The next datagram and its sender, or "" after the socket's timeout.
std::pair<std::string, AddrPort> RecvFrom(int fd) {
  char buf[2048];
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return {"", {}};
  auto from = base::net::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return {std::string(buf, size_t(n)), base::netip::AddrPortFrom(from.Addr().Unmap(), from.Port())};
}

// A UDP socket on this process's 127.0.0.1 (an ephemeral port), 3 s read timeout.
int HostUDP(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Quad-100 over UDP: dig's queries are answered, a query sent soon after an answer reuses the
// flow, 150 ms of silence ends it; other quad-100 ports are dropped without an ICMP answer.
TEST(UDPForwarder, Quad100) {
  envknob::Setenv("LK_DEBUG_NETSTACK", "true");
  struct Unset {
    ~Unset() { envknob::Setenv("LK_DEBUG_NETSTACK", ""); }
  } unset;
  Env env;
  REQUIRE_ENV(env);
  DNS dns;
  env.dns = dns.m.get();
  for (const char* server : {"100.100.100.100", "fd7a:115c:a1e0::53"}) {
    auto [rc, out] = env.Client().Run(std::string("dig +short +time=3 +tries=1 @") + server +
                                      " a.ts.example. A 2>&1");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "100.64.0.1\n") << server;
  }

  // A query as dig sends it (id 0x1234, a.ts.example. A).
  const std::string q(
      "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01"
      "a\x02ts\x07"
      "example\x00\x00\x01\x00\x01",
      31);
  int fd = ClientUDP(env, false);
  int flowsBefore = env.Logged("[v2] UDP ForwarderRequest");
  SendTo(fd, "100.100.100.100", 53, q);
  EXPECT_EQ(RecvFrom(fd).second.String(), "100.100.100.100:53");
  SendTo(fd, "100.100.100.100", 53, q);
  EXPECT_FALSE(RecvFrom(fd).first.empty());
  EXPECT_EQ(env.Logged("[v2] UDP ForwarderRequest") - flowsBefore, 1) << "not on the same flow";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  SendTo(fd, "100.100.100.100", 53, q);
  EXPECT_FALSE(RecvFrom(fd).first.empty());
  EXPECT_EQ(env.Logged("[v2] UDP ForwarderRequest") - flowsBefore, 2)
      << "the flow outlived its silence";

  // The loopback port is relayed to this machine's 127.0.0.1.
  uint16_t svcPort;
  int svc = HostUDP(&svcPort);
  env.loopbackPort = svcPort;
  SendTo(fd, "100.100.100.100", svcPort, "lo");
  EXPECT_EQ(RecvFrom(svc).first, "lo");
  close(svc);

  timeval shortWait{0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
  SendTo(fd, "100.100.100.100", 5353, "x");
  EXPECT_EQ(RecvFrom(fd).first, "");
  EXPECT_TRUE(env.Sent(0).empty()) << "an ICMP message was sent";
  close(fd);
  EXPECT_EQ(env.Logged("dns udp"), 0) << env.Logs();
}

// A relay to a node address: the local service sees the client's port on 127.0.0.1, the proxy
// mapper names the client until the idle timeout, which every datagram restarts.
TEST(UDPForwarder, RelayIdentityAndIdleTimeout) {
  base::FakeClock clock;
  Env env(clock);
  REQUIRE_ENV(env);
  uint16_t svcPort, cport;
  int svc = HostUDP(&svcPort);
  {
    int probe = HostUDP(&cport);  // a port free on this machine's loopback, for the client
    close(probe);
  }
  int fd = ClientUDP(env, false, cport);
  SendTo(fd, kNode4, svcPort, "one");
  auto [got, from] = RecvFrom(svc);
  EXPECT_EQ(got, "one");
  EXPECT_EQ(from.String(), "127.0.0.1:" + std::to_string(cport));
  auto who = env.PM().WhoIsIPPort("udp", from);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->String(), kClient4);
  // The flow's endpoint is the stack's while the relay lives.
  const FlowID flow{base::netip::AddrPortFrom(MustParseAddr(kNode4), svcPort),
                    base::netip::AddrPortFrom(MustParseAddr(kClient4), cport)};
  const auto lookup = env.UDP().EndpointLookup();
  EXPECT_TRUE(env.UDP().HasEndpoint(flow));
  EXPECT_FALSE(env.UDP().HasEndpoint(
      {flow.local, base::netip::AddrPortFrom(flow.remote.Addr(), uint16_t(cport + 1))}));
  ASSERT_EQ(sendto(
                svc, "two", 3, 0,
                [&] {
                  static sockaddr_storage ss;
                  socklen_t l;
                  ss = SockAddr("127.0.0.1", cport, &l);
                  return reinterpret_cast<sockaddr*>(&ss);
                }(),
                sizeof(sockaddr_in)),
            3);
  auto reply = RecvFrom(fd);
  EXPECT_EQ(reply.first, "two");
  EXPECT_EQ(reply.second.String(), std::string(kNode4) + ":" + std::to_string(svcPort));

  // A datagram longer than the relay's buffer is dropped, not cut; one that fits is relayed.
  SendTo(fd, kNode4, svcPort, std::string(kMaxUDPDatagram + 1, 'L'));
  SendTo(fd, kNode4, svcPort, std::string(kMaxUDPDatagram, 'F'));
  EXPECT_EQ(RecvFrom(svc).first, std::string(kMaxUDPDatagram, 'F'));

  // Each datagram restarts the full two minutes (the relay re-arms its timer before its debug
  // line, so the line tells the test it has).
  clock.Advance(100 * base::Second);
  envknob::Setenv("LK_DEBUG_NETSTACK", "true");
  struct Unset {
    ~Unset() { envknob::Setenv("LK_DEBUG_NETSTACK", ""); }
  } unset;
  SendTo(fd, kNode4, svcPort, "three");
  EXPECT_EQ(RecvFrom(svc).first, "three");
  ASSERT_TRUE(
      Eventually([&] { return env.Logged("[v2] wrote UDP packet") == 1; }, 10 * base::Second));
  clock.Advance(100 * base::Second);
  EXPECT_TRUE(env.PM().WhoIsIPPort("udp", from)) << "timed out although a datagram came";
  clock.Advance(21 * base::Second);
  EXPECT_FALSE(env.PM().WhoIsIPPort("udp", from));
  EXPECT_FALSE(lookup(flow)) << "the relay's endpoint outlived it";
  EXPECT_EQ(env.Logged("netstack: UDP session between 127.0.0.1:" + std::to_string(cport) +
                       " and 127.0.0.1:" + std::to_string(svcPort) + " timed out"),
            1)
      << env.Logs();
  // The client's next datagram opens a new flow.
  SendTo(fd, kNode4, svcPort, "four");
  EXPECT_EQ(RecvFrom(svc).first, "four");

  // A relay to port 53 waits 30 s only (no service needs to answer for the relay to live).
  int dnsFd = ClientUDP(env, false);
  const AddrPort dnsRelay = base::netip::AddrPortFrom(MustParseAddr("127.0.0.1"), LocalPort(dnsFd));
  SendTo(dnsFd, kNode4, 53, "q");
  ASSERT_TRUE(Eventually([&] { return env.PM().WhoIsIPPort("udp", dnsRelay).has_value(); },
                         3 * base::Second));
  clock.Advance(29 * base::Second);
  EXPECT_TRUE(env.PM().WhoIsIPPort("udp", dnsRelay));
  clock.Advance(2 * base::Second);
  EXPECT_FALSE(env.PM().WhoIsIPPort("udp", dnsRelay));
  close(dnsFd);

  // The hook takes a flow with its handler, or drops it without one.
  env.udpHook = [](const AddrPort&, const AddrPort& dst) -> std::pair<UDPFlowHandler, bool> {
    if (dst.Port() == 7777)
      return {[](std::unique_ptr<base::net::PacketConn> c) {
                uint8_t buf[64];
                auto r = c->ReadFrom(buf);
                if (!r) return;
                std::string reply = "hooked " + std::string(reinterpret_cast<char*>(buf), r->first);
                c->WriteTo(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
                           r->second);
              },
              true};
    if (dst.Port() == 7778) return {nullptr, true};
    return {nullptr, false};
  };
  SendTo(fd, kNode4, 7777, "x");
  EXPECT_EQ(RecvFrom(fd).first, "hooked x");
  timeval shortWait{0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
  SendTo(fd, kNode4, 7778, "y");
  EXPECT_EQ(RecvFrom(fd).first, "");
  EXPECT_TRUE(env.Sent(0).empty()) << "an ICMP message was sent";
  close(fd);
  close(svc);
}

// A 4via6 relay takes only the destination's datagrams back to the client; a host-scoped
// target is dropped and counted. The subnet registration ends with the relay.
TEST(UDPForwarder, ViaRelayOnlyFromTheDestination) {
  base::FakeClock clock;
  Env env(clock);
  REQUIRE_ENV(env);
  uint16_t svcPort, foreignPort;
  int svc = HostUDP(&svcPort);
  int foreign = HostUDP(&foreignPort);
  int fd = ClientUDP(env, true);
  const uint16_t cport = LocalPort(fd);

  auto& viaDropped = MetricViaHostScopedDropped();
  int64_t before = viaDropped.Value();
  SendTo(fd, kViaLoopback, svcPort, "refused");
  ASSERT_TRUE(Eventually([&] { return viaDropped.Value() == before + 1; }, 3 * base::Second));
  timeval shortWait{0, 300000};
  setsockopt(svc, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
  EXPECT_EQ(RecvFrom(svc).first, "") << "a host-scoped target was relayed";
  EXPECT_TRUE(Eventually([&] { return env.Subnet(kViaLoopback) == 0; }, 3 * base::Second));

  env.viaAllowed = true;
  SendTo(fd, kViaLoopback, svcPort, "hi");
  timeval wait{3, 0};
  setsockopt(svc, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  auto [got, relay] = RecvFrom(svc);
  ASSERT_EQ(got, "hi");
  EXPECT_EQ(relay.Port(), cport);
  EXPECT_EQ(env.Subnet(kViaLoopback), 1);
  EXPECT_FALSE(env.PM().WhoIsIPPort("udp", relay)) << "a subnet relay registered an identity";

  socklen_t len;
  sockaddr_storage to = SockAddr("127.0.0.1", relay.Port(), &len);
  ASSERT_EQ(sendto(foreign, "spoof", 5, 0, reinterpret_cast<sockaddr*>(&to), len), 5);
  ASSERT_EQ(sendto(svc, "answer", 6, 0, reinterpret_cast<sockaddr*>(&to), len), 6);
  auto reply = RecvFrom(fd);
  EXPECT_EQ(reply.first, "answer") << "a foreign sender's datagram reached the client";
  EXPECT_EQ(reply.second.String(),
            "[" + std::string(kViaLoopback) + "]:" + std::to_string(svcPort));

  clock.Advance(121 * base::Second);
  EXPECT_TRUE(Eventually([&] { return env.Subnet(kViaLoopback) == 0; }, 3 * base::Second));
  close(fd);
  close(svc);
  close(foreign);
}

// Relays that wait for datagrams hold no pool thread; one client's flows are bounded (the
// datagram of one flow more is dropped and counted) while another client's are admitted.
TEST(UDPForwarder, IdleRelaysHoldNoThreadsAndAreBounded) {
  Env env;
  REQUIRE_ENV(env);
  uint16_t svcPort;
  int svc = HostUDP(&svcPort);
  const int poolBefore = base::SharedPool().Threads();
  std::vector<int> fds;
  int got = 0;
  for (int i = 0; i < kMaxUDPFlowsPerClient; i++) {
    fds.push_back(ClientUDP(env, false));
    SendTo(fds.back(), kNode4, svcPort, "f");
    got += RecvFrom(svc).first == "f";  // one at a time: no socket buffer overflows
  }
  EXPECT_EQ(got, kMaxUDPFlowsPerClient);
  EXPECT_LT(base::SharedPool().Threads(), poolBefore + 32) << "idle relays took pool threads";

  fds.push_back(ClientUDP(env, false));
  SendTo(fds.back(), kNode4, svcPort, "over");
  EXPECT_TRUE(Eventually([&] { return env.UDP().FlowsDropped() == 1; }, 3 * base::Second));
  // The client's open flows still relay; another client is admitted.
  SendTo(fds.front(), kNode4, svcPort, "again");
  EXPECT_EQ(RecvFrom(svc).first, "again");
  int other = ClientUDP(env, true);
  SendTo(other, kNode6, svcPort, "other");
  EXPECT_EQ(RecvFrom(svc).first, "other");
  EXPECT_EQ(env.UDP().FlowsDropped(), 1u);
  for (int fd : fds) close(fd);
  close(other);
  close(svc);
}

// Closing the forwarders while a TCP splice, a quad-100 session and a UDP relay are live ends
// them all and returns.
TEST(Forwarders, CloseWithFlowsLive) {
  Env env;
  REQUIRE_ENV(env);
  DNS dns;
  env.dns = dns.m.get();
  LoopbackServer echo(Echo);
  echo.Run();
  auto [tcp, err] = Dial(env, kNode4, echo.Port());
  ASSERT_EQ(err, 0);
  ASSERT_EQ(write(tcp, "x", 1), 1);
  char c;
  ASSERT_EQ(read(tcp, &c, 1), 1);
  auto [dnsConn, err2] = Dial(env, "100.100.100.100", 53);
  ASSERT_EQ(err2, 0);
  uint16_t svcPort;
  int svc = HostUDP(&svcPort);
  int udp = ClientUDP(env, false);
  SendTo(udp, kNode4, svcPort, "u");
  ASSERT_EQ(RecvFrom(svc).first, "u");

  env.TCP().Close();
  env.UDP().Close();
  EXPECT_EQ(read(tcp, &c, 1), 0) << "the spliced connection outlived Close";
  EXPECT_EQ(read(dnsConn, &c, 1), 0) << "the DNS session outlived Close";
  // New attempts are reset.
  auto [late, lateErr] = Dial(env, kNode4, echo.Port());
  EXPECT_EQ(lateErr, ECONNREFUSED);
  for (int fd : {tcp, dnsConn, svc, udp, late}) close(fd);
}

}  // namespace
}  // namespace wgengine::netstack::forward_test

#include "wgengine/magicsock/conntest_test.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/encoding.h"
#include "base/errno.h"
#include "base/format.h"
#include "disco/disco.h"
#include "larkcfg/peercap/peercap.h"
#include "net/portmapper/portmappertype/portmappertype.h"
#include "net/stun/stun.h"
#include "types/key/testaccess_test.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/ipnstate/ipnstate.h"
#include "wgengine/filter/filter.h"
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/internal.h"
#include "wireguard/device/device.h"
#include "wireguard/device/memnet_test.h"
#include "wireguard/device/node_test.h"

namespace wgengine::magicsock {
namespace {

using namespace wgengine::magicsock::mstest;
using base::netip::AddrPort;
using types::key::NodePublic;
namespace wgd = wireguard::device;
using wgd::testing::Eventually;

TEST(ConnTest, NewConnChecksRequiredOptions) {
  Options o;
  o.Logf = [](std::string_view, std::span<const types::logger::Arg>) {};
  auto c = Conn::NewConn(o);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().String(), "magicsock.Options.NetMon must be non-nil");
  o.NetMon = net::netmon::Monitor::NewStatic();
  c = Conn::NewConn(o);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().String(), "magicsock.Options.EventBus must be non-nil");
}

// A port mapper that records what the magic socket tells it.
struct recordingPortMapper final : net::portmapper::portmappertype::Client {
  std::mutex mu;
  std::vector<uint16_t> ports;
  int networkDown = 0, closes = 0, cacheCalls = 0;
  std::function<bool()> onlyTCP443;
  std::optional<base::netip::AddrPort> GetCachedMappingOrStartCreatingOne() override {
    std::lock_guard lk(mu);
    cacheCalls++;
    return std::nullopt;
  }
  bool HaveMapping() override { return false; }
  void SetLocalPort(uint16_t p) override {
    std::lock_guard lk(mu);
    ports.push_back(p);
  }
  void NoteNetworkDown() override {
    std::lock_guard lk(mu);
    networkDown++;
  }
  base::Result<net::portmapper::portmappertype::ProbeResult> Probe(const base::Context&) override {
    return net::portmapper::portmappertype::ProbeResult{};
  }
  base::Error Close() override {
    std::lock_guard lk(mu);
    closes++;
    return nullptr;
  }
};

// The socket makes its port mapper through the hook, tells it each bound IPv4 port, a network
// that went down and its own Close; the TCP-443-only reader follows the socket's flag.
TEST(ConnTest, PortMapperHookWiring) {
  // The hook stays installed for the rest of the binary: its state lives as long.
  static std::mutex mu;
  static auto* made = new std::vector<std::shared_ptr<recordingPortMapper>>;
  if (!net::portmapper::portmappertype::HookNewPortMapper.IsSet()) {
    net::portmapper::portmappertype::HookNewPortMapper.Set(
        [](types::logger::Logf, std::shared_ptr<util::eventbus::Bus>,
           std::shared_ptr<net::netmon::Monitor>, std::function<bool()>,
           std::function<bool()> onlyTCP443) {
          auto pm = std::make_shared<recordingPortMapper>();
          pm->onlyTCP443 = std::move(onlyTCP443);
          std::lock_guard lk(mu);
          made->push_back(pm);
          return std::shared_ptr<net::portmapper::portmappertype::Client>(pm);
        });
  }
  {
    std::lock_guard lk(mu);
    made->clear();
  }
  Node a("100.64.0.1", 1);
  std::shared_ptr<recordingPortMapper> pm;
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(made->size(), 1u);
    pm = made->front();
  }
  {
    // The socket's port is read before the mapper's lock is taken: the socket tells the mapper
    // its port under its own lock.
    const uint16_t port = a.conn->LocalPort();
    std::lock_guard lk(pm->mu);
    ASSERT_EQ(pm->ports.size(), 1u);
    EXPECT_EQ(pm->ports.back(), port);
  }
  EXPECT_FALSE(pm->onlyTCP443());
  a.conn->Rebind();
  a.conn->SetNetworkUp(false);
  a.conn->Close();
  std::lock_guard lk(pm->mu);
  EXPECT_EQ(pm->ports.size(), 2u);
  EXPECT_EQ(pm->networkDown, 1);
  EXPECT_EQ(pm->closes, 1);
}

TEST(ConnTest, ForcedDiscoKeyAndDoubleClose) {
  Node n("100.64.0.1", 1);
  EXPECT_EQ(n.conn->discoPublic(), n.discoKey.Public());
  EXPECT_NE(n.conn->LocalPort(), 0);
  EXPECT_FALSE(n.conn->Close());
  EXPECT_FALSE(n.conn->Close());
}

TEST(ConnTest, PacketLooksLike) {
  std::vector<uint8_t> stun(20, 0);
  stun[0] = 0x01;
  stun[1] = 0x01;
  stun[4] = 0x21, stun[5] = 0x12, stun[6] = 0xA4, stun[7] = 0x42;
  std::vector<uint8_t> disco38(disco::kMagic.begin(), disco::kMagic.end());
  disco38.resize(38, 7);
  std::vector<uint8_t> disco37(disco38.begin(), disco38.end() - 1);
  auto geneve = [](uint16_t proto, std::span<const uint8_t> payload) {
    std::vector<uint8_t> b = {0, 0, uint8_t(proto >> 8), uint8_t(proto), 0, 0, 5, 0};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  std::vector<uint8_t> wg(32, 4);
  struct Case {
    const char* name;
    std::vector<uint8_t> b;
    packetLooksLikeType kind;
    bool geneve;
  };
  std::vector<Case> cases = {
      {"stun", stun, packetLooksLikeType::STUNBinding, false},
      {"disco", disco38, packetLooksLikeType::Disco, false},
      {"disco too short", disco37, packetLooksLikeType::WireGuard, false},
      {"geneve disco", geneve(0x7A11, disco38), packetLooksLikeType::Disco, true},
      {"geneve disco too short", geneve(0x7A11, disco37), packetLooksLikeType::WireGuard, false},
      {"geneve wireguard", geneve(0x7A12, wg), packetLooksLikeType::WireGuard, true},
      {"wireguard", wg, packetLooksLikeType::WireGuard, false},
      {"empty", {}, packetLooksLikeType::WireGuard, false},
  };
  for (const auto& c : cases) {
    auto [kind, g] = Conn::packetLooksLike(c.b);
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(g, c.geneve) << c.name;
  }
}

TEST(ConnTest, DeregisterMetricsDropsOnlyOwnMembers) {
  auto a = std::make_unique<Node>("100.64.0.1", 1);
  auto b = std::make_unique<Node>("100.64.0.2", 2);
  int64_t base = clientMetric("magicsock_send_data_ipv4");
  a->conn->metricsForTesting().outboundPacketsIPv4Total += 3;
  b->conn->metricsForTesting().outboundPacketsIPv4Total += 5;
  EXPECT_EQ(clientMetric("magicsock_send_data_ipv4") - base, 8);
  a->conn->Close();
  EXPECT_EQ(clientMetric("magicsock_send_data_ipv4") - base, 5);
  b->conn->Close();
  EXPECT_EQ(clientMetric("magicsock_send_data_ipv4") - base, 0);
}

// A new preferred port rebinds to it; a link going down makes sends fail fast and count drops.
// Only Rebind counts as one in "magicsock_rebind_calls", not the binds of construction or of a new
// preferred port.
TEST(ConnTest, PreferredPortAndNetworkDown) {
  const int64_t rebinds = C().rebindCalls->Value();
  Node a("100.64.0.1", 1), b("100.64.0.2", 2);
  Pair(a, b);
  EXPECT_EQ(C().rebindCalls->Value(), rebinds);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t port = ntohs(sa.sin_port);
  ::close(fd);
  a.conn->SetPreferredPort(port);
  EXPECT_EQ(a.conn->LocalPort(), port);
  EXPECT_EQ(C().rebindCalls->Value(), rebinds);
  a.conn->Rebind();
  EXPECT_EQ(a.conn->LocalPort(), port);
  EXPECT_EQ(C().rebindCalls->Value(), rebinds + 1);

  a.conn->SetNetworkUp(true);  // already up: nothing
  EXPECT_FALSE(a.Logged("SetNetworkUp(true)"));
  a.conn->SetNetworkUp(false);
  EXPECT_TRUE(a.Logged("SetNetworkUp(false)"));
  auto ep = *a.conn->ParseEndpoint(b.pub.UntypedHexString());
  std::vector<uint8_t> m(8 + 32);
  std::vector<std::span<uint8_t>> bufs = {m, m};
  int64_t dropped = a.conn->metricsForTesting().outboundPacketsDroppedErrors->Value();
  base::Error err = a.conn->Send(bufs, ep, 8);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "magicsock: network down");
  EXPECT_EQ(a.conn->metricsForTesting().outboundPacketsDroppedErrors->Value(), dropped + 2);
}

// A system UDP socket whose sends fail with a broken pipe while *fail is set.
class brokenPipeConn final : public base::net::PacketConn {
 public:
  brokenPipeConn(std::unique_ptr<base::net::PacketConn> c, std::shared_ptr<std::atomic<bool>> fail)
      : c_(std::move(c)), fail_(std::move(fail)) {}
  base::Result<std::pair<size_t, AddrPort>> ReadFrom(std::span<uint8_t> p) override {
    return c_->ReadFrom(p);
  }
  base::Result<size_t> WriteTo(std::span<const uint8_t> p, AddrPort dst) override {
    if (fail_->load()) return base::Unexpected(base::SyscallErr("sendto", EPIPE));
    return c_->WriteTo(p, dst);
  }
  base::Error Close() override { return c_->Close(); }
  base::net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  std::unique_ptr<base::net::PacketConn> c_;
  std::shared_ptr<std::atomic<bool>> fail_;
};

// Opens system UDP sockets whose sends fail with a broken pipe while *fail is set.
PacketListener brokenPipeListener(std::shared_ptr<std::atomic<bool>> fail) {
  return [fail](std::string_view network,
                uint16_t port) -> base::Result<std::shared_ptr<base::net::PacketConn>> {
    auto c = base::net::ListenPacket(network, ":" + std::to_string(port));
    if (!c) return base::Unexpected(c.error());
    return std::make_shared<brokenPipeConn>(std::move(*c), fail);
  };
}

// A send that fails with a broken pipe rebinds (one Rebind) and then asks for an endpoint update
// whose reason is the rebind's.
TEST(ConnTest, BrokenPipeRebindsThenRefreshesEndpoints) {
  auto fail = std::make_shared<std::atomic<bool>>(false);
  Node a("100.64.0.1", 1, std::nullopt, nullptr, brokenPipeListener(fail));
  a.conn->SetDebugLoggingEnabled(true);
  const int64_t rebinds = C().rebindCalls->Value();
  fail->store(true);
  const uint8_t msg[4] = {1, 2, 3, 4};
  auto sent = a.conn->sendAddr(AP("127.0.0.1:9"), NodePublic(), msg, false, false);
  fail->store(false);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(Eventually(
      [&] { return a.Logged("[v1] magicsock: starting endpoint update (broken-pipe)"); }));
  EXPECT_TRUE(a.Logged("magicsock: performing rebind due to \"broken-pipe\""));
  EXPECT_EQ(C().rebindCalls->Value(), rebinds + 1);
}

TEST(ConnTest, ParseEndpointErrors) {
  Node n("100.64.0.1", 1);
  auto r = n.conn->ParseEndpoint(std::string(64, '0'));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().String().find("unknown peer"), std::string::npos);
  r = n.conn->ParseEndpoint("nothex");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().String().find("parse failed on \"nothex\""), std::string::npos);
}

TEST(ConnTest, BindOpenTwiceFails) {
  Node n("100.64.0.1", 1);
  auto r = n.conn->Bind().Open(0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fns.size(), 3u);
  EXPECT_EQ(r->port, n.conn->LocalPort());
  auto r2 = n.conn->Bind().Open(0);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().String(), "magicsock: connBind already open");
  EXPECT_FALSE(n.conn->Bind().Close());
}

// {A,B} -> {A,C} where C gets no endpoint (no disco key): B's endpoint must go, though the peer
// map's size equals the new map's.
TEST(ConnTest, NetworkMapSwapSweepsRemovedPeer) {
  Node self("100.64.0.1", 1), a("100.64.0.2", 2), b("100.64.0.3", 3), c("100.64.0.4", 4);
  ASSERT_FALSE(self.conn->SetPrivateKey(self.nodeKey));
  self.conn->SetNetworkMap(self.View(), {a.View(), b.View()});
  EXPECT_EQ(self.conn->peerCountForTesting(), 2u);
  EXPECT_TRUE(self.conn->endpointForNodeKeyForTesting(b.pub));
  self.conn->SetNetworkMap(self.View(), {a.View(), c.View(/*withDisco=*/false)});
  EXPECT_EQ(self.conn->peerCountForTesting(), 1u);
  EXPECT_FALSE(self.conn->endpointForNodeKeyForTesting(b.pub));
  EXPECT_FALSE(self.conn->endpointForNodeKeyForTesting(c.pub));
  EXPECT_TRUE(self.conn->endpointForNodeKeyForTesting(a.pub));
}

// A node whose key changed under the same node ID gets a fresh endpoint; a node whose key is
// held by another node ID gets none.
TEST(ConnTest, NetworkMapKeyChanges) {
  Node self("100.64.0.1", 1), a("100.64.0.2", 2), a2("100.64.0.2", 2), x("100.64.0.5", 5);
  ASSERT_FALSE(self.conn->SetPrivateKey(self.nodeKey));
  self.conn->SetNetworkMap(self.View(), {a.View()});
  auto old = self.conn->endpointForNodeKeyForTesting(a.pub);
  ASSERT_TRUE(old);
  self.conn->SetNetworkMap(self.View(), {a2.View()});  // same ID 2, new key
  EXPECT_FALSE(self.conn->endpointForNodeKeyForTesting(a.pub));
  auto fresh = self.conn->endpointForNodeKeyForTesting(a2.pub);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  // ID 5 claiming a2's key: the key stays with ID 2's endpoint.
  larkcfg::Node moved = *x.View();
  moved.Key = a2.pub;
  self.conn->UpsertPeer(larkcfg::NodeView(std::make_shared<const larkcfg::Node>(moved)));
  EXPECT_EQ(self.conn->endpointForNodeKeyForTesting(a2.pub), fresh);
  EXPECT_EQ(fresh->nodeID, larkcfg::NodeID(2));
}

// Traffic between two devices over the magic sockets: a CLI ping finds the direct path, the
// handshake and data then run over loopback UDP, and the receiver binds the sender's source.
TEST(ConnTest, TwoDevicesDirectPath) {
  Node a("100.64.0.1", 1), b("100.64.0.2", 2);
  Pair(a, b);
  a.StartDevice(b);
  b.StartDevice(a);

  std::atomic<bool> pong{false};
  vav::ipnstate::PingResult got;
  std::mutex gotMu;
  a.conn->Ping(b.View(), nullptr, 0, [&](const vav::ipnstate::PingResult& r) {
    std::lock_guard lk(gotMu);
    got = r;
    pong = true;
  });
  ASSERT_TRUE(Eventually([&] { return pong.load(); }));
  {
    std::lock_guard lk(gotMu);
    EXPECT_EQ(got.Err, "");
    EXPECT_EQ(got.Endpoint, base::Sprintf("127.0.0.1:%d", b.conn->LocalPort()));
    EXPECT_EQ(got.NodeIP, "100.64.0.2");
  }
  // Without a relay, B's answer to the first handshake needs B's own direct path too.
  std::atomic<bool> pongB{false};
  b.conn->Ping(a.View(), nullptr, 0, [&](const vav::ipnstate::PingResult&) { pongB = true; });
  ASSERT_TRUE(Eventually([&] { return pongB.load(); }));

  auto pkt = wgd::testing::IPv4Packet("100.64.0.1", "100.64.0.2", 100);
  bool delivered = false;
  for (int i = 0; i < 50 && !delivered; i++) {
    a.tun.Inject(pkt);
    delivered = b.tun.Next(200 * base::Millisecond).has_value();
  }
  ASSERT_TRUE(delivered);
  EXPECT_GT(b.conn->metricsForTesting().inboundPacketsIPv4Total.load(), 0);
  EXPECT_GT(a.conn->metricsForTesting().outboundPacketsIPv4Total.load(), 0);
  // B learned A's source address from authenticated traffic.
  EXPECT_TRUE(Eventually([&] { return !b.conn->epAddrsForTesting(a.pub).empty(); }));
  EXPECT_NE(b.conn->LastRecvActivityOfNodeKey(a.pub), "never");
  EXPECT_EQ(b.conn->LastRecvActivityOfNodeKey(NodePublic()), "never");
}

// Two nodes that know no working direct address of each other start over VARU; a call-me-maybe
// over VARU with the sender's endpoints lets the receiver ping them, and the path moves to direct
// UDP.
TEST(ConnTest, CallMeMaybeMovesPeerToDirect) {
  Node a("100.64.0.1", 1), b("100.64.0.2", 2);
  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  ASSERT_FALSE(b.conn->SetPrivateKey(b.nodeKey));
  a.conn->setLastEndpointsForTesting({{a.Local(), larkcfg::EndpointLocal}});
  b.conn->setLastEndpointsForTesting({{b.Local(), larkcfg::EndpointLocal}});
  // Nothing listens on the discard port: A's pings to it go unanswered.
  AddrPort dead = AP("127.0.0.1:9");
  a.conn->SetNetworkMap(a.View(true, 1, dead), {b.View(true, 1, dead)});
  b.conn->SetNetworkMap(b.View(true, 1, dead), {a.View(true, 1, dead)});
  VARUServer relay(1);
  a.conn->SetVARUMap(MapOf({relay.Region()}), false);
  b.conn->SetVARUMap(MapOf({relay.Region()}), false);
  // Both keep a connection to their home region, where the other reaches them.
  net::netcheck::Report home;
  home.PreferredVARU = larkcfg::VARURegionID(1);
  a.conn->maybeSetNearestVARU(home);
  b.conn->maybeSetNearestVARU(home);
  ASSERT_TRUE(Eventually([&] { return relay.server->Clients() == 2; }));
  a.StartDevice(b);
  b.StartDevice(a);

  auto pkt = wgd::testing::IPv4Packet("100.64.0.1", "100.64.0.2", 100);
  bool delivered = false;
  for (int i = 0; i < 50 && !delivered; i++) {
    a.tun.Inject(pkt);
    delivered = b.tun.Next(100 * base::Millisecond).has_value();
  }
  ASSERT_TRUE(delivered);
  EXPECT_GT(b.conn->metricsForTesting().inboundPacketsVARUTotal.load() +
                b.conn->metricsForTesting().inboundPacketsIPv4Total.load(),
            0);
  EXPECT_GT(clientMetric("magicsock_disco_recv_callmemaybe"), 0);
  // Traffic now goes direct in both directions.
  ASSERT_TRUE(Eventually([&] {
    a.tun.Inject(pkt);
    (void)b.tun.Next(10 * base::Millisecond);
    return b.conn->metricsForTesting().inboundPacketsIPv4Total.load() > 0;
  }));
  auto ep = b.conn->endpointForNodeKeyForTesting(a.pub);
  ASSERT_TRUE(ep);
  std::lock_guard lk(ep->mu);
  EXPECT_EQ(ep->bestAddr.ap, a.Local());
}

// A WireGuard-only peer's best path moves only on authenticated traffic: a forged handshake
// initiation from another address reaches the device through a lazy endpoint and changes nothing.
TEST(ConnTest, ForgedInitiationLeavesWireGuardOnlyPath) {
  Node a("100.64.0.1", 1), w("100.64.0.9", 9);
  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  larkcfg::Node wn = *w.View(false);
  wn.IsWireGuardOnly = true;
  a.conn->SetNetworkMap(a.View(), {larkcfg::NodeView(std::make_shared<const larkcfg::Node>(wn))});
  a.StartDevice(w);
  auto ep = a.conn->endpointForNodeKeyForTesting(w.pub);
  ASSERT_TRUE(ep);
  AddrPort best = AP("127.0.0.1:4444");
  {
    std::lock_guard lk(ep->mu);
    addrQuality q;
    q.ap = best;
    ep->setBestAddrLocked(q);
  }
  size_t bound = a.conn->epAddrsForTesting(w.pub).size();  // its advertised address
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> forged(148, 0x5A);
  forged[0] = 1, forged[1] = forged[2] = forged[3] = 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(a.conn->LocalPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(
        ::sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        ssize_t(forged.size()));
  ::close(fd);
  // The forged datagrams went to the device as WireGuard from an unbound source.
  EXPECT_TRUE(
      Eventually([&] { return a.conn->metricsForTesting().inboundPacketsIPv4Total.load() >= 3; }));
  // The lazy endpoint never learns a peer for the forged source.
  EXPECT_FALSE(Eventually([&] { return a.conn->epAddrsForTesting(w.pub).size() != bound; },
                          300 * base::Millisecond));
  std::lock_guard lk(ep->mu);
  EXPECT_EQ(ep->bestAddr.ap, best);
}

// A UDP socket on loopback (its descriptor in fd) and its address.
epAddr LoopbackUDP(int& fd) {
  fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return {
      .ap = base::netip::AddrPortFrom(base::netip::AddrFrom4({127, 0, 0, 1}), ntohs(sa.sin_port)),
      .vni = {}};
}

// A STUN server on loopback answering binding requests with the source it saw.
class STUNServer {
 public:
  STUNServer() {
    port = LoopbackUDP(fd_).ap.Port();
    timeval tv{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
  }
  ~STUNServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port = 0;
  std::atomic<int> requests{0};

 private:
  void Serve() {
    while (!stop_) {
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto tx = net::stun::ParseBindingRequest(std::span<const uint8_t>(buf, size_t(n)));
      if (!tx) continue;
      requests++;
      std::vector<uint8_t> r = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
      r.insert(r.end(), tx->b.begin(), tx->b.end());
      uint16_t xport = ntohs(from.sin_port) ^ 0x2112;
      uint32_t xip = ntohl(from.sin_addr.s_addr) ^ 0x2112A442;
      std::vector<uint8_t> attr = {0x00,
                                   0x20,
                                   0x00,
                                   0x08,
                                   0x00,
                                   0x01,
                                   uint8_t(xport >> 8),
                                   uint8_t(xport),
                                   uint8_t(xip >> 24),
                                   uint8_t(xip >> 16),
                                   uint8_t(xip >> 8),
                                   uint8_t(xip)};
      r.insert(r.end(), attr.begin(), attr.end());
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Relay node "1a" of region 1 on 127.0.0.1 (no IPv6), with STUN on stunPort.
larkcfg::VARUNode loopbackVARUNode(int stunPort) {
  larkcfg::VARUNode node;
  node.Name = "1a";
  node.RegionID = larkcfg::VARURegionID(1);
  node.HostName = "127.0.0.1";
  node.IPv4 = "127.0.0.1";
  node.IPv6 = "none";
  node.STUNPort = stunPort;
  return node;
}

// A VARU map of one region ("lo") holding node.
std::shared_ptr<larkcfg::VARUMap> loopbackVARUMap(const larkcfg::VARUNode& node) {
  larkcfg::VARURegion region;
  region.RegionID = node.RegionID;
  region.RegionCode = "lo";
  region.Nodes = std::vector<std::optional<larkcfg::VARUNode>>{node};
  auto m = std::make_shared<larkcfg::VARUMap>();
  m->Regions = std::map<larkcfg::VARURegionID, std::optional<larkcfg::VARURegion>>{
      {region.RegionID, region}};
  return m;
}

// With a VARU map whose only region is a STUN server, an endpoint update publishes the
// address STUN observed as a "stun" endpoint, once, and delivers NetInfo naming that region.
TEST(ConnTest, EndpointUpdatePublishesSTUNEndpoint) {
  // Declared before the nodes: deliveries may run until the nodes close.
  std::mutex mu;
  std::vector<larkcfg::NetInfo> infos;
  STUNServer stun;
  Node a("100.64.0.1", 1), b("100.64.0.2", 2);
  a.conn->SetNetInfoCallback([&](const larkcfg::NetInfo& ni) {
    std::lock_guard lk(mu);
    infos.push_back(ni);
  });
  Pair(a, b);
  a.StartDevice(b);  // the device runs the receive functions that take STUN replies

  larkcfg::VARUNode node = loopbackVARUNode(stun.port);
  node.STUNOnly = true;
  a.conn->SetVARUMap(loopbackVARUMap(node));

  AddrPort want = a.Local();
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& e : a.conn->lastEndpointsForTesting())
          if (e.Addr == want && e.Type.value() == larkcfg::EndpointSTUN.value()) return true;
        return false;
      },
      10 * base::Second));
  EXPECT_GT(stun.requests.load(), 0);
  int count = 0;
  for (const auto& e : a.conn->lastEndpointsForTesting()) count += e.Addr == want;
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !infos.empty();
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(infos.back().PreferredVARU.value(), 1);
  EXPECT_TRUE(infos.back().WorkingUDP.EqualBool(true));
}

// An endpoint update rebinds the sockets when the report before it tried an IPv4 STUN send and
// none went out; a relay map whose nodes serve no STUN (STUN port -1, a relay-only region)
// tries none, and a rebind would change nothing there.
TEST(ConnTest, RebindOnlyAfterAFailedNetcheckSend) {
  struct Case {
    const char* name;
    int stunPort;  // of the only relay node; -1: no STUN
    bool failSends;
    bool wantRebind;
  };
  const Case cases[] = {
      {"relay without STUN, sends work", -1, false, false},
      {"STUN node, every send fails", 9, true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto fail = std::make_shared<std::atomic<bool>>(tc.failSends);
    Node a("100.64.0.1", 1, std::nullopt, nullptr, brokenPipeListener(fail));
    a.conn->SetDebugLoggingEnabled(true);
    larkcfg::VARUNode node = loopbackVARUNode(tc.stunPort);
    node.VARUPort = 9;  // nothing listens: the relay and the fallback probes fail at once
    a.conn->SetVARUMap(loopbackVARUMap(node));
    // Updates run one after another, and a reason asked for while one runs may be replaced by a
    // later one: once the third update starts, the second has read the report of the first.
    for (int n : {2, 3}) {
      a.conn->ReSTUN("test-" + std::to_string(n));
      ASSERT_TRUE(
          Eventually([&] { return a.LogCount("[v1] magicsock: starting endpoint update") >= n; },
                     30 * base::Second))
          << n;
    }
    EXPECT_EQ(a.Logged("magicsock: last netcheck reported send error. Rebinding."), tc.wantRebind);
  }
}

// NetInfo deliveries reach the callback in the order they were made, even when the receiver
// is slow: a stale home region never lands last.
TEST(ConnTest, NetInfoDeliveredInOrder) {
  std::mutex mu;
  std::vector<int> got;
  Node a("100.64.0.1", 1);
  a.conn->SetNetInfoCallback([&](const larkcfg::NetInfo& ni) {
    if (ni.PreferredVARU.value() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lk(mu);
    got.push_back(int(ni.PreferredVARU.value()));
  });
  for (int r = 1; r <= 3; r++) {
    larkcfg::NetInfo ni;
    ni.PreferredVARU = larkcfg::VARURegionID(r);
    a.conn->deliverNetInfoForTesting(ni);
  }
  // Equal but for latency: not delivered again.
  larkcfg::NetInfo same;
  same.PreferredVARU = larkcfg::VARURegionID(3);
  same.VARULatency = std::map<std::string, double>{{"3-v4", 0.01}};
  a.conn->deliverNetInfoForTesting(same);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return got.size() >= 3;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard lk(mu);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

// A disco frame whose box does not open counts as a bad key and does not refresh the path's
// last-receive time; a frame that opens does.
TEST(ConnTest, DiscoBadBoxDoesNotRefreshPath) {
  Node a("100.64.0.1", 1), b("100.64.0.2", 2);
  Pair(a, b);
  auto ep = a.conn->endpointForNodeKeyForTesting(b.pub);
  ASSERT_TRUE(ep);
  epAddr src{.ap = AP("127.0.0.1:40000"), .vni = {}};
  {
    std::lock_guard lk(a.conn->mu());
    a.conn->setNodeKeyForEpAddrLocked(src, b.pub);
  }
  // Sealed with a key that is not the shared key of A and B.
  types::key::DiscoPrivate other = types::key::NewDisco();
  auto wrong = *other.Shared(a.conn->discoPublic());
  std::vector<uint8_t> forged;
  ASSERT_FALSE(disco::AppendSealedMessage(forged, b.conn->discoPublic(), wrong, disco::Ping{}));
  int64_t badKey = clientMetric("magicsock_disco_recv_bad_key");
  ep->lastRecvUDPAny.store(0);
  a.conn->handleDiscoMessage(forged, src, false, {}, kDiscoRXPathUDP);
  EXPECT_EQ(clientMetric("magicsock_disco_recv_bad_key"), badKey + 1);
  EXPECT_EQ(ep->lastRecvUDPAny.load(), 0);

  auto shared = *b.conn->discoSharedWith(a.conn->discoPublic());
  std::vector<uint8_t> real;
  ASSERT_FALSE(disco::AppendSealedMessage(real, b.conn->discoPublic(), shared.first,
                                          disco::Pong{.TxID = {1}, .Src = src.ap}));
  a.conn->handleDiscoMessage(real, src, false, {}, kDiscoRXPathUDP);
  EXPECT_NE(ep->lastRecvUDPAny.load(), 0);
}

// An in-band disco key advertisement counts only for the peer whose session carried it.
TEST(ConnTest, DiscoKeyAdvertisementCreditsSessionPeer) {
  Node a("100.64.0.1", 1), b("100.64.0.2", 2), c("100.64.0.3", 3);
  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  a.conn->SetNetworkMap(a.View(), {b.View(), c.View()});
  auto ep = a.conn->endpointForNodeKeyForTesting(b.pub);
  ASSERT_TRUE(ep);
  types::key::DiscoPublic fresh = types::key::NewDisco().Public();

  a.conn->HandleDiscoKeyAdvertisement(c.pub, b.View(), fresh);  // carried by C's session
  EXPECT_TRUE(ep->discoLoad()->lkmpKey.IsZero());
  EXPECT_EQ(ep->discoLoad()->key(), b.conn->discoPublic());

  a.conn->HandleDiscoKeyAdvertisement(b.pub, b.View(), fresh);
  EXPECT_EQ(ep->discoLoad()->lkmpKey, fresh);
  EXPECT_EQ(ep->discoLoad()->key(), fresh);
  // The new key is indexed: a frame under it reaches the peer.
  EXPECT_TRUE(a.conn->hasDiscoInfoForTesting(fresh));
}

// The sealed disco packet of m from `from` to `to`.
std::vector<uint8_t> Seal(Node& from, Node& to, const disco::Message& m) {
  auto shared = *from.conn->discoSharedWith(to.conn->discoPublic());
  std::vector<uint8_t> pkt;
  EXPECT_FALSE(disco::AppendSealedMessage(pkt, from.conn->discoPublic(), shared.first, m));
  return pkt;
}

// Dispatch checks of received disco frames: unknown senders, no private key, duplicates, and
// call-me-maybe that did not come over VARU.
TEST(ConnTest, DiscoDispatchChecks) {
  Node a("100.64.0.1", 1), b("100.64.0.2", 2), stranger("100.64.0.3", 3);
  // A UDP socket standing in for B's address, so A's pongs have somewhere to go.
  int fd = -1;
  epAddr src = LoopbackUDP(fd);
  ASSERT_GE(fd, 0);
  disco::Ping ping{.TxID = {7, 7, 7}, .NodeKey = b.pub, .Padding = 0};

  // Before a private key: ignored without a count.
  a.conn->SetNetworkMap(a.View(), {b.View()});
  int64_t recvUDP = clientMetric("magicsock_disco_recv_udp");
  a.conn->handleDiscoMessage(Seal(b, a, ping), src, false, {}, kDiscoRXPathUDP);
  EXPECT_EQ(clientMetric("magicsock_disco_recv_udp"), recvUDP);

  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  int64_t badPeer = clientMetric("magicsock_disco_recv_bad_peer");
  a.conn->handleDiscoMessage(Seal(stranger, a, ping), src, false, {}, kDiscoRXPathUDP);
  EXPECT_EQ(clientMetric("magicsock_disco_recv_bad_peer"), badPeer + 1);

  // A ping is answered once; the same transaction from the same address again is not.
  int64_t pongs = clientMetric("magicsock_disco_sent_pong");
  a.conn->handleDiscoMessage(Seal(b, a, ping), src, false, {}, kDiscoRXPathUDP);
  ASSERT_TRUE(Eventually([&] { return clientMetric("magicsock_disco_sent_pong") == pongs + 1; }));
  a.conn->handleDiscoMessage(Seal(b, a, ping), src, false, {}, kDiscoRXPathUDP);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(clientMetric("magicsock_disco_sent_pong"), pongs + 1);
  // The ping bound its source to B (its NodeKey names B, whose disco key sent it).
  auto bound = a.conn->epAddrsForTesting(b.pub);
  EXPECT_NE(std::find(bound.begin(), bound.end(), src), bound.end());

  // The pong reached the socket standing in for B, sealed for B and naming B's source.
  uint8_t buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  auto opened = disco::OpenAndParse(std::span<const uint8_t>(buf, size_t(n)), b.discoKey);
  ASSERT_TRUE(opened.has_value());
  auto* pong = std::get_if<disco::Pong>(&opened->Msg);
  ASSERT_NE(pong, nullptr);
  EXPECT_EQ(pong->TxID, ping.TxID);
  EXPECT_EQ(pong->Src, src.ap);
  ::close(fd);

  // Call-me-maybe over UDP is refused.
  a.conn->handleDiscoMessage(Seal(b, a, disco::CallMeMaybe{}), src, false, {}, kDiscoRXPathUDP);
  EXPECT_TRUE(a.Logged("[unexpected] CallMeMaybe packets should only come via VARU"));
}

// An independent NaCl implementation opens the envelope of a disco message this socket sent.
TEST(ConnTest, DiscoEnvelopeOpensWithNaCl) {
  std::array<uint8_t, 32> bRaw;
  for (size_t i = 0; i < bRaw.size(); i++) bRaw[i] = uint8_t(i * 7 + 1);
  Node a("100.64.0.1", 1), b("100.64.0.2", 2, bRaw);
  Pair(a, b);
  int fd = -1;
  epAddr src = LoopbackUDP(fd);
  ASSERT_GE(fd, 0);
  disco::Ping ping{.TxID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, .NodeKey = b.pub, .Padding = 0};
  a.conn->handleDiscoMessage(Seal(b, a, ping), src, false, {}, kDiscoRXPathUDP);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 62);
  std::vector<uint8_t> pkt(buf, buf + n);
  EXPECT_EQ(std::vector<uint8_t>(pkt.begin(), pkt.begin() + 6),
            (std::vector<uint8_t>{'L', 'K', 0xF0, 0x9F, 0x92, 0xAC}));
  std::vector<uint8_t> aPub;
  a.conn->discoPublic().AppendTo(aPub);
  EXPECT_EQ(std::vector<uint8_t>(pkt.begin() + 6, pkt.begin() + 38), aPub);

  std::string cmd =
      "/usr/bin/python3 -c 'import sys, nacl.public as p; "
      "b = p.Box(p.PrivateKey(bytes.fromhex(sys.argv[1])), "
      "p.PublicKey(bytes.fromhex(sys.argv[2]))); "
      "print(b.decrypt(bytes.fromhex(sys.argv[3])).hex())' " +
      base::HexEncode(bRaw) + " " + base::HexEncode(aPub) + " " +
      base::HexEncode(std::span<const uint8_t>(pkt).subspan(38));
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char out[256] = {};
  size_t got = fread(out, 1, sizeof out - 1, f);
  ASSERT_EQ(::pclose(f), 0) << "python3-nacl could not open the box";
  std::string plain(out, got);
  // A pong (type 2, version 0) answering the ping's transaction.
  EXPECT_EQ(plain.substr(0, 4 + 24), "0200" + base::HexEncode(ping.TxID));
}

// After a rotation, frames sealed to the old key fail as bad keys and frames sealed to the new
// one open.
TEST(ConnTest, RotateDiscoKey) {
  Node a("100.64.0.1", 1), b("100.64.0.2", 2);
  Pair(a, b);
  epAddr src{.ap = AP("127.0.0.1:9"), .vni = {}};
  disco::Pong pong{.TxID = {9}, .Src = src.ap};
  auto toOld = Seal(b, a, pong);
  auto oldKey = a.conn->discoPublic();
  a.conn->RotateDiscoKey();
  EXPECT_NE(a.conn->discoPublic(), oldKey);
  EXPECT_TRUE(a.Logged("magicsock: rotated disco key from"));
  int64_t bad = clientMetric("magicsock_disco_recv_bad_key");
  int64_t pongs = clientMetric("magicsock_disco_recv_pong");
  a.conn->handleDiscoMessage(toOld, src, false, {}, kDiscoRXPathUDP);
  EXPECT_EQ(clientMetric("magicsock_disco_recv_bad_key"), bad + 1);
  a.conn->handleDiscoMessage(Seal(b, a, pong), src, false, {}, kDiscoRXPathUDP);
  EXPECT_EQ(clientMetric("magicsock_disco_recv_pong"), pongs + 1);
}

TEST(ConnTest, PriorityMessageForPeer) {
  Node a("100.64.0.1", 1), b("100.64.0.2", 2);
  Pair(a, b);
  auto msg = a.conn->PriorityMessageForPeer(b.pub);
  ASSERT_EQ(msg.size(), 20u + 1 + 32);
  EXPECT_EQ(msg[9], 99);    // protocol
  EXPECT_EQ(msg[20], 'a');  // advertisement kind
  EXPECT_TRUE(a.conn->PriorityMessageForPeer(types::key::NewNode().Public()).empty());
}

TEST(ConnTest, SetPrivateKeyLogsTransitions) {
  Node a("100.64.0.1", 1);
  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  EXPECT_TRUE(a.Logged("SetPrivateKey called (init)"));
  EXPECT_EQ(a.conn->publicKeyAtomic(), a.pub);
  ASSERT_FALSE(a.conn->SetPrivateKey(types::key::NodePrivate()));
  EXPECT_TRUE(a.Logged("SetPrivateKey called (zeroed)"));
  EXPECT_TRUE(a.conn->publicKeyAtomic().IsZero());
}

TEST(PeerMapTest, PackIPPort) {
  EXPECT_EQ(packIPPort(AP("[::ffff:10.0.0.1]:258")), (std::vector<uint8_t>{10, 0, 0, 1, 2, 1}));
  std::vector<uint8_t> v6 = packIPPort(AP("[fd00::1]:80"));
  ASSERT_EQ(v6.size(), 18u);
  EXPECT_EQ(v6[0], 0xfd);
  EXPECT_EQ(v6[15], 1);
  EXPECT_EQ(v6[16], 0x50);
  EXPECT_EQ(v6[17], 0);
  EXPECT_EQ(packIPPort(AddrPort()).size(), 18u);
}

// Binding moves an address between peers, a peer keeps one relayed address, and removing a
// peer unbinds all of its addresses.
TEST(PeerMapTest, BindingMovesAndRelayAddressIsUnique) {
  Node self("100.64.0.1", 1), a("100.64.0.2", 2), b("100.64.0.3", 3);
  ASSERT_FALSE(self.conn->SetPrivateKey(self.nodeKey));
  self.conn->SetNetworkMap(self.View(), {a.View(), b.View()});
  epAddr p1{.ap = AP("192.0.2.1:1000"), .vni = {}};
  epAddr p2{.ap = AP("192.0.2.2:1000"), .vni = {}};
  epAddr r1{.ap = AP("192.0.2.9:7000"), .vni = {}}, r2 = r1;
  r1.vni.Set(1);
  r2.vni.Set(2);
  auto has = [&](const NodePublic& k, const epAddr& e) {
    auto v = self.conn->epAddrsForTesting(k);
    return std::find(v.begin(), v.end(), e) != v.end();
  };
  {
    std::lock_guard lk(self.conn->mu());
    self.conn->setNodeKeyForEpAddrLocked(p1, a.pub);
    self.conn->setNodeKeyForEpAddrLocked(p2, a.pub);
    self.conn->setNodeKeyForEpAddrLocked(r1, a.pub);
    self.conn->setNodeKeyForEpAddrLocked(r2, a.pub);
    self.conn->setNodeKeyForEpAddrLocked(p1, b.pub);         // moves
    self.conn->setNodeKeyForEpAddrLocked(p2, NodePublic());  // only unbinds
  }
  EXPECT_TRUE(has(b.pub, p1));
  EXPECT_FALSE(has(a.pub, p1));
  EXPECT_FALSE(has(a.pub, p2));
  EXPECT_FALSE(has(a.pub, r1));
  EXPECT_TRUE(has(a.pub, r2));
  EXPECT_EQ(self.conn->epAddrsForTesting(a.pub).size(), 1u);
  self.conn->RemovePeer(larkcfg::NodeID(3));
  EXPECT_TRUE(self.conn->epAddrsForTesting(b.pub).empty());
  EXPECT_FALSE(self.conn->endpointForNodeKeyForTesting(b.pub));
  EXPECT_FALSE(self.conn->hasDiscoInfoForTesting(b.conn->discoPublic()));
}

// The node's own allocation request to itself over the VARU pseudo-address goes to the local
// relay server over the bus and never leaves the process.
TEST(ConnTest, LocalAllocationRequestGoesOverTheBus) {
  Node a("100.64.0.1", 1);
  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  auto cli = a.bus->Client("test");
  base::Chan<UDPRelayAllocReq> got(4);
  auto sub = util::eventbus::SubscribeFunc<UDPRelayAllocReq>(
      cli, std::function<void(UDPRelayAllocReq)>([&](UDPRelayAllocReq r) { got.TrySend(r); }));
  disco::AllocateUDPRelayEndpointRequest req{.ClientDisco = {a.conn->discoPublic(), {}},
                                             .Generation = 9};
  epAddr varu{.ap = base::netip::AddrPortFrom(disco::VARUMagicIPAddr(), 1), .vni = {}};
  auto sent = a.conn->sendDiscoAllocateUDPRelayEndpointRequest(varu, a.pub, a.conn->discoPublic(),
                                                               req, discoLogLevel::discoLog);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
  ASSERT_TRUE(Eventually([&] { return got.Len() > 0; }));
  auto r = got.TryRecv();
  EXPECT_EQ(r->RxFromNodeKey, a.pub);
  EXPECT_EQ(r->RxFromDiscoKey, a.conn->discoPublic());
  EXPECT_EQ(r->Message.Generation, 9u);
  cli->Close();
}

// Peer-wide switches reach every endpoint, once per change.
TEST(ConnTest, PeerWideSwitchesReachEndpoints) {
  Node a("100.64.0.1", 1), b("100.64.0.2", 2);
  Pair(a, b);
  auto ep = a.conn->endpointForNodeKeyForTesting(b.pub);
  ASSERT_TRUE(ep);
  a.conn->SetSilentDisco(true);
  {
    std::lock_guard lk(ep->mu);
    EXPECT_TRUE(ep->heartbeatDisabled);
    ep->heartbeatDisabled = false;  // a second identical call must not touch it again
  }
  a.conn->SetSilentDisco(true);
  {
    std::lock_guard lk(ep->mu);
    EXPECT_FALSE(ep->heartbeatDisabled);
  }
  a.conn->SetProbeUDPLifetime(true);
  {
    std::lock_guard lk(ep->mu);
    EXPECT_TRUE(ep->probeUDPLifetimeState.has_value());
  }
  int64_t updates = clientMetric("magicsock_update_endpoints");
  a.conn->SetHomeless(false);  // always starts an endpoint update
  EXPECT_TRUE(Eventually([&] { return clientMetric("magicsock_update_endpoints") > updates; }));
}

// Status: own endpoints as the self addresses, and one magic-socket entry per peer.
TEST(ConnTest, UpdateStatusFillsSelfAndPeers) {
  Node a("100.64.0.1", 1), b("100.64.0.2", 2);
  Pair(a, b);
  a.conn->setLastEndpointsForTesting({{AP("192.0.2.1:41641"), larkcfg::EndpointSTUN}});
  vav::ipnstate::StatusBuilder sb;
  sb.WantPeers = true;
  a.conn->UpdateStatus(sb);
  auto* st = sb.Status();
  ASSERT_TRUE(st->Self);
  EXPECT_EQ(st->Self->Addrs, (std::vector<std::string>{"192.0.2.1:41641"}));
  ASSERT_TRUE(st->Peer && st->Peer->contains(b.pub));
  EXPECT_TRUE(st->Peer->at(b.pub)->InMagicSock);
}

// Ping's early answers: without a private key nothing about the peer is looked at; a peer
// without endpoint is "unknown peer" with its address and short name filled.
TEST(ConnTest, PingEarlyAnswers) {
  Node a("100.64.0.1", 1), b("100.64.0.2", 2);
  auto peer = [&](std::string name, std::string hostname) {
    larkcfg::Node n;
    n.ID = larkcfg::NodeID(2);
    n.Key = b.pub;
    n.Name = std::move(name);
    n.Addresses = std::vector<base::netip::Prefix>{wgd::testing::Pfx("100.64.0.2/32")};
    if (!hostname.empty()) {
      larkcfg::Hostinfo hi;
      hi.Hostname = std::move(hostname);
      n.Hostinfo = larkcfg::HostinfoView(std::make_shared<const larkcfg::Hostinfo>(std::move(hi)));
    }
    return larkcfg::NodeView(std::make_shared<const larkcfg::Node>(std::move(n)));
  };
  struct Case {
    const char* what;
    bool key;
    std::string name, hostname;
    std::string wantErr, wantIP, wantName;
  };
  for (const auto& c : std::vector<Case>{
           {"stopped", false, "host.example.", "", "local larkspired stopped", "", ""},
           {"dotted name", true, "host.example.", "other", "unknown peer", "100.64.0.2", "host"},
           {"host name", true, "", "box", "unknown peer", "100.64.0.2", "box"},
           {"no name", true, "", "", "unknown peer", "100.64.0.2", ""},
       }) {
    if (c.key) {
      ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
    }
    int calls = 0;
    vav::ipnstate::PingResult got;
    a.conn->Ping(peer(c.name, c.hostname), nullptr, 0, [&](const vav::ipnstate::PingResult& r) {
      calls++;
      got = r;
    });
    EXPECT_EQ(calls, 1) << c.what << ": answered before Ping returns";
    EXPECT_EQ(got.Err, c.wantErr) << c.what;
    EXPECT_EQ(got.NodeIP, c.wantIP) << c.what;
    EXPECT_EQ(got.NodeName, c.wantName) << c.what;
  }
}

// The CLI ping answer names the path the answered ping took: a VARU region (with its code when
// the map has it), a peer relay, or a direct endpoint.
TEST(ConnTest, CLIPingAnswerNamesThePath) {
  Node a("100.64.0.1", 1);
  larkcfg::VARURegion r7;
  r7.RegionID = larkcfg::VARURegionID(7);
  r7.RegionCode = "sev";
  a.conn->SetVARUMap(MapOf({r7}), false);
  epAddr relayed{.ap = AP("192.0.2.9:7000"), .vni = {}};
  relayed.vni.Set(5);
  struct Case {
    epAddr to;
    int64_t wantRegion;
    std::string wantCode, wantEndpoint, wantPeerRelay;
  };
  for (const auto& c : std::vector<Case>{
           {{.ap = AP("127.3.3.40:7"), .vni = {}}, 7, "sev", "", ""},
           {{.ap = AP("127.3.3.40:8"), .vni = {}}, 8, "", "", ""},
           {relayed, 0, "", "", "192.0.2.9:7000:vni:5"},
           {{.ap = AP("192.0.2.1:41641"), .vni = {}}, 0, "", "192.0.2.1:41641", ""},
       }) {
    vav::ipnstate::PingResult res;
    {
      std::lock_guard lk(a.conn->mu());
      a.conn->populateCLIPingResponseLocked(res, 1500 * base::Millisecond, c.to);
    }
    EXPECT_DOUBLE_EQ(res.LatencySeconds, 1.5) << c.to.String();
    EXPECT_EQ(res.VARURegionID.value(), c.wantRegion) << c.to.String();
    EXPECT_EQ(res.VARURegionCode, c.wantCode) << c.to.String();
    EXPECT_EQ(res.Endpoint, c.wantEndpoint) << c.to.String();
    EXPECT_EQ(res.PeerRelay, c.wantPeerRelay) << c.to.String();
  }
}

// PeerRelays lists the mesh address of each relay candidate: a peer's, and this node's own first
// address when it is its own candidate.
TEST(ConnTest, PeerRelaysListsCandidates) {
  Node a("100.64.0.1", 1), b("100.64.0.2", 2), c("100.64.0.3", 3);
  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  a.conn->SetNetworkMap(a.View(), {b.View(), c.View()});
  EXPECT_TRUE(a.conn->PeerRelays().empty());
  wgengine::filter::filtertype::Match m;
  m.Srcs = {wgd::testing::Pfx("100.64.0.1/32"), wgd::testing::Pfx("100.64.0.2/32")};
  m.Caps.push_back({wgd::testing::Pfx("100.64.0.1/32"),
                    std::string(larkcfg::peercap::kRelayTarget),
                    {base::json::RawMessage("{}")}});
  std::vector<wgengine::filter::filtertype::Match> ms = {m};
  a.conn->SetFilter(wgengine::filter::Filter::New(ms, nullptr, {}, {}, nullptr, {}));
  const std::vector<base::netip::Addr> want = {base::netip::MustParseAddr("100.64.0.1"),
                                               base::netip::MustParseAddr("100.64.0.2")};
  std::vector<base::netip::Addr> got;
  EXPECT_TRUE(Eventually([&] {
    got = a.conn->PeerRelays();
    std::sort(got.begin(), got.end());
    return got == want;
  })) << base::Sprintf("%v", got);
}

TEST(ConnTest, PingPurposeNames) {
  EXPECT_EQ(String(discoPingPurpose::Discovery), "Discovery");
  EXPECT_EQ(String(discoPingPurpose::Heartbeat), "Heartbeat");
  EXPECT_EQ(String(discoPingPurpose::CLI), "CLI");
  EXPECT_EQ(String(discoPingPurpose::HeartbeatForUDPLifetime), "HeartbeatForUDPLifetime");
  EXPECT_EQ(String(discoPingPurpose(4)), "discoPingPurpose(4)");
}

TEST(ConnTest, SimpleDur) {
  struct Case {
    base::Duration in, want;
  };
  for (const auto& c : std::vector<Case>{
           {base::Duration(999400 * 1000), 999 * base::Millisecond},
           {base::Duration(59600 * base::Millisecond.Nanoseconds()), 60 * base::Second},
           {61 * base::Second, base::Minute},
           {90 * base::Second, 2 * base::Minute},
       })
    EXPECT_EQ(simpleDur(c.in), c.want) << c.in.String();
}

TEST(ConnTest, DebugRingBufferSize) {
  EXPECT_EQ(Conn::debugRingBufferSize(0), 2);
  EXPECT_EQ(Conn::debugRingBufferSize(1), 8192);
  EXPECT_EQ(Conn::debugRingBufferSize(4096), 2);
}

}  // namespace
}  // namespace wgengine::magicsock

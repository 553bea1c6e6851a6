// VARU region connections against the test VARU server on loopback: relaying device traffic,
// reconnects, routes, the home region, map changes, idle cleanup, rebind checks and the debug
// page.
#include <cstdio>
#include <future>

#include "base/defer.h"
#include "base/http/message.h"
#include "envknob/envknob.h"
#include "testing/tmpdir.h"
#include "util/eventbus/bus.h"
#include "varu/varuhttp/varuhttp.h"
#include "wgengine/magicsock/conntest_test.h"

namespace wgengine::magicsock {
namespace {

using namespace wgengine::magicsock::mstest;
using base::netip::AddrPort;
using larkcfg::VARURegionID;
using types::key::NodePublic;
namespace wgd = wireguard::device;
using wgd::testing::Eventually;

AddrPort varuAddr(int region) {
  return base::netip::AddrPortFrom(larkcfg::VARUMagicIPAddr(), uint16_t(region));
}

// Sends one datagram as the send path does; true when it was queued for a region's writer.
bool sendVARU(Node& n, int region, const NodePublic& to, size_t len = 40) {
  std::vector<uint8_t> b(len, 0x42);
  auto r = n.conn->sendAddr(varuAddr(region), to, b, false, false);
  return r.has_value() && *r;
}

net::netcheck::Report reportPreferring(int region) {
  net::netcheck::Report r;
  r.PreferredVARU = VARURegionID(region);
  return r;
}

// A region whose only node refuses connections.
larkcfg::VARURegion deadRegion(int64_t id) {
  VARUServer tmp(id);
  larkcfg::VARURegion r = tmp.Region();
  tmp.server->Close();
  return r;
}

// A node's mesh peer that is a bare VARU client: it sends whatever frames a test wants.
struct RawPeer {
  explicit RawPeer(const larkcfg::VARURegion& region) {
    client = varu::varuhttp::Client::NewRegionClient(
        key, [](std::string_view, std::span<const types::logger::Arg>) {},
        net::netmon::Monitor::NewStatic(), [region] { return std::optional(region); });
    base::tls::Config cfg;
    cfg.RootCAs = *Certs().roots;
    client->TLSConfig = std::move(cfg);
  }
  ~RawPeer() { (void)client->Close(); }
  larkcfg::NodeView View(int64_t id) const {
    larkcfg::Node n;
    n.ID = larkcfg::NodeID(id);
    n.Key = key.Public();
    n.HomeVARU = VARURegionID(1);
    n.DiscoKey = types::key::NewDisco().Public();
    n.Name = "rawpeer.example.";
    n.Addresses = std::vector<base::netip::Prefix>{wgd::testing::Pfx("100.64.0.9/32")};
    return larkcfg::NodeView(std::make_shared<const larkcfg::Node>(std::move(n)));
  }
  types::key::NodePrivate key = types::key::NewNode();
  std::shared_ptr<varu::varuhttp::Client> client;
};

// Two devices whose only path is the VARU server: neither advertises a reachable address nor
// offers one in a call-me-maybe.
struct RelayedPair {
  VARUServer relay{1};
  Node a{"100.64.0.1", 1}, b{"100.64.0.2", 2};

  RelayedPair() {
    EXPECT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
    EXPECT_FALSE(b.conn->SetPrivateKey(b.nodeKey));
    a.conn->setLastEndpointsForTesting({});
    b.conn->setLastEndpointsForTesting({});
    AddrPort dead = AP("127.0.0.1:9");
    a.conn->SetVARUMap(MapOf({relay.Region()}), false);
    b.conn->SetVARUMap(MapOf({relay.Region()}), false);
    a.conn->SetNetworkMap(a.View(true, 1, dead), {b.View(true, 1, dead)});
    b.conn->SetNetworkMap(b.View(true, 1, dead), {a.View(true, 1, dead)});
    EXPECT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(1)).value(), 1);
    EXPECT_EQ(b.conn->maybeSetNearestVARU(reportPreferring(1)).value(), 1);
    // Both logged in before the first handshake, which is not retried for 5 s.
    EXPECT_TRUE(Eventually([&] { return relay.server->Clients() == 2; }));
    a.StartDevice(b);
    b.StartDevice(a);
  }

  // Whether a packet from a's TUN reaches b's within a few tries.
  bool Deliver() {
    auto pkt = wgd::testing::IPv4Packet("100.64.0.1", "100.64.0.2", 100);
    for (int i = 0; i < 50; i++) {
      a.tun.Inject(pkt);
      if (b.tun.Next(100 * base::Millisecond)) return true;
    }
    return false;
  }
};

TEST(VARUTest, RelayCarriesDeviceTrafficAndLearnsRoutes) {
  RelayedPair p;
  ASSERT_TRUE(Eventually([&] { return p.relay.server->PreferredNotes() >= 2; }));
  EXPECT_TRUE(p.a.Logged("magicsock: adding connection to varu-1 for home-keep-alive"));
  EXPECT_TRUE(p.a.Logged("magicsock: home is now varu-1 (tst)"));
  ASSERT_TRUE(p.Deliver());
  EXPECT_GT(p.b.conn->metricsForTesting().inboundPacketsVARUTotal.load(), 0);
  EXPECT_GT(p.a.conn->metricsForTesting().outboundPacketsVARUTotal.load(), 0);
  EXPECT_EQ(p.b.conn->metricsForTesting().inboundPacketsIPv4Total.load(), 0);
  EXPECT_EQ(p.a.conn->VARUs(), 1);
  // b heard a through region 1 on its one client.
  varuRoute r = p.b.conn->varuRouteForTesting(p.a.pub);
  EXPECT_EQ(r.regionID.value(), 1);
  EXPECT_EQ(r.dc, p.b.conn->varuClientForTesting(VARURegionID(1)));
  EXPECT_EQ(p.b.conn->fallbackVARURegionForPeer(p.a.pub), 1);
}

// A dropped server connection is a receive error: the routes learnt on it go, the client
// reconnects by itself (a new connection generation) and traffic flows again.
TEST(VARUTest, ReconnectsAfterServerDrop) {
  RelayedPair p;
  ASSERT_TRUE(p.Deliver());
  ASSERT_TRUE(Eventually([&] { return p.b.conn->varuRouteForTesting(p.a.pub).dc != nullptr; }));
  size_t logins = p.relay.server->Logins();
  p.relay.server->DropAll();
  ASSERT_TRUE(Eventually([&] { return p.b.Logged("varu.Recv(varu-1)"); }, 5 * base::Second));
  ASSERT_TRUE(
      Eventually([&] { return p.relay.server->Logins() >= logins + 2; }, 10 * base::Second));
  EXPECT_TRUE(Eventually([&] { return p.b.Logged("magicsock: varu-1 connected; connGen=2"); }));
  ASSERT_TRUE(p.Deliver());
  EXPECT_TRUE(
      Eventually([&] { return p.b.conn->varuRouteForTesting(p.a.pub).regionID.value() == 1; }));
  // Only the home connection said it is home, once per connection.
  EXPECT_GE(p.relay.server->PreferredNotes(), 4u);
}

// The write queue is handed out only for a region of the map, with a key and the network up.
// Each refusal says why, once for a run of packets refused alike, and again after a connection.
TEST(VARUTest, WriteQueueNeedsMapKeyAndNetwork) {
  VARUServer relay(1);
  Node a("100.64.0.1", 1);
  NodePublic peer = types::key::NewNode().Public();
  const std::string noMap = "magicsock: not connecting to varu-1: no VARU map";
  const std::string notInMap = "magicsock: not connecting to varu-7: region not in the VARU map";
  const std::string down = "magicsock: not connecting to varu-1: network down";
  for (int i = 0; i < 3; i++) EXPECT_FALSE(sendVARU(a, 1, peer));  // no map
  EXPECT_EQ(a.LogCount(noMap), 1);
  a.conn->SetVARUMap(MapOf({relay.Region()}), false);
  for (int i = 0; i < 3; i++) EXPECT_FALSE(sendVARU(a, 1, peer));  // no key
  EXPECT_EQ(a.LogCount("magicsock: VARU lookup of region 1 with no private key; ignoring"), 1);
  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  for (int i = 0; i < 3; i++) EXPECT_FALSE(sendVARU(a, 7, peer));  // not in the map
  EXPECT_EQ(a.LogCount(notInMap), 1);
  EXPECT_FALSE(a.Logged("connection to varu-7"));
  a.conn->SetNetworkUp(false);
  for (int i = 0; i < 3; i++) EXPECT_FALSE(sendVARU(a, 1, peer));
  EXPECT_EQ(a.LogCount(down), 1);
  a.conn->SetNetworkUp(true);
  EXPECT_TRUE(sendVARU(a, 1, peer));
  EXPECT_TRUE(a.Logged("magicsock: adding connection to varu-1 for " + peer.ShortString()));
  EXPECT_EQ(a.conn->VARUs(), 1);
  EXPECT_FALSE(sendVARU(a, 7, peer));
  EXPECT_EQ(a.LogCount(notInMap), 2) << "a cause is told again after a connection was handed out";
}

// A peer last heard through a connected region is sent to there, as long as that region still
// runs the client the route names; a stale route makes a connection to the asked region.
TEST(VARUTest, RouteThroughConnectedRegionAvoidsNewConnection) {
  VARUServer r2(2), r3(3);
  Node a("100.64.0.1", 1);
  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  a.conn->SetDebugLoggingEnabled(true);
  a.conn->SetVARUMap(MapOf({r2.Region(), r3.Region()}), false);
  NodePublic peer = types::key::NewNode().Public();
  ASSERT_TRUE(sendVARU(a, 2, peer));
  EXPECT_TRUE(a.Logged("varu route for " + peer.ShortString() + " set to varu-2 (their home)"));
  auto dc2 = a.conn->varuClientForTesting(VARURegionID(2));
  a.conn->addVaruPeerRoute(peer, VARURegionID(2), dc2);
  ASSERT_TRUE(sendVARU(a, 3, peer));
  EXPECT_EQ(a.conn->VARUs(), 1);
  EXPECT_EQ(a.conn->varuClientForTesting(VARURegionID(3)), nullptr);
  // Same region used as before: no new log line.
  EXPECT_EQ(a.LogCount("varu route for " + peer.ShortString()), 1);

  // A route learnt on a client that is no longer region 2's is ignored.
  auto stale = varu::varuhttp::Client::NewRegionClient(types::key::NewNode(), a.conn->logf(),
                                                       net::netmon::Monitor::NewStatic(), {});
  a.conn->addVaruPeerRoute(peer, VARURegionID(2), stale);
  ASSERT_TRUE(sendVARU(a, 3, peer));
  EXPECT_EQ(a.conn->VARUs(), 2);
  EXPECT_TRUE(a.Logged("varu route for " + peer.ShortString() +
                       " changed from varu-2 => varu-3 (their home)"));

  // Removing needs the very region and client.
  a.conn->removeVaruPeerRoute(peer, VARURegionID(2), dc2);
  EXPECT_EQ(a.conn->varuRouteForTesting(peer).dc, stale);
  a.conn->removeVaruPeerRoute(peer, VARURegionID(2), stale);
  EXPECT_EQ(a.conn->fallbackVARURegionForPeer(peer), 0);
  (void)stale->Close();
}

// What a peer sends through the server: WireGuard data from a known peer reaches the device,
// data from a stranger is dropped, a packet too large for the buffer is dropped with a log line
// and the reader goes on; a send to a key the server does not know removes its route.
TEST(VARUTest, ReceivedPacketsFromPeers) {
  VARUServer relay(1);
  Node a("100.64.0.1", 1);
  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  a.conn->SetVARUMap(MapOf({relay.Region()}), false);
  RawPeer known(relay.Region()), stranger(relay.Region());
  a.conn->SetNetworkMap(a.View(), {known.View(9)});
  ASSERT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(1)).value(), 1);
  ASSERT_TRUE(Eventually([&] { return relay.server->Clients() >= 1; }));
  ASSERT_TRUE(a.conn->Bind().Open(0).has_value());

  // The stranger's packet is read first; the receive function drops it and the oversized one.
  std::vector<uint8_t> big(200, 4), small(32, 4), other(48, 4);
  ASSERT_FALSE(stranger.client->Send(a.pub, other));
  ASSERT_TRUE(Eventually(
      [&] { return a.conn->varuRouteForTesting(stranger.key.Public()).regionID.value() == 1; }));
  ASSERT_FALSE(known.client->Send(a.pub, big));
  ASSERT_FALSE(known.client->Send(a.pub, small));
  std::vector<uint8_t> buf(100);
  std::vector<wireguard::conn::ReceivedPacket> pkts(1);
  auto fut = std::async(std::launch::async, [&] { return a.conn->Bind().receiveVARU(buf, pkts); });
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    a.conn->Bind().Close();  // wakes the receive function
    FAIL() << "no packet delivered";
  }
  auto res = fut.get();
  ASSERT_EQ(res.n, 1u);
  EXPECT_EQ(pkts[0].Size, 32);
  auto ep = a.conn->endpointForNodeKeyForTesting(known.key.Public());
  EXPECT_EQ(pkts[0].Endpoint.get(), ep.get());
  EXPECT_TRUE(
      a.Logged("received VARU packet of length 200 that's too big for WireGuard buf size 100"));
  EXPECT_EQ(a.conn->varuRouteForTesting(known.key.Public()).regionID.value(), 1);
  EXPECT_NE(ep->lastRecvWG.load(), 0);

  // The server answers a send to an unknown key with peer-gone "not here".
  NodePublic nobody = types::key::NewNode().Public();
  a.conn->addVaruPeerRoute(nobody, VARURegionID(1), a.conn->varuClientForTesting(VARURegionID(1)));
  int64_t notHere = clientMetric("magicsock_disco_recv_varu_peer_not_here");
  ASSERT_TRUE(sendVARU(a, 1, nobody));
  std::string line =
      "magicsock: varu-1 does not know about peer " + nobody.ShortString() + ", removing route";
  ASSERT_TRUE(Eventually([&] { return a.Logged(line); }));
  EXPECT_GT(clientMetric("magicsock_disco_recv_varu_peer_not_here"), notHere);
  EXPECT_EQ(a.conn->fallbackVARURegionForPeer(nobody), 0);
  a.conn->Bind().Close();
}

// Bulk traffic both ways through the server: a device send of more packets than the region's
// write queue holds leaves whole (one request, one flush), and a run the server delivers at once
// reaches the device complete and in order through reads with fewer slots than the run.
TEST(VARUTest, PacketRunsCrossTheServerWholeAndInOrder) {
  VARUServer relay(1);
  Node a("100.64.0.1", 1);
  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  a.conn->SetVARUMap(MapOf({relay.Region()}), false);
  RawPeer peer(relay.Region());
  a.conn->SetNetworkMap(a.View(), {peer.View(9)});
  ASSERT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(1)).value(), 1);
  ASSERT_TRUE(peer.client->Connect(base::Background()) == nullptr);
  ASSERT_TRUE(Eventually([&] { return relay.server->Clients() == 2; }));
  ASSERT_TRUE(a.conn->Bind().Open(0).has_value());

  // Packet i is 100 + i bytes of i (never the disco magic).
  constexpr int kRun = 100;
  auto packet = [](int i) { return std::vector<uint8_t>(size_t(100 + i), uint8_t(i)); };

  // Out: 100 packets in one device send, three times the queue's depth.
  const int64_t dropped = clientMetric("magicsock_send_varu_dropped");
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < kRun; i++) out.push_back(packet(i));
  std::vector<std::span<uint8_t>> bufs(out.begin(), out.end());
  auto sent = a.conn->sendVARUBatch(varuAddr(1), peer.key.Public(), bufs, 0);
  ASSERT_TRUE(sent.has_value() && *sent);
  for (int i = 0; i < kRun;) {
    auto r = peer.client->RecvDetail();
    ASSERT_FALSE(r.err) << r.err.String();
    auto* p = std::get_if<varu::ReceivedPacket>(&r.msg);
    if (p == nullptr) continue;  // the server info
    EXPECT_EQ(p->Source, a.pub);
    ASSERT_EQ(std::vector<uint8_t>(p->Data.begin(), p->Data.end()), packet(i)) << i;
    i++;
  }
  EXPECT_EQ(clientMetric("magicsock_send_varu_dropped"), dropped);

  // In: 100 packets in one batch from the peer, read three slots at a time.
  std::vector<varu::OutgoingPacket> in;
  for (const auto& b : out) in.push_back({a.pub, b});
  ASSERT_FALSE(peer.client->SendPackets(in));
  std::vector<uint8_t> buf(64 << 10);
  std::vector<wireguard::conn::ReceivedPacket> pkts(3);
  auto ep = a.conn->endpointForNodeKeyForTesting(peer.key.Public());
  int got = 0, widest = 0;
  while (got < kRun) {
    auto fut =
        std::async(std::launch::async, [&] { return a.conn->Bind().receiveVARU(buf, pkts); });
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      a.conn->Bind().Close();  // wakes the receive function
      FAIL() << "only " << got << " packets delivered";
    }
    auto res = fut.get();
    ASSERT_FALSE(res.err) << res.err.String();
    widest = std::max(widest, res.n);
    for (int i = 0; i < res.n; i++, got++) {
      EXPECT_EQ(pkts[size_t(i)].Endpoint.get(), ep.get());
      auto b = pkts[size_t(i)].Bytes(buf);
      ASSERT_EQ(std::vector<uint8_t>(b.begin(), b.end()), packet(got)) << got;
    }
  }
  EXPECT_EQ(got, kRun);
  // How the run was split depends on how the stream arrived; the benchmark measures it.
  RecordProperty("widest_read", widest);
  EXPECT_EQ(a.conn->metricsForTesting().inboundPacketsVARUTotal.load(), kRun);
  a.conn->Bind().Close();
}

TEST(VARUTest, IdleCleanupClosesOnlyUnusedNonHomeConnections) {
  VARUServer r1(1), r2(2), r3(3);
  Node a("100.64.0.1", 1);
  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  a.conn->SetVARUMap(MapOf({r1.Region(), r2.Region(), r3.Region()}), false);
  ASSERT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(1)).value(), 1);
  NodePublic peer = types::key::NewNode().Public();
  ASSERT_TRUE(sendVARU(a, 2, peer));
  ASSERT_TRUE(sendVARU(a, 3, peer));
  ASSERT_TRUE(Eventually([&] { return a.conn->VARUs() == 3; }));
  EXPECT_TRUE(a.conn->varuCleanupArmedForTesting());
  int64_t cleaned = clientMetric("varu_stale_cleaned");
  for (int r : {1, 2, 3}) a.conn->ageVaruForTesting(VARURegionID(r), 61 * base::Second);
  ASSERT_TRUE(sendVARU(a, 3, peer));  // a use keeps region 3
  a.conn->cleanStaleVaruForTesting();
  EXPECT_EQ(clientMetric("varu_stale_cleaned") - cleaned, 1);
  EXPECT_TRUE(a.Logged("magicsock: closing connection to varu-2 (idle), age 1m1s"));
  EXPECT_NE(a.conn->varuClientForTesting(VARURegionID(1)), nullptr);
  EXPECT_NE(a.conn->varuClientForTesting(VARURegionID(3)), nullptr);
  EXPECT_TRUE(a.conn->varuCleanupArmedForTesting());  // region 3 still open
  a.conn->ageVaruForTesting(VARURegionID(3), 61 * base::Second);
  a.conn->cleanStaleVaruForTesting();
  EXPECT_EQ(a.conn->VARUs(), 1);
  EXPECT_FALSE(a.conn->varuCleanupArmedForTesting());  // only home left
  EXPECT_TRUE(a.Logged("magicsock: 1 active varu conns: varu-1="));
}

TEST(VARUTest, MapChangesCloseRedefinedAndRemovedRegions) {
  VARUServer r1(1), r2(2), r3(3);
  Node a("100.64.0.1", 1);
  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  a.conn->SetVARUMap(MapOf({r1.Region(), r2.Region()}), false);
  ASSERT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(1)).value(), 1);
  NodePublic peer = types::key::NewNode().Public();
  ASSERT_TRUE(sendVARU(a, 2, peer));
  ASSERT_TRUE(Eventually([&] { return a.conn->VARUs() == 2; }));

  a.conn->SetVARUMap(MapOf({r1.Region(), r2.Region()}));  // equal: nothing, not even a re-STUN
  a.conn->SetVARUMap(MapOf({r1.Region(), r2.Region(), r3.Region()}), false);  // added
  EXPECT_EQ(a.conn->VARUs(), 2);
  EXPECT_FALSE(a.Logged("varu-region-redefined"));

  a.conn->SetVARUMap(MapOf({r1.Region("new"), r2.Region(), r3.Region()}), false);
  EXPECT_TRUE(a.Logged("magicsock: closing connection to varu-1 (varu-region-redefined)"));
  EXPECT_EQ(a.conn->homeVARU().value(), 0);
  EXPECT_EQ(a.conn->varuClientForTesting(VARURegionID(1)), nullptr);
  a.conn->SetVARUMap(MapOf({r1.Region("new"), r3.Region()}), false);  // region 2 removed
  EXPECT_EQ(a.conn->VARUs(), 0);
  ASSERT_TRUE(sendVARU(a, 3, peer));
  a.conn->SetVARUMap(nullptr);
  EXPECT_TRUE(a.Logged("magicsock: closing connection to varu-3 (varu-disabled)"));
  EXPECT_EQ(a.conn->VARUs(), 0);
}

TEST(VARUTest, DebugVARUAddrReplacesEveryMap) {
  Node a("100.64.0.1", 1);
  for (bool http : {false, true}) {
    envknob::Setenv("LK_DEBUG_USE_VARU_ADDR", "relay.example.");
    envknob::Setenv("LK_DEBUG_USE_VARU_HTTP", http ? "1" : "");
    a.conn->SetVARUMap(http ? nullptr : MapOf({deadRegion(5)}), false);
    auto m = a.conn->varuMapForTesting();
    ASSERT_TRUE(m && m->Regions);
    EXPECT_TRUE(m->OmitDefaultRegions);
    ASSERT_EQ(m->Regions->size(), 1u);
    const auto& r = m->Regions->at(VARURegionID(999));
    ASSERT_TRUE(r && r->Nodes && r->Nodes->size() == 1);
    const auto& n = *(*r->Nodes)[0];
    EXPECT_EQ(n.Name, "999dev");
    EXPECT_EQ(n.HostName, "relay.example.");
    EXPECT_EQ(n.VARUPort, http ? 3340 : 443);
    envknob::Setenv("LK_DEBUG_USE_VARU_ADDR", "");
    envknob::Setenv("LK_DEBUG_USE_VARU_HTTP", "");
  }
}

// The home region follows reports (or a seeded fallback), only while connected to the
// coordination server unless forced, and never in homeless mode. Without a key nothing connects.
TEST(VARUTest, HomeRegionSelection) {
  auto bus = util::eventbus::New();
  base::Defer closeBus([&] { bus->Close(); });
  auto ht = health::NewTracker(bus);
  Node a("100.64.0.1", 1, std::nullopt, ht.get());
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> events;
  auto client = a.bus->Client("test");
  auto sub = util::eventbus::SubscribeFunc<HomeVARUChanged>(
      client, std::function<void(HomeVARUChanged)>([&](HomeVARUChanged e) {
        std::lock_guard lk(mu);
        events.emplace_back(e.Old.value(), e.New.value());
      }));
  // Deliveries run on the bus's tasks: the subscription ends before events and mu go.
  struct CloseAtEnd {
    std::shared_ptr<util::eventbus::Client> c;
    ~CloseAtEnd() { c->Close(); }
  } closeClient{client};
  EXPECT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(5)).value(), 0);  // no map
  a.conn->SetVARUMap(MapOf({deadRegion(5), deadRegion(6), deadRegion(7)}), false);

  int64_t fallbacks = clientMetric("varu_home_fallback");
  VARURegionID f = a.conn->pickVARUFallback();
  EXPECT_EQ(a.conn->pickVARUFallback(), f);
  EXPECT_GE(f.value(), 5);
  EXPECT_LE(f.value(), 7);
  EXPECT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(0)), f);  // first: taken while out of poll
  EXPECT_EQ(clientMetric("varu_home_fallback") - fallbacks, 3);

  int64_t noControl = clientMetric("varu_home_no_change_no_control");
  int64_t changes = clientMetric("varu_home_change");
  ASSERT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(5), true).value(), 5);
  EXPECT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(7)).value(), 5);
  EXPECT_EQ(clientMetric("varu_home_no_change_no_control") - noControl, 1);
  EXPECT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(7), true).value(), 7);
  EXPECT_TRUE(a.Logged("to varu-7 [0ms] (forced=true)"));
  EXPECT_EQ(clientMetric("varu_home_change") - changes, f.value() == 5 ? 1 : 2);
  // A report with no preference keeps the home and is no fallback.
  ht->GotStreamedMapResponse();
  fallbacks = clientMetric("varu_home_fallback");
  EXPECT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(0)).value(), 7);
  EXPECT_EQ(clientMetric("varu_home_fallback"), fallbacks);
  EXPECT_EQ(a.conn->VARUs(), 0);  // no key: no connection
  EXPECT_FALSE(a.Logged("home is now"));

  a.conn->SetHomeless(true);
  EXPECT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(6), true).value(), 0);
  EXPECT_EQ(a.conn->homeVARU().value(), 0);
  // Events arrive asynchronously: wait until the forced change from 5 to 7 has been delivered.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return std::find(events.begin(), events.end(), std::pair<int64_t, int64_t>{5, 7}) !=
           events.end();
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(events.front(), (std::pair<int64_t, int64_t>{0, f.value()}));
  EXPECT_NE(std::find(events.begin(), events.end(), std::pair<int64_t, int64_t>{5, 7}),
            events.end());
}

TEST(VARUTest, DebugPickNewVARU) {
  // Declared before the node: deliveries may run until it closes.
  std::mutex mu;
  std::vector<int64_t> got;
  Node a("100.64.0.1", 1);
  EXPECT_EQ(a.conn->DebugPickNewVARU().String(), "no varumap");
  larkcfg::VARURegion r5 = deadRegion(5);
  a.conn->SetVARUMap(MapOf({r5}), false);
  EXPECT_EQ(a.conn->DebugPickNewVARU().String(), "no netinfo");
  larkcfg::NetInfo ni;
  ni.PreferredVARU = VARURegionID(5);
  a.conn->deliverNetInfoForTesting(ni);
  ASSERT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(5)).value(), 5);
  EXPECT_EQ(a.conn->DebugPickNewVARU().String(), "too few regions");
  a.conn->SetVARUMap(MapOf({r5, deadRegion(6)}), false);
  a.conn->SetNetInfoCallback([&](const larkcfg::NetInfo& n) {
    std::lock_guard lk(mu);
    got.push_back(n.PreferredVARU.value());
  });
  EXPECT_FALSE(a.conn->DebugPickNewVARU());
  EXPECT_TRUE(Eventually([&] { return a.conn->homeVARU().value() == 6; }));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !got.empty() && got.back() == 6;
  }));
}

// After a rebind a connection whose local address left the default interface is closed (and
// home reconnects at once); one still inside answers a ping and stays.
TEST(VARUTest, RebindChecksLocalAddressAndPings) {
  VARUServer relay(1);
  Node a("100.64.0.1", 1);
  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  a.conn->SetVARUMap(MapOf({relay.Region()}), false);
  ASSERT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(1)).value(), 1);
  ASSERT_TRUE(Eventually([&] { return a.Logged("magicsock: varu-1 connected; connGen="); }));
  auto before = a.conn->varuClientForTesting(VARURegionID(1));
  a.conn->maybeCloseVARUsOnRebind({*base::netip::ParsePrefix("127.0.0.0/8")});
  ASSERT_TRUE(Eventually([&] { return a.Logged("post-rebind ping of VARU region 1 okay"); }));
  EXPECT_EQ(a.conn->varuClientForTesting(VARURegionID(1)), before);

  a.conn->maybeCloseVARUsOnRebind({*base::netip::ParsePrefix("10.99.0.0/16")});
  EXPECT_TRUE(a.Logged("closing connection to varu-1 (rebind-default-route-change)"));
  ASSERT_TRUE(Eventually([&] {
    auto dc = a.conn->varuClientForTesting(VARURegionID(1));
    return dc && dc != before;
  }));
  // Not connected yet or ever: no local address.
  a.conn->SetVARUMap(MapOf({relay.Region(), deadRegion(2)}), false);
  ASSERT_TRUE(sendVARU(a, 2, types::key::NewNode().Public()));
  a.conn->maybeCloseVARUsOnRebind({*base::netip::ParsePrefix("127.0.0.0/8")});
  EXPECT_TRUE(a.Logged("closing connection to varu-2 (rebind-no-localaddr)"));
}

TEST(VARUTest, DebugBreakClosesAllAndReconnectsHome) {
  VARUServer relay(1);
  Node a("100.64.0.1", 1);
  EXPECT_FALSE(a.conn->DebugBreakVARUConns());
  EXPECT_TRUE(a.Logged("magicsock: DebugBreakVARUConns: no active VARU connections"));
  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  a.conn->SetVARUMap(MapOf({relay.Region()}), false);
  ASSERT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(1)).value(), 1);
  ASSERT_TRUE(Eventually([&] { return a.conn->VARUs() == 1; }));
  const std::string connected = "magicsock: varu-1 connected; connGen=";
  ASSERT_TRUE(Eventually([&] { return a.Logged(connected); }));
  auto before = a.conn->varuClientForTesting(VARURegionID(1));
  int logins = a.LogCount(connected);
  EXPECT_FALSE(a.conn->DebugBreakVARUConns());
  EXPECT_TRUE(a.Logged("closing connection to varu-1 (debug-break-varu)"));
  ASSERT_TRUE(Eventually([&] {
    auto dc = a.conn->varuClientForTesting(VARURegionID(1));
    return dc && dc != before && a.LogCount(connected) > logins;
  }));
  // The new reader and writer started only after the old ones ended: one login each time.
  EXPECT_TRUE(Eventually([&] { return relay.server->Clients() == 1; }));
}

// A new private key (a profile switch: straight from one key to the next, through a zero key, or
// with the relay map dropped meanwhile) ends with one working home connection logged in under
// the new key.
TEST(VARUTest, PrivateKeyChangeLeavesAWorkingHomeConnection) {
  enum Step { kZeroKey, kClearMap };
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"direct", {}},
      {"through zero key", {kZeroKey}},
      {"map cleared", {kClearMap}},
      {"zero key and map cleared", {kZeroKey, kClearMap}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    VARUServer relay(1);
    Node a("100.64.0.1", 1);
    ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
    a.conn->SetVARUMap(MapOf({relay.Region()}), false);
    ASSERT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(1)).value(), 1);
    const std::string connected = "magicsock: varu-1 connected; connGen=";
    ASSERT_TRUE(Eventually([&] { return a.Logged(connected); }));
    size_t logins = relay.server->Logins();
    int connects = a.LogCount(connected);
    for (Step s : steps) {
      if (s == kZeroKey) {
        ASSERT_FALSE(a.conn->SetPrivateKey(types::key::NodePrivate()));
      } else {
        a.conn->SetVARUMap(nullptr, false);
      }
    }
    types::key::NodePrivate next = types::key::NewNode();
    ASSERT_FALSE(a.conn->SetPrivateKey(next));
    a.conn->SetVARUMap(MapOf({relay.Region()}), false);
    (void)a.conn->maybeSetNearestVARU(reportPreferring(1));
    EXPECT_TRUE(Eventually([&] { return a.conn->VARUs() == 1; }, 5 * base::Second));
    EXPECT_TRUE(Eventually([&] { return relay.server->Clients() == 1; }, 5 * base::Second));
    EXPECT_TRUE(Eventually([&] { return relay.server->Logins() >= logins + 1; }, 5 * base::Second));
    EXPECT_TRUE(Eventually([&] { return a.LogCount(connected) > connects; }, 5 * base::Second));
  }
}

// Closing a socket whose first connection never got through returns promptly.
TEST(VARUTest, CloseDoesNotWaitForAnUnreachableRegion) {
  Node a("100.64.0.1", 1);
  ASSERT_FALSE(a.conn->SetPrivateKey(a.nodeKey));
  a.conn->SetVARUMap(MapOf({deadRegion(1)}), false);
  ASSERT_EQ(a.conn->maybeSetNearestVARU(reportPreferring(1)).value(), 1);
  ASSERT_TRUE(Eventually([&] { return a.conn->VARUs() == 1; }));
  base::Time start = base::Now();
  EXPECT_FALSE(a.conn->Close());
  EXPECT_LT(base::Now().Sub(start), 5 * base::Second);
  EXPECT_EQ(a.conn->VARUs(), 0);
}

// ---- debug page ---------------------------------------------------------------------------------

TEST(VARUDebugPage, Orders) {
  auto ep = [](const char* ap, int vni) {
    epAddr e{.ap = AP(ap), .vni = {}};
    if (vni) e.vni.Set(uint32_t(vni));
    return e;
  };
  EXPECT_TRUE(epAddrLess(ep("1.2.3.4:5", 0), ep("1.2.3.4:5", 5)));
  EXPECT_FALSE(epAddrLess(ep("1.2.3.4:5", 5), ep("1.2.3.4:5", 0)));
  EXPECT_TRUE(epAddrLess(ep("1.2.3.4:5", 9), ep("1.2.3.4:6", 0)));
  EXPECT_TRUE(epAddrLess(ep("9.9.9.9:9", 0), ep("[::1]:1", 0)));
  EXPECT_TRUE(addrPortLess(AP("10.0.0.1:9"), AP("10.0.0.2:1")));
  EXPECT_TRUE(addrPortLess(AP("10.0.0.1:1"), AP("10.0.0.1:2")));
  EXPECT_FALSE(addrPortLess(AP("10.0.0.1:2"), AP("10.0.0.1:2")));
}

TEST(VARUDebugPage, PeerNames) {
  auto node = [](std::string name, std::string host) {
    larkcfg::Node n;
    n.Name = std::move(name);
    if (!host.empty()) {
      larkcfg::Hostinfo hi;
      hi.Hostname = std::move(host);
      n.Hostinfo = larkcfg::HostinfoView(std::make_shared<const larkcfg::Hostinfo>(hi));
    }
    return larkcfg::NodeView(std::make_shared<const larkcfg::Node>(std::move(n)));
  };
  EXPECT_EQ(peerDebugName(larkcfg::NodeView()), "");
  EXPECT_EQ(peerDebugName(node("laptop.mesh.example.", "host")), "laptop");
  EXPECT_EQ(peerDebugName(node("nodots", "hostname")), "hostname");
  EXPECT_EQ(peerDebugName(node("nodots", "")), "");
}

// A writer that blocks in Write until released, as a client that stops reading would.
class stalledWriter : public base::http::ResponseWriter {
 public:
  base::http::Header& Header() override { return h_; }
  void WriteHeader(int) override {}
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    entered.set_value();
    release.get_future().wait();
    body.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), nullptr};
  }
  base::Error Flush() override { return nullptr; }
  std::promise<void> entered, release;
  std::string body;

 private:
  base::http::Header h_;
};

TEST(VARUDebugPage, RendersValidHTMLWithoutHoldingLocksWhileWriting) {
  RelayedPair p;
  ASSERT_TRUE(p.Deliver());
  stalledWriter w;
  base::http::Request req;
  std::thread t([&] { p.a.conn->ServeHTTPDebug(w, req); });
  w.entered.get_future().wait();
  // The socket's lock is free while the page is being written.
  p.a.conn->ProbeLocks();
  ASSERT_TRUE(p.Deliver());
  w.release.set_value();
  t.join();
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
  const std::string& page = w.body;
  EXPECT_NE(page.find("<li>\U0001F3E0 1 - tst: created "), std::string::npos) << page;
  std::string bare = p.b.pub.ShortString().substr(1, 5);
  EXPECT_NE(page.find("<h3 id=" + bare + "><a href='#" + bare + "'>" + p.b.pub.ShortString()),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<p>Best: <b>"), std::string::npos);
  EXPECT_NE(page.find("<li>127.0.0.1:9: ...<ul>"), std::string::npos) << page;

  ::testing::TmpName path("magicsock-debug-XXXXXX");
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, page.data(), page.size()), ssize_t(page.size()));
  ::close(fd);
  std::string cmd = std::string("xmllint --html --noout ") + path + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  ::unlink(path);
  if (WEXITSTATUS(rc) == 127) GTEST_SKIP() << "xmllint not installed";
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace wgengine::magicsock

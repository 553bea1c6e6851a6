// Two complete backends join one mesh through the test coordination server: each runs the real
// userspace engine (fake TUN device, magic socket on loopback UDP), an in-memory store and the
// real coordination client, logs in with an auth key, reaches Running (a test relay on loopback
// is its home region), sees the other as a peer and pings it directly with disco.
#include <gtest/gtest.h>

#include "vav/ipnlocal/road_fixture_test.h"

namespace ipnlocal::roadtest {
namespace {

TEST(Road, TwoBackendsJoinOneMeshAndPingEachOther) {
  Mesh mesh;
  ASSERT_TRUE(mesh.Start());
  Coord& coord = mesh.coord;
  ::testing::varuserver::Server& relay = mesh.relay;
  const std::string& key = mesh.key;

  RoadNode a, c;
  ASSERT_EQ(a.BuildWithRealClient("road-log-a"), nullptr);
  ASSERT_EQ(c.BuildWithRealClient("road-log-c"), nullptr);
  ASSERT_EQ(a.Up(coord.url, key, "alpha"), nullptr) << a.logs.All();
  ASSERT_EQ(c.Up(coord.url, key, "gamma"), nullptr) << c.logs.All();
  // Once registered, each node learns the relay region, its way to be reachable.
  for (RoadNode* n : {&a, &c}) {
    const auto m = n->b->machinePrivateKey().Public();
    ASSERT_TRUE(WaitLong([&] { return coord.ctl.PushMessage(m, RelayMap(relay)); }))
        << n->logs.All();
  }

  for (RoadNode* n : {&a, &c}) {
    ASSERT_TRUE(WaitLong([&] { return n->b->State() == vav::State::Running; }))
        << "state " << vav::String(n->b->State()) << "; seen " << Names(n->States()) << "\n"
        << n->logs.All();
  }

  // Each watcher saw every state once, from NoState to Running through Starting.
  for (RoadNode* n : {&a, &c}) {
    ASSERT_TRUE(WaitLong([&] {
      auto s = n->States();
      return !s.empty() && s.back() == vav::State::Running;
    })) << Names(n->States());
    auto states = n->States();
    SCOPED_TRACE(Names(states));
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front(), vav::State::NoState);
    EXPECT_EQ(states.back(), vav::State::Running);
    EXPECT_EQ(states[states.size() - 2], vav::State::Starting);
    for (size_t i = 1; i < states.size(); ++i) EXPECT_NE(states[i], states[i - 1]);
  }

  // Each sees the other as a peer, with its mesh address.
  auto peerOf = [](RoadNode& n,
                   const std::string& host) -> std::shared_ptr<vav::ipnstate::PeerStatus> {
    auto st = n.Status();
    if (!st->Peer) return nullptr;
    for (const auto& [k, p] : *st->Peer) {
      if (p->HostName == host) return p;
    }
    return nullptr;
  };
  std::shared_ptr<vav::ipnstate::PeerStatus> ofA, ofC;
  ASSERT_TRUE(WaitLong([&] { return (ofC = peerOf(a, "gamma")) && (ofA = peerOf(c, "alpha")); }))
      << a.logs.All() << c.logs.All();
  EXPECT_EQ(a.Status()->BackendState, "Running");
  ASSERT_TRUE(ofA->LarkspireIPs && !ofA->LarkspireIPs->empty());
  ASSERT_TRUE(ofC->LarkspireIPs && !ofC->LarkspireIPs->empty());
  EXPECT_EQ(ofC->PublicKey, c.Status()->Self->PublicKey);
  EXPECT_EQ(ofA->PublicKey, a.Status()->Self->PublicKey);

  // A disco ping passes both ways over loopback.
  struct Dir {
    RoadNode *from, *peer;
    base::netip::Addr to;
  } dirs[] = {{&a, &c, ofC->LarkspireIPs->front()}, {&c, &a, ofA->LarkspireIPs->front()}};
  for (const auto& d : dirs) {
    SCOPED_TRACE(d.to.String());
    auto r = PingUntilAnswered(*d.from, d.to);
    ASSERT_TRUE(r) << r.error().String() << "\n" << d.from->logs.All();
    EXPECT_EQ(r->Err, "");
    EXPECT_EQ(r->NodeIP, d.to.String());
    // The pong came straight from the peer's socket: its loopback endpoint or the machine's own
    // interface address, which the network monitor also reports.
    const std::string port = ":" + std::to_string(d.peer->sys->MagicSock.Get()->LocalPort());
    EXPECT_TRUE(r->Endpoint.ends_with(port)) << r->Endpoint << " vs " << port;
    EXPECT_EQ(r->VARURegionID, larkcfg::VARURegionID()) << "answered over the relay";
    EXPECT_GT(r->LatencySeconds, 0);
  }
}

}  // namespace
}  // namespace ipnlocal::roadtest

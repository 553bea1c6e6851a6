/*
 * Runs a backend over a scripted engine to test WireGuard session states, the engine's peer name
 * lookup, pings and the choice of a peer's API address. A test plays the engine's part: it reports
 * states or scripts the answers to pings, and the callbacks installed by the fixture carry the
 * reports into the backend. Those reports are handled on a queue, so a test waits for the queue,
 * or for a watcher's messages, before it checks their effects. The gauges belong to the whole
 * process, so they are compared with values read when the test began. The last test runs these
 * paths from several threads at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/http/server.h"
#include "base/net/net.h"
#include "types/logger/capture_test.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/surface_test.h"

namespace ipnlocal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace surfacetest;
using WG = wgengine::PeerWireGuardState;
using PS = vav::PeerWireGuardState;

// The gauges are created on their first use, so a name that is not in the list yet reads as 0.
int64_t Gauge(std::string_view name) {
  for (auto* m : *util::clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return 0;
}

// One reading of the three gauges. Earlier tests may have left counts in them, so only the
// difference between two readings means something.
struct Gauges {
  int64_t hs, est, exp;
  static Gauges Now() {
    return {Gauge("localbackend_peer_wireguard_state_handshake"),
            Gauge("localbackend_peer_wireguard_state_established"),
            Gauge("localbackend_peer_wireguard_state_expired")};
  }
};

// A backend over the scripted engine with a map of one self node and peers 2 and 3.
struct Fixture {
  Fixture() {
    m.Self(1, "self.example.mesh.test.", {"100.64.0.1/32"});
    m.Peer(2, "two.example.mesh.test.", {"100.64.0.2/32"});
    m.Peer(3, "three.example.mesh.test.", {"100.64.0.3/32"});
    // With the map in place before the callbacks, peers 2 and 3 are already known when the first
    // report can arrive.
    b.SetNetMap(m.Build());
    SurfaceTestPeer::InstallEngineCallbacks(b);
  }
  // The engine, the logs and the clock stand before b because b is built from them; members are
  // destroyed in reverse order, so they also outlive it.
  std::shared_ptr<ScriptedEngine> eng = std::make_shared<ScriptedEngine>();
  types::logger::testing::Capture logs;
  base::FakeClock clock;
  LocalBackend b{{.Logf = logs.Logf(), .Clock = &clock, .Engine = eng}};
  MapBuilder m;
};

// Five reports give three messages: the repeated Established and the NoSession of peer 3 change
// nothing.
TEST(PeerWGState, TransitionsNotifyOnceEachAndCountInGauges) {
  Fixture f;
  Watcher w(f.b, vav::NotifyPeerWireGuardState);
  Gauges g0 = Gauges::Now();
  const auto two = larkcfg::StableNodeID("n2");

  f.eng->Report(f.m.Key(2), WG::Handshaking);
  f.eng->Report(f.m.Key(2), WG::Established);
  f.eng->Report(f.m.Key(2), WG::Established);  // unchanged: no message
  // The entries and gauges change only when the queued tasks run, so nothing may be read before
  // this wait.
  ASSERT_FALSE(SurfaceTestPeer::WaitPeerQueue(f.b));
  Gauges g1 = Gauges::Now();
  // Handshaking added 1 and the move to Established took it away again.
  EXPECT_EQ(g1.hs - g0.hs, 0);
  EXPECT_EQ(g1.est - g0.est, 1);
  EXPECT_EQ(SurfaceTestPeer::PeerWGState(f.b).at(two).PeerWireGuardState, PS::Established);

  f.eng->Report(f.m.Key(2), WG::NoSession);
  f.eng->Report(f.m.Key(3), WG::NoSession);  // in the map but no entry: nothing at all
  ASSERT_FALSE(SurfaceTestPeer::WaitPeerQueue(f.b));
  EXPECT_EQ(Gauges::Now().est, g0.est);
  EXPECT_TRUE(SurfaceTestPeer::PeerWGState(f.b).empty());

  auto got = w.PeerStates(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].at(two).PeerWireGuardState, PS::Handshake);
  EXPECT_EQ(got[1].at(two).PeerWireGuardState, PS::Established);
  EXPECT_EQ(got[2].at(two).PeerWireGuardState, PS::None);  // removal is told too
  // Peer 3 is found in the map, so its NoSession ends quietly and not as an unknown peer.
  EXPECT_THAT(f.logs.Matching("WireGuard session state"), IsEmpty());
}

TEST(PeerWGState, StateTimeIsRoundedAndWatchersWithoutTheBitSeeNoStates) {
  Fixture f;
  Watcher plain(f.b, vav::NotifyWatchOpt{0});
  Watcher states(f.b, vav::NotifyPeerWireGuardState);
  // 1.234 ms and 5 ms make 6.234 ms past the clock's start, which rounds up to 10 ms.
  f.clock.Advance(1234 * base::Microsecond + 5 * base::Millisecond);  // ...006.234 ms
  f.eng->Report(f.m.Key(3), WG::Expired);
  auto got = states.PeerStates(1);
  ASSERT_EQ(got.size(), 1u);
  base::Time at = got[0].at(larkcfg::StableNodeID("n3")).PeerWireGuardStateAt;
  EXPECT_EQ(at.UnixNano() % 10'000'000, 0);
  // The remainder check above would also hold for a time rounded down to the start; this one pins
  // the step that was chosen.
  EXPECT_EQ(at.UnixNano(), base::Time::Unix(1257894000, 10'000'000).UnixNano());
  // Without this wait a message for the plain watcher could still be on its way, and the loop
  // below would pass too early.
  ASSERT_FALSE(SurfaceTestPeer::WaitPeerQueue(f.b));
  for (const auto& n : plain.Got()) EXPECT_FALSE(n.PeerState && !n.PeerState->empty());
  // Removes the entry again, which takes its count out of the process-wide expired gauge.
  f.eng->Report(f.m.Key(3), WG::NoSession);
  ASSERT_FALSE(SurfaceTestPeer::WaitPeerQueue(f.b));
}

TEST(PeerWGState, UnknownKeysAreLoggedAndRelookedAfterRemoval) {
  Fixture f;
  types::key::NodePublic stranger = types::key::NewNode().Public();
  // The key is looked up before the state is examined, so even a NoSession from a stranger is
  // logged.
  f.eng->Report(stranger, WG::NoSession);
  ASSERT_FALSE(SurfaceTestPeer::WaitPeerQueue(f.b));
  EXPECT_THAT(f.logs.Matching("WireGuard session state"),
              ElementsAre("[unexpected] WireGuard session state for unknown peer " +
                          stranger.ShortString()));

  // A key keeps its stable ID while it has an entry; after none it is looked up again.
  f.eng->Report(f.m.Key(2), WG::Established);
  ASSERT_FALSE(SurfaceTestPeer::WaitPeerQueue(f.b));
  // Drops the network map but not the entry of peer 2; from here on only the stable ID kept with
  // that entry can name its key.
  f.b.SetNetMap(nullptr);
  f.eng->Report(f.m.Key(2), WG::Expired);  // still known through its entry
  ASSERT_FALSE(SurfaceTestPeer::WaitPeerQueue(f.b));
  EXPECT_EQ(SurfaceTestPeer::PeerWGState(f.b).at(larkcfg::StableNodeID("n2")).PeerWireGuardState,
            PS::Expired);
  // Erases the entry and the key's stable ID together, so the next report has to go to the node
  // state, which no longer knows the key.
  f.eng->Report(f.m.Key(2), WG::NoSession);
  f.eng->Report(f.m.Key(2), WG::Established);  // no entry and no map: unknown now
  ASSERT_FALSE(SurfaceTestPeer::WaitPeerQueue(f.b));
  // One line for the stranger and one for the last report of peer 2.
  EXPECT_EQ(f.logs.Matching("unknown peer").size(), 2u);
  EXPECT_TRUE(SurfaceTestPeer::PeerWGState(f.b).empty());
}

TEST(PeerWGState, EngineStateOutsideTheFourStopsTheProcess) {
  // The death check runs the call in a child process, so the test itself goes on. An enum class
  // has a fixed underlying type, so the cast of 7 is well defined although no enumerator has that
  // value.
  EXPECT_DEATH(peerWireGuardStateFromEngine(static_cast<WG>(7)),
               "unexpected wgengine.PeerWireGuardState 7");
  EXPECT_EQ(peerWireGuardStateFromEngine(WG::Expired), PS::Expired);
}

TEST(WireGuardLogNames, ShortNamesOfKnownPeers) {
  Fixture f;
  // The callback that installPeerWGCallbacks gave the engine; without it the lookups below would
  // have nothing to call.
  auto& lookup = f.eng->wgLookup;
  ASSERT_TRUE(lookup);
  // The engine's log form of the key goes in and the short form of the same key comes out.
  EXPECT_EQ(lookup(f.m.Key(2).WireGuardGoString()), f.m.Key(2).ShortString());
  EXPECT_FALSE(lookup("peer(AAAA…BBBB)").has_value());
}

TEST(Ping, EngineKindsWaitForTheFirstAnswer) {
  Fixture f;
  f.eng->onPing = [](const base::netip::Addr& ip, const larkcfg::PingType& t,
                     ScriptedEngine::PingCB cb) {
    vav::ipnstate::PingResult r;
    r.IP = ip.String();
    // Sends the kind back in the answer, so the check below also shows that it reached the engine
    // unchanged.
    r.Endpoint = t;
    cb(r);
    r.Endpoint = "second";
    cb(r);  // dropped: the first answer counts
  };
  for (std::string_view t : {larkcfg::kPingDisco, larkcfg::kPingLKMP, larkcfg::kPingICMP}) {
    auto r = f.b.Ping(base::Background(), Addr("100.64.0.2"), std::string(t), 0);
    ASSERT_TRUE(r) << t;
    EXPECT_EQ(r->Endpoint, t);
  }
}

TEST(Ping, UnknownKindFailsAtOnce) {
  Fixture f;
  // The engine would never answer; without a deadline the call must still return.
  auto r = f.b.Ping(base::Background(), Addr("100.64.0.2"), "TSMP-ish", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "unknown ping type \"TSMP-ish\"");
  // The kind is refused before the engine is asked.
  EXPECT_EQ(f.eng->pings, 0);
}

TEST(Ping, ContextEndingFirstDropsTheLateAnswer) {
  Fixture f;
  ScriptedEngine::PingCB held;
  // Keeps the callback and does not answer, so only the deadline can end the Ping below.
  f.eng->onPing = [&](const base::netip::Addr&, const larkcfg::PingType&,
                      ScriptedEngine::PingCB cb) { held = std::move(cb); };
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50 * base::Millisecond);
  auto r = f.b.Ping(ctx, Addr("100.64.0.2"), std::string(larkcfg::kPingDisco), 0);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded)) << r.error().String();
  ASSERT_TRUE(held);
  // The first call fills the channel's single slot, which nobody reads any more; the second finds
  // it full and is dropped.
  held({});  // the late answer neither blocks nor crashes
  held({});
}

// A loopback HTTP server answering HEAD with a fixed status.
struct PeerAPIServer {
  explicit PeerAPIServer(int status) {
    srv.Handler = [status](base::http::ResponseWriter& w, base::http::Request&) {
      w.WriteHeader(status);
    };
    // Port 0 lets the system pick a free port. The socket listens before the thread starts, so a
    // client may connect as soon as the constructor returns.
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    port = base::netip::ParseAddrPort((*l)->LocalAddr().String())->Port();
    listener = std::move(*l);
    th = std::thread([this] { srv.Serve(*listener); });
  }
  // Close has to come before join: Serve runs until the server is closed, and join waits for Serve
  // to return.
  ~PeerAPIServer() {
    srv.Close();
    th.join();
  }
  base::http::Server srv;
  std::unique_ptr<base::net::Listener> listener;
  uint16_t port = 0;
  std::thread th;
};

TEST(Ping, PeerAPIResultsCarryTheirErrors) {
  struct Case {
    const char* name;
    std::string ip;
    std::string wantErr;
  };
  Fixture f;
  // 6 has no IPv4 peer-API port (the self node has IPv4), 7's key has expired.
  auto& p6 = f.m.Peer(6, "six.example.mesh.test.", {"127.0.0.6/32"});
  MapBuilder::Services(p6, {{larkcfg::kPeerAPI6, 9}});
  f.m.Peer(7, "seven.example.mesh.test.", {"127.0.0.7/32"}).Expired = true;
  // The fixture's map was built before peers 6 and 7 were added, so it is built and set again.
  f.b.SetNetMap(f.m.Build());
  const Case cases[] = {
      {"no peer", "100.64.9.9", "no peer found with Larkspire IP 100.64.9.9"},
      {"own address", "100.64.0.1", "no peer found with Larkspire IP 100.64.0.1"},
      {"expired", "127.0.0.7", "peer's node key has expired"},
      {"no port", "127.0.0.6", "no PeerAPI base found for peer 6 (127.0.0.6)"},
  };
  for (const auto& c : cases) {
    auto r = f.b.Ping(base::Background(), Addr(c.ip), std::string(larkcfg::kPingPeerAPI), 0);
    ASSERT_TRUE(r) << c.name;  // a failed round trip is only inside the result
    EXPECT_EQ(r->Err, c.wantErr) << c.name;
    EXPECT_EQ(r->IP, c.ip);
    EXPECT_EQ(r->NodeIP, c.ip);
    EXPECT_TRUE(r->NodeName.empty()) << c.name;
    EXPECT_TRUE(r->PeerAPIURL.empty()) << c.name;
  }
  // Peer-API pings go over HTTP and leave the engine alone, also when they fail.
  EXPECT_EQ(f.eng->pings, 0);
}

TEST(Ping, PeerAPIRoundTrips) {
  // One server for each outcome. Declared before the fixture, both outlive the backend that
  // connects to them.
  PeerAPIServer ok(200), missing(404);
  Fixture f;
  // A peer on the loopback address where the test server listens.
  auto& p4 = f.m.Peer(4, "four.example.mesh.test.", {"127.0.0.1/32"});
  MapBuilder::Services(p4, {{larkcfg::kPeerAPI4, ok.port}});
  f.b.SetNetMap(f.m.Build());
  auto r = f.b.Ping(base::Background(), Addr("127.0.0.1"), std::string(larkcfg::kPingPeerAPI), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Err, "");
  EXPECT_EQ(r->PeerAPIURL, "http://127.0.0.1:" + std::to_string(ok.port));
  EXPECT_EQ(r->NodeName, "four.example.mesh.test.");

  // Moves the same peer to the server that answers 404; the change counts only once the new map is
  // set.
  MapBuilder::Services(f.m.peers[4], {{larkcfg::kPeerAPI4, missing.port}});
  f.b.SetNetMap(f.m.Build());
  r = f.b.Ping(base::Background(), Addr("127.0.0.1"), std::string(larkcfg::kPingPeerAPI), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Err, "HTTP status 404 Not Found");
  EXPECT_TRUE(r->PeerAPIURL.empty());
}

TEST(PeerAPIBase, FamilyFollowsTheSelfNode) {
  MapBuilder m;
  auto self4 = MapBuilder::node(1, "s", {"100.64.0.1/32"});
  auto self6 = MapBuilder::node(1, "s", {"fd7a::1/128"});
  auto peer = MapBuilder::node(2, "p", {"100.64.0.2/32", "fd7a::2/128"});
  MapBuilder::Services(peer, {{larkcfg::kPeerAPI4, 1111}, {larkcfg::kPeerAPI6, 2222}});
  // Copies the node into the view, so each check below sees the peer as it is at that moment.
  auto v = [](const larkcfg::Node& n) {
    return larkcfg::NodeView(std::make_shared<const larkcfg::Node>(n));
  };
  EXPECT_EQ(peerAPIBase(v(self4), v(peer)), "http://100.64.0.2:1111");
  EXPECT_EQ(peerAPIBase(v(self6), v(peer)), "http://[fd7a::2]:2222");
  // Leaves the peer with its IPv6 port only, so a self node that has just IPv4 gets no base at
  // all.
  MapBuilder::Services(peer, {{larkcfg::kPeerAPI6, 2222}});
  EXPECT_EQ(peerAPIBase(v(self4), v(peer)), "");
  // A self node of both families falls back to IPv6 when the peer has no "peerapi4" port.
  auto self46 = MapBuilder::node(1, "s", {"100.64.0.1/32", "fd7a::1/128"});
  EXPECT_EQ(peerAPIBase(v(self46), v(peer)), "http://[fd7a::2]:2222");
}

// Status reports, engine callbacks, preference edits and watchers at once. The engine reports
// session states while holding its own lock, and fills its part of a status under the same
// lock: a callback that waited for the backend lock there would deadlock against UpdateStatus.
TEST(SurfaceConcurrency, StatusEngineCallbacksEditsAndWatchers) {
  Fixture f;
  f.eng->statusPeers = {f.m.Key(2), f.m.Key(3)};
  std::atomic<bool> stop{false};
  std::vector<std::thread> th;
  th.emplace_back([&] {
    for (int i = 0; i < 300 && !stop; i++) {
      vav::ipnstate::StatusBuilder sb;
      sb.WantPeers = true;
      f.b.UpdateStatus(sb);
      // Holds however often the map is replaced, because each map is built with both peers.
      ASSERT_EQ(sb.Status()->Peer->size(), 2u);
    }
  });
  th.emplace_back([&] {
    const WG seq[] = {WG::Handshaking, WG::Established, WG::Expired, WG::NoSession};
    // i picks the peer and the state together: peer 2 gets Handshaking and Expired at even i, peer
    // 3 gets Established and NoSession at odd i.
    for (int i = 0; i < 400 && !stop; i++) f.eng->Report(f.m.Key(2 + i % 2), seq[i % 4]);
  });
  th.emplace_back([&] {
    for (int i = 0; i < 100 && !stop; i++) f.b.SetNetMap(f.m.Build());
  });
  // Edits that reach the engine (shields) and the Hostinfo (name), each a full commit.
  th.emplace_back([&] {
    for (int i = 0; i < 100 && !stop; i++) {
      vav::MaskedPrefs mp;
      mp.ShieldsUp = i % 2 == 0;
      mp.ShieldsUpSet = true;
      mp.Hostname = "host-" + std::to_string(i % 3);
      mp.HostnameSet = true;
      auto r = f.b.EditPrefsAs(mp, nullptr);
      ASSERT_TRUE(r) << r.error().String();
      // No other thread edits preferences, so the returned name must be the one just set.
      ASSERT_EQ((*r)->Hostname, mp.Hostname);
    }
  });
  th.emplace_back([&] {
    for (int i = 0; i < 200 && !stop; i++) {
      (void)SurfaceTestPeer::WGName(f.b, f.m.Key(2).WireGuardGoString());
      (void)f.b.WhoIs("", AddrPort("100.64.0.3:0"));
    }
  });
  {
    // The watchers start while the threads may already be running and stay until the last of them
    // has been joined.
    Watcher w1(f.b, vav::NotifyPeerWireGuardState);
    Watcher w2(f.b, vav::NotifyWatchOpt{0});
    Watcher w3(f.b, vav::NotifyInitialPrefs | vav::NotifyPeerChanges);
    for (auto& t : th) t.join();
  }
  EXPECT_EQ(f.b.Prefs()->Hostname, "host-0");  // the last edit, i = 99
  // Tasks still in the queue use the backend, so they are waited for before the fixture goes away.
  ASSERT_FALSE(SurfaceTestPeer::WaitPeerQueue(f.b));
}

}  // namespace
}  // namespace ipnlocal

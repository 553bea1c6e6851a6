// Two complete backends join one mesh through the test coordination server: each runs the real
// userspace engine (fake TUN device, magic socket on loopback UDP), an in-memory store and the
// real coordination client, logs in with an auth key, reaches Running (a test relay on loopback
// is its home region), sees the other as a peer and pings it directly with disco.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net/conn.h"
#include "envknob/envknob.h"
#include "larkcfg/map.h"
#include "testing/coordserver/control.h"
#include "testing/coordserver/server.h"
#include "testing/varuserver/varuserver.h"
#include "vav/ipnlocal/core_fixture_test.h"
#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal {
namespace {

using namespace std::chrono_literals;
using coretest::WaitFor;

// The coordination server on a loopback port, serving auth-key logins and map streams.
struct Coord {
  testing::coordserver::Control ctl;
  std::unique_ptr<testing::coordserver::Server> srv;
  std::unique_ptr<base::net::Listener> l;
  std::thread t;
  std::string url;

  Coord() {
    testing::coordserver::ServerOptions o;
    o.Inner = ctl.Handler();
    srv = std::make_unique<testing::coordserver::Server>(std::move(o));
    ctl.SetPeerOf([this](std::string_view a) { return srv->PeerOf(a); });
    auto lr = base::net::Listen("tcp", "127.0.0.1:0");
    if (!lr) {
      ADD_FAILURE() << lr.error().String();
      return;
    }
    l = std::move(*lr);
    url = "http://" + l->LocalAddr().String();
    t = std::thread([this] { srv->Serve(*l); });
  }
  ~Coord() {
    srv->Close();
    if (t.joinable()) t.join();
  }
};

// A map message that gives the node one relay region, the test relay on loopback.
larkcfg::MapResponse RelayMap(const testing::varuserver::Server& relay) {
  larkcfg::VARUNode vn;
  vn.Name = "1a";
  vn.RegionID = larkcfg::VARURegionID(1);
  vn.HostName = "127.0.0.1";
  vn.IPv4 = "127.0.0.1";
  vn.IPv6 = "none";
  vn.VARUPort = relay.Port();
  vn.STUNPort = -1;
  larkcfg::VARURegion region;
  region.RegionID = larkcfg::VARURegionID(1);
  region.RegionCode = "lo";
  region.Nodes = std::vector<std::optional<larkcfg::VARUNode>>{vn};
  larkcfg::VARUMap vm;
  vm.Regions = std::map<larkcfg::VARURegionID, std::optional<larkcfg::VARURegion>>{
      {region.RegionID, region}};
  larkcfg::MapResponse m;
  m.VARUMap = vm;
  return m;
}

// One daemon: the core fixture's registry with the real engine, and a backend built from it
// with the default coordination-client factory.
struct RoadNode : coretest::Node {
  std::unique_ptr<coretest::Watcher> watch;

  base::Error BuildWithRealClient(const std::string& logID) {
    if (base::Error err = BuildEngine()) return err;
    // The daemon's start-up lets the TUN wrapper pass packets before it builds the backend.
    sys->Tun.Get()->Start();
    auto lb = LocalBackend::NewLocalBackend(logs.Logf(), logID, sys, 0);
    if (!lb) return lb.error();
    b = *lb;
    // The static network monitor knows no real interface: the socket's own loopback address is
    // the endpoint its peers reach it on.
    auto conn = sys->MagicSock.Get();
    conn->SetStaticEndpoints(
        {base::netip::AddrPortFrom(base::netip::MustParseAddr("127.0.0.1"), conn->LocalPort())});
    watch = std::make_unique<coretest::Watcher>(*b, vav::NotifyInitialState);
    return nullptr;
  }
  // What the command line's "up" does: Start with the key, then, as the node has no node key
  // yet, an interactive login, which the coordination client answers with the key.
  base::Error Up(const std::string& controlURL, const std::string& authKey,
                 const std::string& hostname) {
    vav::Options o;
    o.AuthKey = authKey;
    o.UpdatePrefs = vav::NewPrefs();
    o.UpdatePrefs->ControlURL = controlURL;
    o.UpdatePrefs->WantRunning = true;
    o.UpdatePrefs->Hostname = hostname;
    if (base::Error err = b->Start(o)) return err;
    return b->StartLoginInteractive(base::Background());
  }
  // The states the watcher saw, in order.
  std::vector<vav::State> States() {
    std::vector<vav::State> out;
    for (const auto& n : watch->Got()) {
      if (n.State) out.push_back(*n.State);
    }
    return out;
  }
  std::shared_ptr<vav::ipnstate::Status> Status() {
    vav::ipnstate::StatusBuilder sb;
    sb.WantPeers = true;
    b->UpdateStatus(sb);
    return std::make_shared<vav::ipnstate::Status>(*sb.Status());
  }
  ~RoadNode() { watch.reset(); }
};

std::string Names(const std::vector<vav::State>& v) {
  std::string s;
  for (auto st : v) s += (s.empty() ? "" : ",") + vav::String(st);
  return s;
}

// Waits up to 10 s for pred: two logins and a relay connection on a loaded machine.
template <class P>
bool WaitLong(P pred) {
  return WaitFor(pred, 10s);
}

TEST(Road, TwoBackendsJoinOneMeshAndPingEachOther) {
  Coord coord;
  ASSERT_FALSE(coord.url.empty());
  // The test relay speaks plain HTTP; the knob makes the relay client do so too.
  envknob::Setenv("LK_DEBUG_USE_VARU_HTTP", "true");
  struct ResetKnob {
    ~ResetKnob() { envknob::Setenv("LK_DEBUG_USE_VARU_HTTP", ""); }
  } resetKnob;
  testing::varuserver::Server relay;
  ASSERT_EQ(relay.Start(), nullptr);
  const std::string key = coord.ctl.CreateAuthKey();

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
    // The peer's endpoints reach the pinger with a later map message; until then a ping has
    // no path, so it is retried as the command line's ping does.
    base::Result<vav::ipnstate::PingResult> r = base::Unexpected(base::Errorf("not pinged"));
    for (int i = 0; i < 5; ++i) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 2 * base::Second);
      r = d.from->b->Ping(ctx, d.to, std::string(larkcfg::kPingDisco), 0);
      cancel();
      if (r && r->Err.empty()) break;
    }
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
}  // namespace ipnlocal

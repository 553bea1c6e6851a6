// Test support for the real-road tests: the test coordination server and a test relay on
// loopback, and complete backends (real engine over the fake TUN device, real magic socket,
// real coordination client) that log in to them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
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

namespace ipnlocal::roadtest {

using namespace std::chrono_literals;
using coretest::WaitFor;

// The coordination server on a loopback port, serving auth-key logins and map streams.
struct Coord {
  ::testing::coordserver::Control ctl;
  std::unique_ptr<::testing::coordserver::Server> srv;
  std::unique_ptr<base::net::Listener> l;
  std::thread t;
  std::string url;

  Coord() {
    ::testing::coordserver::ServerOptions o;
    o.Inner = ctl.Handler();
    srv = std::make_unique<::testing::coordserver::Server>(std::move(o));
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
inline larkcfg::MapResponse RelayMap(const ::testing::varuserver::Server& relay) {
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

inline std::string Names(const std::vector<vav::State>& v) {
  std::string s;
  for (auto st : v) s += (s.empty() ? "" : ",") + vav::String(st);
  return s;
}

// Waits up to 10 s for pred: two logins and a relay connection on a loaded machine.
template <class P>
bool WaitLong(P pred) {
  return WaitFor(pred, 10s);
}

// Logs n in through coord with key as host, hands it the relay region once registered, and
// waits until it runs.
inline void UpAndRun(Coord& coord, ::testing::varuserver::Server& relay, const std::string& key,
                     RoadNode& n, const std::string& host) {
  ASSERT_EQ(n.Up(coord.url, key, host), nullptr) << n.logs.All();
  const auto m = n.b->machinePrivateKey().Public();
  ASSERT_TRUE(WaitLong([&] { return coord.ctl.PushMessage(m, RelayMap(relay)); })) << n.logs.All();
  ASSERT_TRUE(WaitLong([&] { return n.b->State() == vav::State::Running; }))
      << "state " << vav::String(n.b->State()) << "; seen " << Names(n.States()) << "\n"
      << n.logs.All();
}

// A ping of kind (disco by default) from from to the mesh address to, retried as the command
// line's ping does: the peer's endpoints reach the pinger with a later map message, and until
// then a ping has no path.
inline base::Result<vav::ipnstate::PingResult> PingUntilAnswered(
    RoadNode& from, const base::netip::Addr& to, std::string_view kind = larkcfg::kPingDisco) {
  base::Result<vav::ipnstate::PingResult> r = base::Unexpected(base::Errorf("not pinged"));
  // Bounded by time, not tries: a relayed answer comes back at once, and on a loaded machine
  // the direct path can take seconds to be found.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 2 * base::Second);
    r = from.b->Ping(ctx, to, std::string(kind), 0);
    cancel();
    // Peers name their home relay, so an early disco answer may come over it while the direct
    // path is still being found: wait for the direct one.
    if (r && r->Err.empty() &&
        (kind != larkcfg::kPingDisco || r->VARURegionID == larkcfg::VARURegionID())) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  return r;
}

// Sets the knob that makes the relay client speak the test relay's plain HTTP, for one scope.
struct PlainHTTPRelayKnob {
  PlainHTTPRelayKnob() { envknob::Setenv("LK_DEBUG_USE_VARU_HTTP", "true"); }
  ~PlainHTTPRelayKnob() { envknob::Setenv("LK_DEBUG_USE_VARU_HTTP", ""); }
};

// The test coordination server, an auth key it accepts, and the test relay, on loopback.
struct Mesh {
  Coord coord;
  PlainHTTPRelayKnob knob;
  ::testing::varuserver::Server relay;
  std::string key;

  // Starts the relay and makes the key; false when the server or the relay did not start.
  bool Start() {
    if (coord.url.empty()) return false;
    if (base::Error err = relay.Start()) {
      ADD_FAILURE() << err.String();
      return false;
    }
    key = coord.ctl.CreateAuthKey();
    return true;
  }
};

}  // namespace ipnlocal::roadtest

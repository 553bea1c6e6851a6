/*
 * Drives Extension with a counting fake in place of the backend and checks what reaches the TCP
 * table, the web router, the advertised routes and the intercept decision. The simpler tests build
 * a Fixture, push a JSON configuration through a fresh applier and read the resulting state back
 * on the same thread. The lifecycle and sign-in tests run the agent against an in-process test
 * Panel, with token files in a temporary directory, and poll for results that arrive later. The
 * SSH hook, the client metrics and one environment variable are process-wide, so the tests restore
 * them or measure differences.
 */
#include "panel/bwext/bwext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json/json.h"
#include "net/packet/allocs_test.h"  // counts the program's heap allocations
#include "testing/panel/panel.h"
#include "types/ipproto/ipproto.h"
#include "types/logger/capture_test.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/notify.h"
#include "vav/prefs.h"

namespace panel::bwext {
namespace {

using base::netip::AddrPort;
using base::netip::MustParseAddr;
using base::netip::Prefix;

// A bad literal is recorded as a non-fatal failure and yields an empty Prefix. ASSERT_TRUE would
// not compile here, because it returns without a value from a function that has to return one.
Prefix MustParsePrefix(std::string_view s) {
  auto p = base::netip::ParsePrefix(s);
  EXPECT_TRUE(p) << s;
  return p ? *p : Prefix();
}

AddrPort AP(const char* a, uint16_t port) {
  return base::netip::AddrPortFrom(MustParseAddr(a), port);
}

// The backend as the extension sees it: a node key, a state directory and the advertised routes,
// with every edit counted.
class fakeNode final : public Node {
 public:
  std::string key = "nodekey:" + std::string(64, '1');
  std::string dir;
  std::string VarRoot() override { return dir; }
  std::string RunningNodeKey() override {
    std::lock_guard l(mu);
    return key;
  }
  std::optional<std::vector<Prefix>> AdvertisedRoutes() override {
    std::lock_guard l(mu);
    return routes;
  }
  base::Error SetAdvertisedRoutes(std::vector<Prefix> r) override {
    // Replaces the whole list and counts the call even when the new list equals the old one. That
    // is how a test tells "left alone" from "rewritten with the same routes".
    std::lock_guard l(mu);
    routes = std::move(r);
    edits++;
    return nullptr;
  }
  std::vector<vav::ipnstate::PeerStatus> Peers() override { return peers; }
  base::Result<vav::ipnstate::PingResult> Ping(const base::Context&,
                                               const base::netip::Addr& ip) override {
    // Looks the address up by its text form. An address that was not put into pings fails as a
    // timeout would, so a test lists just the peers that should answer.
    auto it = pings.find(ip.String());
    if (it == pings.end()) return base::Unexpected(base::NewError("timed out"));
    return it->second;
  }
  base::Error NewProfile() override {
    // Runs the hook synchronously and without holding mu. The hook may call back into the
    // extension, which may in turn call the locking methods here; mu is not recursive, so holding
    // it would deadlock.
    newProfiles++;
    if (onNewProfile) onNewProfile();
    return nullptr;
  }
  std::optional<bool> RunSSH() override { return std::nullopt; }
  base::Error SetRunSSH(bool) override { return base::NewError("no SSH here"); }
  base::Error Start(const vav::Options& opts) override {
    std::lock_guard l(mu);
    // Keeps a copy of the options and starts nothing, so a test can inspect later what the
    // extension asked for.
    started.push_back(opts);
    return nullptr;
  }
  base::Error StartLoginInteractive(const base::Context&) override {
    std::lock_guard l(mu);
    interactive++;
    return nullptr;
  }
  // The methods above take it for key, routes, edits, started and interactive. The other members
  // are used without it, so a test has to set them before the call that leads to their use. A test
  // with an agent or a sign-in running takes it before reading the guarded ones.
  std::mutex mu;
  std::vector<vav::Options> started;
  int interactive = 0;
  int newProfiles = 0;
  std::function<void()> onNewProfile;
  std::vector<Prefix> routes;
  int edits = 0;
  std::vector<vav::ipnstate::PeerStatus> peers;
  std::map<std::string, vav::ipnstate::PingResult> pings;  // by address; others fail
};

bwconfig::EngineConfig Config(std::string_view json) {
  bwconfig::EngineConfig c;
  base::Error err = base::json::Unmarshal(json, c);
  // A parse error is a non-fatal failure; the caller still gets whatever was decoded up to that
  // point.
  EXPECT_FALSE(err) << err.String();
  return c;
}

Extension::ProfileState Profile(std::string id, std::vector<Prefix> advertised = {}) {
  Extension::ProfileState ps;
  ps.id = std::move(id);
  // loggedIn and controlURL stay at their defaults, which stands for a profile whose login has not
  // completed. Tests of a completed login set those two themselves.
  ps.hasPrefs = true;
  ps.advertised = std::move(advertised);
  return ps;
}

// An extension over a fake node, with its own addresses set.
struct Fixture {
  types::logger::testing::Capture log;
  std::shared_ptr<fakeNode> node = std::make_shared<fakeNode>();
  // Declared last, so it is destroyed first, while the node and the log it was given still exist.
  std::unique_ptr<Extension> e;
  Fixture() {
    e = std::make_unique<Extension>(log.Logf(), node);
    // Without its own addresses the extension takes no traffic to ports 80 and 443, so the web
    // cases need this before their first check.
    e->setSelf({MustParseAddr("100.64.0.1"), MustParseAddr("fd7a:115c:a1e0::1")});
  }
  // Takes a new applier for each call, which binds it to the current generation. A test of stale
  // appliers has to keep one itself.
  base::Error Apply(std::string_view json) { return e->applier().Apply(Config(json)); }
};

// Usable and unusable entries side by side. Of t1's ports 0, 22 and 70000 just 22 survives, and of
// its two sources just the one that parses. t2 has an address outside the Service range, x has a
// kind that differs from "web" by a capital, and one identity has a key that is not an address.
constexpr std::string_view kMixed = R"({"device_id":"d1","services":[
  {"id":"t1","name":"","kind":"tcp","target":"127.0.0.1:9","address":"100.101.0.1",
   "ports":[0,22,70000],"allowed_sources":["100.64.0.2","not-an-ip"]},
  {"id":"t2","name":"","kind":"tcp","target":"127.0.0.1:9","address":"100.64.0.9",
   "allowed_sources":[]},
  {"id":"w1","name":"","kind":"web","hostnames":["app.example"],"target":"127.0.0.1:9",
   "allowed_sources":["100.64.0.2"]},
  {"id":"x","name":"","kind":"Web","target":"127.0.0.1:9","allowed_sources":[]}],
 "identities":{"100.64.0.2":{"device_id":"dv","device_name":"b"},"bogus":{"device_id":"z","device_name":"z"}},
 "https":{"domain":"d.example","acme_directory":"https://ca.example/dir"}})";

TEST(ApplyTest, ConfigurationReachesTheServices) {
  Fixture f;
  // Apply succeeds although several entries are unusable: they are dropped one by one, and the
  // rest of the configuration still takes effect.
  ASSERT_FALSE(f.Apply(kMixed));

  auto tcp = f.e->tcp().Services();
  ASSERT_EQ(tcp.size(), 1u) << "the Service outside 100.96.0.0/12 is skipped";
  EXPECT_EQ(tcp[0].ID, "t1");
  EXPECT_EQ(tcp[0].Ports, std::vector<uint16_t>{22});
  EXPECT_EQ(tcp[0].AllowedSources, std::vector{MustParseAddr("100.64.0.2")});
  // The skipped Service is named in the log exactly once, with its address quoted, so an operator
  // can find the entry.
  EXPECT_EQ(
      f.log.Matching("ostrel: TCP Service t2 has no usable Service address \"100.64.0.9\"").size(),
      1u);

  auto web = f.e->router().Services();
  ASSERT_EQ(web.size(), 1u) << "kinds are compared exactly";
  EXPECT_EQ(web[0].ID, "w1");
  EXPECT_TRUE(f.e->httpsOn());
  // One usable TCP Service gives one single-address route. The skipped t2 contributes none, and
  // neither does the web Service, which has no address of its own.
  EXPECT_EQ(f.node->routes, std::vector{MustParsePrefix("100.101.0.1/32")});
}

TEST(ApplyTest, HTTPSNeedsAWebService) {
  Fixture f;
  ASSERT_FALSE(f.Apply(kMixed));
  ASSERT_TRUE(f.e->httpsOn());
  // The second configuration replaces the first as a whole. It keeps the same https block and
  // drops the Services, so the change in httpsOn comes from the missing web Service alone.
  ASSERT_FALSE(f.Apply(R"({"device_id":"d1","services":[],"https":{"domain":"d.example",
                          "acme_directory":"https://ca.example/dir"}})"));
  EXPECT_FALSE(f.e->httpsOn());
  EXPECT_TRUE(f.e->router().Services().empty());
}

TEST(ApplyTest, StaleGenerationChangesNothing) {
  Fixture f;
  // An applier belongs to the generation in which it was made. The profile change that follows
  // ends that generation while this one is still held, as an agent might hold it.
  Applier old = f.e->applier();
  f.e->profileChanged(Profile("b"), false);
  // Applied in the new generation, so the check below can tell "kept the new state" from "was
  // empty anyway".
  ASSERT_FALSE(f.Apply(R"({"device_id":"d1","services":[{"id":"new","name":"","kind":"tcp",
      "target":"127.0.0.1:9","address":"100.96.0.7","allowed_sources":[]}]})"));
  // The stale call has to fail before it touches anything: kMixed holds a TCP and a web Service,
  // and neither may show up afterwards.
  base::Error err = old.Apply(Config(kMixed));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "the login profile changed");
  auto tcp = f.e->tcp().Services();
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_EQ(tcp[0].ID, "new");
  EXPECT_TRUE(f.e->router().Services().empty());
  EXPECT_EQ(old.NodeKey(), "") << "a stale backend stops its agent's reports";
  EXPECT_EQ(f.e->applier().NodeKey(), f.node->key);
}

TEST(ApplyTest, SSHOnWarnsOncePerRun) {
  Fixture f;
  const char* on = R"({"device_id":"d1","services":[],"ssh":{"enabled":true}})";
  // Applying with SSH off first shows that the warning is tied to turning SSH on, not to the mere
  // presence of the ssh member. The two applies after it then have to produce one line between
  // them.
  ASSERT_FALSE(f.Apply(R"({"device_id":"d1","services":[],"ssh":{"enabled":false}})"));
  EXPECT_TRUE(f.log.lines.empty()) << "turning SSH off says nothing";
  ASSERT_FALSE(f.Apply(on));
  ASSERT_FALSE(f.Apply(on));
  EXPECT_EQ(f.log.Matching("the Panel turned SSH on, but this engine has no SSH server").size(),
            1u);
  auto [report, commit] = f.e->applier().SSHReport();
  EXPECT_FALSE(report) << "no SSH server: no ssh member";
  EXPECT_FALSE(commit);
}

// An SSH server filled the session hook for the scope of one test.
struct sshServerPresent {
  sshServerPresent() {
    // The callback does nothing; that the hook is set is what tells the extension an SSH server
    // exists.
    sshSessionHook.Store([](SSHSessionCallback) {});
  }
  // The hook is process-wide. Clearing it in a destructor also covers the early return of a failed
  // ASSERT; otherwise later tests would see an SSH server and report an ssh member.
  ~sshServerPresent() { sshSessionHook.Store(nullptr); }
};

TEST(ReportTest, SSHSessionsUntilAReportCarriedThem) {
  // Declared before the Fixture, so the hook is set before the extension is built and cleared
  // after the extension is gone.
  sshServerPresent hook;
  Fixture f;
  sshSessions& s = f.e->ssh();
  // Shortens a report to ids with a mark: "a+" is still open, "a-" has ended. It dereferences the
  // report, so it must be given one that is present.
  auto ids = [](const std::optional<bwconfig::SSHReport>& r) {
    std::vector<std::string> out;
    for (const auto& x : r->sessions) out.push_back(x.id + (x.ended_at ? "-" : "+"));
    return out;
  };
  s.event("b", AP("::ffff:100.64.0.2", 40000), "root", "admin", false);
  s.event("a", AP("100.64.0.3", 40001), "u", "l", false);
  // An end event for an id that was never opened creates no session, so the report below still
  // counts two.
  s.event("never", AP("100.64.0.3", 1), "u", "l", true);  // changes nothing
  // commitOpen is not called in this test, which stands for a report that was not delivered: both
  // sessions have to appear again in the next one.
  auto [open, commitOpen] = s.report();
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->running) << "a backend without preferences";
  ASSERT_EQ(open->sessions.size(), 2u);
  // Both started within the same second or the next; sort by start, then by id.
  if (open->sessions[0].started_at == open->sessions[1].started_at) {
    EXPECT_EQ(ids(open), (std::vector<std::string>{"a+", "b+"}));
  }
  const bwconfig::SSHSession& b =
      open->sessions[0].id == "b" ? open->sessions[0] : open->sessions[1];
  EXPECT_EQ(b.peer_address, "100.64.0.2") << "IPv4-mapped shows as IPv4, without port";
  // Start times carry whole seconds. Sessions opened close together can therefore tie, and the id
  // decides their order.
  EXPECT_EQ(b.started_at.Nanosecond(), 0);
  auto json = base::json::Marshal(b);
  ASSERT_TRUE(json);
  // An open session states its end as an explicit null; the member is not left out.
  EXPECT_NE(json->find(R"("ended_at":null)"), std::string::npos) << *json;

  s.event("b", AP("100.64.0.2", 40000), "root", "admin", true);
  // This snapshot holds b as ended and a as still open. The commit may forget just what the
  // snapshot carried as ended, so a's end, which comes between the two calls, has to survive it
  // and appear in the next report.
  auto [first, commitFirst] = s.report();
  s.event("a", AP("100.64.0.3", 40001), "u", "l", true);  // ends while the report is in flight
  commitFirst();
  auto [next, commitNext] = s.report();
  EXPECT_EQ(ids(next), std::vector<std::string>{"a-"}) << "b went out with the first report";

  // Overfills the store of ended sessions. The ended a is still there, since commitNext is not
  // called, and s000 to s200 add 201, which makes 202. With room for 200 the two oldest, a and
  // s000, have to go, leaving s001 to s200.
  for (int i = 0; i < 201; i++) {
    std::string id = base::Sprintf("s%03d", i);
    s.event(id, AP("100.64.0.4", 1), "u", "l", false);
    s.event(id, AP("100.64.0.4", 1), "u", "l", true);
  }
  auto [full, commitFull] = s.report();
  ASSERT_EQ(full->sessions.size(), 200u);
  for (const auto& x : full->sessions) EXPECT_NE(x.id, "a") << "the oldest were pushed out";
  for (const auto& x : full->sessions) EXPECT_NE(x.id, "s000");
  // Drops the sessions without any commit, so nothing of them reaches a later report.
  s.reset();
  EXPECT_TRUE(s.report().first->sessions.empty());
}

TEST(ReportTest, TrafficTotalsByPath) {
  // The matching names add up as direct sent 1 + 2 = 3, direct received 10, relayed sent 100 + 200
  // = 300 and relayed received 1000 + 2000 = 3000. The last three names miss the pattern slightly
  // and add 1 << 20 each, so counting one of them by mistake would swamp the total.
  struct Counter {
    const char* name;
    int64_t add;
  } counters[] = {
      {"magicsock_send_data_bytes_ipv4", 1},
      {"magicsock_send_data_bytes_ipv6", 2},
      {"magicsock_recv_data_bytes_ipv4", 10},
      {"magicsock_send_data_bytes_varu", 100},
      {"magicsock_recv_data_bytes_varu", 1000},
      {"magicsock_send_data_bytes_peer_relay_ipv6", 200},
      {"magicsock_recv_data_bytes_peer_relay_ipv4", 2000},
      {"magicsock_send_data_bytes_ipv4x", 1 << 20},
      {"magicsock_recv_data_bytes_lan", 1 << 20},
      {"magicsock_send_data_ipv4", 1 << 20},
  };
  // The metrics belong to the whole process and may already hold values, so the test compares the
  // difference between two readings and not the totals.
  bwconfig::TrafficTotals before = trafficTotals();
  for (const Counter& c : counters) {
    auto m = util::clientmetric::GetOrNew(c.name, util::clientmetric::Type::Counter);
    ASSERT_TRUE(m) << c.name;
    (*m)->Add(c.add);
  }
  bwconfig::TrafficTotals d = trafficTotals().sub(before);
  EXPECT_EQ(d.DirectTx, 3);
  EXPECT_EQ(d.DirectRx, 10);
  EXPECT_EQ(d.RelayedTx, 300);
  EXPECT_EQ(d.RelayedRx, 3000);
}

TEST(ApplyTest, ConnectionsOfRecentPeers) {
  Fixture f;
  // Taken once, before any peer is built. The extension reads its own clock later, so a peer's
  // idle time can just grow: 119 seconds leaves about one second of slack below the two-minute
  // limit, and 121 is already past it.
  base::Time now = base::Now();
  // Adds one peer to the node. idle is how long ago the last write was, so {} means just now; the
  // byte counts are the same for every peer.
  auto peer = [&](std::vector<const char*> ips, bool active, base::Duration idle,
                  std::string curAddr, std::string relay) {
    vav::ipnstate::PeerStatus p;
    std::vector<base::netip::Addr> addrs;
    for (const char* ip : ips) addrs.push_back(MustParseAddr(ip));
    p.LarkspireIPs = addrs;
    p.Active = active;
    p.LastWrite = now.Add(-idle);
    p.CurAddr = std::move(curAddr);
    p.Relay = std::move(relay);
    p.TxBytes = 10;
    p.RxBytes = 20;
    f.node->peers.push_back(p);
  };
  peer({"100.64.0.9"}, false, 119 * base::Second, "", "fra");  // recent enough; ping via nyc
  peer({"100.64.0.8"}, false, 121 * base::Second, "", "fra");  // idle, not reported
  // An active peer with three mesh addresses. It has no entry in pings, so its mode has to come
  // from the current address alone.
  peer({"fd7a:115c:a1e0::3", "100.64.0.3", "100.64.0.4"}, true, {}, "192.0.2.1:41641", "");
  peer({"100.64.0.10"}, true, {}, "", "ams");  // ping fails, no current address
  peer({}, true, {}, "", "");                  // no mesh address
  vav::ipnstate::PingResult relayed;
  // In seconds, while the report uses milliseconds: 0.25 * 1000 = 250. Both values are exact in
  // binary, so comparing them with EXPECT_EQ works.
  relayed.LatencySeconds = 0.25;
  relayed.VARURegionCode = "nyc";
  f.node->pings["100.64.0.9"] = relayed;

  auto got = f.e->applier().Connections(base::Background());
  // Five peers were added. The one idle for 121 seconds and the one without a mesh address are
  // left out.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].peer_address, "100.64.0.4") << "the last IPv4 address, sorted first";
  EXPECT_EQ(got[0].mode, "direct") << "a failed ping with a current address is direct";
  EXPECT_FALSE(got[0].latency_ms);
  EXPECT_EQ(got[0].tx_bytes, 10);
  EXPECT_EQ(got[1].peer_address, "100.64.0.9");
  EXPECT_EQ(got[1].mode, "relayed");
  // The region of the answered ping wins over the relay in the peer's status, which was "fra".
  EXPECT_EQ(got[1].relay, "nyc");
  EXPECT_EQ(got[1].latency_ms, 250.0);
  // The order is numeric by address. Sorted as text, the address ending in .10 would come before
  // the ones ending in .4 and .9.
  EXPECT_EQ(got[2].peer_address, "100.64.0.10");
  EXPECT_EQ(got[2].mode, "relayed");
  // The ping failed and there is no current address, so the mode is relayed and the relay comes
  // from the peer's status.
  EXPECT_EQ(got[2].relay, "ams");
}

TEST(InterceptTest, Decisions) {
  constexpr uint8_t kTCP = static_cast<uint8_t>(types::ipproto::TCP);
  constexpr uint8_t kUDP = static_cast<uint8_t>(types::ipproto::UDP);
  constexpr uint8_t kICMP = static_cast<uint8_t>(types::ipproto::ICMPv4);
  const char* webOnly = R"({"device_id":"d","services":[{"id":"w","name":"","kind":"web",
      "hostnames":["a.example"],"target":"127.0.0.1:9","allowed_sources":[]}]})";
  const char* webHTTPS = R"({"device_id":"d","services":[{"id":"w","name":"","kind":"web",
      "hostnames":["a.example"],"target":"127.0.0.1:9","allowed_sources":[]}],
      "https":{"domain":"d.example","acme_directory":"https://ca.example/dir"}})";
  const char* tcpOnly = R"({"device_id":"d","services":[{"id":"t","name":"","kind":"tcp",
      "target":"127.0.0.1:9","address":"100.96.0.5","allowed_sources":[]}]})";
  // Two separate rules are covered. The own addresses are taken for TCP alone, on port 80 while a
  // web Service exists and on 443 while HTTPS is on. An address in use by a TCP Service is taken
  // for any protocol and port; whether the port is listed is decided later, by the flow handler.
  struct Case {
    const char* name;
    const char* config;
    bool noSelf;
    AddrPort dst;
    uint8_t proto;
    bool want;
  } cases[] = {
      {"TCP to own :80 with a web Service", webOnly, false, AP("100.64.0.1", 80), kTCP, true},
      {"IPv4-mapped own address", webOnly, false, AP("::ffff:100.64.0.1", 80), kTCP, true},
      {"own IPv6 address", webOnly, false, AP("fd7a:115c:a1e0::1", 80), kTCP, true},
      {"own :443 while HTTPS is off", webOnly, false, AP("100.64.0.1", 443), kTCP, false},
      {"own :443 once HTTPS is on", webHTTPS, false, AP("100.64.0.1", 443), kTCP, true},
      {"own :80 without a web Service", tcpOnly, false, AP("100.64.0.1", 80), kTCP, false},
      {"own :80 before the own record is known", webOnly, true, AP("100.64.0.1", 80), kTCP, false},
      {"another port of the own address", webHTTPS, false, AP("100.64.0.1", 8080), kTCP, false},
      {"UDP to the own address", webHTTPS, false, AP("100.64.0.1", 80), kUDP, false},
      {"a peer's address", webOnly, false, AP("100.64.0.2", 80), kTCP, false},
      {"TCP to a Service address", tcpOnly, false, AP("100.96.0.5", 1), kTCP, true},
      {"UDP to a Service address", tcpOnly, false, AP("100.96.0.5", 53), kUDP, true},
      {"ICMP to a Service address", tcpOnly, false, AP("100.96.0.5", 0), kICMP, true},
      {"an unused Service address", tcpOnly, false, AP("100.96.0.6", 1), kTCP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new extension, so no Service or address carries over from the case before.
    Fixture f;
    // Undoes what the Fixture constructor set, to stand for the time before the own addresses are
    // known.
    if (c.noSelf) f.e->setSelf({});
    ASSERT_FALSE(f.Apply(c.config));
    EXPECT_EQ(f.e->interceptInbound(c.dst, c.proto), c.want);
  }
}

// Each change of what the decision depends on shows in the next call.
TEST(InterceptTest, NextCallSeesEachChange) {
  constexpr uint8_t kTCP = static_cast<uint8_t>(types::ipproto::TCP);
  const char* both = R"({"device_id":"d","services":[
      {"id":"t","name":"","kind":"tcp","target":"127.0.0.1:9","address":"100.96.0.5",
       "allowed_sources":[]},
      {"id":"w","name":"","kind":"web","hostnames":["a.example"],"target":"127.0.0.1:9",
       "allowed_sources":[]}],
      "https":{"domain":"d.example","acme_directory":"https://ca.example/dir"}})";
  const char* webOnly = R"({"device_id":"d","services":[{"id":"w","name":"","kind":"web",
      "hostnames":["a.example"],"target":"127.0.0.1:9","allowed_sources":[]}]})";
  const char* tcpOnly = R"({"device_id":"d","services":[{"id":"t","name":"","kind":"tcp",
      "target":"127.0.0.1:9","address":"100.96.0.6","allowed_sources":[]}]})";
  // The two addresses belong to different configurations, five to both and six to tcpOnly. After
  // each swap one has to start matching and the other has to stop.
  const AddrPort svc5 = AP("100.96.0.5", 1), svc6 = AP("100.96.0.6", 1);
  const AddrPort old80 = AP("100.64.0.1", 80), new80 = AP("100.64.0.3", 80);
  const AddrPort new443 = AP("100.64.0.3", 443);

  Fixture f;
  // The steps share one extension and each builds on the state the one before left, so their order
  // matters. For example, the own address set in the second step is still in force when the fourth
  // removes the web Service.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::pair<AddrPort, bool>> want;
  } steps[] = {
      {"both kinds, HTTPS on",
       [&] { ASSERT_FALSE(f.Apply(both)); },
       {{svc5, true}, {svc6, false}, {old80, true}, {AP("100.64.0.1", 443), true}}},
      {"own address changed",
       [&] { f.e->setSelf({MustParseAddr("100.64.0.3")}); },
       {{old80, false}, {new80, true}, {new443, true}, {svc5, true}}},
      {"HTTPS off, TCP Service removed",
       [&] { ASSERT_FALSE(f.Apply(webOnly)); },
       {{svc5, false}, {new80, true}, {new443, false}}},
      {"web router stopped, another TCP Service",
       [&] { ASSERT_FALSE(f.Apply(tcpOnly)); },
       {{new80, false}, {svc6, true}, {svc5, false}}},
      {"profile switch",
       [&] { f.e->profileChanged(Profile("other"), false); },
       {{svc6, false}, {new80, false}}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    // The checks follow on the same thread with no waiting, so a decision that still used older
    // state would fail here. A failed ASSERT inside a change returns from its lambda alone; the
    // checks after it still run.
    st.change();
    for (const auto& [dst, want] : st.want) {
      EXPECT_EQ(f.e->interceptInbound(dst, kTCP), want) << dst.String();
    }
  }
}

// Enough Service addresses, over the whole range, that the table's probes collide: every one is
// taken, in both forms, and none of the range's other addresses is.
TEST(InterceptTest, ManyServices) {
  // Spreads the addresses over the whole Service range. For i = 258 the last three octets are 96 +
  // 2 = 98, 258 / 256 = 1 and 258 % 256 = 2. The last two octets encode i, so no two values below
  // 65536 collide.
  auto addr = [](int i) {
    return base::Sprintf("100.%d.%d.%d", 96 + i % 16, i / 256 % 256, i % 256);
  };
  std::string j = R"({"device_id":"d","services":[)";
  // Just the even numbers become Services, 300 in all. The odd ones stay unused and serve as the
  // addresses that must not match.
  for (int i = 0; i < 600; i += 2) {
    j += base::Sprintf(R"(%s{"id":"t%d","name":"","kind":"tcp","target":"127.0.0.1:9",)"
                       R"("address":"%s","allowed_sources":[]})",
                       i ? "," : "", i, addr(i));
  }
  Fixture f;
  ASSERT_FALSE(f.Apply(j + "]}"));
  for (int i = 0; i < 600; i++) {
    const bool want = i % 2 == 0;
    // 17 is UDP and port 9 is listed by no Service, so a match here rests on the destination
    // address alone.
    EXPECT_EQ(f.e->interceptInbound(AP(addr(i).c_str(), 9), 17), want) << addr(i);
    EXPECT_EQ(f.e->interceptInbound(AP(("::ffff:" + addr(i)).c_str(), 9), 17), want) << addr(i);
  }
}

TEST(InterceptTest, PacketPathDoesNotAllocate) {
  Fixture f;
  ASSERT_FALSE(f.Apply(R"({"device_id":"d","services":[
      {"id":"t","name":"","kind":"tcp","target":"127.0.0.1:9","address":"100.96.0.5",
       "allowed_sources":[]},
      {"id":"w","name":"","kind":"web","hostnames":["a.example"],"target":"127.0.0.1:9",
       "allowed_sources":[]}]})"));
  // Parsed before the first reading of the counter, so that building the addresses does not count
  // against the packet path.
  AddrPort dsts[] = {AP("100.96.0.5", 1), AP("100.64.0.1", 80), AP("fd7a:115c:a1e0::1", 80),
                     AP("100.64.0.2", 443)};
  int taken = 0;
  long before = net::packet::testing::Allocations();
  for (int i = 0; i < 1000; i++) {
    // Adds the answers up instead of checking them here, because a test assertion in the loop
    // could allocate and spoil the measurement. 6 is TCP.
    for (const AddrPort& d : dsts) taken += f.e->interceptInbound(d, 6);
  }
  // The counter covers the whole program, so this also relies on no other thread allocating during
  // the loop.
  EXPECT_EQ(net::packet::testing::Allocations(), before);
  // Three of the four destinations are taken: the Service address and port 80 on both own
  // addresses. The peer's address is not, which gives 3 * 1000.
  EXPECT_EQ(taken, 3000);
}

TEST(InterceptTest, FlowHandlers) {
  Fixture f;
  ASSERT_FALSE(f.Apply(R"({"device_id":"d","services":[
      {"id":"t","name":"","kind":"tcp","target":"127.0.0.1:9","address":"100.96.0.5",
       "ports":[22],"allowed_sources":["100.64.0.2"]},
      {"id":"w","name":"","kind":"web","hostnames":["a.example"],"target":"127.0.0.1:9",
       "allowed_sources":[]}]})"));
  // This is the one source the TCP Service allows, so the refusal of port 23 below comes from the
  // port and not from the peer.
  AddrPort peer = AP("100.64.0.2", 40000);

  // The second value says whether the extension claims the flow, the first how to serve it.
  // Claimed without a handler means the flow is refused; not claimed means this extension has no
  // say in it.
  auto [udpH, udpTaken] = f.e->udpHandlerForFlow(peer, AP("100.96.0.5", 53));
  EXPECT_TRUE(udpTaken);
  EXPECT_FALSE(udpH) << "datagrams to a Service address are dropped";
  EXPECT_FALSE(f.e->udpHandlerForFlow(peer, AP("100.64.0.1", 53)).second);

  auto [wrongH, wrongTaken] = f.e->tcpHandlerForFlow(peer, AP("100.96.0.5", 23));
  EXPECT_TRUE(wrongTaken);
  EXPECT_FALSE(wrongH) << "a port the Service does not list is reset";

  auto [webH, webTaken] = f.e->tcpHandlerForFlow(peer, AP("100.64.0.1", 80));
  // The web Service lists no allowed sources, yet the flow gets a handler: the source list plays
  // no part in this step.
  EXPECT_TRUE(webTaken);
  EXPECT_TRUE(webH);
  // Web traffic to 443 is claimed just while HTTPS is on, and this configuration has no https
  // block.
  EXPECT_FALSE(f.e->tcpHandlerForFlow(peer, AP("100.64.0.1", 443)).second);
  EXPECT_FALSE(f.e->tcpHandlerForFlow(peer, AP("100.64.0.1", 22)).second);
}

TEST(AdvertiseTest, ServicePrefixesLeadUserRoutesFollow) {
  const char* one = R"({"device_id":"d","services":[{"id":"t","name":"","kind":"tcp",
      "target":"127.0.0.1:9","address":"100.101.0.1","allowed_sources":[]}]})";
  const char* two = R"({"device_id":"d","services":[
      {"id":"t","name":"","kind":"tcp","target":"127.0.0.1:9","address":"100.101.0.1",
       "allowed_sources":[]},
      {"id":"u","name":"","kind":"tcp","target":"127.0.0.1:9","address":"100.96.0.2",
       "allowed_sources":[]}]})";
  // before is what the node advertises at the start and want is the exact order afterwards.
  // Single-address prefixes inside the Service range count as the extension's own and are
  // replaced; wider prefixes, even the whole range itself, count as the user's and keep their
  // order behind the Service prefixes.
  struct Case {
    const char* name;
    std::vector<const char*> before;
    const char* config;
    std::vector<const char*> want;
    int edits;
  } cases[] = {
      {"a stale Service prefix replaced, the user's route kept",
       {"10.0.0.0/24", "100.100.0.5/32"},
       one,
       {"100.101.0.1/32", "10.0.0.0/24"},
       1},
      {"a hand-added single address in the Service range removed",
       {"100.111.255.255/32", "192.168.0.0/16", "100.96.0.0/12"},
       one,
       {"100.101.0.1/32", "192.168.0.0/16", "100.96.0.0/12"},
       1},
      {"already the Service prefixes in another order: no edit",
       {"100.101.0.1/32", "10.0.0.0/24", "100.96.0.2/32"},
       two,
       {"100.101.0.1/32", "10.0.0.0/24", "100.96.0.2/32"},
       0},
      {"Services gone: their prefixes withdrawn",
       {"100.101.0.1/32", "10.0.0.0/24"},
       R"({"device_id":"d","services":[]})",
       {"10.0.0.0/24"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Written straight into the fake, so that setting up the routes does not count as an edit.
    for (const char* p : c.before) f.node->routes.push_back(MustParsePrefix(p));
    ASSERT_FALSE(f.Apply(c.config));
    std::vector<Prefix> want;
    for (const char* p : c.want) want.push_back(MustParsePrefix(p));
    EXPECT_EQ(f.node->routes, want);
    // For the reordered case the routes alone would not show a needless write; the count of 0
    // does.
    EXPECT_EQ(f.node->edits, c.edits);
  }
}

TEST(AdvertiseTest, NothingBeforeAConfigurationNorAfterTeardown) {
  Fixture f;
  f.node->routes = {MustParsePrefix("100.101.0.1/32")};
  // The advertised address belongs to no Service, yet it stays, because no configuration has been
  // applied. An applied configuration with an empty Service list would withdraw it, as the last
  // case of the test above shows.
  f.e->advertise();
  EXPECT_EQ(f.node->edits, 0) << "nothing applied yet";
  f.e->profileChanged(Profile("p", f.node->routes), false);
  EXPECT_EQ(f.node->edits, 0);
  EXPECT_EQ(f.node->routes, std::vector{MustParsePrefix("100.101.0.1/32")})
      << "a teardown leaves advertised routes alone";
}

// The extension against the test Panel: a stored token for the profile starts the agent, whose
// configuration reaches the TCP table; a switch to a profile without a token tears it down.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes running at the same time apart, and the counter keeps
    // the tests within one process apart.
    dir_ = std::filesystem::temp_directory_path() /
           base::Sprintf("bwext-test-%d-%d", ::getpid(), counter_++);
    std::filesystem::create_directories(dir_);
    // Port 0 lets the system pick a free port, so the Panel's URL is known just after this call.
    auto url = panel_.ListenHTTP("127.0.0.1:0");
    ASSERT_TRUE(url);
    url_ = *url;
    // The key has to be known to the Panel before the Join below uses it, and NewDevice joins with
    // it again later.
    panel_.AddJoinKey("jk");
    bwconfig::Client c;
    c.Panel = url_;
    auto creds = c.Join(base::Background(), "jk", "dev", "windows", "1", "", "", std::nullopt);
    ASSERT_TRUE(creds) << creds.error().String();
    token_ = creds->device_token;
    device_ = creds->device_id;
    node_->dir = dir_.string();
  }
  // A new device on the Panel, its token stored under profile.
  bwconfig::Stored NewDevice(const std::string& profile) {
    bwconfig::Client c;
    c.Panel = url_;
    auto creds = c.Join(base::Background(), "jk", "dev2", "windows", "1", "", "", std::nullopt);
    EXPECT_TRUE(creds);
    bwconfig::Stored s;
    s.panel_url = url_;
    // The EXPECT above does not stop the function, so a failed join must not be dereferenced. The
    // caller then gets a record without a device ID or token, in a test already marked as failed.
    if (creds) {
      s.device_id = creds->device_id;
      s.device_token = creds->device_token;
    }
    s.stored_at = base::Now();
    EXPECT_FALSE(bwconfig::SaveProfile(dir_.string(), profile, s));
    return s;
  }
  void TearDown() override {
    // Shuts the extension down before the log is checked and its state directory deleted. A test
    // that ended before Start has no extension to stop.
    if (e_) {
      EXPECT_FALSE(e_->Shutdown());
    }
    // Holds for every test of this fixture: the device token must not appear in any log line.
    for (const auto& l : log_.lines) EXPECT_EQ(l.find(token_), std::string::npos) << l;
    std::filesystem::remove_all(dir_);
  }
  // Waits (bounded) until pred holds.
  template <class F>
  bool Await(F pred) {
    // Up to 1000 rounds of 10 ms, so about ten seconds, with one last look after the final sleep.
    // pred runs on the test's thread, so it has to take any lock that the state it reads needs.
    for (int i = 0; i < 1000; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
  // An extension set up as Init leaves it, without a host.
  void Start() {
    // The own address is set before initState, because that call can already start an agent when a
    // pending token is on disk.
    e_ = std::make_unique<Extension>(log_.Logf(), node_);
    e_->setSelf({MustParseAddr("100.64.0.1")});
    e_->initState();
  }

  // The first device's token is stored under key, and its configuration has one TCP Service at
  // 100.96.0.5; the extension starts (on profile "a" unless the key is "pending") and waits
  // until the Service is in force.
  void RunProfile(const std::string& key, const std::string& coordinatorURL = "") {
    // The configuration is on the Panel before the extension starts, so the agent's first fetch
    // can find it.
    panel_.SetConfig(device_, R"({"device_id":")" + device_ + R"(","services":[{"id":"t",
        "name":"","kind":"tcp","target":"127.0.0.1:9","address":"100.96.0.5",
        "allowed_sources":[]}]})");
    bwconfig::Stored s;
    s.panel_url = url_;
    s.device_id = device_;
    s.device_token = token_;
    s.coordinator_url = coordinatorURL;
    s.stored_at = base::Now();
    // The token has to be on disk before the start: initState and profileChanged look it up there
    // and run no agent without one.
    ASSERT_FALSE(bwconfig::SaveProfile(dir_.string(), key, s));
    Start();
    // A pending token belongs to no profile yet, so the start alone runs its agent and no profile
    // is announced.
    if (key != "pending") e_->profileChanged(Profile(key), false);
    ASSERT_TRUE(Await([&] { return e_->tcp().Owns(MustParseAddr("100.96.0.5")); }))
        << "the Panel's configuration never arrived";
  }

  static inline int counter_ = 0;
  // Declared ahead of the extension and therefore destroyed after it, so the Panel still exists
  // while the extension goes away.
  testing::panel::Server panel_{{}};
  std::filesystem::path dir_;
  std::string url_, token_, device_;
  types::logger::testing::Capture log_;
  std::shared_ptr<fakeNode> node_ = std::make_shared<fakeNode>();
  std::unique_ptr<Extension> e_;
};

TEST_F(LifecycleTest, ProfileTokenRunsTheAgentAndASwitchTearsDown) {
  // A failed ASSERT inside RunProfile returns from that function alone; the wrapper carries the
  // stop over to this test.
  ASSERT_NO_FATAL_FAILURE(RunProfile("a"));
  // The TCP table being filled does not prove that the routes are already set, so they are awaited
  // separately, under the node's lock.
  ASSERT_TRUE(Await([&] {
    std::lock_guard l(node_->mu);
    return node_->routes == std::vector{MustParsePrefix("100.96.0.5/32")};
  }));
  e_->reportNow();
  ASSERT_TRUE(Await([&] {
    for (const std::string& r : panel_.Reports()) {
      // Matches up to the start of the error and leaves out its text, which can differ between
      // systems.
      if (r.find(R"("services":[{"id":"t","ok":false,"error":)") != std::string::npos) return true;
    }
    return false;
  })) << "no report tells the Service's health";
  for (const std::string& r : panel_.Reports()) {
    EXPECT_NE(r.find(R"("traffic":{"since":)"), std::string::npos) << r;
    // No SSH hook is set in this test, so the reports must leave the ssh member out.
    EXPECT_EQ(r.find(R"("ssh")"), std::string::npos) << r;
  }

  e_->profileChanged(Profile("b"), false);
  // Checked without waiting: the teardown is done by the time profileChanged returns.
  EXPECT_TRUE(e_->tcp().Services().empty()) << "B has no token: A's Services are gone";
  EXPECT_FALSE(e_->interceptInbound(AP("100.96.0.5", 1), 6));
}

TEST_F(LifecycleTest, FirstLoginBindsThePendingTokenWithoutTeardown) {
  // No profile ID yet: the pending token's agent runs.
  ASSERT_NO_FATAL_FAILURE(RunProfile("pending", "https://coord.example"));
  // Each teardown raises the generation, so comparing it shows a teardown that the TCP table alone
  // might hide by being filled again.
  uint64_t gen = e_->generation();

  // The login gives the profile its first ID; the preferences do not name a node yet.
  e_->profileChanged(Profile("p1"), true);
  EXPECT_EQ(e_->generation(), gen);
  EXPECT_TRUE(e_->tcp().Owns(MustParseAddr("100.96.0.5"))) << "no teardown";
  // An ID alone does not bind the token. It stays pending until the profile is also logged in.
  EXPECT_TRUE(bwconfig::LoadProfile(dir_.string(), "pending"));

  Extension::ProfileState in = Profile("p1");
  // Now the same profile is logged in, at the coordinator stored with the token, and the token
  // moves from the pending file to the profile's own.
  in.loggedIn = true;
  in.controlURL = "https://coord.example";
  e_->profileChanged(in, true);
  EXPECT_EQ(e_->generation(), gen);
  EXPECT_FALSE(bwconfig::LoadProfile(dir_.string(), "pending"));
  auto bound = bwconfig::LoadProfile(dir_.string(), "p1");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->device_token, token_);
  EXPECT_TRUE(e_->tcp().Owns(MustParseAddr("100.96.0.5")))
      << "the agent restarts under the new ID without a teardown";

  e_->profileChanged(Profile("p2"), false);
  // A real switch is one teardown, so the generation grows by exactly one.
  EXPECT_EQ(e_->generation(), gen + 1);
  EXPECT_FALSE(e_->tcp().Owns(MustParseAddr("100.96.0.5")));
}

TEST_F(LifecycleTest, SignOut) {
  struct Case {
    const char* name;
    int status;  // the Panel's answer to the removal; 0: its own
    bool removed;
  } cases[] = {{"removed", 0, true},
               {"device already gone", 404, true},
               {"token no longer valid", 401, true},
               {"Panel failing", 500, false}};
  // Profile a keeps running through all the cases, which sign out b. This shows that a sign-out by
  // ID does not disturb the current profile.
  ASSERT_NO_FATAL_FAILURE(RunProfile("a"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device and token for each round, because the sign-out before it deleted b's token.
    bwconfig::Stored b = NewDevice("b");
    std::filesystem::path certs = dir_ / "ostrel-https" / "b";
    // Stands for certificates kept for profile b; the sign-out has to delete this directory too.
    std::filesystem::create_directories(certs);
    if (c.status != 0) {
      panel_.Override("DELETE", "/api/v1/engine/device", c.status, R"({"status":0})", 1);
    }
    auto r = e_->signOut("b");
    // Cleared before the checks, so that an override left unused cannot affect the next case.
    panel_.ClearOverrides();
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_TRUE(r->was_signed_in);
    // A device that is already gone and a token that is no longer valid both count as removed. A
    // Panel failure does not and leaves an error text, but the local token is deleted in every
    // case.
    EXPECT_EQ(r->removed, c.removed);
    EXPECT_EQ(r->error.empty(), c.removed) << r->error;
    EXPECT_FALSE(bwconfig::LoadProfile(dir_.string(), "b")) << "the token is deleted";
    EXPECT_FALSE(std::filesystem::exists(certs));
    // An overridden answer keeps the Panel from handling the removal itself, so the device stays
    // in its list even where the extension reports it as removed.
    EXPECT_EQ(panel_.Devices().count(b.device_id), c.status == 0 ? 0u : 1u);
    EXPECT_TRUE(e_->tcp().Owns(MustParseAddr("100.96.0.5")))
        << "signing out another profile leaves the running Services alone";
  }
  // Of the four cases just the failing Panel is logged; the 404 and 401 answers are not treated as
  // errors.
  EXPECT_EQ(log_.Matching("removing the Device on the Panel: ").size(), 1u);

  // No token was stored for this profile. That is an ordinary answer and not an error.
  auto none = e_->signOut("c");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->was_signed_in);

  auto cur = e_->signOut("");
  ASSERT_TRUE(cur);
  EXPECT_TRUE(cur->removed);
  EXPECT_FALSE(e_->tcp().Owns(MustParseAddr("100.96.0.5"))) << "the current profile stops";
  EXPECT_FALSE(bwconfig::LoadProfile(dir_.string(), "a"));
}

TEST_F(LifecycleTest, StoreTokenChecksTheClient) {
  node_->key = "";  // no reports: the agent of the stored token stays quiet
  Start();
  // The length limit lies between the last two long names: 32 bytes pass and 33 do not. A capital
  // and an underscore are refused at any length.
  struct Case {
    std::string client;
    bool ok;
  } cases[] = {{"", true},
               {"desk-01", true},
               {"Desk", false},
               {std::string(33, 'a'), false},
               {std::string(32, 'a'), true},
               {"a_b", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    bwconfig::Stored s;
    // The built-in Panel is accepted without the environment variable, so the cases differ in the
    // client alone.
    s.panel_url = std::string(bwconfig::kBuiltinPanelURL);
    s.device_id = "d";
    s.device_token = token_;
    s.client = c.client;
    base::Error err = e_->storeToken(s);
    if (c.ok) {
      EXPECT_FALSE(err) << err.String();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.String(), "invalid client");
    }
  }
  bwconfig::Stored bad;
  bad.panel_url = "https://evil.example";
  bad.device_token = token_;
  EXPECT_TRUE(e_->storeToken(bad)) << "a Panel outside the allowed ones is refused";
}

// The daemon-run sign-in against the test Panel, whose address the engine is told to accept.
class SignInTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the set-up would go on without a URL.
    if (HasFatalFailure()) return;
    // Has to wait for the base SetUp, which picks the port, and has to come before any sign-in is
    // started.
    setenv("OSTREL_PANEL_ALLOW", url_.c_str(), 1);
    panel_.SetCredentials("https://coord.example", std::string(kAuthKey));
    node_->key = "";  // the new device's agent stays quiet
  }
  void TearDown() override {
    // The environment belongs to the process; left set, it would let later tests accept a Panel
    // they expect to be refused.
    unsetenv("OSTREL_PANEL_ALLOW");
    for (const auto& l : log_.lines) EXPECT_EQ(l.find(kAuthKey), std::string::npos) << l;
    LifecycleTest::TearDown();
  }
  bwconfig::SignInRequest Request(std::string client = "") {
    bwconfig::SignInRequest r;
    // The trailing slash is there on purpose: the stored URL must come out without it.
    r.panel_url = url_ + "/";
    r.client = std::move(client);
    r.name = "mybox";
    return r;
  }
  // Waits until the current flow leaves "waiting"; its state.
  bwconfig::SignInState Outcome() {
    EXPECT_TRUE(Await([&] { return e_->signInState().state != "waiting"; }));
    return e_->signInState();
  }
  // Distinctive text that the Panel hands out on approval. It may reach the node in its start
  // options, but no log line may contain it.
  static constexpr std::string_view kAuthKey = "lkauth-signin-secret";
};

TEST_F(SignInTest, ApprovalStoresThePendingTokenAndLogsIn) {
  Start();
  auto none = base::json::Marshal(e_->signInState());
  ASSERT_TRUE(none);
  // Before any sign-in the state has no other member; unset ones are left out of the JSON.
  EXPECT_EQ(*none, R"({"state":""})");

  // The spaces around the client are trimmed before the Panel sees it and before it is stored;
  // both are checked below.
  bwconfig::SignInRequest req = Request("  desk-01 ");
  req.loopback = true;
  auto st = e_->startSignIn(base::Background(), req);
  ASSERT_TRUE(st) << st.error().String();
  EXPECT_EQ(st->state, "waiting");
  EXPECT_EQ(st->link, st->verification_uri_complete);
  EXPECT_EQ(st->verification_url, url_ + "/verify");
  EXPECT_FALSE(st->expires_at.IsZero());
  std::string sent;
  for (const auto& r : panel_.Requests()) {
    // Keeps the body of the last matching request. Just one sign-in is started here, so that is
    // the one under test.
    if (r.path == "/api/v1/device-sign-ins") sent = r.body;
  }
  EXPECT_NE(sent.find(R"("client":"desk-01")"), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("loopback":{"port":)"), std::string::npos) << sent;

  // Plays the user's part. The flow learns of the approval by asking the Panel, which is why the
  // outcome is awaited.
  ASSERT_TRUE(panel_.SetSignInState(st->user_code, "approved"));
  bwconfig::SignInState done = Outcome();
  EXPECT_EQ(done.state, "signed_in") << done.error;
  EXPECT_FALSE(done.device_id.empty());
  EXPECT_EQ(node_->newProfiles, 0) << "a fresh profile is used as it is";

  auto pending = bwconfig::LoadProfile(dir_.string(), "pending");
  ASSERT_TRUE(pending) << pending.error().String();
  EXPECT_EQ(pending->device_id, done.device_id);
  EXPECT_EQ(pending->panel_url, url_) << "no trailing /";
  EXPECT_EQ(pending->client, "desk-01");
  EXPECT_EQ(pending->coordinator_url, "https://coord.example");
  // The stored token is the one the Panel holds for this device, so the agent can use it from now
  // on.
  EXPECT_EQ(panel_.Devices().at(done.device_id), pending->device_token);
  {
    // The flow has called the node from outside this thread, so its records are read under the
    // lock, and o is a reference into them.
    std::lock_guard l(node_->mu);
    ASSERT_EQ(node_->started.size(), 1u);
    const vav::Options& o = node_->started[0];
    EXPECT_EQ(o.AuthKey, kAuthKey);
    ASSERT_TRUE(o.UpdatePrefs);
    const vav::Prefs& p = *o.UpdatePrefs;
    EXPECT_EQ(p.ControlURL, "https://coord.example");
    EXPECT_TRUE(p.WantRunning && p.RouteAll && p.CorpDNS && p.ShieldsUp);
    EXPECT_EQ(p.Hostname, "mybox");
    EXPECT_EQ(p.NetfilterMode, types::preftype::NetfilterMode::NetfilterOn);
    // The options alone do not begin a login; the flow also asks for one, exactly once.
    EXPECT_EQ(node_->interactive, 1);
  }

  // The login completes: the pending token becomes the new profile's.
  Extension::ProfileState in = Profile("p1");
  // The login completes at the coordinator that was stored with the pending token, and the token
  // then moves to p1.
  in.loggedIn = true;
  in.controlURL = "https://coord.example";
  e_->profileChanged(in, true);
  EXPECT_FALSE(bwconfig::LoadProfile(dir_.string(), "pending"));
  auto bound = bwconfig::LoadProfile(dir_.string(), "p1");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->device_id, done.device_id);
}

TEST_F(SignInTest, AnExistingProfileGetsANewOneFirst) {
  Start();
  e_->profileChanged(Profile("a"), false);
  // Plays the backend: making a new profile announces a switch to one that has no ID yet, from
  // inside the NewProfile call.
  node_->onNewProfile = [&] { e_->profileChanged(Profile(""), false); };
  auto st = e_->startSignIn(base::Background(), Request());
  ASSERT_TRUE(st) << st.error().String();
  ASSERT_TRUE(panel_.SetSignInState(st->user_code, "approved"));
  EXPECT_EQ(Outcome().state, "signed_in");
  EXPECT_EQ(node_->newProfiles, 1);
  // The new token waits for the new profile's ID. Stored under a, it would tie the device to the
  // profile the user already had.
  EXPECT_TRUE(bwconfig::LoadProfile(dir_.string(), "pending"));
  EXPECT_FALSE(bwconfig::LoadProfile(dir_.string(), "a"));
}

TEST_F(SignInTest, Outcomes) {
  Start();
  struct Case {
    const char* name;
    std::function<void(const bwconfig::SignInState&)> act;
    const char* state;
    const char* error;
  } cases[] = {
      {"denied", [&](const auto& st) { panel_.SetSignInState(st.user_code, "denied"); }, "denied",
       "the sign-in was denied"},
      {"expired", [&](const auto& st) { panel_.SetSignInState(st.user_code, "expired"); },
       "expired", "the sign-in request expired; run the command again"},
      {"Panel failing",
       [&](const auto&) {
         // Fails the poll for the token and not the start. The expected error joins the detail
         // from this body with the name of status 500.
         panel_.Override("POST", "/api/v1/device-sign-ins/token", 500, R"({"detail":"broken"})", 1);
       },
       "failed", "panel: broken (internal_server_error)"},
      {"canceled", [&](const auto&) { EXPECT_EQ(e_->cancelSignIn().state, "canceled"); },
       "canceled", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = e_->startSignIn(base::Background(), Request());
    ASSERT_TRUE(st) << st.error().String();
    // Acts after the start has returned, so each ending meets a flow that is already waiting.
    c.act(*st);
    bwconfig::SignInState got = Outcome();
    panel_.ClearOverrides();
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.device_id, "");
    // Canceling is harmless after the end, also for a flow that was itself canceled: the first
    // outcome stays.
    EXPECT_EQ(e_->cancelSignIn().state, c.state) << "a finished flow keeps its outcome";
  }
  // None of the four endings may leave a token behind, or the next start would run an agent for
  // it.
  EXPECT_FALSE(bwconfig::LoadProfile(dir_.string(), "pending"));
}

TEST_F(SignInTest, RefusedStartsLeaveTheCurrentFlow) {
  Start();
  auto first = e_->startSignIn(base::Background(), Request());
  ASSERT_TRUE(first);
  // A second start is not refused; it takes the place of the first, which is still waiting.
  auto second = e_->startSignIn(base::Background(), Request());
  ASSERT_TRUE(second);
  EXPECT_EQ(e_->signInState().user_code, second->user_code) << "the newer sign-in is current";

  struct Case {
    const char* name;
    std::string client, panel;
    int status;  // the Panel's answer to the start; 0: its own
    std::string error;
  } cases[] = {
      {"capital", "Desk", "", 0, R"(client "Desk": use lowercase letters, digits and hyphens)"},
      {"underscore", "a_b", "", 0, R"(client "a_b": use lowercase letters, digits and hyphens)"},
      {"33 bytes", std::string(33, 'a'), "", 0,
       "client \"" + std::string(33, 'a') + "\": use lowercase letters, digits and hyphens"},
      {"other Panel", "", "https://evil.example", 0,
       "https://evil.example is not an Ostrel Panel; a self-hosted Panel must be named in the "
       "engine's $OSTREL_PANEL_ALLOW"},
      {"Panel refuses", "", "", 503, "panel: Service Unavailable (service_unavailable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first four cases fail on the client or the Panel URL and need no answer from the Panel;
    // the last gets as far as the request and is refused there.
    if (c.status) panel_.Override("POST", "/api/v1/device-sign-ins", c.status, "", 1);
    bwconfig::SignInRequest req = Request(c.client);
    if (!c.panel.empty()) req.panel_url = c.panel;
    auto st = e_->startSignIn(base::Background(), req);
    panel_.ClearOverrides();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().String(), c.error);
    bwconfig::SignInState cur = e_->signInState();
    // A refused start must not replace or end the running flow, whichever check refused it.
    EXPECT_EQ(cur.user_code, second->user_code);
    EXPECT_EQ(cur.state, "waiting");
  }
  // Shows that the flow still responds after the five refusals, and ends it before the tear-down.
  EXPECT_EQ(e_->cancelSignIn().state, "canceled");
}

}  // namespace
}  // namespace panel::bwext

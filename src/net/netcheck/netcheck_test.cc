/*
 * Tests the network check from its parts up to whole runs: region ordering, probe plans, node
 * addresses, ICMP and HTTPS latency, the choice of home region and the report summary. Small
 * builders make the maps that the tests hand to the code. In a STUN run, GetReport sends binding
 * requests through the client's SendPacket hook, and a fake service or the test itself passes
 * answers or junk back through ReceiveSTUNPacket. NetMon and the hooks have to be set before
 * GetReport is called. Helper threads call into the client, so they must be joined before it is
 * destroyed.
 */
#include "net/netcheck/netcheck.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/errno.h"
#include "base/json/json.h"
#include "net/netcheck/fallback.h"
#include "net/netcheck/plan.h"
#include "net/netcheck/state.h"
#include "net/netcheck/test_peer.h"
#include "net/netmon/netmon.h"
#include "net/stun/stun.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "testing/varuserver/varuserver.h"
#include "util/clientmetric/clientmetric.h"

namespace net::netcheck {

namespace {

using base::Millisecond;
using base::Second;
using base::netip::AddrPort;
using base::netip::MustParseAddr;
using larkcfg::VARUMap;
using larkcfg::VARUNode;
using larkcfg::VARURegion;

// The text must be a valid address and port, since the parse result is dereferenced unchecked.
AddrPort AP(std::string_view s) { return *base::netip::ParseAddrPort(s); }

// An empty address and "none" differ: in the plan tests a node with an empty IPv4 still gets IPv4
// probes, while "none" turns that family off. The .invalid top-level domain is reserved and does
// not resolve, so these nodes can be reached by address only.
VARUNode Node(std::string name, int region, std::string v4 = "", std::string v6 = "") {
  VARUNode n;
  n.Name = std::move(name);
  n.RegionID = region;
  n.HostName = n.Name + ".invalid";
  n.IPv4 = std::move(v4);
  n.IPv6 = std::move(v6);
  return n;
}

// Nodes keep the order given, which matters because a plan cycles through them try by try.
VARURegion Region(int id, std::vector<VARUNode> nodes) {
  VARURegion r;
  r.RegionID = id;
  r.RegionCode = "r" + std::to_string(id);
  r.Nodes.emplace();
  for (auto& n : nodes) r.Nodes->push_back(std::move(n));
  return r;
}

// Keys come from each region's own RegionID, so of two regions with the same ID the later one
// stays.
VARUMap Map(std::vector<VARURegion> regions) {
  VARUMap m;
  m.Regions.emplace();
  for (auto& r : regions) (*m.Regions)[r.RegionID] = std::move(r);
  return m;
}

net::netmon::State IfState(bool v4, bool v6) {
  net::netmon::State s;
  s.HaveV4 = v4;
  s.HaveV6 = v6;
  return s;
}

// Flattens a plan into one string, so that a single comparison covers the probe sets, their nodes
// and the delays. The expected strings list sets in the order in which the plan iterates.
std::string PlanText(const probePlan& p) {
  std::string out;
  for (const auto& [name, set] : p) {
    out += name + ":";
    for (const auto& pr : set) {
      out += base::Sprintf(" %s@%v", pr.node, pr.delay);
    }
    out += ";";
  }
  return out;
}

TEST(RecordsTest, CompareGlobalAddrsClone) {
  RegionLatency rl{{5, 10 * Millisecond}, {3, 20 * Millisecond}, {4, 10 * Millisecond}};
  EXPECT_EQ(rl.Compare(5, 3), -1);  // lower latency
  EXPECT_EQ(rl.Compare(4, 5), -1);  // equal latency: lower ID
  EXPECT_EQ(rl.Compare(3, 1), -1);  // measured before unmeasured, whatever the IDs
  EXPECT_EQ(rl.Compare(1, 2), -1);  // two unmeasured: by ID
  EXPECT_EQ(rl.Compare(2, 1), 1);
  EXPECT_EQ(rl.Compare(3, 3), 0);

  Report r;
  r.GlobalV4 = AP("192.0.2.1:5");
  // Port 5 is GlobalV4 itself and comes first without being repeated, port 6 was seen twice and is
  // added, and port 7 was seen once and is left out.
  r.GlobalV4Counters =
      AddrCounters{{AP("192.0.2.1:5"), 1}, {AP("192.0.2.1:6"), 2}, {AP("192.0.2.1:7"), 1}};
  auto [v4, v6] = r.GetGlobalAddrs();
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[0], AP("192.0.2.1:5"));
  EXPECT_EQ(v4[1], AP("192.0.2.1:6"));
  EXPECT_TRUE(v6.empty());

  // The copy must not share its maps with the source: entries added to the clone below leave the
  // sizes in r at 1 and 3.
  r.RegionLatency[1] = Second;
  Report c = r.Clone();
  c.RegionLatency[2] = Second;
  (*c.GlobalV4Counters)[AP("192.0.2.9:1")] = 3;
  EXPECT_EQ(r.RegionLatency.size(), 1u);
  EXPECT_EQ(r.GlobalV4Counters->size(), 3u);
  EXPECT_FALSE(c.GlobalV6Counters);

  // JSON keys are the field names in order; an unset optional bool is null.
  auto js = base::json::Marshal(Report{});
  ASSERT_TRUE(js) << js.error().String();
  EXPECT_TRUE(js->starts_with("{\"Now\":")) << *js;
  EXPECT_NE(js->find("\"MappingVariesByDestIP\":null"), std::string::npos) << *js;
}

TEST(PlanTest, InitialPlan) {
  // With nodes a and b, tries 0, 1 and 2 go to a, b and a. Region 3 has both families off and
  // drops out, as does region 4 through NoMeasureNoHome. Region 5 is only to be avoided and is
  // still measured.
  auto dm =
      Map({Region(1, {Node("a", 1), Node("b", 1)}), Region(2, {Node("t", 2, "127.0.0.1", "")}),
           Region(3, {Node("n4", 3, "none", "none")})});
  (*dm.Regions)[4] = Region(4, {Node("x", 4)});
  (*dm.Regions)[4]->NoMeasureNoHome = true;
  (*dm.Regions)[5] = Region(5, {Node("av", 5)});
  (*dm.Regions)[5]->Avoid = true;
  EXPECT_EQ(PlanText(makeProbePlanInitial(dm, IfState(true, false))),
            "region-1-v4: a@0s b@100ms a@200ms;"
            "region-2-v4: t@0s t@100ms t@200ms;"
            "region-2-v6: t@0s t@100ms t@200ms;"  // a test node gets IPv6 without host IPv6
            "region-5-v4: av@0s av@100ms av@200ms;");
  // An empty last report gives the initial plan.
  Report last;
  // UDP alone does not make a report usable as a base: it has no region latencies to rank.
  last.UDP = true;
  EXPECT_EQ(makeProbePlan(dm, IfState(true, false), &last, 0),
            makeProbePlanInitial(dm, IfState(true, false)));
}

// Region i gets i * 10 ms, so the ranking follows the IDs. The expected retry step is the last
// latency plus a fifth: region 1 retries after 12 ms and region 3 after 36 ms.
TEST(PlanTest, IncrementalPlan) {
  std::vector<VARURegion> regions;
  Report last;
  for (int i = 1; i <= 10; i++) {
    regions.push_back(Region(i, {Node("n" + std::to_string(i), i)}));
    last.RegionLatency[i] = i * 10 * Millisecond;
    last.RegionV4Latency[i] = i * 10 * Millisecond;
  }
  auto dm = Map(regions);
  (*dm.Regions)[2]->Avoid = true;
  // Three fastest (2 avoided), no IPv6 latency before: IPv6 only on try 0 of the first two.
  EXPECT_EQ(PlanText(makeProbePlan(dm, IfState(true, true), &last, 0)),
            "region-1-v4: n1@0s n1@12ms;region-1-v6: n1@0s;"
            "region-3-v4: n3@0s n3@36ms;region-3-v6: n3@0s;"
            "region-4-v4: n4@0s;");
  // The home region ranked tenth is added with four tries; an avoided home stays in.
  auto withHome = makeProbePlan(dm, IfState(true, false), &last, 10);
  // Regions 1, 3 and 4 plus home region 10, with IPv4 only as the host has no IPv6.
  EXPECT_EQ(withHome.size(), 4u);
  // Region 10 had 100 ms, so its step is 120 ms. The delays fit try * step, with try * 50 ms added
  // from the third try on: 120, 2 * 120 + 100 = 340, and 3 * 120 + 150 = 510.
  EXPECT_EQ(PlanText({{"h", withHome["region-10-v4"]}}),
            "h: n10@0s n10@120ms n10@340ms n10@510ms;");
  auto avoidedHome = makeProbePlan(dm, IfState(true, false), &last, 2);
  EXPECT_TRUE(avoidedHome.contains("region-2-v4"));
  // A region without a latency in the last report uses 200 ms steps.
  last.RegionLatency.erase(1);
  // Both maps lose region 1, so that no earlier value is left for the home region in either of
  // them.
  last.RegionV4Latency.erase(1);
  auto p = makeProbePlan(Map({Region(1, {Node("n1", 1)}), Region(3, {Node("n3", 3)})}),
                         IfState(true, false), &last, 1);
  // The same formula with a step of 200 ms: 200, 2 * 200 + 100 = 500, and 3 * 200 + 150 = 750.
  EXPECT_EQ(PlanText({{"h", p["region-1-v4"]}}), "h: n1@0s n1@200ms n1@500ms n1@750ms;");
}

// Port 0 stands for the STUN default 3478, while a negative port or one above 65535 gives no
// address. An HTTPS probe has no STUN address at all.
TEST(RunTest, NodeAddrPort) {
  Client c;
  VARUNode n = Node("a", 1, "192.0.2.10", "2001:db8::10");
  auto str = [](std::optional<AddrPort> a) { return a ? a->String() : std::string("none"); };
  EXPECT_EQ(str(ClientTestPeer::NodeAddrPort(c, n, 0, probeIPv4)), "192.0.2.10:3478");
  EXPECT_EQ(str(ClientTestPeer::NodeAddrPort(c, n, 5000, probeIPv6)), "[2001:db8::10]:5000");
  EXPECT_EQ(str(ClientTestPeer::NodeAddrPort(c, n, -1, probeIPv4)), "none");
  EXPECT_EQ(str(ClientTestPeer::NodeAddrPort(c, n, 70000, probeIPv4)), "none");
  EXPECT_EQ(str(ClientTestPeer::NodeAddrPort(c, n, 0, probeHTTPS)), "none");
  // The test address takes the place of the node's own addresses: IPv4 now yields loopback, and
  // IPv6 yields nothing although the node still has an IPv6 address, because the test address is
  // of the other family.
  n.STUNTestIP = "127.0.0.1";
  EXPECT_EQ(str(ClientTestPeer::NodeAddrPort(c, n, 0, probeIPv4)), "127.0.0.1:3478");
  EXPECT_EQ(str(ClientTestPeer::NodeAddrPort(c, n, 0, probeIPv6)), "none");
  // The families are swapped here. An address in the wrong field is refused instead of being used
  // for the other family.
  VARUNode bad = Node("b", 1, "2001:db8::1", "192.0.2.1");
  EXPECT_EQ(str(ClientTestPeer::NodeAddrPort(c, bad, 0, probeIPv4)), "none");
  EXPECT_EQ(str(ClientTestPeer::NodeAddrPort(c, bad, 0, probeIPv6)), "none");
}

TEST(FallbackTest, ICMPLatencyOfARegion) {
  Client c;
  // A pinger whose sockets cannot be opened: the cases below never get as far as a send, and
  // a send that is refused as not permitted counts as no result.
  auto p = net::ping::Pinger::New(
      base::Background(), {},
      net::ping::ListenPacketer([](const base::Context&, std::string_view, std::string_view)
                                    -> base::Result<std::unique_ptr<base::net::PacketConn>> {
        return base::Unexpected(base::SyscallErr("socket", EPERM));
      }));
  // Keeps the three outcomes apart: an error gives its text, success without a measurement gives
  // "none", and a measurement gives its duration.
  auto text = [&](const VARURegion& r) {
    auto got = measureICMPLatency(c, base::Background(), r, *p);
    if (!got) return got.error().String();
    return *got ? base::Sprint(**got) : std::string("none");
  };
  EXPECT_EQ(text(Region(7, {})), "no nodes for region 7 (r7)");
  auto noPort = Node("np", 1, "192.0.2.1");
  // A negative STUN port takes the node out of measuring, which counts as no result and not as an
  // error.
  noPort.STUNPort = -1;
  EXPECT_EQ(text(Region(1, {noPort})), "none");
  EXPECT_EQ(text(Region(1, {Node("n4", 1, "none")})), "no address for node n4 (v4-for-icmp)");
  EXPECT_EQ(text(Region(1, {Node("ok", 1, "192.0.2.1")})), "none");  // EPERM
  p->Close();
}

// One home choice, described by what the client knew before and what the new report measured. A 0
// in oldHome, force or want means no region.
struct HistoryCase {
  const char* name;
  // Previous reports: (seconds before now, region latencies in ms).
  std::vector<std::pair<int, std::map<int, int>>> before;
  // Region the client is at when the new report arrives.
  int oldHome;
  std::map<int, int> now;  // this report's latencies in ms
  int lastActivityAgo;     // seconds since the old home's last frame; -1 never
  int force;
  // Multipliers on a region's latency for ranking; a region without an entry is ranked by its
  // plain latency.
  std::map<int, double> scores;
  int want;
};

// A challenger has to beat the old home twice over: its latency may be at most two thirds of the
// old one, and the gain must be at least 10 ms. Against 30 ms, 21 fails as it is above 20, while
// 19 passes with a gain of 11. Against 12 ms, 3 passes the ratio but gains only 9. Recent activity
// can hold a home that was not measured, and for longer when nothing at all was measured.
TEST(HistoryTest, PreferredRegion) {
  HistoryCase cases[] = {
      {"first report", {}, 0, {{1, 20}, {2, 10}}, -1, 0, {}, 2},
      {"kept: 21 > 30*2/3", {{10, {{1, 30}}}}, 1, {{1, 30}, {2, 21}}, -1, 0, {}, 1},
      {"switched: 19 and 11 ms gain", {{10, {{1, 30}}}}, 1, {{1, 30}, {2, 19}}, -1, 0, {}, 2},
      {"kept: gain 9 ms < 10 ms", {{10, {{1, 12}}}}, 1, {{1, 12}, {2, 3}}, -1, 0, {}, 1},
      {"unmeasured but active 5 s ago", {{10, {{1, 30}}}}, 1, {{2, 1}}, 5, 0, {}, 1},
      {"unmeasured and idle 30 s", {{10, {{1, 30}}}}, 1, {{2, 15}, {3, 9}}, 30, 0, {}, 3},
      {"nothing measured, active 60 s ago", {{10, {{1, 30}}}}, 1, {}, 60, 0, {}, 1},
      {"nothing measured, active 130 s ago", {{10, {{1, 30}}}}, 1, {}, 130, 0, {}, 0},
      {"forced and measured", {}, 0, {{1, 80}, {2, 10}}, -1, 1, {}, 1},
      {"forced, neither measured nor active", {}, 0, {{2, 10}}, -1, 7, {}, 2},
      {"score 2 at 10 ms loses to 15 ms", {}, 0, {{1, 10}, {2, 15}}, -1, 0, {{1, 2.0}}, 2},
      {"history older than 305 s is gone",
       {{306, {{2, 1}}}, {10, {{1, 30}}}},
       1,
       {{1, 30}, {2, 25}},
       -1,
       0,
       {},
       1},
      {"history best counts",
       {{100, {{2, 5}}}, {10, {{1, 30}}}},
       1,
       {{1, 30}, {2, 25}},
       -1,
       0,
       {},
       2},
  };
  for (const auto& c : cases) {
    // A fresh client for each case, since history and the last home live in the client.
    Client cl;
    // The regions need no nodes, because latencies are put into the reports directly and nothing
    // is probed.
    auto dm = Map({Region(1, {}), Region(2, {}), Region(3, {})});
    if (!c.scores.empty()) {
      dm.HomeParams.emplace();
      dm.HomeParams->RegionScore.emplace();
      for (auto [id, s] : c.scores) (*dm.HomeParams->RegionScore)[id] = s;
    }
    base::Time now = base::Time::Unix(1700000000, 0);
    reportState rs;
    rs.start = now.Add(-2 * Second);
    // A zero time stands for a home from which no frame has come.
    base::Time frame = c.lastActivityAgo < 0 ? base::Time() : now.Add(-c.lastActivityAgo * Second);
    // The entries run from oldest to newest, so reports enter the history in time order, as they
    // would from real runs.
    for (size_t i = 0; i < c.before.size(); i++) {
      Report r;
      for (auto [id, ms] : c.before[i].second) r.RegionLatency[id] = ms * Millisecond;
      ClientTestPeer::AddHistory(cl, rs, r, dm, now.Add(-c.before[i].first * Second));
    }
    if (c.oldHome != 0) {
      // The last report names the old home, whatever its latencies chose.
      Report r;
      // Only the old home has a latency in this report, so it is the one region that can be
      // picked. At 5 s before now it is newer than every entry in the case table.
      r.RegionLatency[c.oldHome] = 30 * Millisecond;
      ClientTestPeer::AddHistory(cl, rs, r, dm, now.Add(-5 * Second));
      ASSERT_EQ(cl.RecentRegionLatency().count(c.oldHome), 1u) << c.name;
    }
    // Set after the history is built, so activity affects only the final choice and not the
    // reports that led up to it.
    rs.opts.GetLastVARUActivity = [&](VARURegionID id) {
      return id == c.oldHome ? frame : base::Time();
    };
    cl.SetForcePreferredVARU(c.force);
    Report r;
    for (auto [id, ms] : c.now) r.RegionLatency[id] = ms * Millisecond;
    // Stores the report and also fills in its PreferredVARU and Now, which the checks below read.
    ClientTestPeer::AddHistory(cl, rs, r, dm, now);
    EXPECT_EQ(r.PreferredVARU.value(), c.want) << c.name;
    EXPECT_TRUE(r.Now == now) << c.name;
    if (!c.scores.empty()) {
      // A score affects the ranking only. Region 1 competes as 10 * 2.0 = 20 ms and loses to 15,
      // yet its recorded latency stays at 10 ms.
      EXPECT_EQ(cl.RecentRegionLatency()[1], 10 * Millisecond) << c.name;
    }
  }
}

// A STUN service in the test: answers each request sent to a known node with a mapped address.
struct FakeSTUN {
  Client* c = nullptr;
  // Guards the containers below while probes send at the same time. The answer threads work on
  // their own copies and do not take it.
  std::mutex mu;
  std::map<AddrPort, AddrPort> mapped;  // node address -> public address it reports
  std::map<AddrPort, int> delayMs;      // node address -> answer delay (default 5 ms)
  std::vector<AddrPort> sent;
  std::vector<std::thread> threads;

  // Reports the full length as sent even when no answer will follow, so an unknown node looks like
  // a lost packet and not like a send error.
  base::Result<size_t> Send(std::span<const uint8_t> b, AddrPort dst) {
    std::lock_guard lk(mu);
    sent.push_back(dst);
    auto it = mapped.find(dst);
    auto tx = net::stun::ParseBindingRequest(b);
    if (it == mapped.end() || !tx) return b.size();
    int delay = delayMs.contains(dst) ? delayMs[dst] : 5;
    // Answers come from a separate thread after the delay, so the sender is not held up and the
    // client is not called with mu locked. The captures are copies, as both the request and the
    // map entry may change before the thread wakes.
    threads.emplace_back([this, tx = *tx, pub = it->second, dst, delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      c->ReceiveSTUNPacket(Response(tx, pub), dst);
    });
    return b.size();
  }
  // Builds a Binding success response of 32 bytes: a 20-byte header with the request's transaction
  // ID, then one XOR-MAPPED-ADDRESS attribute. Only IPv4 addresses can be encoded.
  static std::vector<uint8_t> Response(const net::stun::TxID& tx, AddrPort pub) {
    std::vector<uint8_t> m = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
    m.insert(m.end(), tx.b.begin(), tx.b.end());
    auto ip = pub.Addr().As4();
    // The port is XORed with the upper half of the magic cookie and the address with all of it.
    // Port 41641 is 0xa2a9 and goes out as 0x83bb.
    uint16_t port = pub.Port() ^ 0x2112;
    m.insert(m.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port),
                       uint8_t(ip[0] ^ 0x21), uint8_t(ip[1] ^ 0x12), uint8_t(ip[2] ^ 0xa4),
                       uint8_t(ip[3] ^ 0x42)});
    return m;
  }
  // Waits for answers still sleeping. Tests declare the service after the client, so this runs
  // before the client goes away; no Send may be running by then, as the loop takes no lock.
  ~FakeSTUN() {
    for (auto& t : threads) t.join();
  }
};

TEST(RunTest, ReportFromAnswers) {
  auto dm = std::make_shared<VARUMap>(Map({
      Region(1, {Node("a", 1, "192.0.2.10")}),
      Region(2, {Node("b", 2, "192.0.2.20")}),
  }));
  for (auto& [id, r] : *dm->Regions) {
    for (auto& n : *r->Nodes) {
      // Makes each node a test node, so its probes go to this address on the default STUN port,
      // which is the key used in the fake service.
      n->STUNTestIP = n->IPv4;
      n->IPv6 = "none";  // a test node would otherwise get IPv6 probes that cannot be sent
    }
  }
  Client c;
  c.NetMon = net::netmon::Monitor::NewStatic();
  std::vector<std::string> logs;
  std::mutex logMu;
  c.Logf = [&](std::string_view f, std::span<const types::logger::Arg> a) {
    // Log lines may come from several tasks of a run at once.
    std::lock_guard lk(logMu);
    std::string line;
    base::fmt_detail::Format(line, f, a, nullptr);
    logs.push_back(line);
  };
  FakeSTUN fs;
  fs.c = &c;
  // Both nodes report the same public address and port, which is what makes MappingVariesByDestIP
  // come out as false.
  fs.mapped[AP("192.0.2.10:3478")] = AP("198.51.100.1:41641");
  fs.mapped[AP("192.0.2.20:3478")] = AP("198.51.100.1:41641");
  c.SendPacket = [&](std::span<const uint8_t> b, AddrPort d) { return fs.Send(b, d); };

  // Outside a run, answers are dropped.
  c.ReceiveSTUNPacket(FakeSTUN::Response(net::stun::NewTxID(), AP("1.1.1.1:1")),
                      AP("192.0.2.10:3478"));
  auto r = c.GetReport(base::Background(), dm, nullptr);
  ASSERT_TRUE(r) << r.error().String();
  const Report& rep = **r;
  EXPECT_TRUE(rep.UDP);
  EXPECT_TRUE(rep.IPv4);
  EXPECT_TRUE(rep.IPv4CanSend);
  EXPECT_EQ(rep.GlobalV4, AP("198.51.100.1:41641"));
  EXPECT_EQ(rep.MappingVariesByDestIP.String(), "false");
  EXPECT_EQ(rep.RegionLatency.size(), 2u);
  // Both answers are delayed by the same 5 ms, so scheduling decides which region looks faster.
  EXPECT_TRUE(rep.PreferredVARU == 1 || rep.PreferredVARU == 2);
  bool summary = false;
  for (auto& l : logs) summary |= l.starts_with("[v1] report: udp=true v6=false v6os=");
  EXPECT_TRUE(summary);

  // A second answer with another port turns the mapping to varying, and it stays so.
  fs.mapped[AP("192.0.2.20:3478")] = AP("198.51.100.1:5000");
  auto r2 = c.GetReport(base::Background(), dm, nullptr);
  ASSERT_TRUE(r2);
  EXPECT_EQ((*r2)->MappingVariesByDestIP.String(), "true");
  auto [v4, v6] = (*r2)->GetGlobalAddrs();
  EXPECT_FALSE(v4.empty());
}

// Garbage handed to ReceiveSTUNPacket during a run, from the nodes' own addresses, changes
// nothing: random bytes, every truncation of a real answer, answers with broken attributes and
// answers to transactions never sent.
TEST(RunTest, GarbageNeverDisturbsARun) {
  auto dm = std::make_shared<VARUMap>(Map({
      Region(1, {Node("a", 1, "192.0.2.10", "none")}),
      Region(2, {Node("b", 2, "192.0.2.20", "none")}),
  }));
  // Without IPv6 each region gets IPv4 probes only, and the fake service knows all the addresses
  // they go to.
  for (auto& [id, r] : *dm->Regions) (*r->Nodes)[0]->STUNTestIP = (*r->Nodes)[0]->IPv4;
  Client c;
  c.NetMon = net::netmon::Monitor::NewStatic();
  c.Logf = [](std::string_view, std::span<const types::logger::Arg>) {};
  FakeSTUN fs;
  fs.c = &c;
  const AddrPort pub = AP("198.51.100.1:41641");
  fs.mapped[AP("192.0.2.10:3478")] = pub;
  fs.mapped[AP("192.0.2.20:3478")] = pub;
  std::mt19937 rng(45);
  std::mutex rngMu;  // probes send from several tasks at once
  std::atomic<int> junk{0};
  // All junk goes in before the real answer, while the transaction is still pending. If a bad
  // packet used up or cancelled it, the real answer would come too late to count and a region
  // would be missing below.
  c.SendPacket = [&](std::span<const uint8_t> b, AddrPort d) {
    auto tx = net::stun::ParseBindingRequest(b);
    // Carries the right transaction ID but a different public address, so a damaged copy that was
    // accepted would show up as a second entry in GlobalV4Counters.
    auto real = FakeSTUN::Response(*tx, AP("203.0.113.66:1"));
    std::vector<std::vector<uint8_t>> bad;
    std::unique_lock rngLock(rngMu);
    for (int i = 0; i < 20; i++) {
      std::vector<uint8_t> r(rng() % 64);
      for (auto& x : r) x = uint8_t(rng());
      bad.push_back(r);
    }
    rngLock.unlock();
    // Lengths 0 to 31, so the whole message of 32 bytes is left out. From 20 bytes on, the header
    // with the valid transaction ID is complete.
    for (size_t n = 0; n < real.size(); n++) bad.emplace_back(real.begin(), real.begin() + n);
    // The attribute starts at byte 20: type in 20 and 21, length in 22 and 23, family in 25.
    // Flipping byte 23, for example, turns length 8 into 82, far past the end of the message.
    for (size_t i : {20, 21, 22, 23, 25}) {  // attribute type, length and family
      auto m = real;
      m[i] ^= 0x5a;
      bad.push_back(m);
    }
    auto other = real;
    // Byte 19 is the last one of the transaction ID.
    other[19] ^= 1;  // a transaction never sent
    bad.push_back(other);
    bad.push_back(std::vector<uint8_t>(b.begin(), b.end()));  // our own request
    for (const auto& m : bad) c.ReceiveSTUNPacket(m, d);
    junk += int(bad.size());
    return fs.Send(b, d);
  };
  auto r = c.GetReport(base::Background(), dm, nullptr);
  ASSERT_TRUE(r);
  EXPECT_GT(junk.load(), 0);
  EXPECT_TRUE((*r)->UDP);
  EXPECT_EQ((*r)->RegionLatency.size(), 2u);
  EXPECT_EQ((*r)->GlobalV4, pub);
  ASSERT_TRUE((*r)->GlobalV4Counters);
  EXPECT_EQ((*r)->GlobalV4Counters->size(), 1u) << "only the real answers count";
  EXPECT_EQ((*r)->MappingVariesByDestIP.String(), "false");
}

TEST(RunTest, ErrorsAndConcurrentCalls) {
  Client c;
  auto dm = std::make_shared<VARUMap>(Map({Region(1, {Node("a", 1, "192.0.2.10")})}));
  GetReportOpts both;
  both.OnlySTUN = both.OnlyTCP443 = true;
  // The three refusals show the order of the checks: options, then map, then NetMon. The first two
  // errors appear although NetMon is unset here too. None of them leaves a run open, as the same
  // client runs below.
  EXPECT_EQ(c.GetReport(base::Background(), dm, &both).error().String(),
            "netcheck: only one of OnlySTUN or OnlyTCP443 may be set in opts");
  EXPECT_EQ(c.GetReport(base::Background(), nullptr, nullptr).error().String(),
            "netcheck: GetReport: VARU map is nil");
  EXPECT_EQ(c.GetReport(base::Background(), dm, nullptr).error().String(),
            "netcheck: GetReport: Client.NetMon is nil");

  c.NetMon = net::netmon::Monitor::NewStatic();
  std::atomic<bool> sent{false};
  // Requests seem to go out but no answer follows, so the first run stays open until its context
  // ends.
  c.SendPacket = [&](std::span<const uint8_t> b, AddrPort) -> base::Result<size_t> {
    sent = true;
    return b.size();
  };
  (*(*dm->Regions)[1]->Nodes)[0]->STUNTestIP = "192.0.2.10";
  GetReportOpts onlySTUN;
  onlySTUN.OnlySTUN = true;
  // Starts out as an error, so the check after the join can only pass if the thread stored a real
  // report.
  base::Result<std::shared_ptr<const Report>> first = base::Unexpected(base::NewError("unset"));
  auto [runCtx, cancel] = base::WithTimeout(base::Background(), 500 * Millisecond);
  std::thread t([&, ctx = runCtx] { first = c.GetReport(ctx, dm, &onlySTUN); });
  // A request seen here proves that the first run is under way, which the overlap check needs.
  ASSERT_TRUE(testing::nettest::Eventually([&] { return sent.load(); }, 2 * Second));
  auto second = c.GetReport(base::Background(), dm, &onlySTUN);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().String(), "invalid concurrent call to GetReport");
  // An answer to a request never sent changes nothing.
  c.ReceiveSTUNPacket(FakeSTUN::Response(net::stun::NewTxID(), AP("1.1.1.1:1")),
                      AP("192.0.2.10:3478"));
  t.join();
  ASSERT_TRUE(first) << first.error().String();
  // Running into the deadline is not an error: the report comes back without UDP, latencies or a
  // home region.
  EXPECT_FALSE((*first)->UDP);
  EXPECT_TRUE((*first)->RegionLatency.empty());
  EXPECT_EQ((*first)->PreferredVARU.value(), 0);

  // With OnlyTCP443 no STUN request goes out; the HTTPS probe of the unreachable node ends
  // within the run's own limit.
  sent = false;
  GetReportOpts tcp;
  tcp.OnlyTCP443 = true;
  base::Time start = base::Now();
  auto r = c.GetReport(base::Background(), dm, &tcp);
  ASSERT_TRUE(r);
  EXPECT_FALSE(sent.load());
  EXPECT_LT(base::Now().Sub(start), 6 * Second);
  EXPECT_TRUE((*r)->RegionLatency.empty());
}

TEST(RunTest, Summary) {
  auto dm = Map({Region(1, {}), Region(2, {})});
  Report r;
  r.UDP = r.IPv4 = true;
  r.GlobalV4 = AP("192.0.2.1:41641");
  r.PreferredVARU = 1;
  r.RegionLatency[1] = r.RegionV4Latency[1] = 12400 * base::Microsecond;
  // Latencies are shortened for print: 12400 microseconds become 12ms. Unset values still show up
  // as an empty mapvarydest and a question mark for portmap, while a force of 0 is left out.
  EXPECT_EQ(reportSummary(r, 0, dm),
            "udp=true v6=false v6os=false mapvarydest= portmap=? v4a=192.0.2.1:41641 varu=1 "
            "varudist=1v4:12ms");
  // GlobalV4 stays set, so v4a is still printed with IPv4 false. Region 2 has only a per-family
  // latency and is listed too, so varudist is built from the V4 and V6 maps and not from
  // RegionLatency.
  r.UDP = r.IPv4 = false;
  r.IPv6 = true;
  r.GlobalV6 = AP("[2001:db8::1]:7");
  r.RegionV6Latency[1] = 1500 * Millisecond;
  r.RegionV4Latency[2] = 2 * Millisecond;
  r.MappingVariesByDestIP.Set(true);
  r.UPnP.Set(true);
  r.PMP.Set(false);
  EXPECT_EQ(reportSummary(r, 2, dm),
            "udp=false v4=false icmpv4=false v6=true mapvarydest=true portmap=U_ "
            "v4a=192.0.2.1:41641 v6a=[2001:db8::1]:7 force=2 varu=1 "
            "varudist=1v4:12ms,1v6:1.5s,2v4:2ms");
}

// A port mapper whose probe answers as told.
struct FakePortMapper : net::portmapper::portmappertype::Client {
  // Set by the test before a run; Probe hands it out unchanged.
  base::Result<net::portmapper::portmappertype::ProbeResult> result;
  std::optional<base::netip::AddrPort> GetCachedMappingOrStartCreatingOne() override {
    return std::nullopt;
  }
  bool HaveMapping() override { return false; }
  void SetLocalPort(uint16_t) override {}
  void NoteNetworkDown() override {}
  base::Result<net::portmapper::portmappertype::ProbeResult> Probe(const base::Context&) override {
    return result;
  }
  base::Error Close() override { return {}; }
};

TEST(RunTest, CadencePortMapAndStrayMessages) {
  Client c;
  c.NetMon = net::netmon::Monitor::NewStatic();
  base::Time now = base::Time::Unix(1700000000, 0);
  // A clock that moves only when the test sets now, so minutes between runs cost no waiting.
  c.TimeNow = [&] { return now; };
  std::vector<std::string> logs;
  std::mutex logMu;
  c.Logf = [&](std::string_view f, std::span<const types::logger::Arg> a) {
    std::string line;
    base::fmt_detail::Format(line, f, a, nullptr);
    std::lock_guard lk(logMu);
    logs.push_back(line);
  };
  auto pm = std::make_shared<FakePortMapper>();
  c.PortMapper = pm;
  pm->result =
      net::portmapper::portmappertype::ProbeResult{.PCP = true, .PMP = false, .UPnP = true};
  // With no regions there is nothing to probe, so these runs depend on the port mapper and the
  // clock alone.
  auto dm = std::make_shared<VARUMap>(Map({}));
  // The counter is looked up in a shared registry that other runs may have raised as well, so the
  // steps compare differences and not totals.
  auto full = [] {
    for (auto* m : *util::clientmetric::Metrics()) {
      if (m->Name() == "netcheck_report_full") return m->Value();
    }
    return int64_t(-1);
  };
  // The interval counts from the last full run and not from the last run. At 301 s the previous
  // run is only 101 s old but the full one is 301 s old; at 500 s the full one is 199 s old, and
  // at 602 s it is 301 s old again.
  struct Step {
    int at;  // seconds after the first run
    bool wantFull;
  } steps[] = {{0, true}, {200, false}, {301, true}, {500, false}, {602, true}};
  base::Time t0 = now;
  for (const auto& st : steps) {
    now = t0.Add(st.at * Second);
    int64_t before = full();
    auto r = c.GetReport(base::Background(), dm, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(full() - before, st.wantFull ? 1 : 0) << st.at;
    EXPECT_EQ((*r)->UPnP.String(), "true");
    EXPECT_EQ((*r)->PMP.String(), "false");
    EXPECT_EQ((*r)->PCP.String(), "true");
    EXPECT_TRUE((*r)->Now == now);
  }
  // The gateway-range refusal is not logged, and leaves all three false.
  pm->result = base::Unexpected(net::portmapper::portmappertype::ErrGatewayUnsupported);
  auto r = c.GetReport(base::Background(), dm, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->UPnP.String(), "false");
  EXPECT_TRUE((*r)->AnyPortMappingChecked());
  // Any other probe error does not fail the run, but it is logged once, which the count at the end
  // checks.
  pm->result = base::Unexpected(base::NewError("gateway on fire"));
  ASSERT_TRUE(c.GetReport(base::Background(), dm, nullptr));
  // Back to a plain result, so the last run adds no port mapping line to the log.
  pm->result = net::portmapper::portmappertype::ProbeResult{};

  // During a run, our own request coming back is dropped silently; other junk is logged.
  auto node = Node("a", 1, "192.0.2.10", "none");
  node.STUNTestIP = "192.0.2.10";
  dm = std::make_shared<VARUMap>(Map({Region(1, {node})}));
  std::atomic<int> sends{0};
  // The address passed in is the node the request was meant for. Using it as the source makes both
  // packets look as if they came from that node.
  c.SendPacket = [&](std::span<const uint8_t> b, AddrPort src) -> base::Result<size_t> {
    c.ReceiveSTUNPacket(b, src);  // looped back to our own socket
    std::vector<uint8_t> junk(b.begin(), b.end());
    junk[0] = 0x01;  // a Binding error response
    junk[1] = 0x11;
    c.ReceiveSTUNPacket(junk, src);
    sends++;
    return b.size();
  };
  // Nothing sent here gets a real answer, so the short deadline is what ends the run.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300 * Millisecond);
  ASSERT_TRUE(c.GetReport(ctx, dm, nullptr));
  EXPECT_GT(sends.load(), 0);
  std::lock_guard lk(logMu);
  int unexpected = 0, portmapLogs = 0;
  for (const auto& l : logs) {
    if (l.starts_with("netcheck: received unexpected STUN message response from 192.0.2.10:3478: "
                      "STUN packet is not a response")) {
      unexpected++;
    }
    if (l.starts_with("probePortMapServices: ")) {
      portmapLogs++;
      EXPECT_EQ(l, "probePortMapServices: gateway on fire");
    }
  }
  // Each send hands in one looped request and one junk packet, so equal counts mean that exactly
  // one of the two was logged.
  EXPECT_EQ(unexpected, sends.load()) << "only the junk is logged, not our own requests";
  EXPECT_EQ(portmapLogs, 1);
}

// Regions 1 to 4, each with one test node at 192.0.2.<region>.
std::shared_ptr<VARUMap> FourTestRegions() {
  std::vector<VARURegion> regions;
  for (int i = 1; i <= 4; i++) {
    auto n = Node("n" + std::to_string(i), i, "192.0.2." + std::to_string(i), "none");
    n.STUNTestIP = n.IPv4;
    regions.push_back(Region(i, {n}));
  }
  return std::make_shared<VARUMap>(Map(regions));
}

TEST(RunTest, EnoughRegionsEndsTheWait) {
  auto dm = FourTestRegions();
  Client c;
  c.NetMon = net::netmon::Monitor::NewStatic();
  FakeSTUN fs;
  fs.c = &c;
  // Region 1 answers first by far more than a loaded machine's scheduling delay (tens of ms).
  const int delayMs[] = {10, 100, 110};
  for (int i = 1; i <= 3; i++) {
    AddrPort node = AP("192.0.2." + std::to_string(i) + ":3478");
    fs.mapped[node] = AP("198.51.100.1:1");
    fs.delayMs[node] = delayMs[i - 1];
  }
  // Region 4 never answers: without the enough-regions timer its set would hold the run to
  // the 3 s STUN timeout.
  c.SendPacket = [&](std::span<const uint8_t> b, AddrPort d) { return fs.Send(b, d); };
  base::Time start = base::Now();
  auto r = c.GetReport(base::Background(), dm, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->RegionLatency.size(), 3u);
  // The third answer comes after about 110 ms, and waiting twice that again ends the run near 330
  // ms. The limit leaves room for a slow machine but stays well below the STUN timeout.
  EXPECT_LT(base::Now().Sub(start), 1500 * Millisecond);
  EXPECT_EQ((*r)->PreferredVARU.value(), 1);
}

// On a fake clock: a full run that has its third region waits exactly twice the highest
// latency measured, then returns without the silent fourth region.
TEST(RunTest, EnoughRegionsTimerOnFakeClock) {
  auto dm = FourTestRegions();
  Client c;
  c.NetMon = net::netmon::Monitor::NewStatic();
  c.Logf = [](std::string_view, std::span<const types::logger::Arg>) {};
  base::FakeClock clock;
  // Only the client's timer follows this clock. The fake answers sleep in real time, so the
  // latencies are real and differ from run to run.
  ClientTestPeer::SetTimerClock(c, &clock);
  FakeSTUN fs;
  fs.c = &c;
  for (int i = 1; i <= 3; i++)
    fs.mapped[AP("192.0.2." + std::to_string(i) + ":3478")] = AP("198.51.100.1:1");
  c.SendPacket = [&](std::span<const uint8_t> b, AddrPort d) { return fs.Send(b, d); };
  std::atomic<bool> done{false};
  base::Time start = base::Now();
  std::thread t([&] {
    auto r = c.GetReport(base::Background(), dm, nullptr);
    EXPECT_TRUE(r && (*r)->RegionLatency.size() == 3u);
    done = true;
  });
  ASSERT_TRUE(clock.BlockUntil(1, 2 * Second)) << "the third answer arms the timer";
  // Read from the running client, because the wait depends on the latency that was really
  // measured.
  base::Duration max = ClientTestPeer::RunningMaxLatency(c);
  ASSERT_GT(max, base::Duration(0));
  // One unit short of the deadline. The real sleep after it gives a run that ends too early the
  // time to show itself.
  clock.Advance(2 * max - base::Duration(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load()) << "returned before twice the highest latency";
  // The last unit completes the wait and fires the timer.
  clock.Advance(base::Duration(1));
  ASSERT_TRUE(testing::nettest::Eventually([&] { return done.load(); }, 2 * Second));
  EXPECT_LT(base::Now().Sub(start), 2500 * Millisecond) << "ended by the STUN timeout instead";
  t.join();
}

}  // namespace
}  // namespace net::netcheck

namespace net::netcheck {
namespace {

namespace vs = ::testing::varuserver;

// Test VARU servers over TLS on loopback, one per latency-check status, with a client whose
// relay dial trusts their test CA.
struct HTTPSFixture {
  HTTPSFixture() {
    ::testing::TmpName tmpl("netcheck-https-XXXXXX");
    // mkdtemp writes the final name into the template and returns it.
    dir = mkdtemp(tmpl);
    auto key = types::key::NewNode();
    auto files = vs::MakeTestCerts(dir, {"localhost", "127.0.0.1"}, key.Public());
    EXPECT_TRUE(files) << (files ? "" : files.error().String());
    // Servers stay empty after this return, which is why the tests check for three of them before
    // using any.
    if (!files) return;
    auto cert = vs::LoadCert(*files, false);
    EXPECT_TRUE(cert);
    auto cfg = TrustingCA(files->CAFile);
    EXPECT_TRUE(cfg);
    c.NetMon = net::netmon::Monitor::NewStatic();
    // Captures this, so the fixture must stay at its address; its mutex member already rules out
    // copying and moving.
    c.Logf = [this](std::string_view f, std::span<const types::logger::Arg> a) {
      std::lock_guard lk(mu);
      logs.push_back(types::logger::FormatLine(f, a));
    };
    if (cfg) ClientTestPeer::SetVARUTLS(c, *cfg);
    // The order sets the indices that RegionOf and the tests use: 0 for 200, 1 for 204 and 2 for
    // 300.
    for (const char* status : {"200 OK", "204 No Content", "300 Multiple Choices"}) {
      vs::Options o;
      o.PrivateKey = key;
      o.TLSCert = *cert;
      o.LatencyCheckStatus = status;
      auto srv = std::make_unique<vs::Server>(o);
      EXPECT_FALSE(srv->Start());
      servers.push_back(std::move(srv));
    }
  }
  ~HTTPSFixture() {
    // Servers go first, so that none is still running when the directory with their certificates
    // is removed.
    servers.clear();
    std::system(("rm -rf " + dir).c_str());
  }
  // A region of one node: the server at index i.
  VARURegion RegionOf(int id, size_t i) {
    VARUNode n = Node("n" + std::to_string(id), id, "127.0.0.1", "none");
    // Replaces the .invalid name with one that the test certificate was made for, as TLS checks
    // the name.
    n.HostName = "localhost";
    n.VARUPort = servers[i]->Port();
    return Region(id, {n});
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(mu);
    return logs;
  }

  std::string dir;
  Client c;
  std::vector<std::unique_ptr<vs::Server>> servers;
  std::mutex mu;  // guards logs
  std::vector<std::string> logs;
};

TEST(FallbackTest, HTTPSLatencyOfARegion) {
  HTTPSFixture f;
  ASSERT_EQ(f.servers.size(), 3u);
  // Both 200 and 204 count as a valid check, while 300 is an error that carries the status line.
  struct {
    size_t server;
    std::string wantErr;
  } cases[] = {
      {0, ""},
      {1, ""},
      {2, "unexpected status code: 300 (300 Multiple Choices)"},
  };
  for (const auto& tc : cases) {
    auto r = measureHTTPSLatency(f.c, base::Background(), f.RegionOf(1, tc.server));
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().String();
      EXPECT_GT(r->first, base::Duration(0));
      EXPECT_LT(r->first, 5 * base::Second);
      // The second value is the address the connection went to.
      EXPECT_EQ(r->second.String(), "127.0.0.1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().String(), tc.wantErr);
    }
  }
  // A node that answers no TLS: the dial's own error.
  VARURegion dead = f.RegionOf(4, 0);
  (*dead.Nodes)[0]->VARUPort = 1;
  EXPECT_FALSE(measureHTTPSLatency(f.c, base::Background(), dead));
}

// A run over TCP 443 only: no STUN and no ICMP; the regions get HTTPS latencies, except the
// one whose latency check fails.
TEST(FallbackTest, OnlyTCP443MeasuresOverHTTPS) {
  // One region per server, so each of the three statuses reaches the report through its own
  // region.
  HTTPSFixture f;
  ASSERT_EQ(f.servers.size(), 3u);
  auto dm = std::make_shared<VARUMap>(Map({f.RegionOf(1, 0), f.RegionOf(2, 1), f.RegionOf(3, 2)}));
  GetReportOpts opts;
  opts.OnlyTCP443 = true;
  auto r = f.c.GetReport(base::Background(), dm, &opts);
  ASSERT_TRUE(r) << r.error().String();
  const Report& rep = **r;
  EXPECT_FALSE(rep.UDP);
  // Set although UDP is false: an HTTPS answer over an IPv4 address is enough.
  EXPECT_TRUE(rep.IPv4);
  EXPECT_FALSE(rep.ICMPv4);
  EXPECT_EQ(rep.RegionLatency.count(1), 1u);
  EXPECT_EQ(rep.RegionLatency.count(2), 1u);
  // A failed region is left out of the latencies but does not fail the report.
  EXPECT_EQ(rep.RegionLatency.count(3), 0u);
  int https = 0, icmp = 0, failed = 0;
  for (const auto& l : f.Logs()) {
    // Each comparison adds 1 for a matching line, so the sums count how often a message was
    // logged.
    https += l == "netcheck: UDP is blocked, trying HTTPS";
    icmp += l.find("trying ICMP") != std::string::npos;
    failed += l ==
              "[v1] netcheck: measuring HTTPS latency of r3 (3): unexpected status code: "
              "300 (300 Multiple Choices)";
  }
  EXPECT_EQ(https, 1);
  EXPECT_EQ(icmp, 0);
  EXPECT_EQ(failed, 1);
}

}  // namespace
}  // namespace net::netcheck

// The connector feature's packet path: per-flow rewrites on client and connector, and the flow
// tables' bounds, sweeps and removal callbacks.
#include "feature/conn25/datapath.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "feature/conn25/conn25.h"
#include "larkcfg/nodecap/nodecap.h"
#include "net/packet/allocs_test.h"  // counts the program's heap allocations
#include "net/packet/checksum/checksum.h"
#include "net/packet/packet.h"

namespace feature::conn25 {
namespace {

using base::netip::AddrPortFrom;
using base::netip::MustParseAddr;
using wgengine::filter::Response;

// A UDP (or, with proto, any other) packet from src to dst with a 4-byte payload.
std::vector<uint8_t> packet(std::string_view src, uint16_t sport, std::string_view dst,
                            uint16_t dport, uint8_t proto = 17) {
  Addr s = MustParseAddr(src), d = MustParseAddr(dst);
  std::vector<uint8_t> b;
  auto put16 = [&](size_t off, uint16_t v) {
    b[off] = uint8_t(v >> 8);
    b[off + 1] = uint8_t(v);
  };
  if (s.Is4()) {
    b.assign(20 + 8 + 4, 0);
    b[0] = 0x45;
    put16(2, uint16_t(b.size()));
    b[8] = 64;
    b[9] = proto;
    auto s4 = s.As4(), d4 = d.As4();
    std::copy(s4.begin(), s4.end(), b.begin() + 12);
    std::copy(d4.begin(), d4.end(), b.begin() + 16);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(b[i] << 8 | b[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    put16(10, uint16_t(~sum));
    put16(20, sport);
    put16(22, dport);
    put16(24, 12);
  } else {
    b.assign(40 + 8 + 4, 0);
    b[0] = 0x60;
    put16(4, 12);
    b[6] = proto;
    b[7] = 64;
    auto s16 = s.As16(), d16 = d.As16();
    std::copy(s16.begin(), s16.end(), b.begin() + 8);
    std::copy(d16.begin(), d16.end(), b.begin() + 24);
    put16(40, sport);
    put16(42, dport);
    put16(44, 12);
  }
  return b;
}

struct Pkt {
  std::vector<uint8_t> buf;
  net::packet::Parsed p;
  explicit Pkt(std::vector<uint8_t> b) : buf(std::move(b)) { p.Decode(buf); }
  std::string src() const { return p.Src.String(); }
  std::string dst() const { return p.Dst.String(); }
  // The addresses as the bytes now say.
  std::string reparsed() {
    net::packet::Parsed q;
    q.Decode(buf);
    return q.Src.String() + ">" + q.Dst.String();
  }
};

constexpr const char* kDatapathPools =
    R"({"v4MagicIPPool":["100.80.0.0-100.80.0.255"],"v4TransitIPPool":["169.254.10.0-169.254.10.255"],"v6MagicIPPool":["fd00:1::-fd00:1::ff"],"v6TransitIPPool":["fe80::a:0-fe80::a:ff"]})";

class DatapathTest : public ::testing::Test {
 protected:
  DatapathTest() : c(types::logger::Discard, clock), dp(c, types::logger::Discard, clock) {
    auto n = std::make_shared<larkcfg::Node>();
    n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimental)] =
        std::vector<larkcfg::RawMessage>{
            larkcfg::RawMessage(R"({"name":"app","domains":["a.example"]})")};
    n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimentalIPPools)] =
        std::vector<larkcfg::RawMessage>{larkcfg::RawMessage(kDatapathPools)};
    c.reconfig(*configFromNodeView(larkcfg::NodeView(n)));
  }
  addrs assign(std::string_view dst) {
    return *c.client_.reserveAddresses("app", *normalizeDNSName("a.example"), MustParseAddr(dst),
                                       base::Minute);
  }
  int64_t flows(const Addr& transit) {
    return c.client_.withLock([&](addrAssignments& as, auto&...) {
      auto a = as.lookupByTransitIP(transit);
      return a ? a->activeFlowCount : -1;
    });
  }
  base::FakeClock clock;
  Conn25 c;
  datapathHandler dp;
};

TEST_F(DatapathTest, ClientRoundTrip) {
  addrs a = assign("192.0.2.7");  // magic 100.80.0.0, transit 169.254.10.0
  Pkt out(packet("100.64.0.1", 5000, a.magic.String(), 53));
  EXPECT_EQ(dp.HandlePacketFromTunDevice(out.p, nullptr), Response::Accept);
  EXPECT_EQ(out.reparsed(), "100.64.0.1:5000>169.254.10.0:53");
  EXPECT_EQ(flows(a.transit), 1);
  // Later packets of the flow take the table; no second flow.
  Pkt again(packet("100.64.0.1", 5000, a.magic.String(), 53));
  EXPECT_EQ(dp.HandlePacketFromTunDevice(again.p, nullptr), Response::Accept);
  EXPECT_EQ(again.reparsed(), "100.64.0.1:5000>169.254.10.0:53");
  EXPECT_EQ(dp.clientFlowTable.size(), 1u);
  // The connector's reply comes from the transit address to the flow's source port.
  Pkt reply(packet("169.254.10.0", 53, "100.64.0.1", 5000));
  EXPECT_EQ(dp.HandlePacketFromWireGuard(reply.p, nullptr), Response::Accept);
  EXPECT_EQ(reply.reparsed(), "100.80.0.0:53>100.64.0.1:5000");
  Pkt stray(packet("169.254.10.0", 53, "100.64.0.1", 5001));  // not a reply of the flow
  EXPECT_EQ(dp.HandlePacketFromWireGuard(stray.p, nullptr), Response::Accept);

  struct {
    std::string src, dst;
    uint8_t proto;
    Response want;
  } cases[] = {
      {"100.64.0.1", "100.80.0.9", 17, Response::Drop},    // magic, unassigned: unreachable
      {"fd7a::1", "fd00:1::9", 17, Response::Drop},        //
      {"100.64.0.1", "8.8.8.8", 17, Response::Accept},     // not the feature's
      {"100.64.0.1", "100.80.0.9", 47, Response::Accept},  // GRE passes whatever its address
      {"100.64.0.1", "100.80.0.9", 132, Response::Accept},
  };
  for (const auto& tc : cases) {
    Pkt p(packet(tc.src, 1, tc.dst, 2, tc.proto));
    std::string before = p.reparsed();
    EXPECT_EQ(dp.HandlePacketFromTunDevice(p.p, nullptr), tc.want) << tc.dst;
    EXPECT_EQ(p.reparsed(), before);
  }
  EXPECT_EQ(dp.clientFlowTable.size(), 1u);
  dp.ClearAllActiveFlows();
  EXPECT_EQ(flows(a.transit), 0);
}

TEST_F(DatapathTest, ConnectorRoundTrip) {
  auto n = std::make_shared<larkcfg::Node>();
  n->Addresses = std::vector<Prefix>{*base::netip::ParsePrefix("100.64.0.2/32")};
  larkcfg::PeerCapMap caps{{appPeerCap("app"), std::nullopt}};
  auto r = c.handleConnectorTransitIPRequest(
      larkcfg::NodeView(n), caps, {},
      {TransitIPRequest{MustParseAddr("169.254.10.5"), MustParseAddr("192.0.2.9"), "app"}});
  ASSERT_EQ(r[0].Code, 0);
  Pkt in(packet("100.64.0.2", 7000, "169.254.10.5", 80));
  EXPECT_EQ(dp.HandlePacketFromWireGuard(in.p, nullptr), Response::Accept);
  EXPECT_EQ(in.reparsed(), "100.64.0.2:7000>192.0.2.9:80");
  Pkt back(packet("192.0.2.9", 80, "100.64.0.2", 7000));
  EXPECT_EQ(dp.HandlePacketFromTunDevice(back.p, nullptr), Response::Accept);
  EXPECT_EQ(back.reparsed(), "169.254.10.5:80>100.64.0.2:7000");
  // Another client that registered nothing gets a reject and its packet is dropped.
  Pkt other(packet("100.64.0.3", 7000, "169.254.10.5", 80));
  EXPECT_EQ(dp.HandlePacketFromWireGuard(other.p, nullptr), Response::Drop);
  EXPECT_EQ(dp.connectorFlowTable.size(), 1u);
}

// A packet of an established flow passes the feature's filter hooks and its flow's rewrite
// without a heap allocation, on the client and on the connector.
TEST_F(DatapathTest, EstablishedFlowsAllocateNothing) {
  addrs a = assign("192.0.2.7");
  auto n = std::make_shared<larkcfg::Node>();
  n->Addresses = std::vector<Prefix>{*base::netip::ParsePrefix("100.64.0.2/32")};
  const Addr transit = MustParseAddr("169.254.10.5");
  ASSERT_EQ(c.handleConnectorTransitIPRequest(
                 larkcfg::NodeView(n), {{appPeerCap("app"), std::nullopt}}, {},
                 {TransitIPRequest{transit, MustParseAddr("192.0.2.9"), "app"}})[0]
                .Code,
            0);
  Pkt out(packet("100.64.0.1", 5000, a.magic.String(), 53));
  Pkt in(packet("100.64.0.2", 7000, transit.String(), 80));
  // One packet each way, as the wrapper runs them: the client's rewrite, then its filter's
  // link-local hook on the transit address; the connector's filter hook, then its rewrite.
  auto round = [&] {
    bool ok = true;
    net::packet::checksum::UpdateDstAddr(out.p, a.magic);
    ok &= dp.HandlePacketFromTunDevice(out.p, nullptr) == Response::Accept;
    ok &= out.p.Dst.Addr() == a.transit && c.client_.linkLocalAllow(out.p).first;
    net::packet::checksum::UpdateDstAddr(in.p, transit);
    ok &= c.connector_.packetFilterAllow(in.p).first;
    ok &= dp.HandlePacketFromWireGuard(in.p, nullptr) == Response::Accept;
    return ok && in.p.Dst.Addr() == MustParseAddr("192.0.2.9");
  };
  ASSERT_TRUE(round());  // makes both flows
  const long before = net::packet::testing::Allocations();
  bool ok = true;
  for (int i = 0; i < 1000; i++) ok &= round();
  const long allocs = net::packet::testing::Allocations() - before;
  EXPECT_TRUE(ok);
  EXPECT_EQ(allocs, 0);
}

// An address of the other family cannot replace one of the packet's: the packet is dropped
// instead of the rewrite stopping the process.
TEST(Datapath, ActionOfOtherFamilyDrops) {
  Pkt p4(packet("100.64.0.1", 1, "100.80.0.1", 2));
  EXPECT_FALSE(dnatAction(MustParseAddr("fe80::1"))(p4.p));
  EXPECT_FALSE(snatAction(MustParseAddr("fe80::1"))(p4.p));
  Pkt p6(packet("fd7a::1", 1, "fd00:1::1", 2));
  EXPECT_FALSE(dnatAction(MustParseAddr("169.254.10.1"))(p6.p));
  EXPECT_EQ(p4.reparsed(), "100.64.0.1:1>100.80.0.1:2");
  EXPECT_TRUE(dnatAction(MustParseAddr("169.254.10.1"))(p4.p));
  EXPECT_EQ(p4.reparsed(), "100.64.0.1:1>169.254.10.1:2");
}

FlowData flow(int i, std::function<void()> onRemove = {}) {
  Addr s = MustParseAddr("10.0.0.1");
  auto k = net::flowtrack::MakeTuple(types::ipproto::UDP, AddrPortFrom(s, uint16_t(i)),
                                     AddrPortFrom(s, 1));
  auto r = net::flowtrack::MakeTuple(types::ipproto::UDP, AddrPortFrom(s, 1),
                                     AddrPortFrom(s, uint16_t(i)));
  return {{k, dnatAction(s)}, {r, snatAction(s)}, std::move(onRemove)};
}

TEST(FlowTable, EvictionSweepsAndCallbacks) {
  base::FakeClock clock;
  FlowTable t(clock, 3);
  std::vector<int> removed;
  for (int i = 1; i <= 3; i++) t.NewFlow(flow(i, [&, i] { removed.push_back(i); }));
  ASSERT_TRUE(t.LookupFromTunDevice(flow(1).FromTun.Tuple));  // 1 is now the most recent
  t.NewFlow(flow(4, [&] { removed.push_back(4); }));
  EXPECT_EQ(removed, std::vector<int>{2});             // the least recently used goes
  t.NewFlow(flow(4, [&] { removed.push_back(40); }));  // replaces 4
  EXPECT_EQ(removed, (std::vector<int>{2, 4}));
  EXPECT_FALSE(t.LookupFromTunDevice(flow(2).FromTun.Tuple));
  EXPECT_TRUE(t.LookupFromWireGuard(flow(3).FromWG.Tuple));

  // Idle exactly 5 minutes survives; a moment more does not.
  clock.Advance(5 * base::Minute);
  EXPECT_EQ(t.removeIdle(clock.Now()), 0u);
  clock.Advance(base::Nanosecond);
  EXPECT_EQ(t.removeIdle(clock.Now()), 3u);
  EXPECT_EQ(t.size(), 0u);

  // A removal callback runs with no table lock held: it may use the table.
  FlowTable big(clock, 0);
  size_t seenSize = 0;
  for (int i = 0; i < 1500; i++) big.NewFlow(flow(i, [&] { seenSize = big.size(); }));
  clock.Advance(6 * base::Minute);
  EXPECT_EQ(big.removeIdle(clock.Now()), 1000u);
  EXPECT_EQ(seenSize, 500u);
  EXPECT_EQ(big.removeIdle(clock.Now()), 500u);
  for (int i = 0; i < 10; i++) big.NewFlow(flow(i, [&] { seenSize = big.size(); }));
  big.Clear();
  EXPECT_EQ(seenSize, 0u);
}

// Packets of one new flow racing on several threads each create the flow; every replaced flow
// gives its count back, so the count ends balanced.
TEST_F(DatapathTest, RacingFirstPacketsKeepCountsBalanced) {
  addrs a = assign("192.0.2.8");
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        Pkt p(packet("100.64.0.1", uint16_t(1000 + (i + t) % 7), a.magic.String(), 53));
        EXPECT_EQ(dp.HandlePacketFromTunDevice(p.p, nullptr), Response::Accept);
        if (i % 50 == 0) dp.clientFlowTable.removeIdle(clock.Now());
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(flows(a.transit), int64_t(dp.clientFlowTable.size()));
  dp.ClearAllActiveFlows();
  EXPECT_EQ(flows(a.transit), 0);
}

}  // namespace
}  // namespace feature::conn25

#include "wgengine/filter/filter.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "larkcfg/filter.h"
#include "net/packet/allocs_test.h"
#include "types/logger/capture_test.h"
#include "wgengine/filter/rules.h"

namespace wgengine::filter {
namespace {

using base::netip::MustParseAddr;
using base::netip::Prefix;
using net::packet::Parsed;
namespace ipp = types::ipproto;

// Parses and compiles rules with non-fatal checks: on an error the test is marked failed but goes
// on with an empty list, so verdicts that need a rule then fail as well.
std::vector<filtertype::Match> Rules(std::string_view json) {
  std::vector<larkcfg::FilterRule> rules;
  EXPECT_EQ(base::json::Unmarshal(json, rules), nullptr) << json;
  auto [ms, err] = MatchesFromFilterRules(rules);
  EXPECT_EQ(err, nullptr);
  return ms.value_or(std::vector<filtertype::Match>{});
}

// Each string must be a valid prefix, since the parse result is dereferenced unchecked.
std::vector<Prefix> Nets(std::initializer_list<std::string_view> ps) {
  std::vector<Prefix> out;
  for (auto p : ps) out.push_back(*base::netip::ParsePrefix(p));
  return out;
}

// A packet of proto from src:sport to dst:dport; for ICMP the ports are type and code.
std::vector<uint8_t> Pkt(ipp::Proto proto, std::string_view src, uint16_t sport,
                         std::string_view dst, uint16_t dport, uint8_t tcpFlags = 0) {
  // Twenty bytes are exactly a TCP header without options. UDP and ICMP need only eight, so there
  // the rest is payload.
  std::vector<uint8_t> t(20, 0);
  if (proto == ipp::ICMPv4 || proto == ipp::ICMPv6) {
    t[0] = uint8_t(sport);
    t[1] = uint8_t(dport);
  } else {
    // Ports go in network byte order: 40000 is 0x9C40, stored as 0x9C, 0x40.
    t[0] = uint8_t(sport >> 8), t[1] = uint8_t(sport);
    t[2] = uint8_t(dport >> 8), t[3] = uint8_t(dport);
    // Data offset 5, in 32-bit words, gives the 20-byte TCP header. For other protocols this byte
    // and the next are payload.
    t[12] = 0x50;
    t[13] = tcpFlags;
  }
  auto s = MustParseAddr(src), d = MustParseAddr(dst);
  if (s.Is4()) {
    net::packet::IP4Header h;
    h.IPProto = proto, h.Src = s, h.Dst = d;
    return net::packet::Generate(h, t);
  }
  net::packet::IP6Header h;
  h.IPProto = proto, h.Src = s, h.Dst = d;
  return net::packet::Generate(h, t);
}

using Logged = types::logger::testing::Capture;

// Each rule has its own source, so the sender's address picks the rule under test. The two rules
// for protocol 47 differ only in the first port, 0 against 1, because a portless protocol matches
// only a rule that covers the full range. Rules without IPProto fall back to default protocols,
// which include TCP and UDP.
const char* kRules = R"([
  {"SrcIPs":["100.64.0.2"],"IPProto":[6],"DstPorts":[{"IP":"100.64.0.1","Ports":{"First":22,"Last":22}}]},
  {"SrcIPs":["100.64.0.3"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]},
  {"SrcIPs":["100.64.0.4"],"IPProto":[47],"DstPorts":[{"IP":"100.64.0.1","Ports":{"First":0,"Last":65535}}]},
  {"SrcIPs":["100.64.0.5"],"IPProto":[47],"DstPorts":[{"IP":"100.64.0.1","Ports":{"First":1,"Last":65535}}]},
  {"SrcIPs":["cap:funnel"],"IPProto":[6],"DstPorts":[{"IP":"100.64.0.1","Ports":{"First":80,"Last":80}}]},
  {"SrcIPs":["fd7a:115c:a1e0::2"],"DstPorts":[{"IP":"fd7a:115c:a1e0::1","Ports":{"First":443,"Last":443}}]}
])";

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    matches = Rules(kRules);
    capTest = [](const base::netip::Addr& a, std::string_view cap) {
      return a == MustParseAddr("100.64.0.9") && cap == "funnel";
    };
    // The link-local range counts as local so that an inbound packet to it is not refused merely
    // for having a foreign destination. The log nets cover every address, so no line is held back
    // on that account.
    f = Filter::New(matches, capTest,
                    Nets({"100.64.0.1/32", "fd7a:115c:a1e0::1/128", "169.254.0.0/16"}),
                    Nets({"0.0.0.0/0", "::/0"}), nullptr, log.Logf());
  }
  // Runs the fixture's filter unless another is given. Flags of 0 keep the verdict tests from
  // logging or using up limiter tokens.
  Response In(std::vector<uint8_t> b, const Filter* which = nullptr) {
    Parsed p;
    p.Decode(b);
    return (which ? which : f.get())->RunIn(p, 0);
  }
  std::pair<Response, std::string> Out(std::vector<uint8_t> b, const Filter* which = nullptr) {
    Parsed p;
    p.Decode(b);
    auto [r, why] = (which ? which : f.get())->RunOut(p, 0);
    // Copied to a string so that the pair compares directly with the expected pair in PreChecks.
    return {r, std::string(why)};
  }
  std::vector<filtertype::Match> matches;
  CapTestFunc capTest;
  Logged log;
  std::shared_ptr<Filter> f;
};

TEST_F(FilterTest, PreChecks) {
  // An empty packet is accepted both ways, while one that is present but shorter than an IP header
  // is dropped.
  EXPECT_EQ(In({}), Response::Accept);
  EXPECT_EQ(Out({}).first, Response::Accept);
  // 0x45 means version 4 with a 20-byte header, so 19 bytes fall one short.
  std::vector<uint8_t> b19(19, 0x45);
  EXPECT_EQ(In(b19), Response::Drop);
  EXPECT_EQ(Out(b19), std::make_pair(Response::Drop, std::string("too_short")));
  auto mc = Pkt(ipp::UDP, "100.64.0.1", 5353, "224.0.0.251", 5353);
  EXPECT_EQ(In(mc), Response::Drop);
  EXPECT_EQ(Out(mc).second, "multicast");
  auto ll = Pkt(ipp::UDP, "100.64.0.3", 1, "169.254.1.1", 2);
  EXPECT_EQ(Out(ll).second, "link_local_unicast");
  EXPECT_EQ(In(ll), Response::Drop);
  auto frag = Pkt(ipp::UDP, "100.64.0.7", 1, "100.64.0.1", 2);
  frag[6] = 0x00, frag[7] = 20;  // offset 20: a later fragment
  EXPECT_EQ(In(frag), Response::Accept);
  std::vector<uint8_t> garbage(30, 0);
  garbage[0] = 0x45, garbage[3] = 30, garbage[9] = 6;  // TCP with a 10-byte transport
  EXPECT_EQ(Out(garbage).second, "unknown_protocol");
}

// The metadata address passes outbound, but a peer routing through this node never reaches
// it unless a link-local hook admits the packet.
TEST_F(FilterTest, MetadataAddressInboundNeedsHook) {
  // The source again has the wildcard rule, which leaves the link-local hook as the only thing
  // missing for the inbound packet.
  auto toMeta = Pkt(ipp::TCP, "100.64.0.3", 40000, "169.254.169.254", 80, net::packet::TCPSyn);
  EXPECT_EQ(Out(toMeta).first, Response::Accept);
  EXPECT_EQ(In(toMeta), Response::Drop) << "inbound to the metadata service";
  f->LinkLocalAllowHooks.push_back(
      [](const Parsed&) { return std::make_pair(true, std::string_view("test hook")); });
  EXPECT_EQ(In(toMeta), Response::Accept);
  // PreChecks sees this same packet dropped when no hook is installed.
  EXPECT_EQ(In(Pkt(ipp::UDP, "100.64.0.3", 1, "169.254.1.1", 2)), Response::Accept);
}

TEST_F(FilterTest, Rules) {
  using net::packet::TCPAck;
  using net::packet::TCPSyn;
  struct Case {
    const char* name;
    std::vector<uint8_t> b;
    Response want;
  };
  Case cases[] = {
      {"syn+ack no rules", Pkt(ipp::TCP, "100.64.0.8", 22, "100.64.0.1", 40000, TCPSyn | TCPAck),
       Response::Accept},
      {"syn no rule", Pkt(ipp::TCP, "100.64.0.8", 40000, "100.64.0.1", 22, TCPSyn), Response::Drop},
      {"syn rule", Pkt(ipp::TCP, "100.64.0.2", 40000, "100.64.0.1", 22, TCPSyn), Response::Accept},
      {"syn other port", Pkt(ipp::TCP, "100.64.0.2", 40000, "100.64.0.1", 23, TCPSyn),
       Response::Drop},
      {"syn by capability", Pkt(ipp::TCP, "100.64.0.9", 40000, "100.64.0.1", 80, TCPSyn),
       Response::Accept},
      {"echo reply", Pkt(ipp::ICMPv4, "100.64.0.8", 0, "100.64.0.1", 0), Response::Accept},
      {"param problem", Pkt(ipp::ICMPv4, "100.64.0.8", 12, "100.64.0.1", 1), Response::Accept},
      {"echo request no rule", Pkt(ipp::ICMPv4, "100.64.0.8", 8, "100.64.0.1", 0), Response::Drop},
      {"echo request ips", Pkt(ipp::ICMPv4, "100.64.0.2", 8, "100.64.0.1", 0), Response::Accept},
      {"echo request cap", Pkt(ipp::ICMPv4, "100.64.0.9", 8, "100.64.0.1", 0), Response::Accept},
      {"lkmp local", Pkt(ipp::LKMP, "100.64.0.8", 0, "100.64.0.1", 0), Response::Accept},
      {"lkmp not local", Pkt(ipp::LKMP, "100.64.0.8", 0, "100.64.0.77", 0), Response::Drop},
      {"gre all ports", Pkt(ipp::GRE, "100.64.0.4", 0, "100.64.0.1", 0), Response::Accept},
      {"gre some ports", Pkt(ipp::GRE, "100.64.0.5", 0, "100.64.0.1", 0), Response::Drop},
      {"udp no rule", Pkt(ipp::UDP, "100.64.0.2", 53, "100.64.0.1", 5000), Response::Drop},
      {"v6 tcp rule", Pkt(ipp::TCP, "fd7a:115c:a1e0::2", 1000, "fd7a:115c:a1e0::1", 443, TCPSyn),
       Response::Accept},
      {"v6 udp rule", Pkt(ipp::UDP, "fd7a:115c:a1e0::2", 1000, "fd7a:115c:a1e0::1", 443),
       Response::Accept},
      {"icmpv4 in v6", Pkt(ipp::ICMPv4, "fd7a:115c:a1e0::2", 0, "fd7a:115c:a1e0::1", 0),
       Response::Drop},
  };
  for (auto& c : cases) EXPECT_EQ(In(c.b), c.want) << c.name;
}

TEST_F(FilterTest, FlowTable) {
  auto reply = Pkt(ipp::UDP, "100.64.0.2", 53, "100.64.0.1", 5000);
  EXPECT_EQ(In(reply), Response::Drop);
  EXPECT_EQ(Out(Pkt(ipp::UDP, "100.64.0.1", 5000, "100.64.0.2", 53)).first, Response::Accept);
  EXPECT_EQ(In(reply), Response::Accept);

  // 512 newer flows push the first one out.
  for (int i = 0; i < 512; i++)
    Out(Pkt(ipp::UDP, "100.64.0.1", uint16_t(10000 + i), "100.64.0.2", 53));
  // The accepted reply above had just refreshed the first flow, yet 512 newer ones still fill the
  // table and push it out.
  EXPECT_EQ(In(reply), Response::Drop) << "the 513th flow evicts the least recently used";
  // Port 10511 belongs to the last flow of the loop (10000 + 511), which is still in the table.
  EXPECT_EQ(In(Pkt(ipp::UDP, "100.64.0.2", 53, "100.64.0.1", 10511)), Response::Accept);

  // Shields up drops a SYN the rules admit, and shares state only with shields-up filters.
  auto su = Filter::NewShieldsUpFilter(Nets({"100.64.0.1/32"}), {}, f.get(), {});
  EXPECT_TRUE(su->ShieldsUp());
  EXPECT_EQ(In(Pkt(ipp::TCP, "100.64.0.2", 40000, "100.64.0.1", 22, net::packet::TCPSyn), su.get()),
            Response::Drop);
  // f has just accepted this reply; su drops it, which proves that the flow did not carry over.
  EXPECT_EQ(In(Pkt(ipp::UDP, "100.64.0.2", 53, "100.64.0.1", 10511), su.get()), Response::Drop);
  Out(Pkt(ipp::UDP, "100.64.0.1", 7000, "100.64.0.2", 53), su.get());
  // Both filters are shields-up here, so the flow sent through su admits its reply in su2.
  auto su2 = Filter::NewShieldsUpFilter(Nets({"100.64.0.1/32"}), {}, su.get(), {});
  EXPECT_EQ(In(Pkt(ipp::UDP, "100.64.0.2", 53, "100.64.0.1", 7000), su2.get()), Response::Accept);
}

TEST_F(FilterTest, CheckAndCaps) {
  auto a = MustParseAddr("100.64.0.2"), me = MustParseAddr("100.64.0.1");
  EXPECT_EQ(f->CheckTCP(a, me, 22), Response::Accept);
  EXPECT_EQ(f->CheckTCP(a, me, 23), Response::Drop);
  // Source and destination of different families never match.
  EXPECT_EQ(f->CheckTCP(a, MustParseAddr("fd7a:115c:a1e0::1"), 22), Response::Drop);
  // Check consults the ingress hooks as RunIn does, so port 23, refused above, is now admitted.
  f->IngressAllowHooks.push_back(
      [](const Parsed& p) { return std::make_pair(p.Dst.Port() == 23, std::string_view("hook")); });
  EXPECT_EQ(f->CheckTCP(a, me, 23), Response::Accept);

  // Both rules grant the same capability and cover both addresses, so their values join under one
  // key in rule order: 1 from the first, then 2 and 3 from the second. Empty DstPorts means they
  // admit no packets.
  auto caps = Filter::New(Rules(R"([
      {"SrcIPs":["100.64.0.0/24"],"DstPorts":[],"CapGrant":[{"Dsts":["100.64.0.1/32"],"CapMap":{"x/y":[1]}}]},
      {"SrcIPs":["100.64.0.2"],"DstPorts":[],"CapGrant":[{"Dsts":["0.0.0.0/0"],"CapMap":{"x/y":[2,3]}}]}])"),
                          nullptr, {}, {}, nullptr, {});
  auto got = caps->CapsWithValues(a, me);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  auto& vals = (*got)["x/y"];
  ASSERT_EQ(vals.size(), 3u);
  EXPECT_EQ(vals[0].String(), "1");
  EXPECT_EQ(vals[2].String(), "3");
  EXPECT_FALSE(caps->CapsWithValues(MustParseAddr("100.64.1.1"), me).has_value());
}

// A rule's source list is tested inline when it is one address or one prefix, through its
// predicate otherwise: every shape must admit exactly its own sources, for SYNs, ICMP echoes
// and portless protocols alike, in both families.
TEST(FilterSources, EveryShapeOfSourceListAdmitsItsOwn) {
  struct Case {
    const char* srcs;  // the rule's SrcIPs
    const char* in;    // an address in the list
    const char* out;   // an address outside it
  };
  const Case kCases[] = {
      {R"("100.64.0.2")", "100.64.0.2", "100.64.0.3"},
      {R"("100.64.7.0/24")", "100.64.7.200", "100.64.8.1"},
      {R"("100.64.0.2","100.64.0.4")", "100.64.0.4", "100.64.0.3"},
      {R"("100.64.0.2","10.0.0.0/8")", "10.9.8.7", "11.0.0.1"},
      {R"("fd7a:115c:a1e0::2")", "fd7a:115c:a1e0::2", "fd7a:115c:a1e0::3"},
      {R"("fd7a:115c:a1e0:ab::/64")", "fd7a:115c:a1e0:ab::99", "fd7a:115c:a1e0:ac::1"},
      {R"("fd7a:115c:a1e0::2","fd7a:115c:a1e0::5")", "fd7a:115c:a1e0::5", "fd7a:115c:a1e0::4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.srcs);
    const bool v4 = MustParseAddr(c.in).Is4();
    const char* me = v4 ? "100.64.0.1" : "fd7a:115c:a1e0::1";
    const std::string dst = std::string(me) + (v4 ? "/32" : "/128");
    // The sources are spliced in as quoted JSON. The port range must be the full 0 to 65535, or
    // protocol 47 would match no rule.
    auto f = Filter::New(Rules(std::string(R"([{"SrcIPs":[)") + c.srcs +
                               R"(],"IPProto":[6,1,58,47],"DstPorts":[{"IP":")" + me +
                               R"(","Ports":{"First":0,"Last":65535}}]}])"),
                         nullptr, Nets({dst}), {}, nullptr, {});
    const ipp::Proto icmp = v4 ? ipp::ICMPv4 : ipp::ICMPv6;
    const uint8_t echoRequest = v4 ? 8 : 128;
    for (const char* src : {c.in, c.out}) {
      // Comparing pointers is enough, because src is a copy of either c.in or c.out.
      const Response want = src == c.in ? Response::Accept : Response::Drop;
      SCOPED_TRACE(src);
      auto run = [&](std::vector<uint8_t> b) {
        Parsed p;
        p.Decode(b);
        return f->RunIn(p, 0);
      };
      EXPECT_EQ(run(Pkt(ipp::TCP, src, 40000, me, 22, net::packet::TCPSyn)), want);
      EXPECT_EQ(run(Pkt(icmp, src, echoRequest, me, 0)), want);
      EXPECT_EQ(run(Pkt(ipp::Proto(47), src, 0, me, 0)), want);
    }
  }
}

// The log limiters on a fake clock: drops burst 10 then one per 5 s, accepts burst 3 then one
// per 10 s.
TEST_F(FilterTest, LogRateLimits) {
  int64_t nowNs = 1000'000'000'000;  // far from zero: the buckets start full
  Filter::SetLogClockForTest([&] { return lktime::mono::Time(nowNs); });
  auto drop = Pkt(ipp::TCP, "100.64.0.8", 40000, "100.64.0.1", 22, net::packet::TCPSyn);
  // An ACK needs no rule, so this peer yields accepts as well as drops and each limiter can be
  // driven alone.
  auto accept = Pkt(ipp::TCP, "100.64.0.8", 40000, "100.64.0.1", 22, net::packet::TCPAck);
  Parsed pd, pa;
  pd.Decode(drop);
  pa.Decode(accept);
  // The clock stands still, so no token returns: of 30 drops only the burst of 10 is logged.
  for (int i = 0; i < 30; i++) f->RunIn(pd, LogDrops | LogAccepts);
  EXPECT_EQ(log.lines.size(), 10u);
  // The 40 is the packet length: a 20-byte IPv4 header and 20 bytes of transport.
  EXPECT_NE(log.lines[0].find("Drop: TCP{100.64.0.8:40000 > 100.64.0.1:22} 40 no rules matched"),
            std::string::npos)
      << log.lines[0];
  // After 4.9 s the next token is not yet due; the further 0.2 s makes 5.1 s and frees exactly
  // one, so the two drops that follow add one line.
  nowNs += 4'900'000'000;
  f->RunIn(pd, LogDrops);
  EXPECT_EQ(log.lines.size(), 10u);
  nowNs += 200'000'000;
  f->RunIn(pd, LogDrops);
  f->RunIn(pd, LogDrops);
  EXPECT_EQ(log.lines.size(), 11u);

  log.lines.clear();
  // The accept limiter is separate: its burst of 3 is still whole after all those drops.
  for (int i = 0; i < 10; i++) f->RunIn(pa, LogAccepts | HexdumpAccepts);
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_NE(log.lines[0].find("[v1] Accept: "), std::string::npos);
  EXPECT_NE(log.lines[0].find("  0000  45 00"), std::string::npos) << log.lines[0];
  // Ten seconds return one accept token, so five more packets bring the count from 3 to 4.
  nowNs += 10'000'000'000;
  for (int i = 0; i < 5; i++) f->RunIn(pa, LogAccepts);
  EXPECT_EQ(log.lines.size(), 4u);
  // The clock lambda refers to the local nowNs, so it must be removed before this test returns.
  Filter::SetLogClockForTest(nullptr);
}

// Covers four inbound outcomes: admitted by rule, admitted as a non-SYN, admitted by flow, and
// dropped. Flags are 0, so the cost of building log lines is not measured.
TEST_F(FilterTest, PacketPathAllocatesNothing) {
  auto syn = Pkt(ipp::TCP, "100.64.0.2", 40000, "100.64.0.1", 22, net::packet::TCPSyn);
  auto ack = Pkt(ipp::TCP, "100.64.0.8", 40000, "100.64.0.1", 22, net::packet::TCPAck);
  auto out = Pkt(ipp::UDP, "100.64.0.1", 5000, "100.64.0.2", 53);
  auto reply = Pkt(ipp::UDP, "100.64.0.2", 53, "100.64.0.1", 5000);
  auto drop = Pkt(ipp::TCP, "100.64.0.8", 1, "100.64.0.1", 9, net::packet::TCPSyn);
  Parsed p;
  p.Decode(out);
  // Records the flow before counting starts. The loop then only refreshes an entry that exists,
  // and reply has a flow to match.
  f->RunOut(p, 0);
  long before = net::packet::testing::Allocations();
  for (int i = 0; i < 100; i++) {
    for (auto* b : {&syn, &ack, &reply, &drop}) {
      // Decode runs inside the counted region too, reusing one Parsed for every packet.
      p.Decode(*b);
      (void)f->RunIn(p, 0);
    }
    p.Decode(out);
    (void)f->RunOut(p, 0);
  }
  EXPECT_EQ(net::packet::testing::Allocations(), before);
}

}  // namespace
}  // namespace wgengine::filter

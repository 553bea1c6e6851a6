// DNS answer rewriting for app domains, the peer DNS name filter, the resolver scheme and the
// state report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "feature/conn25/conn25.h"
#include "feature/conn25/extension.h"
#include "feature/conn25/state.h"
#include "larkcfg/nodecap/nodecap.h"

namespace feature::conn25 {
namespace {

using base::netip::MustParseAddr;
namespace dm = net::dns::dnsmessage;

dm::Name N(std::string_view s) { return *dm::Name::FromText(s); }

// One answer record: A, AAAA, CNAME, TXT or HTTPS (raw data).
struct RR {
  std::string name;
  uint16_t type;
  std::string value;  // address, target, text, or raw bytes for HTTPS
  uint32_t ttl = 300;
  uint16_t cls = 1;
};

// Builds a whole response with ID 0x4242, which tests look for in the rewritten message. Builder
// errors are dropped. qclass sets the class of the questions, while an answer's class comes from
// its RR.
std::string message(std::vector<std::pair<std::string, uint16_t>> questions, std::vector<RR> rrs,
                    uint16_t qclass = 1) {
  std::string buf;
  dm::Header h{.ID = 0x4242, .Response = true, .RecursionDesired = true};
  dm::Builder b(buf, h, true);
  (void)b.StartQuestions();
  for (auto& [n, t] : questions) (void)b.AddQuestion({N(n), t, qclass});
  (void)b.StartAnswers();
  for (const RR& r : rrs) {
    dm::ResourceHeader rh{.Name = N(r.name), .Type = r.type, .Class = r.cls, .TTL = r.ttl};
    if (r.type == 1) {
      (void)b.AResource(rh, MustParseAddr(r.value).As4());
    } else if (r.type == 28) {
      (void)b.AAAAResource(rh, MustParseAddr(r.value).As16());
    } else if (r.type == 5) {
      (void)b.CNAMEResource(rh, N(r.value));
    } else if (r.type == 16) {
      std::string_view t = r.value;
      (void)b.TXTResource(rh, std::span(&t, 1));
    } else {
      (void)b.UnknownResource(rh,
                              {reinterpret_cast<const uint8_t*>(r.value.data()), r.value.size()});
    }
  }
  (void)b.Finish();
  return buf;
}

struct Decoded {
  dm::Header h;
  std::vector<std::string> answers;  // "name type value ttl"
};

Decoded decode(const std::string& msg) {
  Decoded d;
  dm::Parser p;
  EXPECT_FALSE(p.Start({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, d.h));
  (void)p.SkipQuestions();
  for (;;) {
    dm::ResourceHeader rh;
    if (p.NextResource(rh)) break;
    dm::ResourceBody body;
    EXPECT_FALSE(p.Body(rh, body));
    std::string v;
    if (rh.Type == 1) {
      v = base::netip::AddrFrom4({body.Addr[0], body.Addr[1], body.Addr[2], body.Addr[3]}).String();
    } else if (rh.Type == 28) {
      v = base::netip::AddrFrom16(body.Addr).String();
    } else {
      // Other types show their data's length, so an HTTPS answer of 16 bytes with TTL 99 reads
      // "app.example. 65 16 99".
      v = std::to_string(body.Data.size());
    }
    d.answers.push_back(rh.Name.String() + " " + std::to_string(rh.Type) + " " + v + " " +
                        std::to_string(rh.TTL));
  }
  return d;
}

// One app with an exact and a wildcard domain, and small pools starting at .1 and ::1, so that a
// test can predict the addresses handed out: the first IPv4 magic address is 100.80.0.1.
class MapDNSTest : public ::testing::Test {
 protected:
  MapDNSTest() : c(types::logger::Discard, clock) {
    auto n = std::make_shared<larkcfg::Node>();
    n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimental)] =
        std::vector<larkcfg::RawMessage>{larkcfg::RawMessage(
            R"({"name":"app","domains":["app.example","*.wild.example"],"connectors":["tag:k"]})")};
    n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimentalIPPools)] = std::vector<
        larkcfg::RawMessage>{larkcfg::RawMessage(
        R"({"v4MagicIPPool":["100.80.0.1-100.80.0.200"],"v4TransitIPPool":["169.254.10.1-169.254.10.200"],"v6MagicIPPool":["fd00:1::1-fd00:1::ff"],"v6TransitIPPool":["fe80::a:1-fe80::a:ff"]})")};
    // The node carries the app's connector tag, so the prefsAdvertiseConnector flag decides
    // whether it acts as the app's connector.
    n->Tags = std::vector<std::string>{"tag:k"};
    c.reconfig(*configFromNodeView(larkcfg::NodeView(n)));
  }
  base::FakeClock clock;
  Conn25 c;
};

// These messages must come back byte for byte: two questions, a question of class 3, a domain
// outside the app, and two bytes that are too short for a DNS header.
TEST_F(MapDNSTest, UnchangedOutsideApps) {
  std::string two =
      message({{"app.example.", 1}, {"app.example.", 1}}, {{"app.example.", 1, "192.0.2.1"}});
  std::string ch = message({{"app.example.", 1}}, {{"app.example.", 1, "192.0.2.1"}}, 3);
  std::string other = message({{"other.example.", 1}}, {{"other.example.", 1, "192.0.2.1"}});
  std::string own = message({{"app.example.", 1}}, {{"app.example.", 1, "192.0.2.1"}});
  for (const std::string& m : {two, ch, other, std::string("\x01\x02", 2)}) {
    EXPECT_EQ(c.mapDNSResponse(m), m);
  }
  // Done last because the flag stays set for this Conn25; without it, own would be rewritten like
  // the answers in AddressAnswers.
  c.prefsAdvertiseConnector.store(true);  // this node is the app's connector
  EXPECT_EQ(c.mapDNSResponse(own), own);
}

TEST_F(MapDNSTest, AddressAnswers) {
  struct {
    const char* name;
    std::string qname;
    uint16_t qtype;
    std::vector<RR> rrs;
    std::vector<std::string> want;
  } cases[] = {
      {"cname chain",
       "App.Example.",
       1,
       {{"app.example.", 5, "c1.cdn."},
        {"c1.cdn.", 5, "c2.cdn."},
        {"c2.cdn.", 1, "192.0.2.1", 30},
        {"c2.cdn.", 1, "192.0.2.2", 40}},
       {"app.example. 1 100.80.0.1 30", "app.example. 1 100.80.0.2 40"}},
      {"unrelated owner", "app.example.", 1, {{"elsewhere.", 1, "192.0.2.1"}}, {}},
      {"address before its cname",
       "app.example.",
       1,
       {{"c1.cdn.", 1, "192.0.2.1"}, {"app.example.", 5, "c1.cdn."}},
       {}},
      {"cname loop",
       "app.example.",
       1,
       {{"app.example.", 5, "c1.cdn."},
        {"c1.cdn.", 5, "app.example."},
        {"c9.cdn.", 1, "192.0.2.1"}},
       {}},
      {"aaaa 4in6 dropped, A in AAAA answer dropped",
       "x.wild.example.",
       28,
       {{"x.wild.example.", 28, "::ffff:192.0.2.1"},
        {"x.wild.example.", 1, "192.0.2.1"},
        {"x.wild.example.", 28, "2001:db8::1"}},
       {"x.wild.example. 28 fd00:1::1 300"}},
      {"txt emptied", "app.example.", 16, {{"app.example.", 16, "hi"}}, {}},
  };
  for (const auto& tc : cases) {
    std::string in = message({{tc.qname, tc.qtype}}, tc.rrs);
    Decoded d = decode(c.mapDNSResponse(in));
    EXPECT_EQ(d.h.ID, 0x4242) << tc.name;
    EXPECT_EQ(d.h.RCode, 0) << tc.name;
    EXPECT_EQ(d.answers, tc.want) << tc.name;
  }
  // The same destination again keeps its magic address.
  std::string in = message({{"app.example.", 1}}, {{"app.example.", 1, "192.0.2.2"}});
  EXPECT_EQ(decode(c.mapDNSResponse(in)).answers,
            std::vector<std::string>{"app.example. 1 100.80.0.2 300"});
}

TEST_F(MapDNSTest, HTTPSHintsAndServFail) {
  // priority 1, target ".", alpn h2 (key 1), ipv4hint (4), port 443 (3), ipv6hint (6)
  auto bytes = [](std::initializer_list<int> v) {
    std::string out;
    for (int b : v) out.push_back(char(b));
    return out;
  };
  std::string kept = bytes({0, 1, 0,                  // priority 1, target "."
                            0, 1, 0, 3, 2, 'h', '2',  // alpn h2
                            0, 3, 0, 2, 1, 0xbb});    // port 443
  // The two hints add 8 and 20 bytes, making 44; the rewrite must strip them and leave the 16 of
  // kept.
  std::string svcb =
      kept + bytes({0, 4, 0, 4, 192, 0, 2, 1}) + bytes({0, 6, 0, 16}) + std::string(16, '\x20');
  std::string in = message({{"app.example.", 65}},
                           {{"app.example.", 5, "c.cdn."}, {"app.example.", 65, svcb, 99}});
  Decoded d = decode(c.mapDNSResponse(in));
  EXPECT_EQ(d.answers, std::vector<std::string>{"app.example. 65 16 99"});  // 3 + 7 + 6 bytes

  // An answer section cut short: SERVFAIL with the question and the upstream ID.
  std::string full = message({{"app.example.", 1}}, {{"app.example.", 1, "192.0.2.1"}});
  // Removes half of the last record's four address bytes while its length field still says 4, so
  // the record runs past the end.
  std::string cut = full.substr(0, full.size() - 2);
  std::string out = c.mapDNSResponse(cut);
  Decoded f = decode(out);
  EXPECT_EQ(f.h.RCode, 2);
  EXPECT_TRUE(f.h.Response);
  // message() does not set this bit, so it shows that the reply was built anew.
  EXPECT_TRUE(f.h.Authoritative);
  EXPECT_EQ(f.h.ID, 0x4242);
  EXPECT_TRUE(f.answers.empty());
  // A broken HTTPS record too.
  std::string badSvcb =
      message({{"app.example.", 65}}, {{"app.example.", 65, std::string("\x00\x01\x05", 3)}});
  EXPECT_EQ(decode(c.mapDNSResponse(badSvcb)).h.RCode, 2);
}

TEST(Conn25Names, FilterAndScheme) {
  Conn25Attr app{.Name = "a", .Domains = {"Exact.Example", "*.wild.example"}, .Connectors = {}};
  // An exact domain also admits names below it, a wildcard admits its bare domain too, and case
  // and a trailing dot are ignored.
  auto check = makeNameChecker(app);
  for (const char* ok : {"exact.example", "a.b.EXACT.example.", "wild.example", "x.wild.example"}) {
    EXPECT_TRUE(check(ok)) << ok;
  }
  // notexact.example ends in the same text but not at a label boundary; the others are a parent, a
  // name with an empty label, and the empty name.
  for (const char* no : {"notexact.example", "example", "a..exact.example", ""}) {
    EXPECT_FALSE(check(no)) << no;
  }
  class NoBackend : public ipnext::SafeBackend {
   public:
    base::Clock& Clock() override { return base::RealClock(); }
    lkd::System* Sys() override { return nullptr; }
    std::string LarkspireVarRoot() override { return ""; }
  } b;
  extension e(types::logger::Discard, b);
  // Without a colon the whole text counts as the scheme and is refused even though the name is
  // right. The scheme is checked before the configuration: the extension has none here, yet just
  // the last call reports that.
  EXPECT_EQ(e.schemeHandler("larkspire-app").error().String(),
            "unexpected conn25 scheme \"larkspire-app\"");
  EXPECT_EQ(e.schemeHandler("other:x").error().String(), "unexpected conn25 scheme \"other\"");
  EXPECT_EQ(e.schemeHandler("larkspire-app:x").error().String(), "conn25 not configured");
}

TEST(Conn25State, Report) {
  base::FakeClock clock;
  Conn25 c(types::logger::Discard, clock);
  auto js = [&] { return *base::json::Marshal(GetActiveState(c)); };
  EXPECT_EQ(js(), R"({"configured":false})");
  auto n = std::make_shared<larkcfg::Node>();
  n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimental)] =
      std::vector<larkcfg::RawMessage>{
          larkcfg::RawMessage(R"({"name":"b","domains":["b.example"]})"),
          larkcfg::RawMessage(R"({"name":"a","domains":["*.a.example"]})")};
  // Empty pools still count as configured, but the report then has no client part.
  n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimentalIPPools)] =
      std::vector<larkcfg::RawMessage>{larkcfg::RawMessage(R"({})")};
  c.reconfig(*configFromNodeView(larkcfg::NodeView(n)));
  EXPECT_EQ(js(), R"({"configured":true})");
  n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimentalIPPools)] = std::vector<
      larkcfg::RawMessage>{larkcfg::RawMessage(
      R"({"v4MagicIPPool":["100.80.0.1-100.80.0.9"],"v4TransitIPPool":["169.254.10.1-169.254.10.9"],"v6MagicIPPool":["fd00:1::-fd00:1::ffff:ffff:ffff:ffff"]})")};
  c.reconfig(*configFromNodeView(larkcfg::NodeView(n)));
  // The IPv6 magic range holds 2^64 addresses, more than an int64 can express, so its capacity is
  // reported as the maximum, 2^63 - 1. The IPv4 ranges run from .1 to .9, which gives 9, and the
  // absent IPv6 transit pool counts as 0.
  EXPECT_EQ(
      js(),
      R"({"configured":true,"client":{"ipPoolStats":{"ipv4MagicIPsInUse":0,"ipv4MagicIPsCapacity":9,"ipv6MagicIPsInUse":0,"ipv6MagicIPsCapacity":9223372036854775807,"ipv4TransitIPsInUse":0,"ipv4TransitIPsCapacity":9,"ipv6TransitIPsInUse":0,"ipv6TransitIPsCapacity":0}}})");
  auto fq = [](const char* s) { return *normalizeDNSName(s); };
  auto A = [](const char* s) { return MustParseAddr(s); };
  // The destinations of z.a.example are reserved as .3, .1, .2 so that neither insertion order nor
  // address order matches the order expected below.
  ASSERT_TRUE(c.client_.reserveAddresses("a", fq("z.a.example"), A("192.0.2.3"), {}));
  ASSERT_TRUE(c.client_.reserveAddresses("a", fq("z.a.example"), A("192.0.2.1"), {}));
  ASSERT_TRUE(c.client_.reserveAddresses("a", fq("z.a.example"), A("192.0.2.2"), {}));
  ASSERT_TRUE(c.client_.reserveAddresses("a", fq("a.example"), A("192.0.2.4"), {}));
  ASSERT_TRUE(c.client_.reserveAddresses("a", fq("y.b.example"), A("192.0.2.5"), {}));
  auto transitOf = [&](const char* dst) {
    return c.client_.withLock([&](addrAssignments& as, auto&...) {
      return as.lookupByDomainDst({fq("z.a.example"), A(dst)})->transit;
    });
  };
  // Gives .3 and .2 three flows each and .1 none. The report puts busier addresses first and
  // breaks the tie by address, hence .2, .3, .1.
  for (int i = 0; i < 3; i++) c.client_.flowCreated(transitOf("192.0.2.3"));
  for (int i = 0; i < 3; i++) c.client_.flowCreated(transitOf("192.0.2.2"));
  Conn25ActiveState st = GetActiveState(c);
  // The five reservations all name app a, y.b.example included, so app b does not appear.
  ASSERT_EQ(st.Client.Apps.size(), 1u);
  std::vector<std::string> doms, dsts;
  for (const auto& d : st.Client.Apps[0].Domains) doms.push_back(d.Domain);
  EXPECT_THAT(doms, ::testing::ElementsAre("a.example.", "z.a.example.", "y.b.example."));
  for (const auto& a : st.Client.Apps[0].Domains[1].Addresses) dsts.push_back(a.DestinationIP);
  EXPECT_THAT(dsts, ::testing::ElementsAre("192.0.2.2", "192.0.2.3", "192.0.2.1"));
  EXPECT_EQ(st.Client.IPPoolStats.IPv4MagicIPsInUse, 5);
  EXPECT_TRUE(st.Connector.Peers.empty());

  // Labels are compared from the right, and a parent sorts before its children. z.a.example.
  // precedes a.b.example. because a < b decides before z and a are reached, and x.com. precedes
  // a.org. because com < org.
  EXPECT_LT(compareFQDNHierarchical("b.example.", "a.b.example."), 0);
  EXPECT_LT(compareFQDNHierarchical("z.a.example.", "a.b.example."), 0);
  EXPECT_LT(compareFQDNHierarchical("x.com.", "a.org."), 0);
  EXPECT_EQ(compareFQDNHierarchical("a.b.", "a.b."), 0);
}

}  // namespace
}  // namespace feature::conn25

// The connector feature's configuration, client address assignment, transit-IP registration and
// DNS answer rewriting, on a fake clock.
#include "feature/conn25/conn25.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "feature/conn25/extension.h"
#include "feature/conn25/state.h"
#include "larkcfg/nodecap/nodecap.h"
#include "net/packet/packet.h"
#include "tempfork/httprec/httprec.h"

namespace feature::conn25 {
namespace {

using base::netip::MustParseAddr;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Addr A(std::string_view s) { return MustParseAddr(s); }

constexpr const char* kPools =
    R"({"v4MagicIPPool":["100.80.0.0-100.80.0.255"],"v4TransitIPPool":["169.254.10.0-169.254.10.255"],"v6MagicIPPool":["fd7a:115c:a1e0:a99c::-fd7a:115c:a1e0:a99c::ff"],"v6TransitIPPool":["fe80::a:0-fe80::a:ff"]})";

larkcfg::NodeView selfNode(std::vector<std::string> apps, std::vector<std::string> pools,
                           std::vector<std::string> tags = {}) {
  auto n = std::make_shared<larkcfg::Node>();
  auto raws = [](const std::vector<std::string>& v) {
    std::vector<larkcfg::RawMessage> out;
    for (const std::string& s : v) out.emplace_back(s);
    return out;
  };
  // An empty list leaves the key out of CapMap altogether, so a case with no apps or no pools
  // tests a missing attribute, not one with an empty value.
  if (!apps.empty()) {
    n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimental)] = raws(apps);
  }
  if (!pools.empty()) {
    n->CapMap[std::string(larkcfg::nodecap::kCapAppConnectorsExperimentalIPPools)] = raws(pools);
  }
  if (!tags.empty()) n->Tags = tags;
  n->Addresses = std::vector<Prefix>{*base::netip::ParsePrefix("100.64.0.9/32")};
  return larkcfg::NodeView(n);
}

// Goes through the parsing under test. On failure it records the error and returns a default
// config, so the calling test goes on and may report further failures.
config mustConfig(std::vector<std::string> apps, std::vector<std::string> pools = {kPools},
                  std::vector<std::string> tags = {}) {
  auto c = configFromNodeView(selfNode(std::move(apps), std::move(pools), std::move(tags)));
  EXPECT_TRUE(c) << c.error().String();
  return c ? *c : config{};
}

FQDN fq(std::string_view s) { return *normalizeDNSName(s); }

// ---- configuration ----

TEST(Conn25Config, FromNodeView) {
  struct {
    std::vector<std::string> apps, pools;
    std::string err;  // empty: success
  } cases[] = {
      {{R"({"name":"a","domains":["a.example"]})"}, {}, "must be one conn25 pools nodeattr"},
      {{R"({"name":"a","domains":["a.example"]})"}, {kPools, kPools}, "must be one conn25 pools"},
      {{R"({"name":"a","domains":["a..example"]})"}, {kPools}, "is not a valid DNS label"},
      {{R"({"name":"a"})"}, {R"({"v4MagicIPPool":["10.0.0.9-10.0.0.1"]})"}, "invalid"},
      {{R"({"name":"a"})"}, {R"({"v4MagicIPPool":["10.0.0.1-fe80::1"]})"}, "families"},
      // A pool of the other family would hand out addresses that cannot replace the real one.
      {{R"({"name":"a"})"}, {R"({"v4MagicIPPool":["fd00::1-fd00::9"]})"}, "other family"},
      {{R"({"name":"a"})"}, {R"({"v6TransitIPPool":["10.0.0.1-10.0.0.9"]})"}, "other family"},
      {{R"({"name":1})"}, {kPools}, "json"},
      {{R"({"name":"a","domains":["a.example"]})"}, {kPools}, ""},
  };
  for (const auto& tc : cases) {
    auto c = configFromNodeView(selfNode(tc.apps, tc.pools));
    if (tc.err.empty()) {
      ASSERT_TRUE(c) << c.error().String();
      EXPECT_TRUE(c->isConfigured);
    } else {
      ASSERT_FALSE(c) << tc.apps[0];
      EXPECT_THAT(c.error().String(), ::testing::HasSubstr(tc.err));
    }
  }
  // "*" alone is no wildcard: it names the literal domain "*.".
  auto star = configFromNodeView(selfNode({R"({"name":"a","domains":["*"]})"}, {kPools}));
  ASSERT_TRUE(star);
  EXPECT_TRUE(star->appNamesByDomain.contains("*."));
  EXPECT_TRUE(star->appNamesByWCDomain.empty());
  // No apps, or an empty list, turns the feature off.
  auto off = configFromNodeView(selfNode({}, {kPools}));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->isConfigured);
}

TEST(Conn25Config, DomainLookup) {
  // A lists d.example twice in different case and both apps claim it, while the wildcards nest:
  // B's x.w.example lies under A's w.example. The node carries tag:a, which makes it one of A's
  // connectors.
  config c = mustConfig(
      {R"({"name":"A","domains":["D.example","*.W.Example","d.example"],"connectors":["tag:a"]})",
       R"({"name":"B","domains":["*.d.example","d.example","*.x.w.example"]})"},
      {kPools}, {"tag:a"});
  // Names are stored in lower case with a trailing dot, so A's two spellings collapse into one
  // entry. Wildcards lose their leading "*." and go into a map of their own.
  EXPECT_THAT(c.appNamesByDomain.at("d.example."), ElementsAre("A", "B"));
  EXPECT_THAT(c.appNamesByWCDomain.at("w.example."), ElementsAre("A"));
  EXPECT_THAT(c.selfAppNames, ElementsAre("A"));
  struct {
    const char* name;
    // When adv is set, an app this node serves as connector empties the whole answer: d.example.
    // belongs to A and B, yet gives {} and not {"B"}.
    bool adv;
    std::vector<std::string> want;
  } cases[] = {
      {"d.example.", false, {"A", "B"}},  // exact beats B's wildcard
      {"q.d.example.", false, {"B"}},     // below d.example only the wildcard
      {"w.example.", false, {"A"}},       // a wildcard covers the domain itself
      {"a.b.w.example.", false, {"A"}},   //
      {"y.x.w.example.", false, {"B"}},   // the most specific wildcard wins
      {"other.example.", false, {}},      //
      {"d.example.", true, {}},           // this node advertises as A's connector
      {"q.d.example.", true, {"B"}},      //
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c.getAppsForConnectorDomain(fq(tc.name), tc.adv), tc.want) << tc.name;
  }
}

// The lookups tell two kinds of miss apart. An address outside the pools gives a zero Addr and no
// error, as it does not concern this feature; one inside a pool but without a mapping gives an
// error.
TEST(Conn25Core, DatapathLookups) {
  Conn25 c(types::logger::Discard);
  EXPECT_EQ(*c.ClientTransitIPForMagicIP(A("100.80.0.5")), Addr{});  // unconfigured
  c.reconfig(mustConfig({R"({"name":"a","domains":["a.example"]})"}));
  EXPECT_EQ(c.ClientTransitIPForMagicIP(A("100.80.0.5")).error(), errUnmappedMagicIP);
  EXPECT_EQ(*c.ClientTransitIPForMagicIP(A("8.8.8.8")), Addr{});
  EXPECT_EQ(c.ConnectorRealIPForTransitIPConnection(A("100.64.0.1"), A("169.254.10.3")).error(),
            errUnmappedSrcAndTransitIP);
  EXPECT_EQ(*c.ConnectorRealIPForTransitIPConnection(A("100.64.0.1"), A("169.254.99.3")), Addr{});
  std::vector<std::string> got;
  for (const Prefix& p : c.getMagicRange()) got.push_back(p.String());
  EXPECT_THAT(got, ElementsAre("100.80.0.0/24", "fd7a:115c:a1e0:a99c::/120"));
}

// ---- pools ----

IPSet setOf(std::vector<std::string> ranges) {
  ipnlocal::IPSetBuilder b;
  for (const std::string& r : ranges) b.AddRange(*parseIPRange(r));
  return b.Build();
}

TEST(Conn25Pool, DrawReturnCapacity) {
  std::optional<ippool> absent;
  EXPECT_EQ(ippool().next().error(), errUninitializedPool);
  ippool empty(IPSet{});
  EXPECT_EQ(empty.next().error(), errPoolExhausted);

  ippool p(setOf({"10.0.0.1-10.0.0.2", "10.0.1.7-10.0.1.7"}));
  std::vector<std::string> drawn;
  for (int i = 0; i < 3; i++) drawn.push_back(p.next()->String());
  EXPECT_THAT(drawn, ElementsAre("10.0.0.1", "10.0.0.2", "10.0.1.7"));
  EXPECT_EQ(p.next().error(), errPoolExhausted);
  EXPECT_FALSE(p.returnAddr(A("10.0.0.2")));
  EXPECT_EQ(p.returnAddr(A("10.0.0.2")), errAlreadyReturned);
  EXPECT_EQ(p.returnAddr(A("10.9.9.9")), errNotOurAddress);
  EXPECT_EQ(p.next()->String(), "10.0.0.2");  // wraps to the first range, skips those in use
  EXPECT_EQ(p.inUseCount(), 3u);

  EXPECT_EQ(ippool(setOf({"10.0.0.0-10.255.255.255"})).capacity(), 16777216);
  EXPECT_EQ(ippool(setOf({"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"})).capacity(), INT64_MAX);
  EXPECT_EQ(ippool(setOf({"fd00::-fd00::ffff:ffff:ffff:ffff"})).capacity(), INT64_MAX);
  EXPECT_EQ(ippool().capacity(), 0);
}

// reconfig takes the old pool over and returns the one to use from then on, so the caller must
// store the result in place of the pool it moved in.
TEST(Conn25Pool, Reconfig) {
  IPSet s = setOf({"10.0.0.1-10.0.0.4"});
  auto p = ippool::reconfig(std::nullopt, &s);
  EXPECT_EQ(p->next()->String(), "10.0.0.1");
  p = ippool::reconfig(std::move(p), &s);  // same ranges: cursor kept
  EXPECT_EQ(p->next()->String(), "10.0.0.2");
  IPSet s2 = setOf({"10.0.0.1-10.0.0.3"});
  p = ippool::reconfig(std::move(p), &s2);  // new ranges: addresses in use stay reserved
  EXPECT_EQ(p->next()->String(), "10.0.0.3");
  EXPECT_EQ(p->next().error(), errPoolExhausted);
  // An address drawn before both reconfigs can still be returned, because its in-use mark was
  // carried over.
  EXPECT_FALSE(p->returnAddr(A("10.0.0.1")));
}

// ---- client ----

class ClientTest : public ::testing::Test {
 protected:
  // Two v4 magic addresses against nine v4 transit addresses: the magic pool runs out first, so a
  // third live destination is enough to test exhaustion and reclaiming.
  ClientTest() : c(types::logger::Discard, clock) {
    c.reconfig(mustConfig(
        {R"({"name":"app","domains":["a.example","*.w.example"],"connectors":["tag:k"]})"},
        {R"({"v4MagicIPPool":["100.80.0.1-100.80.0.2"],"v4TransitIPPool":["169.254.10.1-169.254.10.9"],"v6MagicIPPool":["fd00::1-fd00::9"],"v6TransitIPPool":["fe80::1-fe80::9"]})"}));
  }
  // Domain and destination together are the key of an assignment: the same pair gives the same
  // addresses again, and a change in either gives new ones. The clock steps in the tests are
  // measured against the default ttl of 60 s.
  base::Result<addrs> reserve(std::string_view domain, std::string_view dst,
                              base::Duration ttl = 60 * base::Second) {
    return c.client_.reserveAddresses("app", fq(domain), A(dst), ttl);
  }
  size_t queued() { return c.client_.queue().Len(); }
  // Takes one registration off the queue as the send loop does.
  addrs take() {
    auto a = c.client_.queue().TryRecv();
    EXPECT_TRUE(a);
    return a ? *a : addrs{};
  }
  // Connectors are told apart by key, so keyByte goes into both the key and the stable ID; two
  // calls with the same byte describe the same connector.
  larkcfg::NodeView connectorNode(uint8_t keyByte) {
    auto n = std::make_shared<larkcfg::Node>();
    std::array<uint8_t, 32> raw{};
    raw[0] = keyByte;
    n->Key = types::key::NodePublicFromRaw32(raw);
    n->StableID = larkcfg::StableNodeID("k" + std::to_string(keyByte));
    return larkcfg::NodeView(n);
  }
  // Declared before c, so it is built first and destroyed last; c is handed a reference to it.
  base::FakeClock clock;
  Conn25 c;
};

TEST_F(ClientTest, AssignmentsAndLifetime) {
  auto a1 = reserve("a.example.", "192.0.2.1");
  ASSERT_TRUE(a1) << a1.error().String();
  EXPECT_EQ(a1->magic.String(), "100.80.0.1");
  EXPECT_EQ(a1->transit.String(), "169.254.10.1");
  EXPECT_EQ(queued(), 1u);
  auto again = reserve("a.example.", "192.0.2.1");
  EXPECT_EQ(again->magic, a1->magic);
  EXPECT_EQ(again->transit, a1->transit);
  EXPECT_EQ(queued(), 1u);  // one copy pending at a time
  auto other = reserve("b.w.example.", "192.0.2.1");
  EXPECT_NE(other->magic, a1->magic);
  // Two magic addresses only: a third destination fails until one is reclaimed.
  EXPECT_EQ(reserve("a.example.", "192.0.2.3").error(), errPoolExhausted);
  EXPECT_EQ(c.client_.transitIPForMagicIP(a1->magic), a1->transit);

  // Expired and idle for over 2 minutes (never carried a flow): reclaimed.
  c.client_.flowCreated(a1->transit);
  clock.Advance(61 * base::Second);
  auto a3 = reserve("a.example.", "192.0.2.3");
  ASSERT_TRUE(a3) << a3.error().String();
  EXPECT_EQ(a3->magic, other->magic);  // the idle one went back; a1 carries a flow
  EXPECT_TRUE(c.client_.transitIPForMagicIP(a1->magic));
  // The flow ends; a minute later a1 is still not reclaimed (its expiry moved by 24 h).
  c.client_.flowRemoved(a1->transit);
  // This lands exactly on a3's expiry (made at 61 s with 60 s to live, now 121 s), and an
  // assignment is still held at that instant. With a1 held by its extension, neither magic address
  // is free.
  clock.Advance(1 * base::Minute);
  EXPECT_EQ(reserve("a.example.", "192.0.2.4").error(), errPoolExhausted);
  // a1's extension ran from the end of its flow at 61 s, so this step, to 24 h and 122 s, takes
  // both a1 and a3 past their expiry.
  clock.Advance(24 * base::Hour + base::Second);
  EXPECT_TRUE(reserve("a.example.", "192.0.2.4"));
  // Passes in both cases: when the old magic address has no mapping now, and when it was handed
  // out again with another transit address.
  EXPECT_FALSE(c.client_.transitIPForMagicIP(a1->magic) == a1->transit);
}

// The answer's TTL: the upstream's, but never beyond the assignment's lifetime, after which
// the magic address may stand for another destination.
TEST_F(ClientTest, AnswerTTLBoundedByLifetime) {
  dnsmessage::Header h{.ID = 7, .Response = true};
  auto q = dnsmessage::Question{*dnsmessage::Name::FromText("a.example."), 1, 1};
  struct {
    // Answer and record are bounded separately: ttl 0 is answered as 0 while the record lives 60
    // s, 300 gives 300 s for both, and seven days (604800 s) is cut to 72 h (259200 s) for both.
    uint32_t ttl, want;
    const char* dst;
  } cases[] = {{0, 0, "192.0.2.1"}, {300, 300, "192.0.2.2"}, {7 * 86400, 72 * 3600, "192.0.2.3"}};
  for (const auto& tc : cases) {
    // Three destinations do not fit into two magic addresses, and the clock stands still so
    // nothing expires. Emptying the client lets each case start with a free pool.
    c.client_.reset();
    c.client_.reconfig();
    dnsResponseRewrite rw{fq("a.example."), A(tc.dst), tc.ttl};
    auto out = c.client_.rewriteDNSResponse("app", h, std::span(&q, 1), std::span(&rw, 1));
    ASSERT_TRUE(out) << out.error().String();
    dnsmessage::Parser p;
    dnsmessage::Header gotH;
    ASSERT_FALSE(p.Start({reinterpret_cast<const uint8_t*>(out->data()), out->size()}, gotH));
    ASSERT_FALSE(p.SkipQuestions());
    dnsmessage::ResourceHeader rh;
    ASSERT_FALSE(p.NextResource(rh));
    EXPECT_EQ(rh.TTL, tc.want) << tc.ttl;
    // Copies expiresAt out while the lock is held, so the pointer into the table is not used after
    // it.
    auto rec = c.client_.withLock([&](addrAssignments& as, auto&...) {
      return as.lookupByDomainDst({fq("a.example."), A(tc.dst)})->expiresAt;
    });
    base::Duration life = rec.Sub(clock.Now());
    EXPECT_EQ(life, tc.ttl < 60 ? 60 * base::Second
                                : std::min<base::Duration>(int64_t{tc.ttl} * base::Second,
                                                           72 * base::Hour));
  }
}

// A registration that failed or could not be queued goes out again with the next DNS answer;
// one the connector accepted does not.
TEST_F(ClientTest, UnacceptedRegistrationRequeued) {
  auto a = reserve("a.example.", "192.0.2.1");
  // take() stands for the send loop, and registrationDone() follows it however the attempt ended.
  // It closes the attempt, after which the next reserve decides whether the assignment must be
  // queued again.
  addrs sent = take();
  EXPECT_EQ(sent.transit, a->transit);
  c.client_.registrationDone(sent);  // the connector refused or was unreachable
  EXPECT_TRUE(reserve("a.example.", "192.0.2.1"));
  EXPECT_EQ(queued(), 1u);
  sent = take();
  // Acceptance is recorded before registrationDone(), so the assignment already counts as
  // registered when the attempt closes and the next reserve queues nothing.
  ASSERT_FALSE(c.client_.addTransitIPForConnector(sent, connectorNode(1)));
  c.client_.registrationDone(sent);
  EXPECT_TRUE(reserve("a.example.", "192.0.2.1"));
  EXPECT_EQ(queued(), 0u);

  // A full queue fails the answer; the record stays and the next answer queues it.
  Conn25 small(types::logger::Discard, clock);
  // Uses the 256-address default pools, because the fixture's two magic addresses would run out
  // long before the queue fills.
  small.reconfig(mustConfig({R"({"name":"app","domains":["a.example"]})"}));
  // The queue holds 64 registrations. Each destination must differ, since a repeated one would not
  // be queued a second time.
  for (int i = 0; i < 64; i++) {
    ASSERT_TRUE(small.client_.reserveAddresses("app", fq("a.example."),
                                               A("198.51.100." + std::to_string(i)), {}));
  }
  EXPECT_EQ(small.client_.reserveAddresses("app", fq("a.example."), A("192.0.2.9"), {}).error(),
            errQueueFull);
  EXPECT_EQ(small.client_.reserveAddresses("app", fq("a.example."), A("192.0.2.9"), {}).error(),
            errQueueFull);
  (void)small.client_.queue().TryRecv();
  EXPECT_TRUE(small.client_.reserveAddresses("app", fq("a.example."), A("192.0.2.9"), {}));
  EXPECT_EQ(small.client_.queue().Len(), 64u);
  small.client_.closeQueue();
  EXPECT_EQ(small.client_.reserveAddresses("app", fq("a.example."), A("192.0.2.10"), {}).error(),
            errQueueFull);
}

TEST_F(ClientTest, ResetDropsQueuedRegistrations) {
  ASSERT_TRUE(reserve("a.example.", "192.0.2.1"));
  ASSERT_TRUE(reserve("a.example.", "192.0.2.2"));
  EXPECT_EQ(queued(), 2u);
  c.client_.reset();
  EXPECT_EQ(queued(), 0u);
  EXPECT_TRUE(reserve("a.example.", "192.0.2.1"));
  EXPECT_EQ(queued(), 1u);
}

TEST_F(ClientTest, ConnectorMappings) {
  auto a = reserve("a.example.", "192.0.2.1");
  addrs sent = take();
  // An assignment alone adds nothing to a connector's allowed IPs; the transit address joins them
  // once that connector has accepted it.
  EXPECT_THAT(c.client_.extraWireGuardAllowedIPs(connectorNode(1)->Key), IsEmpty());
  EXPECT_EQ(c.client_.addTransitIPForConnector(sent, larkcfg::NodeView()).String(),
            "node with stable ID \"\" does not have a key");
  ASSERT_FALSE(c.client_.addTransitIPForConnector(sent, connectorNode(1)));
  EXPECT_THAT(c.client_.extraWireGuardAllowedIPs(connectorNode(1)->Key),
              ElementsAre(*base::netip::ParsePrefix("169.254.10.1/32")));
  // Accepted again by another connector: the transit address leads to that one only.
  ASSERT_FALSE(c.client_.addTransitIPForConnector(sent, connectorNode(2)));
  EXPECT_THAT(c.client_.extraWireGuardAllowedIPs(connectorNode(1)->Key), IsEmpty());
  EXPECT_THAT(c.client_.extraWireGuardAllowedIPs(connectorNode(2)->Key), ::testing::SizeIs(1));
  // Reclaimed: the transit address leaves the connector's set at once, and a late acceptance
  // of the old assignment is refused even when the address is handed out again.
  clock.Advance(5 * base::Minute);
  // The first assignment still holds one of the two magic addresses, so the second of these
  // reservations can succeed only by reclaiming it. Five minutes is well past its 60 s ttl.
  ASSERT_TRUE(reserve("a.example.", "192.0.2.2"));
  ASSERT_TRUE(reserve("a.example.", "192.0.2.3"));
  EXPECT_THAT(c.client_.extraWireGuardAllowedIPs(connectorNode(2)->Key), IsEmpty());
  EXPECT_EQ(c.client_.addTransitIPForConnector(sent, connectorNode(2)).String(),
            "transit IP is not already known");

  // A reject from a connector queues the assignment of that transit address again.
  while (c.client_.queue().TryRecv()) {
  }
  // Copies one assignment out under the lock. The loop above emptied the queue without reporting
  // back, so registrationDone() closes the attempt before the resend is tried.
  auto cur = c.client_.withLock([](addrAssignments& as, auto&...) { return *as.all()[0]; });
  c.client_.registrationDone(cur);
  c.client_.resendTransitIPMapping(cur.transit);
  // No assignment has this transit address, so the resend adds nothing and the count stays at one.
  c.client_.resendTransitIPMapping(A("169.254.10.200"));
  EXPECT_EQ(queued(), 1u);
}

// ---- connector ----

larkcfg::NodeView peerNode(std::vector<std::string> addrs) {
  auto n = std::make_shared<larkcfg::Node>();
  n->StableID = larkcfg::StableNodeID("peer");
  std::vector<Prefix> ps;
  for (const std::string& a : addrs) ps.push_back(*base::netip::ParsePrefix(a));
  n->Addresses = ps;
  return larkcfg::NodeView(n);
}

TEST(Conn25Connector, RequestCodes) {
  base::FakeClock clock;
  Conn25 c(types::logger::Discard, clock);
  larkcfg::NodeView peer = peerNode({"100.64.0.2/32", "fd7a:115c:a1e0::2/128"});
  // The capability for gone is granted although no app has that name, which separates a missing
  // app from a missing permission.
  larkcfg::PeerCapMap caps{{appPeerCap("app"), std::nullopt}, {appPeerCap("gone"), std::nullopt}};
  std::vector<Prefix> self{*base::netip::ParsePrefix("100.64.0.9/32"),
                           *base::netip::ParsePrefix("fd7a:115c:a1e0::9/128")};
  auto req = [](std::string t, std::string d, std::string app = "app") {
    return TransitIPRequest{A(t), A(d), app};
  };
  // Sends the list as one request, so duplicates are judged within a single call, and checks each
  // message against its code.
  auto codes = [&](const larkcfg::NodeView& p, std::vector<TransitIPRequest> rs) {
    std::vector<int> out;
    for (const auto& r : c.handleConnectorTransitIPRequest(p, caps, self, rs)) {
      out.push_back(r.Code);
      EXPECT_EQ(r.Message, transitIPMessage(r.Code));
    }
    return out;
  };
  EXPECT_THAT(codes(peer, {req("169.254.10.1", "192.0.2.1")}), ElementsAre(5));
  c.reconfig(mustConfig({R"({"name":"app","domains":["a.example"]})"}));
  EXPECT_THAT(codes(peer,
                    {
                        req("169.254.10.1", "192.0.2.1"),
                        req("169.254.10.1", "192.0.2.2"),           // duplicate
                        req("169.254.10.2", "192.0.2.2", "other"),  // no capability
                        req("169.254.10.3", "192.0.2.2", "gone"),   // capability, no app
                        req("169.254.10.3", "fd00::1"),             // families
                        req("169.254.99.1", "192.0.2.1"),           // not in pool
                        req("::ffff:169.254.10.4", "::ffff:192.0.2.4"),
                    }),
              ElementsAre(0, 2, 6, 5, 4, 7, 0));
  // A refused entry does not count as handed over.
  EXPECT_THAT(
      codes(peer, {req("169.254.10.5", "192.0.2.1", "other"), req("169.254.10.5", "192.0.2.1")}),
      ElementsAre(6, 0));
  // Families: checks run 4, 7, 3.
  larkcfg::NodeView v6only = peerNode({"fd7a:115c:a1e0::3/128", "100.64.0.3/24"});
  EXPECT_THAT(codes(v6only, {req("169.254.10.1", "192.0.2.1"), req("169.254.99.9", "192.0.2.1")}),
              ElementsAre(3, 7));
  EXPECT_EQ(c.connector_.realIPForTransitIPConnection(A("100.64.0.2"), A("169.254.10.4")),
            A("192.0.2.4"));
  EXPECT_FALSE(c.connector_.realIPForTransitIPConnection(A("100.64.0.3"), A("169.254.10.4")));
}

// A permitted peer may reach the app's servers through the connector, never the connector
// itself, its links or special addresses.
TEST(Conn25Connector, RefusedDestinations) {
  base::FakeClock clock;
  Conn25 c(types::logger::Discard, clock);
  c.reconfig(mustConfig({R"({"name":"app","domains":["a.example"]})"}));
  larkcfg::NodeView peer = peerNode({"100.64.0.2/32", "fd7a:115c:a1e0::2/128"});
  larkcfg::PeerCapMap caps{{appPeerCap("app"), std::nullopt}};
  std::vector<Prefix> self{*base::netip::ParsePrefix("100.64.0.9/32"),
                           *base::netip::ParsePrefix("fd7a:115c:a1e0::9/128")};
  struct {
    const char* transit;
    const char* dst;
    int want;
  } cases[] = {
      {"169.254.10.1", "0.0.0.0", 6},
      {"169.254.10.1", "127.0.0.1", 6},
      {"169.254.10.1", "224.0.0.251", 6},
      {"169.254.10.1", "255.255.255.255", 6},
      {"169.254.10.1", "169.254.169.254", 6},
      {"169.254.10.1", "100.64.0.9", 6},
      {"169.254.10.1", "::ffff:127.0.0.1", 6},
      {"fe80::a:1", "::", 6},
      {"fe80::a:1", "::1", 6},
      {"fe80::a:1", "ff02::1", 6},
      {"fe80::a:1", "fe80::1", 6},
      {"fe80::a:1", "fd7a:115c:a1e0::9", 6},
      {"169.254.10.1", "192.0.2.1", 0},
      {"fe80::a:1", "2001:db8::1", 0},
  };
  // Each case is a call of its own, so using a transit address again replaces the mapping and does
  // not count as a duplicate.
  for (const auto& tc : cases) {
    auto r = c.handleConnectorTransitIPRequest(peer, caps, self,
                                               {TransitIPRequest{A(tc.transit), A(tc.dst), "app"}});
    EXPECT_EQ(r[0].Code, tc.want) << tc.dst;
  }
  EXPECT_FALSE(c.connector_.realIPForTransitIPConnection(A("100.64.0.2"), A("fe80::a:1")) ==
               A("fe80::1"));
}

TEST(Conn25Connector, Expiry) {
  base::FakeClock clock;
  Conn25 c(types::logger::Discard, clock);
  c.reconfig(mustConfig({R"({"name":"app","domains":["a.example"]})"}));
  larkcfg::NodeView peer = peerNode({"100.64.0.2/32"});
  larkcfg::PeerCapMap caps{{appPeerCap("app"), std::nullopt}};
  auto reg = [&](const char* t, const char* d) {
    return c
        .handleConnectorTransitIPRequest(peer, caps, {}, {TransitIPRequest{A(t), A(d), "app"}})[0]
        .Code;
  };
  ASSERT_EQ(reg("169.254.10.1", "192.0.2.1"), 0);
  clock.Advance(30 * base::Minute);
  ASSERT_EQ(reg("169.254.10.2", "192.0.2.2"), 0);
  ASSERT_EQ(reg("169.254.10.1", "192.0.2.7"), 0);  // replaces and restarts its hour
  // Both mappings now date from minute 30, the first because it was replaced. At minute 89 they
  // are 59 minutes old and stay; one minute later they are exactly an hour old, which is enough to
  // go.
  clock.Advance(59 * base::Minute);
  EXPECT_EQ(c.connector_.expireTransitIPs(clock.Now()), 0u);
  clock.Advance(1 * base::Minute);
  EXPECT_EQ(c.connector_.expireTransitIPs(clock.Now()), 2u);
  EXPECT_TRUE(c.connector_.mappings().empty());

  // More mappings than the sweep's batch of 100, so a single call must go on through batches of
  // 100, 100 and 50.
  for (int i = 0; i < 250; i++) {
    ASSERT_EQ(reg(("169.254.10." + std::to_string(i)).c_str(), "192.0.2.1"), 0);
  }
  EXPECT_EQ(c.connector_.mappings().size(), 250u);
  EXPECT_EQ(c.connector_.expireTransitIPs(clock.Now().Add(base::Hour)), 250u);
}

// ---- peer-API handler ----

struct Served {
  int code;
  std::string body;
};

// Runs one request through the handler with a recorder in place of a connection. The caller is a
// fixed peer allowed to use app, and a status left at 0 is read as 200.
Served serve(extension* e, std::string method, std::string body) {
  tempfork::httprec::ResponseRecorder w;
  w.Body.emplace();
  auto r = base::http::NewRequest(base::Background(), method,
                                  "http://100.64.0.9/v0/connector/transit-ip",
                                  base::http::BodyOf(std::move(body)));
  larkcfg::PeerCapMap caps{{appPeerCap("app"), std::nullopt}};
  serveConnectorTransitIP(e, peerNode({"100.64.0.2/32"}), caps, larkcfg::NodeView(), w, *r);
  return {w.Code == 0 ? 200 : w.Code, *w.Body};
}

class NoBackend : public ipnext::SafeBackend {
 public:
  base::Clock& Clock() override { return clock; }
  lkd::System* Sys() override { return nullptr; }
  std::string LarkspireVarRoot() override { return ""; }
  base::FakeClock clock;
};

TEST(Conn25Handler, TransitIPRoute) {
  EXPECT_EQ(serve(nullptr, "POST", "{}").body, "miswired\n");
  NoBackend b;
  // e is given references to b and its clock, so b is declared first and outlives it.
  extension e(types::logger::Discard, b, b.clock);
  // The GET is answered with 503 and not 405, so configuration is checked before the method.
  Served s = serve(&e, "GET", "");
  EXPECT_EQ(s.code, 503);
  EXPECT_EQ(s.body, "conn25 not configured\n");
  e.core().reconfig(mustConfig({R"({"name":"app","domains":["a.example"]})"}));
  s = serve(&e, "GET", "");
  EXPECT_EQ(s.code, 405);
  EXPECT_EQ(s.body, "Method should be POST\n");
  EXPECT_EQ(serve(&e, "POST", "{}").body, "{}");
  // The text after the JSON object is ignored. The first entry succeeds, and its zero code and
  // empty message are left out of the reply, hence {}; the second uses the same transit address
  // again within one request.
  s = serve(
      &e, "POST",
      R"({"transitIPs":[{"transitIP":"169.254.10.1","destinationIP":"192.0.2.1","app":"app"},{"transitIP":"169.254.10.1","destinationIP":"192.0.2.1","app":"app"}]} trailing)");
  EXPECT_EQ(s.code, 200);
  EXPECT_EQ(
      s.body,
      R"({"transitIPs":[{},{"code":2,"message":"Duplicate transit address in ConnectorTransitIPRequest"}]})");
  // The JSON would be valid, but the padding alone is as long as the limit, so the closing
  // brackets fall beyond it and decoding fails as for broken input.
  std::string big = R"({"transitIPs":[)" + std::string(kMaxTransitIPBody, ' ') + "]}";
  s = serve(&e, "POST", big);
  EXPECT_EQ(s.code, 400);
  EXPECT_EQ(s.body, "Error decoding JSON\n");
  // An address that does not parse fails the whole request, not just its own entry.
  EXPECT_EQ(serve(&e, "POST", R"({"transitIPs":[{"transitIP":"x"}]})").code, 400);
}

}  // namespace
}  // namespace feature::conn25

/*
 * Drives a Resolver through Query and checks the decoded replies, the logged lines and the closed
 * state, then calls the log form and the helper functions directly. Fixture builds the resolver
 * with its tables, a node-name source and a log sink; Ask turns a name and type into wire bytes,
 * sends them and decodes the reply. Fixture configures no routes, so a forwarded name comes back
 * as a server failure, which tells it apart from a name answered out of the tables. The forwarding
 * test installs a route and an in-memory transport instead.
 */
#include "net/dns/resolver/resolver.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/io/io.h"
#include "health/tracker.h"
#include "net/lkdial/lkdial.h"
#include "net/netmon/netmon.h"
#include "net/dns/resolver/testutil_test.h"
#include "util/eventbus/bus.h"

namespace net::dns::resolver {
namespace {

namespace dm = dnsmessage;

using base::netip::MustParseAddr;
using testutil::MakeQuery;
using testutil::QueryOpts;
using testutil::ReadReply;
using testutil::upstream;

// Node names from the backend, beside the configured hosts.
class fakeMagic : public RurerUZOHosts {
 public:
  // This name is absent from Fixture's Hosts, so an address for it can come only from this source.
  // The comparison is exact and includes the trailing dot.
  std::optional<std::vector<Addr>> LookupHost(const FQDN& name) override {
    if (name.String() == "live.mesh.test.") return std::vector{MustParseAddr("100.64.0.9")};
    return std::nullopt;
  }
  std::optional<FQDN> LookupPTR(const Addr& ip) override {
    if (ip == MustParseAddr("100.64.0.9")) return FQDN("live.mesh.test.");
    return std::nullopt;
  }
  bool SubdomainHost(const FQDN& name) override { return name.String() == "live.mesh.test."; }
};

// The logger captures this, so a Fixture has to stay where it was built; logs is shared with that
// logger and is read and written under mu.
struct Fixture {
  std::shared_ptr<util::eventbus::Bus> bus = util::eventbus::New();
  std::shared_ptr<Resolver> r;
  std::mutex mu;
  std::vector<std::string> logs;
  Fixture() {
    auto d = std::make_shared<net::lkdial::Dialer>();
    // Has to come before Resolver::New, which stops the process when the dialer has no network
    // monitor.
    d->SetNetMon(net::netmon::Monitor::NewStatic());
    types::logger::Logf logf = [this](std::string_view f, std::span<const types::logger::Arg> a) {
      std::lock_guard lk(mu);
      logs.push_back(types::logger::FormatLine(f, a));
    };
    r = Resolver::New(logf, nullptr, d, health::NewTracker(bus), nullptr);
    Config cfg;
    auto ip = [](const char* s) { return MustParseAddr(s); };
    // The order of the addresses matters: the ANY row expects only the first one, 100.64.0.1.
    cfg.Hosts[FQDN("node.mesh.test.")] = {ip("100.64.0.1"), ip("fd7a:115c:a1e0::1")};
    // With no IPv4 address, an A query shows the case of a known name without data: success, no
    // answers and an SOA.
    cfg.Hosts[FQDN("six.mesh.test.")] = {ip("fd7a:115c:a1e0::6")};
    cfg.Hosts[FQDN("sub.other.test.")] = {ip("100.64.0.2")};
    cfg.LocalDomains = {FQDN("mesh.test."), FQDN("64.100.in-addr.arpa.")};
    // The two "empty" names have no Hosts entry, so their subdomains have no addresses to inherit.
    // What follows depends on the suffix: below mesh.test. it is a name error, below other.test.
    // the query is forwarded.
    cfg.SubdomainHosts = {FQDN("node.mesh.test."), FQDN("empty.mesh.test."),
                          FQDN("empty.other.test.")};
    EXPECT_FALSE(r->SetConfig(cfg));
    r->SetRurerUZOHosts(std::make_shared<fakeMagic>());
  }
  testutil::Reply Ask(std::string_view name, uint16_t type, QueryOpts o = {}) {
    auto q = MakeQuery(name, type, o);
    auto res = r->Query(base::Background(), testutil::Bytes(q), "udp",
                        base::netip::AddrPortFrom(MustParseAddr("100.64.0.5"), 5353));
    // An error from Query is recorded with the name and a default Reply is returned, so the empty
    // result is never dereferenced.
    EXPECT_TRUE(res.has_value()) << name;
    if (!res) return {};
    return ReadReply(testutil::Bytes(*res));
  }
};

constexpr uint8_t kServFail = dm::kRCodeServerFailure;  // what a forwarded query gets here

TEST(Resolver, LocalAnswers) {
  Fixture f;
  const std::string soaMesh = "SOA 10 mesh.test. mesh.test. mesh.test. 10 10 10 10";
  // Authority is compared for each row, so leaving it out asserts that the reply carries none.
  struct Case {
    std::string name;
    uint16_t type;
    uint8_t rcode;
    std::vector<std::string> answers;
    std::vector<std::string> authority = {};
  } cases[] = {
      {"rureruzo.localhost-larkspire-daemon.", dm::kTypeA, 0, {"A 5 100.100.100.100"}},
      {"RureRUZO.localhost-larkspire-daemon.", dm::kTypeAAAA, 0, {"AAAA 5 fd7a:115c:a1e0:0:0:0:0:53"}},
      {"100.100.100.100.in-addr.arpa.", dm::kTypePTR, 0,
       {"PTR 5 rureruzo.localhost-larkspire-daemon."}},
      {"3.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.", dm::kTypePTR,
       0, {"PTR 5 rureruzo.localhost-larkspire-daemon."}},
      {"node.mesh.test.", dm::kTypeA, 0, {"A 5 100.64.0.1"}},
      {"Node.Mesh.Test.", dm::kTypeAAAA, 0, {"AAAA 5 fd7a:115c:a1e0:0:0:0:0:1"}},
      {"node.mesh.test.", dm::kTypeALL, 0, {"A 5 100.64.0.1"}},  // the first address only
      {"node.mesh.test.", dm::kTypeMX, 0, {}},                    // no SOA
      {"node.mesh.test.", dm::kTypeNS, dm::kRCodeNotImplemented, {}},
      {"six.mesh.test.", dm::kTypeA, 0, {}, {soaMesh}},
      {"missing.mesh.test.", dm::kTypeA, dm::kRCodeNameError, {}, {soaMesh}},
      {"x.onion.", dm::kTypeA, dm::kRCodeNameError, {}},
      {"x.y.node.mesh.test.", dm::kTypeA, 0, {"A 5 100.64.0.1"}},
      {"a.empty.mesh.test.", dm::kTypeA, dm::kRCodeNameError, {}, {soaMesh}},
      {"a.empty.other.test.", dm::kTypeA, kServFail, {}},
      {"live.mesh.test.", dm::kTypeA, 0, {"A 5 100.64.0.9"}},
      {"a.live.mesh.test.", dm::kTypeA, 0, {"A 5 100.64.0.9"}},
      {"9.0.64.100.in-addr.arpa.", dm::kTypePTR, 0, {"PTR 5 live.mesh.test."}},
      {"1.0.64.100.in-addr.arpa.", dm::kTypePTR, 0, {"PTR 5 node.mesh.test."}},
      {"7.0.64.100.in-addr.arpa.", dm::kTypePTR, dm::kRCodeNameError, {},
       {"SOA 10 64.100.in-addr.arpa. 64.100.in-addr.arpa. 64.100.in-addr.arpa. 10 10 10 10"}},
      {"1.0.0.0.0.4.2.6.6.9.d.c.3.4.8.4.2.1.b.a.0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.", dm::kTypePTR,
       0, {"PTR 5 node.mesh.test."}},  // the 4-to-6 form of 100.64.0.1
      {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.", dm::kTypePTR,
       0, {"PTR 5 node.mesh.test."}},
      // Forwarded: 31 nibbles, a non-hex nibble, DNS-SD browse names, names under no arpa tree.
      {"0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.", dm::kTypePTR,
       kServFail, {}},
      {"g.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.", dm::kTypePTR,
       kServFail, {}},
      {"b._dns-sd._udp.0.0.64.100.in-addr.arpa.", dm::kTypePTR, dm::kRCodeNameError, {}},
      {"node.mesh.test.", dm::kTypePTR, kServFail, {}},
      {"example.com.", dm::kTypeA, kServFail, {}},
      // A dot inside a label is no label boundary: not the mesh name it resembles.
      {"node\\.mesh.test.", dm::kTypeA, dm::kRCodeNameError, {}, {soaMesh}},
      // Site-mapped names.
      {"10-1-2-3-via-7.", dm::kTypeAAAA, 0, {"AAAA 5 fd7a:115c:a1e0:b1a:0:7:a01:203"}},
      {"10-1-2-3-via-0x7.", dm::kTypeAAAA, 0, {"AAAA 5 fd7a:115c:a1e0:b1a:0:7:a01:203"}},
      {"10-1-2-3-via-7.", dm::kTypeA, 0, {}},
      {"10-1-2-3-via-7.node.larkspire.net.", dm::kTypeAAAA, 0,
       {"AAAA 5 fd7a:115c:a1e0:b1a:0:7:a01:203"}},
      {"10-1-2-3-via-7.larkspire.net.", dm::kTypeAAAA, kServFail, {}},
      {"10-1-2-3-via-7.example.com.", dm::kTypeAAAA, kServFail, {}},
  };
  // The rows share one Fixture, so a query must not change what later rows see. An undecodable
  // reply ends the test, while a wrong field only marks its row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " type " + std::to_string(c.type));
    auto r = f.Ask(c.name, c.type);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.h.RCode, c.rcode);
    EXPECT_EQ(r.h.ID, 0x1234);
    EXPECT_TRUE(r.h.Response);
    EXPECT_EQ(r.questions, 1);
    EXPECT_EQ(r.qname, c.name);  // echoed in its received case
    EXPECT_EQ(r.answers, c.answers);
    EXPECT_EQ(r.authority, c.authority);
  }
}

// Malformed input still yields a reply with a format error; Query itself does not fail.
TEST(Resolver, FormatErrors) {
  Fixture f;
  // Twelve bytes are exactly a DNS header. Only the first ID byte is set, so the question count is
  // zero, and the expected log line shows these bytes in hex.
  std::string noQuestion(12, '\0');
  noQuestion[0] = 0x42;
  std::string resp = MakeQuery("node.mesh.test.", dm::kTypeA, {.response = true});
  // The question can be read and is echoed, but its name is not acceptable; hence one question in
  // the reply.
  std::string badName = MakeQuery("a b.mesh.test.", dm::kTypeA);
  struct Case {
    const char* name;
    std::string msg;
    int questions;
  } cases[] = {
      {"no question", noQuestion, 0},
      {"response bit", resp, 0},
      {"name with a space", badName, 1},
      {"truncated question", MakeQuery("node.mesh.test.", dm::kTypeA).substr(0, 20), 0},
      {"short header", std::string("\x42\x42\x01", 3), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = f.r->Query(base::Background(), testutil::Bytes(c.msg), "udp", {});
    ASSERT_TRUE(res.has_value());
    auto r = ReadReply(testutil::Bytes(*res));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.h.RCode, dm::kRCodeFormatError);
    EXPECT_EQ(r.questions, c.questions);
    EXPECT_TRUE(r.answers.empty() && r.authority.empty());
  }
  // The indexes follow the order of the first two cases, and nothing may be logged before them,
  // not even while Fixture is set up.
  std::lock_guard lk(f.mu);
  ASSERT_FALSE(f.logs.empty());
  EXPECT_EQ(f.logs[0], "resolver: parseQuery(420000000000000000000000): no DNS questions");
  // Searching backwards from position 0 makes this a prefix test; 1234 is the query's ID in hex.
  EXPECT_EQ(f.logs[1].rfind("resolver: parseQuery(1234", 0), 0u) << f.logs[1];
  EXPECT_NE(f.logs[1].find("): not a DNS query"), std::string::npos) << f.logs[1];
}

TEST(Resolver, ForwardsOtherNamesAndClose) {
  Fixture f;
  std::map<FQDN, std::vector<types::dnstype::Resolver>> routes;
  Config cfg;
  cfg.Routes[FQDN("example.com.")] = {upstream("192.0.2.53")};
  // Replaces the whole configuration, so the fixture's hosts and local domains are gone from here
  // on.
  ASSERT_FALSE(f.r->SetConfig(cfg));
  std::string seenBy;
  f.r->fwd().setSendFuncForTest(
      [&](const base::Context&, const packet& q, const resolverAndDelay& up) {
        seenBy = up.name.Addr;
        std::string ans = q.bs;
        // The top bit of the third header byte marks a response. The ID and question stay those of
        // the query, so the answer still matches it.
        ans[2] |= 0x80;
        return base::Result<std::string>(ans);
      });
  auto q = MakeQuery("www.example.com.", dm::kTypeA);
  auto res = f.r->Query(base::Background(), testutil::Bytes(q), "udp", {});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(seenBy, "192.0.2.53");
  EXPECT_EQ(static_cast<uint8_t>((*res)[2]) & 0x80, 0x80);
  // Apart from the flag byte checked above, the rest of the upstream's message has to arrive
  // unaltered.
  EXPECT_EQ(res->substr(3), q.substr(3));
  // No route: SERVFAIL, authoritative.
  auto r = f.Ask("other.org.", dm::kTypeA);
  EXPECT_EQ(r.h.RCode, dm::kRCodeServerFailure);
  EXPECT_TRUE(r.h.Authoritative);

  f.r->Close();
  // Closing twice must be harmless.
  f.r->Close();
  auto local = MakeQuery("node.mesh.test.", dm::kTypeA);
  auto closed = f.r->Query(base::Background(), testutil::Bytes(local), "udp", {});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().String(), "use of closed network connection");
  // Setting a configuration still reports success after Close.
  EXPECT_FALSE(f.r->SetConfig(Config{}));
}

// Routes print in map order, so a.test. comes first although b.test. was inserted first. Suffixes
// under .arpa are only counted, even one with no resolvers, and Hosts shrinks to its size.
TEST(Resolver, LogForm) {
  Config cfg;
  cfg.Routes[FQDN("b.test.")] = {upstream("1.1.1.1")};
  cfg.Routes[FQDN("a.test.")] = {
      upstream("https://doh.test/q", {MustParseAddr("192.0.2.1"), MustParseAddr("192.0.2.2")}),
      upstream("8.8.8.8")};
  cfg.Routes[FQDN("1.10.in-addr.arpa.")] = {};
  cfg.Hosts[FQDN("h.test.")] = {};
  cfg.LocalDomains = {FQDN("mesh.test."), FQDN("64.100.in-addr.arpa."), FQDN("x.test.")};
  base::io::Buffer buf;
  cfg.WriteToBufioWriter(buf);
  EXPECT_EQ(buf.String(),
            "{Routes:{a.test.:[https://doh.test/q(192.0.2.1 192.0.2.2) 8.8.8.8] b.test.:[1.1.1.1]}"
            "+1arpa Hosts:1 LocalDomains:[mesh.test. x.test.]+1arpa}");
}

TEST(Resolver, HelperTables) {
  EXPECT_EQ(rdnsNameToIPv4("4.3.2.1"), MustParseAddr("1.2.3.4"));
  EXPECT_FALSE(rdnsNameToIPv4("3.2.1"));
  EXPECT_FALSE(rdnsNameToIPv4("::1"));
  // 32 nibbles and 31 dots make 63 bytes, with the nibbles at even positions.
  std::string v6(63, '.');
  for (int i = 0; i < 63; i += 2) v6[i] = '0';
  EXPECT_EQ(rdnsNameToIPv6(v6), MustParseAddr("::"));
  // The length stays 63, so only a check of the separators can reject this.
  v6[1] = '0';  // a digit where a dot belongs
  EXPECT_FALSE(rdnsNameToIPv6(v6));
  // Only the start of the name counts; what follows the prefix may be anything, or nothing.
  for (const char* n : {"b._dns-sd._udp.x.", "lb._dns-sd._udp.", "dr._dns-sd._udp.1.in-addr.arpa."}) {
    EXPECT_TRUE(hasRDNSBonjourPrefix(n)) << n;
  }
  for (const char* n : {"c._dns-sd._udp.x.", "b._dns-sd._tcp.x.", "b."}) {
    EXPECT_FALSE(hasRDNSBonjourPrefix(n)) << n;
  }
  // The site number takes its base from its prefix: 010 is octal 8 and 0b11 is 3. It has to fit 32
  // bits, so 4294967296, which is 2 to the 32nd, makes the name no site-mapped name.
  struct Via {
    const char* name;
    const char* want;  // "" = zero address, nullptr = not a via name
  } vias[] = {
      {"10-1-2-3-via-7.", "fd7a:115c:a1e0:b1a:0:7:a01:203"},
      {"10-1-2-3-via-010.", "fd7a:115c:a1e0:b1a:0:8:a01:203"},
      {"10-1-2-3-via-0b11.", "fd7a:115c:a1e0:b1a:0:3:a01:203"},
      {"10-1-2-3-via-4294967296.", nullptr},
      {"10-1-2-3-via-x.", nullptr},
      {"1-2-3-via-7.", nullptr},  // under 13 characters
      {"10-1-2-3-via-7.a.larkspire.io.", "fd7a:115c:a1e0:b1a:0:7:a01:203"},
      {"10-1-2-3-via-7.larkspire.io.", nullptr},
  };
  for (const auto& v : vias) {
    auto got = resolveViaDomain(v.name, dm::kTypeAAAA);
    if (!v.want) {
      EXPECT_FALSE(got) << v.name;
    } else {
      ASSERT_TRUE(got) << v.name;
      // An invalid address is compared as an empty string, which keeps it distinct from nullopt.
      EXPECT_EQ(got->IsValid() ? got->String() : "", v.want) << v.name;
    }
  }
  // A type other than A, AAAA or ANY gives nullopt even for a well-formed name, whereas A gives
  // the zero address.
  EXPECT_FALSE(resolveViaDomain("10-1-2-3-via-7.", dm::kTypeTXT));
}

}  // namespace
}  // namespace net::dns::resolver

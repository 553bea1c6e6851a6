// The resolver served over UDP on a namespace address and asked by dig, with tshark's DNS
// dissector reading the same replies off the wire.
#include <gtest/gtest.h>

#include "health/tracker.h"
#include "net/dns/resolver/resolver.h"
#include "net/lkdial/lkdial.h"
#include "net/netmon/netmon.h"
#include "testing/dnsserve/dnsserve.h"
#include "testing/nettest/nettest.h"
#include "util/eventbus/bus.h"

namespace net::dns::resolver {
namespace {

using base::netip::MustParseAddr;
namespace nt = ::testing::nettest;

TEST(ResolverDig, RealClient) {
  LK_NETTEST_REQUIRE_ROOT();
  if (nt::Shell("command -v dig").first != 0) GTEST_SKIP() << "dig (bind9-dnsutils) missing";
  auto bus = util::eventbus::New();
  auto dialer = std::make_shared<net::lkdial::Dialer>();
  dialer->SetNetMon(net::netmon::Monitor::NewStatic());
  auto r = Resolver::New({}, nullptr, dialer, health::NewTracker(bus), nullptr);
  Config cfg;
  cfg.Hosts[FQDN("node.mesh.test.")] = {MustParseAddr("100.64.0.1"),
                                         MustParseAddr("fd7a:115c:a1e0::1")};
  cfg.Hosts[FQDN("six.mesh.test.")] = {MustParseAddr("fd7a:115c:a1e0::6")};
  cfg.LocalDomains = {FQDN("mesh.test."), FQDN("64.100.in-addr.arpa.")};
  ASSERT_FALSE(r->SetConfig(cfg));

  auto srvNS = nt::Netns::New("dnsr");
  auto cliNS = nt::Netns::New("dnsc");
  ASSERT_TRUE(srvNS && cliNS);
  nt::Veth(srvNS.get(), "d0", "10.47.0.1/24", cliNS.get(), "d1", "10.47.0.2/24");
  std::unique_ptr<::testing::dnsserve::UDPServer> srv;
  srvNS->RunIn([&] {
    auto s = ::testing::dnsserve::UDPServer::Listen(
        base::netip::AddrPortFrom(MustParseAddr("10.47.0.1"), 53),
        [&](const base::Context& ctx, std::span<const uint8_t> q, std::string_view fam,
            const base::netip::AddrPort& from) { return r->Query(ctx, q, fam, from); });
    ASSERT_TRUE(s.has_value()) << s.error().String();
    srv = std::move(*s);
  });
  ASSERT_TRUE(srv);
  bool haveTshark = nt::Shell("command -v tshark").first == 0;
  std::unique_ptr<nt::Capture> cap;
  if (haveTshark) cap = nt::Capture::Start(*srvNS, "d0", "udp port 53");

  // dig sets AD in its queries, and a reply keeps the query's AD bit.
  struct Case {
    std::string args;
    std::vector<std::string> want;  // substrings of dig's output
  } cases[] = {
      {"rureruzo.localhost-larkspire-daemon. A",
       {"status: NOERROR", "flags: qr aa ad;",
        "rureruzo.localhost-larkspire-daemon. 5 IN A 100.100.100.100"}},
      {"node.mesh.test. AAAA", {"status: NOERROR", "node.mesh.test. 5 IN AAAA fd7a:115c:a1e0::1"}},
      {"-x 100.64.0.1", {"status: NOERROR", "1.0.64.100.in-addr.arpa. 5 IN PTR node.mesh.test."}},
      {"-x fd7a:115c:a1e0::1", {"status: NOERROR", "IN PTR node.mesh.test."}},
      {"-x 100.100.100.100", {"IN PTR rureruzo.localhost-larkspire-daemon."}},
      {"missing.mesh.test. A",
       {"status: NXDOMAIN", "mesh.test. 10 IN SOA mesh.test. mesh.test. ", " 10 10 10 10"}},
      {"six.mesh.test. A", {"status: NOERROR", "ANSWER: 0", "mesh.test. 10 IN SOA"}},
      {"node.mesh.test. NS", {"status: NOTIMP"}},
      {"+header-only", {"status: FORMERR", "QUERY: 0"}},
      {"10-1-2-3-via-7. AAAA", {"10-1-2-3-via-7. 5 IN AAAA fd7a:115c:a1e0:b1a:0:7:a01:203"}},
      {"+rec node.mesh.test. A", {"flags: qr aa rd ra ad;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto [rc, out] = cliNS->Run("dig +norec +tries=1 +time=2 +noall +comments +answer +authority "
                                "@10.47.0.1 " + c.args);
    EXPECT_EQ(rc, 0) << out;
    // dig separates fields with tabs; compare with single spaces.
    for (char& ch : out) ch = ch == '\t' ? ' ' : ch;
    for (size_t i; (i = out.find("  ")) != std::string::npos;) out.erase(i, 1);
    for (const auto& w : c.want) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
  }
  if (!cap) return;
  std::string pcap = cap->Stop();
  // Every reply dissects cleanly; local answers carry TTL 5, SOAs TTL 10.
  auto [rc, fields] = nt::Shell("tshark -r " + pcap +
                                " -Y 'dns.flags.response == 1' -T fields -e dns.flags.rcode "
                                "-e dns.resp.ttl -e _ws.malformed 2>&1");
  ASSERT_EQ(rc, 0) << fields;
  EXPECT_EQ(fields.find("Malformed"), std::string::npos) << fields;
  EXPECT_NE(fields.find("3\t10"), std::string::npos) << fields;  // NXDOMAIN with its SOA
  EXPECT_NE(fields.find("0\t5"), std::string::npos) << fields;
  EXPECT_NE(fields.find("4\t"), std::string::npos) << fields;  // NOTIMP
  EXPECT_NE(fields.find("1\t"), std::string::npos) << fields;  // FORMERR
}

}  // namespace
}  // namespace net::dns::resolver

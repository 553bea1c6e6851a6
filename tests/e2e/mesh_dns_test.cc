// DNS through running daemons: the coordination server's DNS config reaches the resolver and the
// OS side. Node 0 serves its resolver on its link address (LK_DEBUG_DNS_TEST_LISTEN) for dig;
// dnsmasq in node 1's namespace is the default upstream and, on a second port, a route
// domain's. Without resolved the name servers go to the stand-in machine's own resolv.conf, and
// the real machine's resolv.conf and hosts stay as they were.
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "base/fs.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

constexpr int kListenPort = 5300;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string ReadOr(const std::string& path) { return base::ReadWholeFile(path).value_or("<none>"); }

TEST(MeshDNS, ConfigFromControlAnswersMeshNamesForwardsSplitsAndWritesOnlyTheStandInFiles) {
  LK_MESH_REQUIRE("curl", "jq", "ping", "dig", "dnsmasq");
  const std::string realResolv = ReadOr("/etc/resolv.conf"), realHosts = ReadOr("/etc/hosts");
  {
    Mesh m({.Tag = "mdns", .Net = "10.77.47"});
    ASSERT_TRUE(m.Setup());
    auto n = m.AddNodes(2);
    const std::string listen = base::Sprintf("%s:%d", n[0]->LinkIP(), kListenPort);
    n[0]->SetEnv("LK_DEBUG_DNS_TEST_LISTEN=" + listen);
    const std::string up = n[1]->LinkIP();
    // The default upstream on port 53, the route domain's on 5353; both know split.example, with
    // different answers, so the answer shows which was asked.
    auto dnsmasq = [&](int port, const std::string& records) {
      return n[1]->Ns().Start(base::Sprintf(
          "exec dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts "
          "--pid-file= --bind-interfaces --listen-address=%s --port=%d %s",
          up, port, records));
    };
    auto def = dnsmasq(53, "--address=/fwd.example/192.0.2.7 --address=/split.example/192.0.2.9");
    auto split = dnsmasq(5353, "--address=/split.example/192.0.2.8");
    ASSERT_TRUE(def && split);
    ASSERT_TRUE(m.UpAll()) << m.Logs();
    ASSERT_TRUE(n[0]->AcceptDNS(true));
    // Without resolved the machine has no NRPT: a full takeover is refused unless the node
    // attribute turns the catch-all rule off.
    ASSERT_TRUE(m.SetCapMap(*n[0], R"({"disable-local-dns-override-via-nrpt":null})"));

    ASSERT_TRUE(m.Push(*n[0], base::Sprintf(R"({"DNSConfig":{"Proxied":true,)"
                                            R"("Resolvers":[{"Addr":"%s"}],)"
                                            R"("Routes":{"split.example":[{"Addr":"%s:5353"}]},)"
                                            R"("Domains":["corp.example"]}})",
                                            up, up)));
    const std::string standIn = n[0]->Root() + "/etc/resolv.conf";
    EXPECT_TRUE(nt::Eventually(
        [&] {
          const std::string t = ReadOr(standIn);
          return t.find("nameserver 100.100.100.100") != std::string::npos &&
                 t.find("corp.example") != std::string::npos;
        },
        20 * base::Second))
        << ReadOr(standIn) << n[0]->Log();

    // dig +norec at the test listener; "+short" unless args choose the output.
    auto dig = [&](const std::string& args, const std::string& format = "+short") {
      auto [rc, out] = n[0]->Run(base::Sprintf("dig +norec %s +time=2 +tries=2 @%s -p %d %s",
                                               format, n[0]->LinkIP(), kListenPort, args));
      return rc == 0 ? Trim(out) : "dig failed: " + out;
    };
    const std::string peerName = n[1]->Status(".Self.DNSName");
    ASSERT_FALSE(peerName.empty());
    const std::string peerIP = n[1]->MeshIP();
    // The mesh name, over UDP and TCP.
    EXPECT_TRUE(nt::Eventually([&] { return dig(peerName + " A") == peerIP; }, 10 * base::Second))
        << dig(peerName + " A") << "\n"
        << n[0]->Log();
    EXPECT_EQ(dig("+tcp " + peerName + " A"), peerIP);
    EXPECT_EQ(dig("-x " + peerIP), peerName);
    // The own name is answered with a TTL of 5 s.
    const std::string self = n[0]->Status(".Self.DNSName"), selfIP = n[0]->MeshIP();
    EXPECT_EQ(dig(self + " A | awk '{print $1, $2, $4, $5}'", "+noall +answer"),
              self + " 5 A " + selfIP);
    // A name of no route goes to the default resolver; one under the route to its own.
    EXPECT_EQ(dig("fwd.example A"), "192.0.2.7") << n[0]->Log();
    EXPECT_EQ(dig("www.split.example A"), "192.0.2.8") << n[0]->Log();

    // Turned off, the daemon puts the stand-in file back as it found it.
    n[0]->Stop();
    EXPECT_TRUE(nt::Eventually([&] { return ReadOr(standIn) == realResolv; }, 5 * base::Second))
        << ReadOr(standIn);
  }
  EXPECT_EQ(ReadOr("/etc/resolv.conf"), realResolv);
  EXPECT_EQ(ReadOr("/etc/hosts"), realHosts);
}

}  // namespace
}  // namespace e2e

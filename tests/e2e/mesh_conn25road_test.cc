// The connector's whole road through real daemons: client C resolves an app's name at its own
// resolver and gets a magic address, C's traffic to it reaches nginx on R behind connector K
// (tagged at the coordination server), K's LAN leg carries only C's mesh address and R, an
// unassigned magic address fails at once, and a restarted K gets C's registration back through
// its reject.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/format.h"
#include "conn25road.h"
#include "mesh_fixture.h"
#include "testing/nettest/nettest.h"

namespace e2e {
namespace {

namespace nt = testing::nettest;

using conn25road::kLanR;
using conn25road::MachineNameServer;
using conn25road::Road;

TEST(MeshConn25Road, ClientReachesAppServerThroughConnector) {
  LK_MESH_REQUIRE("curl", "jq", "dig", "dnsmasq", "nginx", "tcpdump", "tshark");
  if (MachineNameServer().empty())
    GTEST_SKIP() << "skipped: /etc/resolv.conf names no IPv4 name server to stand in for";
  Road w("kd1", "10.117.0");
  ASSERT_TRUE(w.Setup()) << w.m.Logs();

  // C's resolver hands out a magic address of the pool for the app's name.
  std::string ans;
  ASSERT_TRUE(nt::Eventually(
      [&] {
        ans = w.DigA();
        return ans.find(" 100.80.0.") != std::string::npos;
      },
      20 * base::Second))
      << ans << "\n"
      << w.m.Logs();
  const std::string magic = ans.substr(ans.rfind(' ') + 1, ans.find('\n') - ans.rfind(' ') - 1);
  // The answer keeps the upstream's TTL: K passes its name server's reply on as it is.
  EXPECT_EQ(ans, "123 " + magic + "\n");
  // An HTTPS answer loses its address hints and keeps the rest; an AAAA gets a magic address of
  // the IPv6 pool, an IPv4-mapped one is dropped.
  EXPECT_EQ(w.Dig("svc.app.example", "HTTPS"), "123 1 . alpn=\"h2\" port=8443\n");
  const std::string six = w.Dig("six.app.example", "AAAA");
  EXPECT_TRUE(six.starts_with("123 fd00:1::")) << six;
  EXPECT_EQ(w.Dig("v4m.app.example", "AAAA"), "");

  auto cap = nt::Capture::Start(w.k->Ns(), "lan0", "tcp port 80");
  std::string got;
  EXPECT_TRUE(nt::Eventually(
      [&] {
        got = w.Curl(magic);
        return got == "R\n 200";
      },
      20 * base::Second))
      << got << "\n"
      << w.m.Logs();
  const std::string pcap = cap->Stop();
  // K's LAN leg carries C's mesh address and R, nothing else: no transit or magic address.
  EXPECT_EQ(Sh("tshark -r " + pcap + " -T fields -e ip.src -e ip.dst 2>/dev/null | sort -u"),
            std::string(kLanR) + "\t" + w.c->MeshIP() + "\n" + w.c->MeshIP() + "\t" + kLanR);

  // A magic address no DNS answer handed out fails at once, not after a timeout: C's curl
  // gets an ICMP error of the given kind to C's own mesh address (ip, ipv6), quoting the
  // unassigned address.
  auto refused = [&](const std::string& url, const std::string& proto, const std::string& kind,
                     const std::string& want) {
    auto icmp = nt::Capture::Start(w.c->Ns(), w.c->Tun(), proto);
    const std::string t0 = Sh("date +%s%N");
    const auto [crc, cout] = w.c->Run("curl -s -m 5 -o /dev/null '" + url + "'; echo $?");
    const long ms = (std::stoll(Sh("date +%s%N")) - std::stoll(t0)) / 1000000;
    EXPECT_EQ(cout, "7\n") << url;
    EXPECT_LT(ms, 2000) << url;
    const std::string ip = proto == "icmp" ? "ip" : "ipv6";
    EXPECT_EQ(Sh("tshark -r " + icmp->Stop() + " -Y '" + kind + "' -T fields -e " + ip +
                 ".dst 2>/dev/null | sort -u"),
              want)
        << url;
  };
  // IPv4: host unreachable (3/1).
  refused("http://100.80.0.250/", "icmp", "icmp.type == 3 && icmp.code == 1",
          w.c->MeshIP() + ",100.80.0.250");
  // IPv6: address unreachable (1/3).
  const std::string c6 =
      Sh("ip netns exec " + w.c->Ns().Name() + " ip -6 -o addr show dev " + w.c->Tun() +
         " scope global | awk '{sub(/\\/.*/, \"\", $4); print $4; exit}'");
  ASSERT_FALSE(c6.empty());
  refused("http://[fd00:1::f0]/", "icmp6", "icmpv6.type == 1 && icmpv6.code == 3",
          c6 + ",fd00:1::f0");

  // K restarts and forgets C's registration: its reject makes C register again, and C's next
  // request gets through within 5 s.
  w.k->Kill();
  ASSERT_TRUE(w.k->Start()) << w.k->Log();
  ASSERT_TRUE(nt::Eventually(
      [&] { return Sh(Road::State(*w.k) + " | jq -r .configured") == "true"; }, 30 * base::Second))
      << w.k->Log();
  ASSERT_TRUE(w.k->Ping(w.c->MeshIP(), 30 * base::Second)) << w.k->Log();
  EXPECT_TRUE(nt::Eventually([&] { return w.Curl(magic) == "R\n 200"; }, 5 * base::Second))
      << w.Curl(magic) << "\n"
      << w.m.Logs();
}

// The app connector of the first generation on K: a peer's DNS-over-HTTP query to K's peer API
// makes K advertise the answer's addresses as host routes, which the coordination server sees in
// its routable addresses; the stored route information outlives a restart; K's metrics parse.
TEST(MeshConn25Road, AppConnectorAdvertisesRoutesFromPeerDNS) {
  LK_MESH_REQUIRE("curl", "jq", "dig", "dnsmasq", "nginx", "promtool");
  if (MachineNameServer().empty())
    GTEST_SKIP() << "skipped: /etc/resolv.conf names no IPv4 name server to stand in for";
  Road w("kd2", "10.117.1");
  ASSERT_TRUE(w.Base()) << w.m.Logs();
  ASSERT_TRUE(w.m.SetCapMap(*w.k, R"({"larkspire.com/app-connectors":[{"name":"web",)"
                                  R"("domains":["app.example"],"connectors":["tag:k"]}],)"
                                  R"("store-appc-routes":null})"));
  auto routes = [&] {
    return w.m.Admin(
        "'http://coord/nodes' | jq -c '[.[] | select(.LastMap.Hostinfo.Hostname == "
        "\"rk\") | .LastMap.Hostinfo.RoutableIPs // [] | .[]]'");
  };
  EXPECT_EQ(routes(), "[]");
  const std::string url = w.PeerAPIOfK();
  ASSERT_FALSE(url.empty()) << w.c->Status(".");
  const std::string hostport = url.substr(7);
  const std::string host = hostport.substr(0, hostport.rfind(':')),
                    port = hostport.substr(hostport.rfind(':') + 1);
  std::string ans;
  ASSERT_TRUE(nt::Eventually(
      [&] {
        ans = w.c->Run("dig +noall +answer +time=3 +tries=1 +http-plain=/dns-query @" + host +
                       " -p " + port + " app.example A | awk '$4 == \"A\" {print $5}'")
                  .second;
        return ans == std::string(kLanR) + "\n";
      },
      20 * base::Second))
      << ans << w.k->Log();
  EXPECT_TRUE(nt::Eventually([&] { return routes() == "[\"10.117.5.2/32\"]"; }, 20 * base::Second))
      << routes() << w.k->Log();

  // The learned domain is stored for K's profile and read back when K starts again.
  auto info = [&] {
    return Sh("jq -r 'to_entries[] | select(.key | endswith(\"||_routeInfo\")) | .value' " +
              w.k->StateFile() + " | base64 -d | jq -c .Domains");
  };
  const std::string want = R"({"app.example":["10.117.5.2"]})";
  EXPECT_TRUE(nt::Eventually([&] { return info() == want; }, 10 * base::Second)) << info();
  w.k->Kill();
  ASSERT_TRUE(w.k->Start()) << w.k->Log();
  EXPECT_TRUE(nt::Eventually([&] { return routes() == "[\"10.117.5.2/32\"]"; }, 20 * base::Second))
      << routes() << w.k->Log();
  EXPECT_EQ(info(), want);
  const std::string metrics = w.m.Dir() + "/metrics.txt";
  Sh("curl -s -m 5 --unix-socket " + w.k->Pipe() +
     " http://larkspire-localapi/localapi/v0/usermetrics > " + metrics);
  int rc = 0;
  const std::string check = Sh("promtool check metrics < " + metrics + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << check;
}

}  // namespace
}  // namespace e2e

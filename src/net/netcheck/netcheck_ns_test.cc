// A network report through a NAT: the node sits behind nftables masquerade in its own
// namespace and measures two coturn STUN services in another.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/net/net.h"
#include "net/netcheck/netcheck.h"
#include "net/netmon/netmon.h"
#include "net/stun/stun.h"
#include "testing/nettest/nettest.h"

namespace net::netcheck {
namespace {

using base::netip::AddrPort;
using testing::nettest::Netns;

std::shared_ptr<larkcfg::VARUMap> TwoRegions() {
  auto dm = std::make_shared<larkcfg::VARUMap>();
  dm->Regions.emplace();
  for (int id : {1, 2}) {
    larkcfg::VARUNode n;
    n.Name = "stun" + std::to_string(id);
    n.RegionID = id;
    n.HostName = n.Name + ".invalid";
    n.STUNTestIP = "10.78.1." + std::to_string(id + 1);
    n.IPv6 = "none";
    larkcfg::VARURegion r;
    r.RegionID = id;
    r.RegionCode = "r" + std::to_string(id);
    r.Nodes.emplace();
    r.Nodes->push_back(n);
    (*dm->Regions)[id] = r;
  }
  return dm;
}

// Runs one report inside ns over a UDP socket of its own, as the magic socket does.
std::shared_ptr<const Report> RunReport(const Netns& ns, std::shared_ptr<larkcfg::VARUMap> dm,
                                        const GetReportOpts* opts) {
  std::shared_ptr<const Report> rep;
  ns.RunIn([&] {
    auto pc = base::net::ListenPacket("udp4", "0.0.0.0:0");
    ASSERT_TRUE(pc) << pc.error().String();
    Client cl;
    cl.NetMon = net::netmon::Monitor::NewStatic();
    cl.SendPacket = [&](std::span<const uint8_t> b, AddrPort dst) {
      return (*pc)->WriteTo(b, dst);
    };
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      uint8_t buf[1500];
      while (!stop) {
        (*pc)->SetReadDeadline(base::Now().Add(50 * base::Millisecond));
        auto n = (*pc)->ReadFrom(buf);
        if (n && net::stun::Is(std::span(buf, n->first))) {
          cl.ReceiveSTUNPacket(std::span(buf, n->first), n->second);
        }
      }
    });
    auto r = cl.GetReport(base::Background(), dm, opts);
    stop = true;
    reader.join();
    ASSERT_TRUE(r) << r.error().String();
    rep = *r;
  });
  return rep;
}

struct NATCase {
  const char* name;
  const char* masquerade;  // the nftables statement
  const char* wantVaries;
};

TEST(NetcheckNATTest, GlobalAddressIsTheMasqueradeMapping) {
  LK_NETTEST_REQUIRE_ROOT();
  if (testing::nettest::Shell("command -v turnserver").first != 0) {
    GTEST_SKIP() << "skipped: needs coturn (turnserver)";
  }
  auto cli = Netns::New("ncnat");
  auto nat = Netns::New("ncnat");
  auto srv = Netns::New("ncnat");
  ASSERT_TRUE(cli && nat && srv);
  testing::nettest::Veth(cli.get(), "c0", "10.78.0.2/24", nat.get(), "n0", "10.78.0.1/24");
  testing::nettest::Veth(nat.get(), "n1", "10.78.1.1/24", srv.get(), "s0", "10.78.1.2/24");
  srv->MustRun("ip addr add 10.78.1.3/24 dev s0");
  cli->MustRun("ip route add default via 10.78.0.1");
  nat->MustRun("sysctl -qw net.ipv4.ip_forward=1");
  auto turn = srv->Start(
      "exec turnserver -n --stun-only --no-cli --no-tls --no-dtls --log-file=stdout "
      "--pidfile=/tmp/ncnat-" +
      std::to_string(getpid()) + ".pid -L 10.78.1.2 -L 10.78.1.3");
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] {
        return nat->Run(
                      "timeout 1 turnutils_stunclient 10.78.1.2 && timeout 1 turnutils_stunclient "
                      "10.78.1.3")
                   .first == 0;
      },
      10 * base::Second))
      << turn->Output();

  const NATCase cases[] = {
      {"port-preserving masquerade", "masquerade", "false"},
      {"random ports per destination", "masquerade random", "true"},
  };
  auto dm = TwoRegions();
  for (const auto& c : cases) {
    nat->Run("nft delete table ip ncnat");
    nat->MustRun(std::string("nft add table ip ncnat && nft 'add chain ip ncnat post { type nat "
                             "hook postrouting priority 100; }' && nft add rule ip ncnat post "
                             "oifname n1 ") +
                 c.masquerade);
    auto cap = testing::nettest::Capture::Start(*srv, "s0", "udp port 3478");
    auto rep = RunReport(*cli, dm, nullptr);
    ASSERT_TRUE(rep) << c.name;
    std::string pcap = cap->Stop();
    EXPECT_TRUE(rep->UDP) << c.name;
    EXPECT_EQ(rep->RegionLatency.size(), 2u) << c.name;
    EXPECT_NE(rep->PreferredVARU.value(), 0) << c.name;
    EXPECT_EQ(rep->MappingVariesByDestIP.String(), c.wantVaries) << c.name;
    // The published address is the NAT's outside address and the port the relay saw.
    ASSERT_TRUE(rep->GlobalV4.IsValid()) << c.name;
    EXPECT_EQ(rep->GlobalV4.Addr().String(), "10.78.1.1") << c.name;
    auto [rc, seen] =
        testing::nettest::Shell("tshark -r " + pcap +
                                " -Y 'ip.dst==10.78.1.2 || ip.dst==10.78.1.3' -T fields -e ip.src "
                                "-e udp.srcport 2>/dev/null | sort -u");
    EXPECT_EQ(rc, 0) << seen;
    EXPECT_NE(seen.find("10.78.1.1\t" + std::to_string(rep->GlobalV4.Port())), std::string::npos)
        << c.name << ": report " << rep->GlobalV4.String() << ", relay saw:\n"
        << seen;
    EXPECT_EQ(seen.find("10.78.0.2"), std::string::npos) << "the node's own address leaked";
    auto [v4, v6] = rep->GetGlobalAddrs();
    ASSERT_FALSE(v4.empty());
    EXPECT_EQ(v4[0], rep->GlobalV4);
  }

  // With UDP dropped at the NAT, the regions are measured by ICMP echo instead.
  nat->MustRun(
      "nft 'add chain ip ncnat udpdrop { type filter hook forward priority 0; }' && "
      "nft add rule ip ncnat udpdrop meta l4proto udp drop");
  auto rep = RunReport(*cli, dm, nullptr);
  ASSERT_TRUE(rep);
  EXPECT_FALSE(rep->UDP);
  EXPECT_TRUE(rep->ICMPv4);
  EXPECT_TRUE(rep->IPv4);
  EXPECT_EQ(rep->RegionLatency.size(), 2u);
  EXPECT_TRUE(rep->RegionV4Latency.empty());
  EXPECT_NE(rep->PreferredVARU.value(), 0);
  GetReportOpts onlySTUN;
  onlySTUN.OnlySTUN = true;
  rep = RunReport(*cli, dm, &onlySTUN);
  ASSERT_TRUE(rep);
  EXPECT_FALSE(rep->ICMPv4);
  EXPECT_TRUE(rep->RegionLatency.empty());
}

}  // namespace
}  // namespace net::netcheck

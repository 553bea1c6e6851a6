// A node whose namespace drops every UDP datagram but those to the VARU server still reaches
// its peer, through the VARU server; when the rule goes, the pair moves to a direct path while
// a TCP stream runs, and the stream carries on unbroken.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

// The peer's direct endpoint as a sees it ("" while relayed).
std::string CurAddr(const Node& a, const Node& b) {
  return a.Status(base::Sprintf(
      "[.Peer[] | select(.HostName == \"%s\") | .CurAddr] | first // empty", b.Name()));
}

TEST(MeshRelay, BlockedUDPGoesThroughTheRelayThenMovesToDirectWithoutDroppingTheStream) {
  LK_MESH_REQUIRE("curl", "jq", "ping", "iperf3", "nft", "tshark");
  Mesh m({.Tag = "mrel", .Net = "10.75.3"});
  ASSERT_TRUE(m.Setup());
  auto n = m.AddNodes(2);
  // Before n0 starts: no UDP leaves or enters it but to and from the VARU server's host.
  n[0]->Nft(
      base::Sprintf("add rule inet @T out meta l4proto udp ip daddr != %s drop\n"
                    "add rule inet @T in meta l4proto udp ip saddr != %s drop",
                    m.HubIP(), m.HubIP()));
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  const std::string ip1 = n[1]->MeshIP();

  auto cap = nt::Capture::Start(m.Hub(), Mesh::kBridge, "");
  ASSERT_TRUE(cap);
  ASSERT_TRUE(n[0]->Ping(ip1, 30 * base::Second)) << m.Logs();
  auto [rc, out] = n[0]->Run("ping -c 5 -i 0.2 -W 2 " + ip1);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(CurAddr(*n[0], *n[1]), "") << "relayed, so no direct endpoint";
  EXPECT_EQ(CurAddr(*n[1], *n[0]), "");
  const std::string pcap = cap->Stop();
  // The echoes crossed the bridge inside the relay's TCP connections: n0 sent no UDP to n1
  // (n1's own probes toward n0 are on the bridge, and dropped at n0).
  EXPECT_EQ(Sh(base::Sprintf("tshark -r %s -Y 'udp && ip.src == %s && ip.dst == %s' "
                             "2>/dev/null | wc -l",
                             pcap, n[0]->LinkIP(), n[1]->LinkIP())),
            "0");
  EXPECT_NE(Sh(base::Sprintf("tshark -r %s -Y 'tcp.port == %d && tcp.len > 0 && ip.addr == %s' "
                             "2>/dev/null | wc -l",
                             pcap, Mesh::kRelayPort, n[0]->LinkIP())),
            "0")
      << "no data on n0's relay connection";

  // A stream through the relay; the rule goes while it runs.
  auto srv = n[1]->Ns().Start(base::Sprintf("exec iperf3 -s -1 -B %s", ip1));
  ASSERT_TRUE(nt::Eventually([&] { return n[1]->Run("ss -ltn | grep -q ':5201 '").first == 0; },
                             5 * base::Second));
  auto client = n[0]->Ns().Start(
      base::Sprintf("exec iperf3 -c %s -t 16 -b 20M -i 1 --connect-timeout 5000", ip1));
  ASSERT_TRUE(client);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  n[0]->NftClear();
  EXPECT_TRUE(nt::Eventually(
      [&] {
        return CurAddr(*n[0], *n[1]) == n[1]->LinkIP() + ":41641" &&
               CurAddr(*n[1], *n[0]) == n[0]->LinkIP() + ":41641";
      },
      30 * base::Second))
      << "still relayed after the rule went\n"
      << m.Logs();
  ASSERT_TRUE(nt::Eventually([&] { return !client->Running(); }, 30 * base::Second));
  const std::string report = client->Output();
  EXPECT_NE(report.find("receiver"), std::string::npos)
      << "the stream broke while the path moved:\n"
      << report << m.Logs();
  EXPECT_EQ(report.find("error"), std::string::npos) << report;
}

}  // namespace
}  // namespace e2e

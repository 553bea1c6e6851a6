// The mesh's servers fail under running daemons: a stopped coordination server leaves the
// tunnels working and the daemons reconnect when it returns (a change made after its return is
// enforced), and a relay server restart is survived by a pair that can only talk through it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/format.h"
#include "faults_util.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

// A packet filter admitting traffic only to an address no node has: every node refuses its
// peers' packets.
constexpr const char* kNothingAllowed =
    R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"100.64.250.250","Ports":{"First":0,"Last":65535}}]}])";
constexpr const char* kAllAllowed =
    R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}])";

TEST(ServerFaults, StoppedCoordinationServerLeavesTunnelsAndDaemonsReconnect) {
  LK_MESH_REQUIRE("curl", "jq", "ping");
  Mesh m({.Tag = "fltc", .Net = "10.76.3"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(2);
  ASSERT_TRUE(m.UpAll());
  Node &a = *nodes[0], &b = *nodes[1];
  const std::string ipA = a.MeshIP(), ipB = b.MeshIP();
  ASSERT_TRUE(a.Ping(ipB, 30 * base::Second)) << a.Log();

  m.StopCoord();
  // The tunnel does not need the coordination server: echoes pass for a while, both ways.
  auto [rc, out] = a.Run("ping -c 10 -i 0.3 -W 2 " + ipB);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(b.Ping(ipA)) << b.Log();
  EXPECT_EQ(a.Status(".BackendState"), "Running") << a.Log();

  // It comes back with its nodes (its state directory keeps them), and both daemons poll a map
  // on it again on their own.
  ASSERT_TRUE(m.StartCoord());
  EXPECT_TRUE(nt::Eventually(
      [&] {
        return m.Admin(
                   "http://coord/nodes | jq '[.[] | select(.LastMap.NodeKey != null and "
                   ".LastMap.NodeKey != \"\")] | length'") == "2";
      },
      60 * base::Second))
      << m.Admin("http://coord/nodes") << "\n"
      << m.Logs();
  // Their new streams carry changes, which they enforce: a filter admitting no peer stops the
  // echoes, and allowing all again brings them back.
  EXPECT_TRUE(m.SetPacketFilter(kNothingAllowed));
  EXPECT_TRUE(
      nt::Eventually([&] { return a.Run("ping -c 1 -W 1 " + ipB).first != 0; }, 10 * base::Second))
      << "B still answers under a filter that admits nobody\n"
      << b.Log();
  EXPECT_TRUE(m.SetPacketFilter(kAllAllowed));
  EXPECT_TRUE(a.Ping(ipB)) << m.Logs();
}

TEST(ServerFaults, RelayedPairSurvivesARelayRestart) {
  LK_MESH_REQUIRE("curl", "jq", "ping", "nft");
  Mesh m({.Tag = "fltv", .Net = "10.76.4"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(2);
  Node &a = *nodes[0], &b = *nodes[1];
  // A's link carries no UDP: WireGuard between A and B can only go through the relay.
  a.Nft(
      "add rule inet @T in iifname \"eth0\" meta l4proto udp drop\n"
      "add rule inet @T out oifname \"eth0\" meta l4proto udp drop");
  ASSERT_TRUE(m.UpAll());
  const std::string ipB = b.MeshIP();
  ASSERT_TRUE(a.Ping(ipB, 30 * base::Second)) << a.Log();
  EXPECT_EQ(
      a.Status(base::Sprintf("[.Peer[] | select(.HostName == \"%s\") | .CurAddr][0]", b.Name())),
      "")
      << "a direct path through a link without UDP";

  m.StopRelay();
  EXPECT_NE(a.Run("ping -c 1 -W 1 " + ipB).first, 0) << "echoes pass without the relay";
  ASSERT_TRUE(m.StartRelay());
  // Both daemons dial the relay again and the pair talks through it.
  EXPECT_TRUE(a.Ping(ipB, 45 * base::Second)) << m.Logs();
}

}  // namespace
}  // namespace e2e

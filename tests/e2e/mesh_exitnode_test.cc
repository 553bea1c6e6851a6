// An exit node between two real daemons: b offers 0.0.0.0/0 and ::/0, a uses it. a's router then
// routes everything into its TUN and starts the kill-switch child, whose owner table blocks what
// does not pass the tunnel. The daemon's WireGuard still leaves by the uplink; another process
// bound to the uplink gets nowhere. Clearing the exit node ends the child.
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

// The names of the owner tables in n's namespace: those a kill-switch child holds. The text
// listing, as nft 1.0.6 writes a table's flags into its JSON garbled.
std::string OwnerTables(const Node& n) {
  return n.Run("nft list ruleset | awk '/^table /{t=$3} /^\\tflags owner/{print t}'").second;
}

// The command lines of the daemon's kill-switch children.
std::string Children(const Node& n) {
  return Sh(base::Sprintf("ps -o args= --ppid %d | grep -e ' /firewall {' || true", n.Pid()));
}

TEST(MeshExitNode, KillSwitchPassesTheDaemonsWireGuardOnly) {
  LK_MESH_REQUIRE("curl", "jq", "nft", "tcpdump", "ping", "ps");
  Mesh m({.Tag = "mexit", .Net = "10.77.46"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(2);
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  const std::string bMesh = b.MeshIP();
  ASSERT_TRUE(a.Ping(bMesh)) << m.Logs();
  // A process of another file, bound to a's uplink, to b's underlay address.
  auto plainPing = [&] {
    return a.Run("ping -I eth0 -c1 -W1 " + b.LinkIP() + " >/dev/null 2>&1").first == 0;
  };
  ASSERT_TRUE(plainPing()) << "b's underlay address is out of reach before any kill switch";
  EXPECT_EQ(OwnerTables(a), "");

  ASSERT_TRUE(b.AdvertiseExitNode(true));
  ASSERT_TRUE(nt::Eventually(
      [&] { return a.Status("[.Peer[]? | select(.ExitNodeOption)] | length") == "1"; },
      30 * base::Second))
      << "a never saw b offer itself as exit node\n"
      << m.Logs();
  ASSERT_TRUE(a.UseExitNode(bMesh));
  ASSERT_TRUE(nt::Eventually(
      [&] {
        return a.Run("ip route get 192.0.2.1").second.find("dev " + a.Tun()) != std::string::npos;
      },
      30 * base::Second))
      << a.Run("ip route; ip route get 192.0.2.1").second << "\n"
      << m.Logs();
  ASSERT_TRUE(nt::Eventually([&] { return !OwnerTables(a).empty(); }, 30 * base::Second))
      << a.Run("nft list ruleset").second << "\n"
      << a.Log();
  EXPECT_NE(Children(a), "") << Sh("ps -ef --forest");

  // The daemon's WireGuard to b passes the kill switch and leaves by the uplink.
  auto cap = nt::Capture::Start(a.Ns(), "eth0",
                                "udp and src host " + a.LinkIP() + " and dst host " + b.LinkIP());
  ASSERT_TRUE(cap);
  EXPECT_TRUE(a.Ping(bMesh)) << m.Logs();
  const std::string pcap = cap->Stop();
  const std::string seen = Sh("tcpdump -nr " + pcap + " 2>/dev/null");
  // Either side's port is its magic socket's: 41641 unless a rebind found it still held.
  EXPECT_NE(seen.find(base::Sprintf(" > %s.", b.LinkIP())), std::string::npos) << seen;
  EXPECT_NE(seen.find(": UDP"), std::string::npos) << seen;
  // Anything else bound to the uplink is blocked.
  EXPECT_FALSE(plainPing()) << a.Run("nft list ruleset").second;

  // No exit node: the child ends and its table with it.
  ASSERT_TRUE(a.UseExitNode(""));
  EXPECT_TRUE(nt::Eventually([&] { return OwnerTables(a).empty(); }, 30 * base::Second)) << a.Log();
  EXPECT_TRUE(nt::Eventually([&] { return Children(a).empty(); }, 10 * base::Second))
      << Children(a);
  EXPECT_TRUE(nt::Eventually(plainPing, 10 * base::Second));
  EXPECT_TRUE(a.Ping(bMesh));
}

}  // namespace
}  // namespace e2e

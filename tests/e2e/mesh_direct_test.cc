// Three daemons on one bridge reach each other on direct paths: every pair pings and carries a
// TCP stream through the tunnel, status names each peer's direct endpoint, and on the bridge
// the nodes exchange only WireGuard and disco datagrams; no inner packet and no byte of the
// stream passes in the clear.
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

// The marker the TCP streams carry; it must never show on the bridge.
constexpr const char* kMarker = "mesh-direct-cleartext-marker";

TEST(MeshDirect, ThreeNodesTalkOnDirectPathsAndOnlyCiphertextCrossesTheBridge) {
  LK_MESH_REQUIRE("curl", "jq", "tshark", "ping", "socat");
  Mesh m({.Tag = "mdir", .Net = "10.75.1"});
  ASSERT_TRUE(m.Setup());
  auto nodes = m.AddNodes(3);
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  std::string ip[3];
  for (int i = 0; i < 3; i++) ip[i] = nodes[i]->MeshIP();

  auto cap = nt::Capture::Start(m.Hub(), Mesh::kBridge, "");
  ASSERT_TRUE(cap);
  for (int a = 0; a < 3; a++) {
    for (int b = 0; b < 3; b++) {
      if (a == b) continue;
      SCOPED_TRACE(base::Sprintf("%s -> %s", nodes[a]->Name(), nodes[b]->Name()));
      // The first echo rides on the handshake through the peer's home relay while the direct
      // path is found: it needs no handshake retry (5 s) to come back.
      auto [rc, out] = nodes[a]->Run("ping -c 1 -W 4 " + ip[b]);
      EXPECT_EQ(rc, 0) << out << m.Logs();
      std::tie(rc, out) = nodes[a]->Run("ping -c 3 -i 0.2 -W 2 " + ip[b]);
      EXPECT_EQ(rc, 0) << out;
    }
  }
  // A TCP stream across each pair: b echoes what a sends, through both tunnels.
  for (auto [a, b] : {std::pair{0, 1}, {1, 2}, {2, 0}}) {
    SCOPED_TRACE(base::Sprintf("stream %s -> %s", nodes[a]->Name(), nodes[b]->Name()));
    auto srv = nodes[b]->Ns().Start(
        base::Sprintf("exec socat -T 10 TCP-LISTEN:7000,bind=%s,reuseaddr EXEC:cat", ip[b]));
    ASSERT_TRUE(nt::Eventually(
        [&] { return nodes[b]->Run("ss -ltn | grep -q ':7000 '").first == 0; }, 5 * base::Second));
    auto [rc, out] = nodes[a]->Run(base::Sprintf(
        "for i in $(seq 1 2000); do echo %s-$i; done | timeout 20 socat -t 3 - TCP:%s:7000 | "
        "tail -n 1",
        kMarker, ip[b]));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, std::string(kMarker) + "-2000\n") << m.Logs();
  }
  const std::string pcap = cap->Stop();

  // Status: every peer on a direct endpoint, the peer's bridge address and WireGuard port.
  for (int a = 0; a < 3; a++) {
    for (int b = 0; b < 3; b++) {
      if (a == b) continue;
      const std::string cur = nodes[a]->Status(base::Sprintf(
          "[.Peer[] | select(.HostName == \"%s\") | .CurAddr] | first // empty", nodes[b]->Name()));
      EXPECT_EQ(cur, nodes[b]->LinkIP() + ":41641")
          << nodes[a]->Name() << " to " << nodes[b]->Name() << "\n"
          << nodes[a]->Log() << nodes[b]->Log();
      // The coordination server tells each node its peers' home relay and that they are online.
      EXPECT_EQ(nodes[a]->Status(base::Sprintf(
                    "[.Peer[] | select(.HostName == \"%s\") | \"\\(.Relay) \\(.Online)\"] | first",
                    nodes[b]->Name())),
                "e2e true");
    }
  }

  // Between the nodes' link addresses: only UDP, each datagram WireGuard (message types 1-4)
  // or disco (its magic); never an inner address, never the stream's bytes.
  std::string between;
  for (int a = 0; a < 3; a++) {
    for (int b = a + 1; b < 3; b++) {
      between += base::Sprintf("%s(ip.addr == %s && ip.addr == %s)", between.empty() ? "" : " || ",
                               nodes[a]->LinkIP(), nodes[b]->LinkIP());
    }
  }
  auto count = [&](const std::string& filter) {
    return Sh(
        base::Sprintf("tshark -r %s -d udp.port==41641,wg -Y '(%s) && (%s)' 2>/dev/null | "
                      "wc -l",
                      pcap, between, filter));
  };
  EXPECT_NE(count("wg.type == 4"), "0") << "no WireGuard data between the nodes";
  EXPECT_NE(count("udp.payload[0:6] == 4c:4b:f0:9f:92:ac"), "0") << "no disco between the nodes";
  EXPECT_EQ(count("!udp"), "0") << "non-UDP traffic between the nodes' link addresses";
  EXPECT_EQ(count("udp && !(wg.type >= 1 && wg.type <= 4) && "
                  "!(udp.payload[0:6] == 4c:4b:f0:9f:92:ac)"),
            "0")
      << "UDP between nodes that is neither WireGuard nor disco";
  EXPECT_EQ(Sh(base::Sprintf("tshark -r %s -Y 'ip.addr == 100.64.0.0/10 || icmp || tcp.port == "
                             "7000' 2>/dev/null | wc -l",
                             pcap)),
            "0")
      << "an inner packet crossed the bridge in the clear";
  EXPECT_EQ(Sh(base::Sprintf("grep -c -a %s %s", kMarker, pcap)), "0")
      << "the stream's bytes crossed the bridge in the clear";
}

}  // namespace
}  // namespace e2e

// Two daemons that cannot exchange UDP with each other talk through a third that offers the
// peer-relay server: the coordination server's filter grants the relay capabilities, the pair
// moves from the VARU server to the peer relay, and pings and a TCP stream cross it.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "base/format.h"
#include "mesh_fixture.h"
#include "ostrel_script.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

constexpr int kRelayPort = 7777;

TEST(MeshPeerRelay, NodesThatCannotMeetTalkThroughAThirdNodesPeerRelay) {
  LK_MESH_REQUIRE("curl", "jq", "ping", "iperf3", "nft", "tshark");
  Mesh m({.Tag = "mprl", .Net = "10.75.4"});
  ASSERT_TRUE(m.Setup());
  auto n = m.AddNodes(3);
  Node &a = *n[0], &b = *n[1], &r = *n[2];
  // a and b drop each other's UDP both ways; both reach r and the VARU server.
  for (auto [self, other] : {std::pair{&a, &b}, {&b, &a}}) {
    self->Nft(
        base::Sprintf("add rule inet @T out meta l4proto udp ip daddr %s drop\n"
                      "add rule inet @T in meta l4proto udp ip saddr %s drop",
                      other->LinkIP(), other->LinkIP()));
  }
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  const std::string ipA = a.MeshIP(), ipB = b.MeshIP(), ipR = r.MeshIP();
  // r offers the peer-relay server.
  int rc = 0;
  std::string out =
      r.API("PATCH", "prefs",
            base::Sprintf(R"({"RelayServerPortSet":true,"RelayServerPort":%d})", kRelayPort), &rc);
  ASSERT_EQ(rc, 0) << out;
  // a and b may use r as their relay; r may serve them.
  ASSERT_TRUE(m.SetPacketFilter(base::Sprintf(
      R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]},)"
      R"({"SrcIPs":["%s","%s"],"CapGrant":[{"Dsts":["%s/32"],"Caps":["larkspire.com/cap/relay"]}]},)"
      R"({"SrcIPs":["%s"],"CapGrant":[{"Dsts":["%s/32","%s/32"],)"
      R"("Caps":["larkspire.com/cap/relay-target"]}]}])",
      ipA, ipB, ipR, ipR, ipA, ipB)));
  ASSERT_TRUE(nt::Eventually(
      [&] { return r.Run(base::Sprintf("ss -lun | grep -q ':%d '", kRelayPort)).first == 0; },
      20 * base::Second))
      << "the peer-relay server never listened\n"
      << r.Log();

  auto cap = nt::Capture::Start(r.Ns(), "eth0", base::Sprintf("udp port %d", kRelayPort));
  ASSERT_TRUE(cap);
  // Traffic between a and b starts on the VARU server and moves to r's relay.
  auto peerRelay = [&](const Node& from, const Node& to) {
    return from.Status(base::Sprintf(
        "[.Peer[] | select(.HostName == \"%s\") | .PeerRelay] | first // empty", to.Name()));
  };
  EXPECT_TRUE(nt::Eventually(
      [&] {
        (void)a.Run("ping -c 2 -i 0.3 -W 1 " + ipB);
        return !peerRelay(a, b).empty() && !peerRelay(b, a).empty();
      },
      60 * base::Second))
      << "no peer-relay path between a and b\n"
      << m.Logs();
  EXPECT_EQ(peerRelay(a, b).substr(0, r.LinkIP().size() + 1), r.LinkIP() + ":") << peerRelay(a, b);
  std::tie(rc, out) = a.Run("ping -c 5 -i 0.2 -W 2 " + ipB);
  EXPECT_EQ(rc, 0) << out;
  auto srv = b.Ns().Start(base::Sprintf("exec iperf3 -s -1 -B %s", ipB));
  ASSERT_TRUE(nt::Eventually([&] { return b.Run("ss -ltn | grep -q ':5201 '").first == 0; },
                             5 * base::Second));
  std::tie(rc, out) = a.Run(base::Sprintf("timeout 30 iperf3 -c %s -t 2 -b 20M", ipB));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_FALSE(peerRelay(a, b).empty()) << "the stream left the peer relay";

  // r's server holds one session with a and b bound at their bridge addresses.
  const std::string sessions = r.API("GET", "debug-peer-relay-sessions");
  EXPECT_EQ(Sh("jq -r '.Sessions | length, (.[0] | [.Client1.Endpoint, .Client2.Endpoint] | "
               "sort | join(\" \"))' <<'EOF'\n" +
               sessions + "\nEOF"),
            base::Sprintf("1\n%s:41641 %s:41641", a.LinkIP(), b.LinkIP()))
      << sessions;
  // ostrel prints that session on r: the server's port, then each client toward the other with
  // what it sent through r.
  const Outcome printed = Script(m, r, "$O debug peer-relay-sessions", r.Status(".Version"));
  EXPECT_EQ(printed.rc, 0) << printed.err;
  const std::string client = R"(([\d.]+):41641\([^)]+\) --> ([\d.]+):41641\([^)]+\), )"
                             R"(Packets: [1-9]\d* Bytes: [1-9]\d*\n)";
  std::smatch lines;
  ASSERT_TRUE(std::regex_match(
      printed.out, lines,
      std::regex("Server port: 7777\nSessions count: 1\n\nVNI: \\d+\n  " + client + "  " + client)))
      << printed.out;
  EXPECT_EQ(lines[1].str(), lines[4].str()) << printed.out;
  EXPECT_EQ(lines[2].str(), lines[3].str()) << printed.out;
  EXPECT_EQ(std::set<std::string>({lines[1].str(), lines[2].str()}),
            std::set<std::string>({a.LinkIP(), b.LinkIP()}))
      << printed.out;
  // On r's link the relayed datagrams are Geneve: control (bind) and data, one VNI.
  const std::string pcap = cap->Stop();
  const std::string seen = Sh(base::Sprintf(
      "tshark -r %s -d udp.port==%d,geneve -T fields -e geneve.flags.oam -e geneve.proto_type "
      "2>/dev/null | sort | uniq -c",
      pcap, kRelayPort));
  EXPECT_NE(seen.find("1\t0x7a11"), std::string::npos) << seen;
  EXPECT_NE(seen.find("0\t0x7a12"), std::string::npos) << seen;
}

}  // namespace
}  // namespace e2e

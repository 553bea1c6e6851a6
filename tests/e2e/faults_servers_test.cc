// The mesh's servers fail under running daemons: a stopped coordination server leaves the
// tunnels working and the daemons reconnect when it returns (a change made after its return is
// enforced), and a relay server restart is survived by a pair that can only talk through it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/format.h"
#include "tests/e2e/faults_fixture.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

class ServerFaults : public MeshTest {};

// A packet filter admitting traffic only to an address no node has: every node refuses its
// peers' packets.
constexpr const char* kNothingAllowed =
    R"('[{"SrcIPs":["*"],"DstPorts":[{"IP":"100.64.250.250","Ports":{"First":0,"Last":65535}}]}]')";
constexpr const char* kAllAllowed =
    R"('[{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}]')";

TEST_F(ServerFaults, StoppedCoordinationServerLeavesTunnelsAndDaemonsReconnect) {
  ASSERT_NO_FATAL_FAILURE(MakeMesh("fltc", 3, 2));
  ASSERT_NO_FATAL_FAILURE(JoinAll());
  Daemon &a = d(0), &b = d(1);
  const std::string ipA = MeshIP(a), ipB = MeshIP(b);
  ASSERT_TRUE(Pings(a, ipB, 15)) << a.Log();

  StopCoord();
  // The tunnel does not need the coordination server: echoes pass for a while, both ways.
  auto [rc, out] = a.ns->Run("ping -c 10 -i 0.3 -W 2 " + ipB);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(Pings(b, ipA)) << b.Log();
  EXPECT_EQ(a.Get(".BackendState"), "Running") << a.Log();

  ASSERT_NO_FATAL_FAILURE(StartCoord());
  // Both daemons come back on their own: each polls a map on the returned server.
  EXPECT_TRUE(nt::Eventually(
      [&] {
        return Admin(
                   "http://coord/nodes | jq '[.[] | select(.LastMap.NodeKey != null and "
                   ".LastMap.NodeKey != \"\")] | length'") == "2";
      },
      60 * base::Second))
      << Admin("http://coord/nodes") << "\n"
      << a.Log();
  // Their new streams carry changes, which they enforce: a filter admitting no peer stops the
  // echoes, and allowing all again brings them back.
  EXPECT_EQ(
      Admin(std::string("-X POST --data-binary ") + kNothingAllowed + " http://coord/packetfilter"),
      "{}");
  EXPECT_TRUE(nt::Eventually([&] { return a.ns->Run("ping -c 1 -W 1 " + ipB).first != 0; },
                             10 * base::Second))
      << "B still answers under a filter that admits nobody\n"
      << b.Log();
  EXPECT_EQ(
      Admin(std::string("-X POST --data-binary ") + kAllAllowed + " http://coord/packetfilter"),
      "{}");
  EXPECT_TRUE(Pings(a, ipB, 10)) << "A:\n" << a.Log() << "\nB:\n" << b.Log();
}

TEST_F(ServerFaults, RelayedPairSurvivesARelayRestart) {
  ASSERT_NO_FATAL_FAILURE(MakeMesh("fltv", 4, 2));
  if (Sh("command -v nft").empty()) GTEST_SKIP() << "skipped: needs nft";
  Daemon &a = d(0), &b = d(1);
  // A's link carries no UDP: WireGuard between A and B can only go through the relay.
  const std::string table = base::Sprintf("fltv%d", int(::getpid()));
  a.ns->MustRun(base::Sprintf(
      "nft -f - <<'EOF'\n"
      "table inet %s {\n"
      "  chain in { type filter hook input priority 0; iifname \"eth0\" meta l4proto udp drop; }\n"
      "  chain out { type filter hook output priority 0; oifname \"eth0\" meta l4proto udp drop; "
      "}\n"
      "}\nEOF",
      table));
  ASSERT_NO_FATAL_FAILURE(JoinAll());
  const std::string ipB = MeshIP(b);
  ASSERT_TRUE(Pings(a, ipB, 15)) << a.Log();
  EXPECT_EQ(a.Get(base::Sprintf("[.Peer[] | select(.HostName == \"%s\") | .CurAddr][0]", b.host)),
            "")
      << "a direct path through a link without UDP";

  StopRelay();
  EXPECT_NE(a.ns->Run("ping -c 1 -W 1 " + ipB).first, 0) << "echoes pass without the relay";
  StartRelay();
  // Both daemons dial the relay again and the pair talks through it.
  EXPECT_TRUE(nt::Eventually([&] { return a.ns->Run("ping -c 1 -W 1 " + ipB).first == 0; },
                             45 * base::Second))
      << a.Log() << "\nB:\n"
      << b.Log();
  a.ns->Run("nft delete table inet " + table);
}

}  // namespace
}  // namespace e2e

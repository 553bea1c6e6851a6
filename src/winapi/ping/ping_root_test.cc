// The ping program installed in the System folder, run in a namespace of the test's own
// against a peer that answers and then one that stays silent.
#include <optional>
#include <string>

#include "base/format.h"
#include "gtest/gtest.h"
#include "testing/nettest/nettest.h"
#include "winapi/knownfolders.h"
#include "winapi/testutil_test.h"

namespace winapi {
namespace {

using testing::nettest::Netns;

TEST(PingProgram, ReplyAndTimeout) {
  LK_NETTEST_REQUIRE_ROOT();
  std::optional<testutil::ScopedRoot> root;
  root.emplace();
  ASSERT_FALSE(root->path().empty());
  ASSERT_TRUE(testutil::InstallSystemProgram(LK_BINDIR, "ping"));
  const std::string ping = KnownFolder("System") + "/ping.exe";

  auto host = Netns::New("pinghost");
  auto peer = Netns::New("pingpeer");
  ASSERT_TRUE(host && peer);
  testing::nettest::Veth(host.get(), "ph0", "10.77.0.1/24", peer.get(), "pp0", "10.77.0.2/24");
  peer->MustRun("sysctl -qw net.ipv4.icmp_echo_ignore_all=0");

  auto [rc, out] = host->Run(ping + " -n 1 -w 3000 10.77.0.2 2>&1");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("\nPinging 10.77.0.2 with 32 bytes of data:\n"), std::string::npos) << out;
  // Loopback-fast replies read "time<1ms"; either form has exactly these fields.
  EXPECT_TRUE(out.find("Reply from 10.77.0.2: bytes=32 time<1ms TTL=64\n") != std::string::npos ||
              out.find("Reply from 10.77.0.2: bytes=32 time=") != std::string::npos)
      << out;
  EXPECT_NE(out.find("Packets: Sent = 1, Received = 1, Lost = 0 (0% loss),"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Request timed out."), std::string::npos) << out;

  peer->MustRun("sysctl -qw net.ipv4.icmp_echo_ignore_all=1");
  base::Time start = base::Now();
  std::tie(rc, out) = host->Run(ping + " -n 1 -w 1000 10.77.0.2 2>&1");
  base::Duration took = base::Now().Sub(start);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("\nRequest timed out.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Reply from"), std::string::npos) << out;
  EXPECT_NE(out.find("Packets: Sent = 1, Received = 0, Lost = 1 (100% loss),"), std::string::npos)
      << out;
  // The wait is -w's milliseconds.
  EXPECT_GE(took, 900 * base::Millisecond);
  EXPECT_LT(took, 5 * base::Second);

  // An address nobody holds on the link: the host's own unreachable answer is a reply to
  // Windows (exit 0), though not an echo reply. Neighbour discovery gives up after 200 ms.
  host->MustRun("sysctl -qw net.ipv4.neigh.ph0.mcast_solicit=1 "
                "net.ipv4.neigh.ph0.retrans_time_ms=200");
  std::tie(rc, out) = host->Run(ping + " -n 1 -w 3000 10.77.0.9 2>&1");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("\nReply from 10.77.0.1: Destination host unreachable.\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("bytes="), std::string::npos) << out;

  // IPv6 replies carry only the time, as on Windows.
  std::tie(rc, out) = host->Run(ping + " -n 1 -w 3000 ::1 2>&1");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Reply from ::1: time<1ms\n"), std::string::npos) << out;

  // A target is never taken as an option of the program underneath.
  std::tie(rc, out) = host->Run(ping + " -n 1 -w 500 -- 2>&1");
  EXPECT_EQ(rc, 1) << out;
  std::tie(rc, out) = host->Run(ping + " -n 1 -w 500 no-such-host.invalid 2>&1");
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("Ping request could not find host no-such-host.invalid."), std::string::npos)
      << out;
}

}  // namespace
}  // namespace winapi

// Changes made at the coordination server reach running daemons within two seconds and are
// enforced: a packet filter that leaves out one port, a peer's rotated node key, and a removed
// peer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;
using Clock = std::chrono::steady_clock;

// How long a change may take to reach every daemon.
constexpr auto kLimit = std::chrono::seconds(2);

// Whether pred holds within kLimit of since; prints how long it took.
bool Within(Clock::time_point since, const std::string& what, const std::function<bool()>& pred) {
  const bool ok = nt::Eventually(pred, 3 * base::Second);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  std::printf("%s after %lld ms\n", what.c_str(), static_cast<long long>(took.count()));
  return ok && took <= kLimit;
}

// Whether a TCP connection from n to ip:port gets through the tunnel within a second.
bool Connects(const Node& n, const std::string& ip, int port) {
  return n.Run(base::Sprintf("echo x | timeout 1 socat -T 1 - TCP:%s:%d,connect-timeout=1 "
                             ">/dev/null 2>&1",
                             ip, port))
             .first == 0;
}

TEST(MeshControl, FilterKeyRotationAndRemovalReachTheDaemonsWithinTwoSeconds) {
  LK_MESH_REQUIRE("curl", "jq", "ping", "socat");
  Mesh m({.Tag = "mctl", .Net = "10.75.2"});
  ASSERT_TRUE(m.Setup());
  auto n = m.AddNodes(3);
  ASSERT_TRUE(m.UpAll()) << m.Logs();
  const std::string ip0 = n[0]->MeshIP(), ip1 = n[1]->MeshIP(), ip2 = n[2]->MeshIP();
  ASSERT_TRUE(n[0]->Ping(ip1)) << m.Logs();
  ASSERT_TRUE(n[0]->Ping(ip2)) << m.Logs();

  // Two listeners on n1; with the allow-all filter both answer.
  std::unique_ptr<nt::Proc> srv[2];
  for (int i = 0; i < 2; i++)
    srv[i] = n[1]->Ns().Start(
        base::Sprintf("exec socat TCP-LISTEN:%d,bind=%s,reuseaddr,fork EXEC:cat", 7000 + i, ip1));
  ASSERT_TRUE(nt::Eventually([&] { return Connects(*n[0], ip1, 7000); }, 10 * base::Second));
  ASSERT_TRUE(Connects(*n[0], ip1, 7001));

  {
    SCOPED_TRACE("a packet filter without port 7000");
    const auto t0 = Clock::now();
    ASSERT_TRUE(m.SetPacketFilter(
        R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":6999}},)"
        R"({"IP":"*","Ports":{"First":7001,"Last":65535}}]},)"
        R"({"SrcIPs":["*"],"IPProto":[1],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":0}}]}])"));
    EXPECT_TRUE(Within(t0, "port 7000 refused", [&] { return !Connects(*n[0], ip1, 7000); }))
        << n[1]->Log();
    EXPECT_TRUE(Connects(*n[0], ip1, 7001)) << "the rule must leave the other ports open";
    EXPECT_TRUE(n[0]->Ping(ip1, 2 * base::Second)) << "and ICMP";
  }

  {
    SCOPED_TRACE("n1's node key rotated");
    const std::string oldKey = n[1]->NodeKey();
    ASSERT_TRUE(oldKey.starts_with("nodekey:")) << oldKey;
    int rc = 0;
    std::string out = n[1]->API("POST", "login-interactive", "", &rc);
    ASSERT_EQ(rc, 0) << out;
    std::string newKey;
    ASSERT_TRUE(nt::Eventually(
        [&] {
          newKey = m.Admin(base::Sprintf(
              "http://coord/nodes | jq -r '.[] | select(.Node.Hostinfo.Hostname == \"%s\") | "
              ".Node.Key'",
              n[1]->Name()));
          return newKey.starts_with("nodekey:") && newKey != oldKey;
        },
        10 * base::Second))
        << n[1]->Log();
    const auto t0 = Clock::now();
    for (int i : {0, 2}) {
      EXPECT_TRUE(Within(t0, n[i]->Name() + " sees the new key", [&] {
        return n[i]->Status(base::Sprintf("[.Peer[] | select(.HostName == \"%s\") | .PublicKey] "
                                          "| first // empty",
                                          n[1]->Name())) == newKey;
      })) << n[i]->Log();
    }
    EXPECT_EQ(n[1]->NodeKey(), newKey);
    // Traffic flows under the new key.
    EXPECT_TRUE(n[0]->Ping(ip1, 15 * base::Second)) << m.Logs();
    EXPECT_TRUE(Connects(*n[0], ip1, 7001));
  }

  {
    SCOPED_TRACE("n2 removed");
    const auto t0 = Clock::now();
    ASSERT_TRUE(m.RemoveNode(*n[2]));
    for (int i : {0, 1}) {
      EXPECT_TRUE(Within(t0, n[i]->Name() + " drops n2", [&] {
        return n[i]->Status(base::Sprintf("[.Peer[]? | select(.HostName == \"%s\")] | length",
                                          n[2]->Name())) == "0";
      })) << n[i]->Log();
    }
    // No path to the removed peer remains.
    EXPECT_NE(n[0]->Run("ping -c 2 -i 0.3 -W 1 " + ip2).first, 0);
    EXPECT_TRUE(n[0]->Ping(ip1, 2 * base::Second)) << "the others stay";
  }
}

}  // namespace
}  // namespace e2e

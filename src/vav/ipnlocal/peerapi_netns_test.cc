// Peer-API listeners are real TCP sockets on the self node's addresses: in a network namespace
// whose dummy link carries those addresses, `ss` sees them listen at the derived ports; the
// same map again keeps them, and leaving Running closes them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/nettest/nettest.h"
#include "vav/ipnlocal/core_fixture_test.h"
#include "vav/ipnlocal/fake_engine_test_util.h"
#include "vav/ipnlocal/node_backend_test_util.h"
#include "vav/ipnlocal/peerapi_test_peer.h"

namespace ipnlocal {
namespace {

using base::netip::MustParseAddr;
using Peer = PeerAPITestPeer;

// The listening TCP sockets of ns, as ss prints their local addresses, sorted.
std::string Listening(const testing::nettest::Netns& ns) {
  return ns.MustRun("ss -ltnH | awk '{print $4}' | sort");
}

TEST(PeerAPINetns, ListenersOnTheMeshAddressesKeptForTheSameMapClosedOnLeavingRunning) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = testing::nettest::Netns::New("peerapi");
  ASSERT_TRUE(ns);
  const std::string link = "pa" + std::to_string(getpid());
  // A dummy link, or a veth pair where the kernel has no dummy driver.
  if (ns->Run("ip link add " + link + " type dummy").first != 0) {
    ns->MustRun("ip link add " + link + " type veth peer name " + link + "b");
  }
  // The node's own addresses, a peer's, and one that belongs to no node.
  ns->MustRun("ip addr add 100.64.7.9/32 dev " + link + " && ip addr add 100.64.7.10/32 dev " +
              link + " && ip addr add 100.64.7.11/32 dev " + link +
              " && ip -6 addr add fd7a:115c:a1e0::7:9/128"
              " dev " +
              link + " nodad && ip link set " + link + " up");

  coretest::Logs logs;
  LocalBackend::Options o;
  o.Logf = logs.Logf();
  o.Engine = std::make_shared<testutil::NopEngine>();
  LocalBackend b(std::move(o));
  b.SetNetMap(testutil::Map(
      testutil::MakeNode({.id = 1, .addrs = {"100.64.7.9/32", "fd7a:115c:a1e0::7:9/128"}}),
      {testutil::MakeNode({.id = 2, .addrs = {"100.64.7.10/32"}})}));
  RegisterWhoHandler();
  const auto a4 = MustParseAddr("100.64.7.9"), a6 = MustParseAddr("fd7a:115c:a1e0::7:9");
  ns->RunIn([&] { Peer::InitListeners(b); });
  const uint16_t p4 = peerAPIPortCandidates(a4)[0], p6 = peerAPIPortCandidates(a6)[0];
  ASSERT_EQ(b.GetPeerAPIPort(a4), p4) << logs.All();
  ASSERT_EQ(b.GetPeerAPIPort(a6), p6);
  const std::string want =
      "100.64.7.9:" + std::to_string(p4) + "\n[fd7a:115c:a1e0::7:9]:" + std::to_string(p6) + "\n";
  EXPECT_EQ(Listening(*ns), want);
  EXPECT_TRUE(logs.Has("peerapi: serving on http://100.64.7.9:" + std::to_string(p4)));
  EXPECT_TRUE(logs.Has("peerapi: serving on http://[fd7a:115c:a1e0::7:9]:" + std::to_string(p6)));

  // HTTP/1.1 and HTTP/2 with prior knowledge on the same port, from the peer's address and from
  // the node's own; an address of no node gets a closed connection and no byte.
  const std::string u4 = "http://100.64.7.9:" + std::to_string(p4) + "/t/who";
  const std::string u6 = "http://[fd7a:115c:a1e0::7:9]:" + std::to_string(p6) + "/t/who";
  struct Case {
    std::string cmd, want;
  } cases[] = {
      {"curl -sS -m 5 --interface 100.64.7.10 " + u4, " 2 self=true HTTP/1.1"},
      {"curl -sS -m 5 --http2-prior-knowledge --interface 100.64.7.10 " + u4,
       " 2 self=true HTTP/2.0"},
      {"nghttp -t 5 " + u6, " 1 self=true HTTP/2.0"},
  };
  for (const auto& c : cases) {
    auto [rc, out] = ns->Run(c.cmd);
    EXPECT_EQ(rc, 0) << c.cmd << ": " << out << logs.All();
    EXPECT_NE(out.find(c.want), std::string::npos) << c.cmd << ": " << out;
  }
  EXPECT_NE(ns->Run("curl -sS -m 5 --interface 100.64.7.10 " + u4).second.find("100.64.7.10:"),
            std::string::npos);
  const std::string stranger =
      ns->Run("got=$(curl -s -m 5 --interface 100.64.7.11 " + u4 + "); echo \"rc=$? len=${#got}\"")
          .second;
  // No byte came back: curl saw an empty reply (52) or a reset for its unread request (56).
  EXPECT_TRUE(stranger == "rc=52 len=0\n" || stranger == "rc=56 len=0\n") << stranger;
  EXPECT_TRUE(logs.Has("peerapi: unknown peer 100.64.7.11:"));

  // A port taken by someone else moves the listener to the next candidate.
  ns->RunIn([&] { Peer::LeaveRunning(b, vav::State::Stopped); });
  auto squat = ns->Start("exec socat TCP4-LISTEN:" + std::to_string(p4) + ",bind=100.64.7.9 -");
  ASSERT_TRUE(testing::nettest::Eventually(
      [&] { return Listening(*ns).find(std::to_string(p4)) != std::string::npos; },
      5 * base::Second));
  ns->RunIn([&] { Peer::InitListeners(b); });
  EXPECT_EQ(b.GetPeerAPIPort(a4), peerAPIPortCandidates(a4)[1]);
  squat->Stop();

  // The same map again keeps the listeners and their ports.
  const auto before = Listening(*ns);
  ns->RunIn([&] { Peer::InitListeners(b); });
  EXPECT_TRUE(logs.Has("[v1] initPeerAPIListener: 2 netmap addresses match existing listeners"));
  EXPECT_EQ(Listening(*ns), before);

  // Leaving Running closes them: nothing listens and no port is found.
  Peer::LeaveRunning(b, vav::State::Stopped);
  EXPECT_FALSE(b.GetPeerAPIPort(a4));
  EXPECT_FALSE(b.GetPeerAPIPort(a6));
  EXPECT_TRUE(
      testing::nettest::Eventually([&] { return Listening(*ns).empty(); }, 5 * base::Second))
      << Listening(*ns);
}

}  // namespace
}  // namespace ipnlocal

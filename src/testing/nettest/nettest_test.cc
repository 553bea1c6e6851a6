#include "testing/nettest/nettest.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include "base/format.h"

namespace testing::nettest {
namespace {

// Two namespaces joined by a veth and two joined through a bridge reach each other, a capture
// sees the traffic, and everything is gone afterwards.
TEST(NettestTest, VethBridgeCaptureAndCleanup) {
  LK_NETTEST_REQUIRE_ROOT();
  std::string nameA, nameB;
  {
    auto a = Netns::New("nt");
    auto b = Netns::New("nt");
    ASSERT_TRUE(a && b);
    nameA = a->Name();
    nameB = b->Name();
    Veth(a.get(), "ve0", "10.77.0.1/24", b.get(), "ve1", "10.77.0.2/24");
    auto cap = Capture::Start(*b, "ve1", "icmp");
    ASSERT_TRUE(cap);
    EXPECT_EQ(a->Run("ping -c1 -W2 10.77.0.2").first, 0);
    std::string pcap = cap->Stop();
    auto [rc, out] = Shell("tcpdump -n -r " + pcap + " 2>/dev/null | grep -c 'ICMP echo'");
    EXPECT_EQ(rc, 0);
    EXPECT_GE(std::atoi(out.c_str()), 1) << out;

    auto hub = Netns::New("nt");
    auto c = Netns::New("nt");
    Bridge(*hub, "br0");
    Attach(*hub, "br0", *a, "eth1", "10.78.0.1/24");
    Attach(*hub, "br0", *c, "eth1", "10.78.0.3/24");
    EXPECT_EQ(c->Run("ping -c1 -W2 10.78.0.1").first, 0);

    // RunIn sees the namespace's interfaces.
    bool sawVeth = false;
    a->RunIn([&] { sawVeth = if_nametoindex("ve0") != 0; });
    EXPECT_TRUE(sawVeth);

    auto p = a->Start("sleep 30");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Running());
  }
  auto [rc, out] = Shell("ip netns list");
  EXPECT_EQ(out.find(nameA), std::string::npos) << out;
  EXPECT_EQ(out.find(nameB), std::string::npos) << out;
}

TEST(NettestTest, EventuallyBounded) {
  int n = 0;
  EXPECT_TRUE(Eventually([&] { return ++n == 3; }, base::Second));
  EXPECT_FALSE(Eventually([] { return false; }, 50 * base::Millisecond));
}

}  // namespace
}  // namespace testing::nettest

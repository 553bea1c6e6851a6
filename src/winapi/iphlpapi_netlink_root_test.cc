// The IP Helper stand-in's route and interface writes in a namespace of their own, checked by
// what `ip` shows.
#include <gtest/gtest.h>
#include <net/if.h>

#include "testing/nettest/nettest.h"
#include "winapi/errors.h"
#include "winapi/iphlpapi_netlink.h"

namespace winapi {
namespace {

namespace nettest = ::testing::nettest;

class IpHelperRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_NETTEST_REQUIRE_ROOT();
    ns_ = nettest::Netns::New("iph");
    peer_ = nettest::Netns::New("iphp");
    ASSERT_TRUE(ns_ && peer_);
    nettest::Veth(ns_.get(), "v0", "10.9.0.2/24", peer_.get(), "p0", "10.9.0.1/24");
    nettest::Veth(ns_.get(), "v1", "10.10.0.2/24", peer_.get(), "p1", "10.10.0.1/24");
    ns_->RunIn([&] { v0_ = ConvertInterfaceIndexToLuid(if_nametoindex("v0")).value(); });
  }
  // The priority (and mtu) `ip` shows for dst on dev.
  std::string Shown(const std::string& dst, const std::string& dev) {
    return ns_->MustRun("ip -j route show " + dst + " dev " + dev +
                        " | jq -r '.[] | \"\\(.metric // 0) \\(.metrics[0].mtu // 0)\"'");
  }
  base::Error SetMetric(uint32_t metric) {
    base::Error err;
    ns_->RunIn([&] {
      auto e = GetIpInterfaceEntry(AF_INET_WIN, v0_);
      ASSERT_TRUE(e);
      e->UseAutomaticMetric = false;
      e->Metric = metric;
      err = SetIpInterfaceEntry(*e);
    });
    return err;
  }
  base::Error AddRoute(const char* dst, const char* hop, uint32_t metric) {
    MibIpForwardRow2 row;
    InitializeIpForwardEntry(&row);
    row.InterfaceLuid = v0_;
    row.DestinationPrefix = *base::netip::ParsePrefix(dst);
    row.NextHop = base::netip::MustParseAddr(hop);
    row.Metric = metric;
    base::Error err;
    ns_->RunIn([&] { err = CreateIpForwardEntry2(row); });
    return err;
  }
  // The route metric GetIpForwardTable2 gives for dst on v0, -1 for none.
  int64_t ReadMetric(const char* dst) {
    int64_t out = -1;
    ns_->RunIn([&] {
      auto rows = GetIpForwardTable2(AF_INET_WIN);
      ASSERT_TRUE(rows);
      for (const auto& r : *rows) {
        if (r.InterfaceLuid == v0_ && r.DestinationPrefix.String() == dst) out = r.Metric;
      }
    });
    return out;
  }

  std::unique_ptr<nettest::Netns> ns_, peer_;
  NET_LUID v0_;
};

TEST_F(IpHelperRoot, RoutePriorityIsRouteMetricPlusInterfaceMetric) {
  ASSERT_EQ(SetMetric(7), nullptr);
  ASSERT_EQ(AddRoute("10.60.0.0/16", "10.9.0.1", 3), nullptr);
  EXPECT_EQ(Shown("10.60.0.0/16", "v0"), "10 1500\n");  // the IPv4 MTU written is held
  EXPECT_EQ(ReadMetric("10.60.0.0/16"), 3);
  // A new interface metric moves the interface's routes; their route metric stays.
  ASSERT_EQ(SetMetric(2), nullptr);
  EXPECT_EQ(Shown("10.60.0.0/16", "v0"), "5 1500\n");
  EXPECT_EQ(ReadMetric("10.60.0.0/16"), 3);
  // Deleting by the row read back finds the route at its priority.
  ns_->RunIn([&] {
    MibIpForwardRow2 row;
    InitializeIpForwardEntry(&row);
    row.InterfaceLuid = v0_;
    row.DestinationPrefix = *base::netip::ParsePrefix("10.60.0.0/16");
    row.NextHop = base::netip::MustParseAddr("10.9.0.1");
    ASSERT_EQ(GetIpForwardEntry2(&row), nullptr);
    EXPECT_EQ(DeleteIpForwardEntry2(row), nullptr);
  });
  EXPECT_EQ(Shown("10.60.0.0/16", "v0"), "");
}

TEST_F(IpHelperRoot, SameKeyOnAnotherLinkIsNoConflict) {
  ns_->MustRun("ip route add 10.70.0.0/16 via 10.10.0.1 dev v1 metric 4");
  ASSERT_EQ(AddRoute("10.70.0.0/16", "10.9.0.1", 4), nullptr);
  // Of two routes of equal priority the one added last is taken.
  EXPECT_EQ(ns_->MustRun("ip -j route get 10.70.0.1 | jq -r '.[0].dev'"), "v0\n");
  EXPECT_EQ(ErrnoOf(AddRoute("10.70.0.0/16", "10.9.0.1", 4)), ERROR_OBJECT_ALREADY_EXISTS);
}

TEST_F(IpHelperRoot, SmallerIPv4MTUIsHeldByTheRoutes) {
  ns_->MustRun("ip link set v0 mtu 1500 && sysctl -qw net.ipv6.conf.v0.mtu=1400");
  ASSERT_EQ(AddRoute("10.60.0.0/16", "10.9.0.1", 0), nullptr);
  ns_->RunIn([&] {
    auto e = GetIpInterfaceEntry(AF_INET_WIN, v0_);
    ASSERT_TRUE(e);
    e->NlMtu = 1300;
    ASSERT_EQ(SetIpInterfaceEntry(*e), nullptr);
  });
  // The link keeps the larger IPv6 MTU; the IPv4 one is the routes', also for a route added
  // after.
  ASSERT_EQ(AddRoute("10.61.0.0/16", "10.9.0.1", 0), nullptr);
  EXPECT_EQ(ns_->MustRun("ip -j link show v0 | jq -r '.[0].mtu'"), "1400\n");
  EXPECT_EQ(Shown("10.60.0.0/16", "v0"), "0 1300\n");
  EXPECT_EQ(Shown("10.61.0.0/16", "v0"), "0 1300\n");
  ns_->RunIn([&] {
    EXPECT_EQ(GetIpInterfaceEntry(AF_INET_WIN, v0_)->NlMtu, 1300u);
    EXPECT_EQ(GetIpInterfaceEntry(AF_INET6_WIN, v0_)->NlMtu, 1400u);
    // IPv6 above the link raises the link; IPv4 stays held.
    auto e6 = GetIpInterfaceEntry(AF_INET6_WIN, v0_);
    e6->NlMtu = 1450;
    ASSERT_EQ(SetIpInterfaceEntry(*e6), nullptr);
    EXPECT_EQ(GetIpInterfaceEntry(AF_INET_WIN, v0_)->NlMtu, 1300u);
    EXPECT_EQ(GetIpInterfaceEntry(AF_INET6_WIN, v0_)->NlMtu, 1450u);
  });
  EXPECT_EQ(ns_->MustRun("ip -j link show v0 | jq -r '.[0].mtu'"), "1450\n");
  // IPv6 switched off on the link: its entry is not found.
  ns_->MustRun("sysctl -qw net.ipv6.conf.v0.disable_ipv6=1");
  ns_->RunIn(
      [&] { EXPECT_EQ(ErrnoOf(GetIpInterfaceEntry(AF_INET6_WIN, v0_).error()), ERROR_NOT_FOUND); });
}

}  // namespace
}  // namespace winapi

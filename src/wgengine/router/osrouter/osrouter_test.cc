// Orders and differences of addresses and routes, without touching the OS.
#include <gtest/gtest.h>

#include "wgengine/router/osrouter/osrouter.h"

namespace wgengine::router::osrouter {
namespace {

using base::netip::MustParseAddr;
using base::netip::Prefix;

Prefix P(const char* s) { return *base::netip::ParsePrefix(s); }

std::vector<std::string> Texts(const std::vector<Prefix>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.String());
  return out;
}

routeData R(const char* dst, const char* hop, uint32_t metric = 0) {
  return routeData{RouteData{P(dst), MustParseAddr(hop), metric}, nullptr};
}

TEST(NetCompare, UnmapsThenLongerFirst) {
  EXPECT_EQ(netCompare(P("::ffff:10.0.0.1/32"), P("10.0.0.1/32")), 0);
  EXPECT_EQ(netCompare(P("10.0.0.0/24"), P("10.0.0.0/16")), -1);
  EXPECT_EQ(netCompare(P("10.0.0.0/16"), P("10.0.0.0/24")), 1);
  EXPECT_LT(netCompare(P("10.0.0.1/32"), P("fd00::1/128")), 0);
}

TEST(DeltaNets, AddsAndDeletesTheDifference) {
  std::vector<Prefix> got{P("100.64.0.1/32"), P("fe80::1/64"), P("10.0.0.1/24")};
  std::vector<Prefix> want{P("100.64.0.2/32"), P("10.0.0.1/24")};
  std::vector<Prefix> add, del;
  deltaNets(got, want, &add, &del);
  EXPECT_EQ(Texts(add), (std::vector<std::string>{"100.64.0.2/32"}));
  EXPECT_EQ(Texts(del), (std::vector<std::string>{"100.64.0.1/32", "fe80::1/64"}));
}

TEST(DeltaRouteData, ChangedNextHopOrMetricIsReplaced) {
  std::vector<routeData> got{R("10.0.0.0/8", "100.100.100.100"), R("10.1.0.0/16", "0.0.0.0", 5),
                             R("10.2.0.0/16", "100.100.100.100")};
  std::vector<routeData> want{R("10.0.0.0/8", "100.100.100.100"), R("10.1.0.0/16", "0.0.0.0"),
                              R("10.2.0.0/16", "0.0.0.0")};
  std::vector<routeData> add, del;
  deltaRouteData(got, want, &add, &del);
  ASSERT_EQ(add.size(), 2u);
  ASSERT_EQ(del.size(), 2u);
  EXPECT_EQ(del[0].String(), "{Destination:10.1.0.0/16 NextHop:0.0.0.0 Metric:5}");
  EXPECT_EQ(add[1].String(), "{Destination:10.2.0.0/16 NextHop:0.0.0.0 Metric:0}");
}

TEST(FilterRoutes, SparesOwnAddressesAndBroadcastHostRoutes) {
  std::vector<routeData> routes{R("100.64.0.0/10", "0.0.0.0"),
                                R("100.127.255.255/32", "0.0.0.0"),
                                R("100.64.0.5/32", "0.0.0.0"),
                                R("192.168.1.0/24", "0.0.0.0"),
                                R("fd00::/64", "::"),
                                R("fd00::ffff:ffff:ffff:ffff/128", "::"),
                                R("::ffff:100.127.255.255/128", "::"),
                                R("10.1.0.0/16", "0.0.0.0"),
                                R("10.1.0.7/16", "0.0.0.0")};
  // Kept prefixes count as they are: 10.1.0.7/16 spares only a route of that very text.
  auto out = filterRoutes(routes, {P("100.64.0.5/32"), P("10.1.0.7/16")});
  std::vector<std::string> dst;
  for (const auto& r : out) dst.push_back(r.data.Destination.String());
  EXPECT_EQ(dst, (std::vector<std::string>{"100.64.0.0/10", "192.168.1.0/24", "fd00::/64",
                                           "::ffff:100.127.255.255/128", "10.1.0.0/16"}));
}

TEST(RouteCompare, DestinationAsStoredThenLongerThenHopThenMetric) {
  EXPECT_LT(R("10.0.0.0/24", "1.1.1.1").Compare(R("10.0.0.0/16", "0.0.0.0")), 0);
  EXPECT_LT(R("10.0.0.0/24", "0.0.0.0").Compare(R("10.0.0.0/24", "1.1.1.1")), 0);
  EXPECT_LT(R("10.0.0.0/24", "0.0.0.0", 1).Compare(R("10.0.0.0/24", "0.0.0.0", 2)), 0);
  EXPECT_TRUE(isIPv6LinkLocal(P("fe80::1/64")));
  EXPECT_FALSE(isIPv6LinkLocal(P("169.254.0.1/16")));
}

}  // namespace
}  // namespace wgengine::router::osrouter

/*
 * Checks how resolver addresses are read, that comparison and copying cover the bootstrap list,
 * and that the JSON form survives a round trip.
 */
#include "types/dnstype/dnstype.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace types::dnstype {
namespace {

using base::netip::MustParseAddr;

TEST(Resolver, IPPort) {
  struct {
    std::string addr, want;  // want "": not ok
  } cases[] = {
      {"192.0.2.53", "192.0.2.53:53"},
      {"192.0.2.53:5353", "192.0.2.53:5353"},
      {"[2001:db8::53]:53", "[2001:db8::53]:53"},
      {"2001:db8::53", "[2001:db8::53]:53"},
      {"fe80::1%eth0", "[fe80::1%eth0]:53"},
      {"https://192.0.2.1/dns-query", ""},
      {"tls://192.0.2.1", ""},
      {"", ""},
      {"dns.example", ""},
      {"192.0.2.300", ""},
  };
  for (const auto& c : cases) {
    Resolver r;
    r.Addr = c.addr;
    auto got = r.IPPort();
    EXPECT_EQ(got ? got->String() : "", c.want) << c.addr;
  }
}

TEST(Resolver, EqualAndClone) {
  Resolver a{.Addr = "https://dns.example/q",
             .BootstrapResolution = {MustParseAddr("192.0.2.1"), MustParseAddr("192.0.2.2")},
             .UseWithExitNode = false};
  // The same two addresses in another order must compare unequal.
  Resolver swapped = a;
  std::swap(swapped.BootstrapResolution[0], swapped.BootstrapResolution[1]);
  EXPECT_FALSE(a.Equal(swapped));
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_TRUE(Equal(&a, &a));

  EXPECT_EQ(Clone(nullptr), nullptr);
  auto c = Clone(&a);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(Equal(c.get(), &a));
  // Changing the copy must leave the original's list alone, which shows that the vector is not
  // shared.
  c->BootstrapResolution[0] = MustParseAddr("198.51.100.1");
  EXPECT_EQ(a.BootstrapResolution[0], MustParseAddr("192.0.2.1"));
  EXPECT_FALSE(Equal(c.get(), &a));

  // The two addresses differ only in their zone, so this fails if the comparison drops it.
  Resolver zoned, otherZone;
  zoned.BootstrapResolution = {MustParseAddr("fe80::1%a")};
  otherZone.BootstrapResolution = {MustParseAddr("fe80::1%b")};
  EXPECT_FALSE(zoned.Equal(otherZone));
}

TEST(Resolver, JSON) {
  // With every field at its default, omitempty leaves an empty object.
  EXPECT_EQ(*base::json::Marshal(Resolver{}), "{}");
  Resolver r{.Addr = "192.0.2.53",
             .BootstrapResolution = {MustParseAddr("2001:db8::1")},
             .UseWithExitNode = true};
  const std::string want =
      R"({"Addr":"192.0.2.53","BootstrapResolution":["2001:db8::1"],"UseWithExitNode":true})";
  EXPECT_EQ(*base::json::Marshal(r), want);
  Resolver back;
  ASSERT_FALSE(base::json::Unmarshal(want, back));
  EXPECT_TRUE(back.Equal(r));
  // Covers a string that is no address, a number where a string belongs, and two truncated
  // documents.
  for (std::string bad : {R"({"BootstrapResolution":["nope"]})", R"({"Addr":5})", "[", "{"}) {
    Resolver dst;
    EXPECT_TRUE(base::json::Unmarshal(bad, dst)) << bad;
  }
}

}  // namespace
}  // namespace types::dnstype

/*
 * Checks the address classifiers, the prefix-list helpers and the embedding of IPv4 prefixes in
 * IPv6 against literal values. Cases sit on both sides of each range edge and include IPv4-mapped,
 * zoned and default-constructed inputs, because these are where the functions differ from one
 * another. Lists are compared whole, so the order of the results is checked as well as their
 * content. The expected strings fix the address layout itself: a changed constant fails here even
 * if the functions still agree among themselves.
 */
#include "net/lkaddr/lkaddr.h"

#include <gtest/gtest.h>

#include <thread>

namespace net::lkaddr {
namespace {

using base::netip::MustParseAddr;

// The parse result is dereferenced unchecked, so s must be a well-formed prefix. Invalid prefixes
// are written as Prefix() in the tests instead.
Prefix P(std::string_view s) { return *base::netip::ParsePrefix(s); }

std::vector<Prefix> Ps(std::initializer_list<std::string_view> ss) {
  std::vector<Prefix> out;
  for (auto s : ss) out.push_back(P(s));
  return out;
}

TEST(Lkaddr, FixedRangesAndAddresses) {
  EXPECT_EQ(CGNATRange().String(), "100.64.0.0/10");
  EXPECT_EQ(ChromeOSVMRange().String(), "100.115.92.0/23");
  EXPECT_EQ(LarkspireULARange().String(), "fd7a:115c:a1e0::/48");
  EXPECT_EQ(LarkspireServiceIP().String(), "100.100.100.100");
  EXPECT_EQ(LarkspireServiceIPv6().String(), "fd7a:115c:a1e0::53");
  EXPECT_EQ(LarkspireViaRange().String(), "fd7a:115c:a1e0:b1a::/64");
  // The /104 leaves 24 free bits, which hold the last three bytes of an IPv4 address; the
  // Larkspire6to4 test shows them filled in.
  EXPECT_EQ(Larkspire4To6Range().String(), "fd7a:115c:a1e0:ab12:4843:cd96:6200:0/104");
  EXPECT_EQ(Larkspire4To6Placeholder().String(), "fd7a:115c:a1e0:ab12:4843:cd96:6200:0");
}

TEST(Lkaddr, FirstUseFromManyThreads) {
  // The lazily built ranges must come out the same however many threads race to build them.
  std::vector<std::thread> ts;
  // Sized before the threads start and not resized after, so each thread can write its own element
  // without a lock.
  std::vector<Prefix> got(8);
  for (size_t i = 0; i < got.size(); i++) {
    // The index is captured by value because the loop changes i while earlier threads may still be
    // running.
    ts.emplace_back([&, i] { got[i] = Larkspire4To6Range(); });
  }
  for (auto& t : ts) t.join();
  for (const Prefix& p : got) EXPECT_EQ(p, P("fd7a:115c:a1e0:ab12:4843:cd96:6200::/104"));
}

TEST(Lkaddr, IsLarkspireIP) {
  // Two expectations per address, since IsLarkspireIP covers both families while IsLarkspireIPv4
  // accepts plain IPv4 alone.
  struct Case {
    std::string_view addr;
    bool ip, ipv4;
  };
  const Case cases[] = {
      // The edges of 100.64.0.0/10 and of the ChromeOS VM /23 inside it.
      {"100.63.255.255", false, false},
      {"100.64.0.0", true, true},
      {"100.64.0.1", true, true},
      {"100.115.91.255", true, true},
      {"100.115.92.0", false, false},
      {"100.115.92.1", false, false},
      {"100.115.93.255", false, false},
      {"100.115.94.0", true, true},
      {"100.127.255.255", true, true},
      {"100.128.0.0", false, false},
      {"228.64.0.1", false, false},  // 100.64.0.1 with the top bit set
      {"10.0.0.1", false, false},
      {"0.0.0.0", false, false},
      // IPv4-mapped forms are unmapped (zone and all) only by IsLarkspireIP.
      {"::ffff:100.64.0.1", true, false},
      {"::ffff:100.64.0.1%eth0", true, false},
      {"::ffff:100.63.255.255", false, false},
      {"::ffff:100.115.92.1", false, false},
      {"::100.64.0.1", false, false},         // IPv4-compatible, not mapped
      {"::1:ffff:100.64.0.1", false, false},  // the mapped prefix with one more bit
      {"1::ffff:100.64.0.1", false, false},
      // The edges of fd7a:115c:a1e0::/48.
      {"fd7a:115c:a1e0::", true, false},
      {"fd7a:115c:a1e0::1", true, false},
      {"fd7a:115c:a1e0:ffff:ffff:ffff:ffff:ffff", true, false},
      {"fd7a:115c:a1df:ffff:ffff:ffff:ffff:ffff", false, false},
      {"fd7a:115c:a1e1::", false, false},
      {"fd7a:115c:a1e1::1", false, false},
      {"fc7a:115c:a1e0::1", false, false},
      {"fd7a:115c:a1e0::1%eth0", false, false},  // zoned addresses lie in no prefix
      {"::", false, false},
  };
  for (const Case& c : cases) {
    Addr a = MustParseAddr(c.addr);
    EXPECT_EQ(IsLarkspireIP(a), c.ip) << c.addr;
    EXPECT_EQ(IsLarkspireIPv4(a), c.ipv4) << c.addr;
  }
  EXPECT_FALSE(IsLarkspireIP(Addr()));
  EXPECT_FALSE(IsLarkspireIPv4(Addr()));
}

TEST(Lkaddr, Larkspire6to4) {
  // The final bytes are 62 65 66 67 in hex. 62 still belongs to the /104 prefix, 65 66 67 are
  // 101.102.103, and the leading 100 is supplied by the function.
  EXPECT_EQ(Larkspire6to4(MustParseAddr("fd7a:115c:a1e0:ab12:4843:cd96:6265:6667")),
            MustParseAddr("100.101.102.103"));
  EXPECT_EQ(Larkspire6to4(MustParseAddr("fd7a:115c:a1e0:ab12:4843:cd96:6200:0")),
            MustParseAddr("100.0.0.0"));
  // Here the thirteenth byte is 63, not 62, so the address is just past the /104 and has no IPv4
  // form.
  EXPECT_EQ(Larkspire6to4(MustParseAddr("fd7a:115c:a1e0:ab12:4843:cd96:6300:1")), std::nullopt);
  EXPECT_EQ(Larkspire6to4(MustParseAddr("100.101.102.103")), std::nullopt);
  EXPECT_EQ(Larkspire6to4(Addr()), std::nullopt);
}

TEST(Lkaddr, FirstLarkspireAddrs) {
  auto ps = Ps({"10.0.0.1/32", "fd7a:115c:a1e0::5/128", "100.64.0.7/32", "100.64.0.8/32",
                "fd7a:115c:a1e0::6/128"});
  auto [v4, v6] = FirstLarkspireAddrs(ps);
  EXPECT_EQ(v4, MustParseAddr("100.64.0.7"));
  EXPECT_EQ(v6, MustParseAddr("fd7a:115c:a1e0::5"));

  auto only4 = Ps({"100.100.1.1/32", "192.168.0.0/16"});
  // A family with no match comes back as an invalid Addr, so callers have to test IsValid before
  // using it.
  auto [a4, a6] = FirstLarkspireAddrs(only4);
  EXPECT_EQ(a4, MustParseAddr("100.100.1.1"));
  EXPECT_FALSE(a6.IsValid());
}

TEST(Lkaddr, ExitRoutes) {
  EXPECT_TRUE(IsExitRoute(P("0.0.0.0/0")));
  EXPECT_TRUE(IsExitRoute(P("::/0")));
  EXPECT_FALSE(IsExitRoute(P("10.0.0.0/0")));
  EXPECT_FALSE(IsExitRoute(P("0.0.0.0/1")));
  EXPECT_FALSE(IsExitRoute(Prefix()));

  struct Case {
    std::vector<Prefix> routes;
    bool both, any;
  };
  const Case cases[] = {
      {Ps({"0.0.0.0/0"}), false, true},
      {Ps({"10.0.0.0/8", "::/0", "0.0.0.0/0"}), true, true},
      {Ps({"10.0.0.0/0"}), false, true},  // any /0 counts for ContainsExitRoute
      {Ps({"10.0.0.0/8", "fd00::/8"}), false, false},
      {{}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContainsExitRoutes(c.routes), c.both);
    EXPECT_EQ(ContainsExitRoute(c.routes), c.any);
  }
}

TEST(Lkaddr, WithoutExitRoute) {
  // Without a /0 route the very same buffer comes back.
  std::vector<Prefix> plain = Ps({"10.0.0.0/8", "fd00::/8"});
  // The pointer is taken before the move, so that the comparison below can tell a reused buffer
  // from an equal copy.
  const Prefix* data = plain.data();
  std::vector<Prefix> same = WithoutExitRoute(std::move(plain));
  EXPECT_EQ(same.data(), data);
  EXPECT_EQ(same, Ps({"10.0.0.0/8", "fd00::/8"}));

  // With one, /0 routes and invalid prefixes go; order is kept.
  std::vector<Prefix> mixed = Ps({"0.0.0.0/0", "10.0.0.0/8", "::/0", "fd00::/8"});
  mixed.insert(mixed.begin() + 2, Prefix());
  EXPECT_EQ(WithoutExitRoute(mixed), Ps({"10.0.0.0/8", "fd00::/8"}));
  EXPECT_TRUE(WithoutExitRoute(Ps({"0.0.0.0/0"})).empty());
}

TEST(Lkaddr, SortPrefixes) {
  auto ps = Ps({"::/0", "10.0.0.0/8", "10.0.0.0/16", "1.0.0.0/16"});
  SortPrefixes(ps);
  EXPECT_EQ(ps, Ps({"10.0.0.0/8", "1.0.0.0/16", "10.0.0.0/16", "::/0"}));

  auto mixed = Ps({"fd00::/8", "2001:db8::/32", "9.0.0.0/8", "10.0.0.0/8"});
  mixed.push_back(Prefix());
  SortPrefixes(mixed);
  // fd00::/8 comes before 2001:db8::/32 for the same reason: length outranks address. The invalid
  // prefix added last must move to the very front.
  auto want = Ps({"9.0.0.0/8", "10.0.0.0/8", "fd00::/8", "2001:db8::/32"});
  want.insert(want.begin(), Prefix());
  EXPECT_EQ(mixed, want);
}

TEST(Lkaddr, PrefixHelpers) {
  EXPECT_TRUE(PrefixIs4(P("10.0.0.0/8")));
  EXPECT_FALSE(PrefixIs6(P("10.0.0.0/8")));
  EXPECT_TRUE(PrefixIs6(P("fd00::/8")));
  EXPECT_FALSE(PrefixIs4(Prefix()));
  EXPECT_FALSE(PrefixIs6(Prefix()));

  auto ps = Ps({"10.0.0.0/8", "fd00::/8"});
  EXPECT_TRUE(PrefixesContainsIP(ps, MustParseAddr("10.1.2.3")));
  EXPECT_TRUE(PrefixesContainsIP(ps, MustParseAddr("fd00::1")));
  EXPECT_FALSE(PrefixesContainsIP(ps, MustParseAddr("::ffff:10.1.2.3")));
  EXPECT_FALSE(PrefixesContainsIP(ps, MustParseAddr("fd00::1%eth0")));
  EXPECT_FALSE(PrefixesContainsIP(ps, Addr()));

  auto v6 = FilterPrefixesCopy(Ps({"fd00::/8", "10.0.0.0/8", "::/0"}), PrefixIs6);
  EXPECT_EQ(v6, Ps({"fd00::/8", "::/0"}));
}

TEST(Lkaddr, FourViaSix) {
  auto p = MapVia(7, P("10.1.0.0/16"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->String(), "fd7a:115c:a1e0:b1a:0:7:a01:0/112");
  EXPECT_TRUE(IsViaPrefix(*p));
  EXPECT_EQ(UnmapVia(p->Addr()), MustParseAddr("10.1.0.0"));

  // The site ID is big-endian in bytes 8-11.
  auto big = MapVia(0xdeadbeef, P("192.168.1.0/24"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->String(), "fd7a:115c:a1e0:b1a:dead:beef:c0a8:100/120");
  EXPECT_EQ(UnmapVia(big->Addr()), MustParseAddr("192.168.1.0"));

  // One refusal for each way to be wrong: the wrong family, no prefix at all, and a length over 32
  // bits.
  for (Prefix bad :
       {P("fd00::/8"), Prefix(), base::netip::PrefixFrom(MustParseAddr("1.2.3.4"), 40)}) {
    auto r = MapVia(1, bad);
    ASSERT_FALSE(r.has_value()) << bad.String();
    EXPECT_EQ(r.error().String(), "want IPv4 CIDR with a site ID");
  }

  EXPECT_TRUE(IsViaPrefix(P("fd7a:115c:a1e0:b1a::/32")));  // the length is not looked at
  EXPECT_FALSE(IsViaPrefix(P("fd7a:115c:a1e0:b1b::/64")));
  // Addresses outside the via range, of either family, come back unchanged and not as an error.
  EXPECT_EQ(UnmapVia(MustParseAddr("fd00::1")), MustParseAddr("fd00::1"));
  EXPECT_EQ(UnmapVia(MustParseAddr("10.0.0.1")), MustParseAddr("10.0.0.1"));
}

TEST(WithoutExitRoutes, OnlyBothDefaultRoutesGo) {
  // Uses value(), so a literal that fails to parse is reported instead of being dereferenced.
  auto list = [](std::initializer_list<const char*> l) {
    std::vector<Prefix> v;
    for (const char* s : l) v.push_back(base::netip::ParsePrefix(s).value());
    return v;
  };
  // Unlike WithoutExitRoute, which drops any /0 it finds, this removes the default routes as a
  // pair. With one of them alone the list stays as it was.
  EXPECT_EQ(WithoutExitRoutes(list({"0.0.0.0/0", "::/0", "10.0.0.0/8"})), list({"10.0.0.0/8"}));
  EXPECT_EQ(WithoutExitRoutes(list({"0.0.0.0/0", "10.0.0.0/8"})),
            list({"0.0.0.0/0", "10.0.0.0/8"}));
}

}  // namespace
}  // namespace net::lkaddr

/*
 * Compares each lookup strategy with a plain loop over Prefix::Contains, then checks exact address
 * matching, independence from the caller's list and allocation-free lookups. The strategy is not
 * visible from outside, so the tests reach each one through the length and shape of the list they
 * pass. P builds those lists from text, and Probes derives the addresses worth asking about from
 * the list itself.
 */
#include "net/ipset/ipset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "net/packet/allocs_test.h"  // counts the program's heap allocations

namespace net::ipset {
namespace {

using base::netip::Addr;
using base::netip::MustParseAddr;
using base::netip::Prefix;

// A text that does not parse fails the test but still adds an invalid prefix, so the list keeps
// the length that decides the strategy.
std::vector<Prefix> P(std::initializer_list<std::string_view> texts) {
  std::vector<Prefix> out;
  for (std::string_view t : texts) {
    auto p = base::netip::ParsePrefix(t);
    EXPECT_TRUE(p.has_value()) << t;
    out.push_back(p.value_or(Prefix()));
  }
  return out;
}

// Addresses at and around the edges of each prefix, in both families and forms, zoned too.
std::vector<Addr> Probes(const std::vector<Prefix>& ps) {
  std::vector<Addr> out = {Addr(),
                           MustParseAddr("0.0.0.0"),
                           MustParseAddr("255.255.255.255"),
                           MustParseAddr("::"),
                           MustParseAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
                           MustParseAddr("fe80::1%eth0")};
  for (const Prefix& p : ps) {
    if (!p.IsValid()) continue;
    Addr first = p.Masked().Addr();
    Addr last = first;
    for (int i = p.Bits(); i < first.BitLen() && i < p.Bits() + 8; i++) last = last.Next();
    for (Addr a : {first, first.Prev(), first.Next(), last, last.Next(), p.Addr()}) {
      // Invalid results of stepping are dropped; the zero address is already among the fixed
      // probes.
      if (!a.IsValid()) continue;
      out.push_back(a);
      if (a.Is4()) {
        out.push_back(base::netip::AddrFrom16(a.As16()));  // its IPv4-mapped form
      } else {
        out.push_back(a.WithZone("eth0"));
      }
    }
  }
  return out;
}

// The reference answer: it uses neither the strategies nor the range arithmetic under test.
bool Naive(const std::vector<Prefix>& ps, const Addr& a) {
  for (const Prefix& p : ps) {
    if (p.Contains(a)) return true;
  }
  return false;
}

TEST(ContainsIPFunc, AgreesWithContainmentForEveryShape) {
  // In order, the lists reach the empty case, one address, two addresses, the hash set, a single
  // prefix (twice), the scan (three times, the last at its limit of 6 entries) and the table (four
  // times). The final list has 7 entries, most of them invalid, and its valid ones have host bits
  // set, so the table must skip the former and mask the latter.
  const std::vector<std::vector<Prefix>> lists = {
      {},
      P({"10.0.0.1/32"}),
      P({"10.0.0.1/32", "fd7a::1/128"}),
      P({"10.0.0.1/32", "10.0.0.3/32", "fd7a::1/128"}),
      P({"10.0.0.0/8"}),
      P({"::/0"}),
      P({"10.0.0.0/8", "100.64.0.1/32"}),
      P({"0.0.0.0/0", "::/0"}),
      P({"10.0.0.0/8", "10.1.0.0/16", "192.168.0.0/24", "fd00::/8", "2001:db8::/32",
         "100.64.0.7/32"}),
      // 7 and more: nested, adjacent and disjoint prefixes of both families, edge lengths.
      P({"10.0.0.0/8", "10.1.0.0/16", "10.255.255.255/32", "11.0.0.0/8", "192.168.1.0/24",
         "fd00::/8", "fd00:1::/32"}),
      P({"0.0.0.0/0", "::ffff:0:0/96", "2001:db8::/127", "2001:db8::2/128", "1.2.3.4/32",
         "1.2.3.5/32", "1.2.3.6/31", "ff00::/8"}),
      P({"::/0", "10.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "1.1.1.1/32",
         "8.8.8.8/32"}),
      {Prefix(), base::netip::PrefixFrom(MustParseAddr("10.0.0.9"), 8),
       base::netip::PrefixFrom(MustParseAddr("10.0.0.9"), 8), Prefix(), Prefix(), Prefix(),
       Prefix()},
  };
  for (const auto& ps : lists) {
    ContainsIPFunc f = NewContainsIPFunc(ps);
    for (const Addr& a : Probes(ps)) {
      EXPECT_EQ(f(a), Naive(ps, a)) << base::Sprintf("%v in %v", a, ps.size());
    }
  }
}

TEST(ContainsIPFunc, ExactAddressEquality) {
  ContainsIPFunc one = NewContainsIPFunc(P({"10.0.0.1/32"}));
  EXPECT_TRUE(one(MustParseAddr("10.0.0.1")));
  EXPECT_FALSE(one(MustParseAddr("10.0.0.2")));
  // The IPv4-mapped form is a different address here, unlike in a flow tuple.
  EXPECT_FALSE(one(MustParseAddr("::ffff:10.0.0.1")));
  ContainsIPFunc many = NewContainsIPFunc(P({"fe80::1/128", "fe80::2/128", "fe80::3/128"}));
  EXPECT_TRUE(many(MustParseAddr("fe80::3")));
  // The zone takes part in equality, so the hash set rejects this address just as a prefix would.
  EXPECT_FALSE(many(MustParseAddr("fe80::3%eth0")));
  EXPECT_FALSE(ContainsIPFunc()(MustParseAddr("10.0.0.1")));
  EXPECT_FALSE(NewContainsIPFunc({})(MustParseAddr("10.0.0.1")));
}

TEST(ContainsIPFunc, OwnsItsCopyOfTheList) {
  // Size 1 gives the single prefix, 2 to 4 the scan and 8 the table; size 4 also mixes in a /32.
  // Every list contains 10.0.0.5.
  for (size_t n : {1, 2, 3, 4, 8}) {
    std::vector<Prefix> ps;
    for (size_t i = 0; i < n; i++) ps.push_back(P({"10.0.0.0/24"})[0]);
    if (n == 4) ps[0] = P({"10.0.0.5/32"})[0];
    ContainsIPFunc f = NewContainsIPFunc(ps);
    bool before = f(MustParseAddr("10.0.0.5"));
    // Overwriting the entries before releasing them means a predicate still reading the caller's
    // storage could see a range without 10.0.0.5.
    for (Prefix& p : ps) p = P({"192.168.0.0/16"})[0];
    ps.clear();
    ps.shrink_to_fit();
    EXPECT_EQ(f(MustParseAddr("10.0.0.5")), before) << n;
    EXPECT_TRUE(before);
  }
}

TEST(ContainsIPFunc, LookupsDoNotAllocate) {
  std::vector<ContainsIPFunc> fs;
  // One predicate per strategy, in the order one address, two addresses, hash set, single prefix,
  // scan, table.
  fs.push_back(NewContainsIPFunc(P({"10.0.0.1/32"})));
  fs.push_back(NewContainsIPFunc(P({"10.0.0.1/32", "10.0.0.2/32"})));
  fs.push_back(NewContainsIPFunc(P({"10.0.0.1/32", "10.0.0.2/32", "fd7a::1/128"})));
  fs.push_back(NewContainsIPFunc(P({"10.0.0.0/8"})));
  fs.push_back(NewContainsIPFunc(P({"10.0.0.0/8", "fd00::/8"})));
  fs.push_back(NewContainsIPFunc(P(
      {"1.0.0.0/8", "2.0.0.0/8", "3.0.0.0/8", "4.0.0.0/8", "5.0.0.0/8", "6.0.0.0/8", "fd00::/8"})));
  const std::vector<Addr> addrs = {MustParseAddr("10.0.0.1"), MustParseAddr("fd00::1"),
                                   MustParseAddr("fe80::1%eth0"), MustParseAddr("7.0.0.1")};
  // Read after the predicates and addresses are built, so only the lookups fall between the two
  // counts.
  long before = net::packet::testing::Allocations();
  int hits = 0;
  for (const ContainsIPFunc& f : fs) {
    for (const Addr& a : addrs) hits += f(a);
  }
  EXPECT_EQ(net::packet::testing::Allocations(), before);
  EXPECT_EQ(hits, 7);
  NewContainsIPFunc(P({"10.0.0.0/8", "fd00::/8"}));  // building does allocate: the count works
  EXPECT_GT(net::packet::testing::Allocations(), before);
}

}  // namespace
}  // namespace net::ipset

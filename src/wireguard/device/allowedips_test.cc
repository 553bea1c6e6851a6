#include "wireguard/device/allowedips.h"

#include <gtest/gtest.h>

#include <random>

#include "wireguard/device/node_test.h"

namespace wireguard::device {
namespace {

using testing::IP;
using testing::Pfx;

// The longest-prefix match by brute force.
struct Naive {
  std::vector<std::pair<base::netip::Prefix, TrieOwner*>> entries;
  void Insert(base::netip::Prefix p, TrieOwner* o) {
    p = p.Masked();
    for (auto& e : entries) {
      if (e.first == p) {
        e.second = o;
        return;
      }
    }
    entries.emplace_back(p, o);
  }
  void Remove(TrieOwner* o) {
    std::erase_if(entries, [o](auto& e) { return e.second == o; });
  }
  TrieOwner* Lookup(const base::netip::Addr& a) {
    TrieOwner* best = nullptr;
    int bits = -1;
    for (auto& e : entries) {
      if (e.first.Contains(a) && e.first.Bits() > bits) {
        best = e.second;
        bits = e.first.Bits();
      }
    }
    return best;
  }
};

base::netip::Addr RandomAddr(std::mt19937_64& rng, bool v6) {
  // Few distinct high bits so prefixes overlap and nest often.
  if (!v6) {
    uint32_t v = uint32_t(rng()) & 0xC0FF00FF;
    return base::netip::AddrFrom4(
        {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  }
  std::array<uint8_t, 16> b{};
  uint64_t r = rng();
  b[0] = 0x20;
  b[1] = uint8_t(r & 0x3);
  b[2] = uint8_t(r >> 8);
  b[15] = uint8_t(r >> 16);
  b[8] = uint8_t(r >> 24) & 0xF0;
  return base::netip::AddrFrom16(b);
}

// Random inserts, overrides and removals of both families agree with the naive match on every
// probe, including the private-table test function of larger prefix lists.
TEST(AllowedIPs, AgreesWithNaiveLongestPrefixMatch) {
  std::mt19937_64 rng(7);
  for (bool v6 : {false, true}) {
    AllowedIPs trie;
    Naive naive;
    std::vector<TrieOwner> owners(8);
    int maxBits = v6 ? 128 : 32;
    for (int round = 0; round < 400; round++) {
      TrieOwner* o = &owners[rng() % owners.size()];
      if (rng() % 10 == 0) {
        trie.RemoveByPeer(o);
        naive.Remove(o);
      } else {
        auto p = *RandomAddr(rng, v6).Prefix(int(rng() % (maxBits + 1)));
        trie.Insert(p, o);
        naive.Insert(p, o);
      }
      for (int probe = 0; probe < 20; probe++) {
        auto a = RandomAddr(rng, v6);
        ASSERT_EQ(trie.Lookup(a), naive.Lookup(a)) << a.String() << " round " << round;
      }
    }
    // Every owner's node list matches what the naive table still holds for it.
    for (auto& o : owners) {
      size_t want = 0;
      for (auto& e : naive.entries) want += e.second == &o;
      EXPECT_EQ(o.trieEntries.size(), want);
    }
  }
  for (size_t n : {0, 1, 3, 6, 40}) {
    std::vector<base::netip::Prefix> ps;
    Naive naive;
    TrieOwner me;
    for (size_t i = 0; i < n; i++) {
      ps.push_back(*RandomAddr(rng, i % 2 == 1).Prefix(int(rng() % 33)));
      naive.Insert(ps.back(), &me);
    }
    auto test = mkIPInCIDRsTestFunc(ps);
    for (int probe = 0; probe < 500; probe++) {
      auto a = RandomAddr(rng, probe % 2 == 1);
      ASSERT_EQ(test(a), naive.Lookup(a) == &me) << n << " " << a.String();
    }
  }
}

TEST(AllowedIPs, MovesCollapsesAndFamilies) {
  AllowedIPs t;
  TrieOwner a, b;
  t.Insert(Pfx("10.0.0.0/8"), &a);
  t.Insert(Pfx("10.1.0.0/16"), &b);
  EXPECT_EQ(t.Lookup(IP("10.1.2.3")), &b);
  EXPECT_EQ(t.Lookup(IP("10.2.3.4")), &a);
  EXPECT_EQ(t.Lookup(IP("11.0.0.1")), nullptr);
  // Inserting a prefix another owner holds moves it.
  t.Insert(Pfx("10.1.0.0/16"), &a);
  EXPECT_EQ(t.Lookup(IP("10.1.2.3")), &a);
  EXPECT_EQ(a.trieEntries.size(), 2u);
  EXPECT_TRUE(b.trieEntries.empty());
  // Two siblings under an internal node; removing one collapses the internal node.
  t.Insert(Pfx("192.168.1.0/24"), &a);
  t.Insert(Pfx("192.168.2.0/24"), &b);
  t.RemoveByPeer(&b);
  EXPECT_EQ(t.Lookup(IP("192.168.1.9")), &a);
  EXPECT_EQ(t.Lookup(IP("192.168.2.9")), nullptr);
  // Full-length prefixes and the families stay apart: a mapped address is not IPv4.
  t.Insert(Pfx("1.2.3.4/32"), &b);
  t.Insert(Pfx("::ffff:0:0/96"), &b);
  EXPECT_EQ(t.Lookup(IP("1.2.3.4")), &b);
  EXPECT_EQ(t.Lookup(IP("1.2.3.5")), nullptr);
  EXPECT_EQ(t.Lookup(IP("::ffff:10.1.2.3")), &b);
  t.Insert(Pfx("0.0.0.0/0"), &b);
  EXPECT_EQ(t.Lookup(IP("8.8.8.8")), &b);
  EXPECT_EQ(t.Lookup(IP("2001:db8::1")), nullptr);
  EXPECT_FALSE(mkIPInCIDRsTestFunc({Pfx("10.0.0.0/8")})(IP("::ffff:10.0.0.1")));
}

// Within one read, a function that looks at the destination alone is asked once per run of
// packets to one destination; any other is asked for every packet.
TEST(AllowedIPs, ReadLookupsShareTheFunctionsAnswerByDestination) {
  for (bool byDst : {true, false}) {
    SCOPED_TRACE(byDst);
    AllowedIPs t;
    int calls = 0;
    t.SetPeerByIPPacketFunc(
        nullptr,
        [&](const base::netip::Addr&, const base::netip::Addr&,
            std::span<const uint8_t>) -> std::optional<NoisePublicKey> {
          calls++;
          return std::nullopt;  // no peer: the device is never asked
        },
        byDst);
    PacketLookupMemo memo;
    const base::netip::Addr src = IP("100.64.0.1");
    std::vector<int> after;
    for (const char* dst : {"100.64.0.2", "100.64.0.2", "100.64.0.2", "100.64.0.3", "100.64.0.2"}) {
      EXPECT_EQ(t.LookupFromPacket(src, IP(dst), {}, memo), nullptr);
      after.push_back(calls);
    }
    const std::vector<int> want =
        byDst ? std::vector<int>{1, 1, 1, 2, 3} : std::vector<int>{1, 2, 3, 4, 5};
    EXPECT_EQ(after, want);
  }
}

}  // namespace
}  // namespace wireguard::device

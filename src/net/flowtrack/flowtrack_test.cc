/*
 * Checks flow equality, hashing, text and JSON forms, then tests the cache twice: with a short
 * sequence worked out by hand and with random operations run beside a simple model. The cache
 * tests vary only the source port, so a port number stands for a whole key.
 */
#include "net/flowtrack/flowtrack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace net::flowtrack {
namespace {

using base::netip::AddrPortFrom;
using base::netip::MustParseAddr;
namespace ipp = types::ipproto;

base::netip::AddrPort AP(std::string_view a, uint16_t port) {
  return AddrPortFrom(MustParseAddr(a), port);
}

TEST(Tuple, FormsAndMappedEquality) {
  // MakeTuple stores both ends in 16-byte form, so the plain and the mapped source become the same
  // bytes.
  auto t4 = MakeTuple(ipp::TCP, AP("100.64.0.1", 1000), AP("100.64.0.2", 22));
  auto tm = MakeTuple(ipp::TCP, AP("::ffff:100.64.0.1", 1000), AP("100.64.0.2", 22));
  EXPECT_EQ(t4, tm);
  EXPECT_EQ(std::hash<Tuple>()(t4), std::hash<Tuple>()(tm));
  EXPECT_EQ(tm.SrcAddr(), MustParseAddr("100.64.0.1"));
  EXPECT_TRUE(tm.SrcAddr().Is4());
  EXPECT_EQ(t4.String(), "(TCP 100.64.0.1:1000 => 100.64.0.2:22)");
  auto u6 = MakeTuple(ipp::UDP, AP("fd7a::1", 53), AP("fd7a::2", 9000));
  EXPECT_EQ(u6.String(), "(UDP [fd7a::1]:53 => [fd7a::2]:9000)");

  auto js = base::json::Marshal(t4);
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(*js, R"({"proto":6,"src":"100.64.0.1:1000","dst":"100.64.0.2:22"})");
  Tuple back;
  ASSERT_EQ(back.UnmarshalJSON(*js), nullptr);
  EXPECT_EQ(back, t4);
  ASSERT_EQ(back.UnmarshalJSON(R"({"proto":"udp","src":"[fd7a::1]:53","dst":"[fd7a::2]:9000"})"),
            nullptr);
  EXPECT_EQ(back, u6);
  EXPECT_NE(back.UnmarshalJSON(R"({"proto":6,"src":"nonsense"})"), nullptr);
  EXPECT_EQ(back, u6) << "a failed decode leaves the tuple unchanged";
}

TEST(Cache, RecencyAndLimits) {
  auto k = [](uint16_t port) {
    return MakeTuple(ipp::UDP, AP("10.0.0.1", port), AP("10.0.0.2", 53));
  };
  Cache<int> c(2);
  c.RemoveOldest();
  EXPECT_EQ(c.Len(), 0);
  c.Add(k(1), 1);
  c.Add(k(2), 2);
  ASSERT_NE(c.Get(k(1)), nullptr);
  // The Get above made port 1 the newest and left port 2 at the tail, so this third entry evicts
  // 2.
  c.Add(k(3), 3);
  EXPECT_EQ(c.Get(k(2)), nullptr) << "B was least recently used";
  EXPECT_NE(c.Get(k(1)), nullptr);
  EXPECT_NE(c.Get(k(3)), nullptr);
  c.Add(k(3), 33);
  EXPECT_EQ(c.Len(), 2);
  EXPECT_EQ(*c.Get(k(3)), 33);

  // With no limit the table has to outgrow its first 16 slots repeatedly, placing every live entry
  // again each time.
  Cache<int> unlimited;
  for (uint16_t i = 0; i < 1000; i++) unlimited.Add(k(i), i);
  EXPECT_EQ(unlimited.Len(), 1000);
}

// Random adds, gets and evictions against a plain list kept in recency order.
TEST(Cache, AgreesWithAReferenceList) {
  auto k = [](uint16_t port) {
    return MakeTuple(ipp::UDP, AP("10.0.0.1", port), AP("10.0.0.2", 53));
  };
  // A limit of 1 keeps head and tail on one node, 64 is below the 200 possible keys, and 0 leaves
  // RemoveOldest as the only way out.
  for (int max : {1, 3, 64, 0}) {
    SCOPED_TRACE(max);
    Cache<int> c(max);
    std::vector<std::pair<uint16_t, int>> ref;  // newest first
    uint64_t x = 88172645463325252ull;
    for (int op = 0; op < 20000; op++) {
      // The seed is fixed, so each limit sees the same operations and a reported op number can be
      // reproduced.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const uint16_t port = uint16_t(x % 200);
      auto it = std::find_if(ref.begin(), ref.end(), [&](auto& e) { return e.first == port; });
      switch (x >> 60 & 3) {
        case 0:
        case 1: {  // add
          // Erasing first turns a repeated key into a move to the front, so only a new key can
          // push the model over the limit.
          if (it != ref.end()) ref.erase(it);
          ref.insert(ref.begin(), {port, op});
          if (max != 0 && int(ref.size()) > max) ref.pop_back();
          c.Add(k(port), op);
          break;
        }
        case 2: {  // get
          int* v = c.Get(k(port));
          ASSERT_EQ(v != nullptr, it != ref.end()) << "op " << op;
          if (v) {
            ASSERT_EQ(*v, it->second);
            auto e = *it;
            ref.erase(it);
            ref.insert(ref.begin(), e);
          }
          break;
        }
        default:  // evict the oldest
          c.RemoveOldest();
          if (!ref.empty()) ref.pop_back();
      }
      ASSERT_EQ(c.Len(), int(ref.size()));
    }
  }
}

}  // namespace
}  // namespace net::flowtrack

/*
 * Checks the address conversions by comparing their results with literal addresses and strings.
 * The prefix cases are a table run through one loop, where a null expectation means the conversion
 * must refuse the input. Two small helpers build the 16-byte addresses and masks, so the table can
 * show how address and mask lengths mix.
 */
#include "net/netaddr/netaddr.h"

#include <gtest/gtest.h>

namespace net::netaddr {
namespace {

using base::netip::MustParseAddr;

TEST(Netaddr, IPv4AndUnmap) {
  EXPECT_EQ(IPv4(100, 64, 0, 1), MustParseAddr("100.64.0.1"));

  auto mapped = base::netip::AddrPortFrom(MustParseAddr("::ffff:10.1.2.3%eth0"), 41641);
  EXPECT_EQ(Unmap(mapped).String(), "10.1.2.3:41641");
  auto zoned = base::netip::AddrPortFrom(MustParseAddr("fe80::1%eth0"), 53);
  EXPECT_EQ(Unmap(zoned), zoned);
  auto v4 = base::netip::AddrPortFrom(MustParseAddr("1.2.3.4"), 0);
  EXPECT_EQ(Unmap(v4), v4);
}

std::vector<uint8_t> Bytes(const base::netip::Addr& a) { return a.AsSlice(); }

// Sets the leading bits one at a time, highest bit of each byte first: 20 gives ff ff f0 and then
// zeros. The argument must not exceed 128, the bits in 16 bytes.
std::vector<uint8_t> Mask16(int ones) {
  std::vector<uint8_t> m(16, 0);
  for (int i = 0; i < ones; i++) m[size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
  return m;
}

TEST(Netaddr, FromStdIPNet) {
  const auto mapped = MustParseAddr("::ffff:10.1.2.3").As16();
  const std::vector<uint8_t> mapped16(mapped.begin(), mapped.end());
  struct Case {
    const char* name;
    StdIPNet in;
    const char* want;  // nullptr: not ok
  };
  const Case cases[] = {
      {"v4", {{10, 1, 2, 3}, {255, 255, 0, 0}}, "10.1.2.3/16"},
      {"mapped unmaps", {mapped16, {255, 255, 0, 0}}, "10.1.2.3/16"},
      {"zero mask", {{10, 1, 2, 3}, {0, 0, 0, 0}}, "10.1.2.3/0"},
      {"v6 /64", {Bytes(MustParseAddr("fd00::1")), Mask16(64)}, "fd00::1/64"},
      {"v6 short mask", {Bytes(MustParseAddr("fd00::1")), {255, 255, 255, 0}}, "fd00::1/24"},
      {"16-byte mask on v4 within 32", {{10, 1, 2, 3}, Mask16(24)}, "10.1.2.3/24"},
      {"holey mask", {{10, 1, 2, 3}, {255, 0, 255, 0}}, nullptr},
      {"bad address length", {{10, 1, 2}, {255, 0, 0, 0}}, nullptr},
      {"empty address", {{}, {255, 0, 0, 0}}, nullptr},
      {"bad mask length", {{10, 1, 2, 3}, {255, 255, 0, 0, 0}}, nullptr},
      // A length beyond the address's bits makes no valid prefix, so it is not ok.
      {"16-byte mask over 32 on v4", {{10, 1, 2, 3}, Mask16(48)}, nullptr},
      {"mapped with long mask", {mapped16, Mask16(120)}, nullptr},
  };
  for (const Case& c : cases) {
    auto got = FromStdIPNet(c.in);
    if (c.want == nullptr) {
      EXPECT_EQ(got, std::nullopt) << c.name;
      continue;
    }
    // An assertion rather than an expectation, because the lines below dereference the result; a
    // failure ends the test and skips the remaining cases.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_TRUE(got->IsValid()) << c.name;
    EXPECT_EQ(got->String(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace net::netaddr

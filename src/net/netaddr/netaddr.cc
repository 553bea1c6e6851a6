#include "net/netaddr/netaddr.h"

namespace net::netaddr {

base::netip::Addr IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return base::netip::AddrFrom4({a, b, c, d});
}

base::netip::AddrPort Unmap(const base::netip::AddrPort& ap) {
  return base::netip::AddrPortFrom(ap.Addr().Unmap(), ap.Port());
}

std::optional<base::netip::Prefix> FromStdIPNet(const StdIPNet& n) {
  auto ip = base::netip::AddrFromSlice(n.IP);
  if (!ip) return std::nullopt;
  const base::netip::Addr addr = ip->Unmap();
  if (n.Mask.size() != 4 && n.Mask.size() != 16) return std::nullopt;

  // Count the leading ones; everything after the first zero bit must be zero too.
  int ones = 0;
  bool seenZero = false;
  for (uint8_t byte : n.Mask) {
    for (int bit = 7; bit >= 0; bit--) {
      if (byte & (1u << bit)) {
        if (seenZero) return std::nullopt;
        ones++;
      } else {
        seenZero = true;
      }
    }
  }

  // A length beyond the address's bit length has no prefix; PrefixFrom would make an invalid one.
  base::netip::Prefix p = base::netip::PrefixFrom(addr, ones);
  if (!p.IsValid()) return std::nullopt;
  return p;
}

}  // namespace net::netaddr

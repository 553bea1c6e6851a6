// Conversions between the address types: building an IPv4 address from its bytes, unmapping an
// address-and-port, and reading the older byte-slice network record (address plus mask).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/netip/netip.h"

namespace net::netaddr {

// The older network record: an address of 4 or 16 bytes and a mask of 4 or 16 bytes.
struct StdIPNet {
  std::vector<uint8_t> IP;
  std::vector<uint8_t> Mask;
};

// The IPv4 address a.b.c.d.
base::netip::Addr IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// The same port with the address unmapped: an IPv4-mapped IPv6 address becomes IPv4 (its zone
// dropped); other addresses stay as they are.
base::netip::AddrPort Unmap(const base::netip::AddrPort& ap);

// The prefix of an older network record: the address (unmapped when IPv4-mapped) with as many
// bits as the mask has leading ones. nullopt when the address is not 4 or 16 bytes, the mask is
// not 4 or 16 bytes or not a run of ones followed by zeros, or the length exceeds the address's
// bit length (a 16-byte mask of more than 32 ones on an IPv4 address).
std::optional<base::netip::Prefix> FromStdIPNet(const StdIPNet& n);

}  // namespace net::netaddr

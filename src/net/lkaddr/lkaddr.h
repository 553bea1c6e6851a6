// The address ranges of the mesh and the small questions asked about addresses and routes: is
// this a mesh address, which is the quad-100 service address, is this route an exit route, and
// how an IPv4 subnet of a remote site maps into IPv6 ("4via6").
//
// Containment follows netip::Prefix::Contains: an address of the other family (IPv4-mapped
// IPv6 included), the zero address and a zoned IPv6 address lie in no prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"

namespace net::lkaddr {

using base::netip::Addr;
using base::netip::Prefix;

// The fixed ranges and addresses, each built once on first use: the three ranges the mesh-address
// checks compare with from their bits (below), the others from their texts.

// 100.64.0.0/10: the IPv4 range mesh addresses are assigned from.
Prefix CGNATRange();
// 100.115.92.0/23: the part of CGNATRange used by ChromeOS virtual machines; never mesh.
Prefix ChromeOSVMRange();
// fd7a:115c:a1e0::/48: the IPv6 range of mesh addresses.
Prefix LarkspireULARange();
// 100.100.100.100: the IPv4 service address (the quad-100 resolver).
Addr LarkspireServiceIP();
// fd7a:115c:a1e0::53: the IPv6 service address.
Addr LarkspireServiceIPv6();
// fd7a:115c:a1e0:b1a::/64: the 4via6 range; site ID in bits 64-95, IPv4 address in 96-127.
Prefix LarkspireViaRange();
// fd7a:115c:a1e0:ab12:4843:cd96:6200::/104: IPv6 forms of mesh IPv4 addresses, whose last three
// bytes are the IPv4 address's last three bytes.
Prefix Larkspire4To6Range();
// fd7a:115c:a1e0:ab12:4843:cd96:6200::, the first address of Larkspire4To6Range.
Addr Larkspire4To6Placeholder();

// Addresses.

// Reports whether addr is a mesh address. IPv4-mapped addresses are unmapped first; IPv4 goes to
// IsLarkspireIPv4, anything else must lie in LarkspireULARange.
bool IsLarkspireIP(const Addr& addr);
// Reports whether addr lies in CGNATRange but not in ChromeOSVMRange. No unmapping: an
// IPv4-mapped IPv6 address gives false.
bool IsLarkspireIPv4(const Addr& addr);
// For an IPv6 address in Larkspire4To6Range, the IPv4 address 100.x.y.z made of its last three
// bytes; nullopt for any other address.
std::optional<Addr> Larkspire6to4(const Addr& addr);
// The address of the first prefix whose address is a mesh IPv4 address, and of the first whose
// address is a mesh IPv6 address; the zero Addr for a family without a match.
std::pair<Addr, Addr> FirstLarkspireAddrs(std::span<const Prefix> prefixes);

// Routes.

// Reports whether p is exactly 0.0.0.0/0 or ::/0.
bool IsExitRoute(const Prefix& p);
// Reports whether routes holds both 0.0.0.0/0 and ::/0.
bool ContainsExitRoutes(std::span<const Prefix> routes);
// Reports whether routes holds any prefix of length 0, whatever its address.
bool ContainsExitRoute(std::span<const Prefix> routes);
// routes itself (the same buffer, moved through) when ContainsExitRoute is false; otherwise a new
// list, in order, of the valid prefixes of length 1 or more.
std::vector<Prefix> WithoutExitRoute(std::vector<Prefix> routes);
// routes unchanged unless it holds both default routes; then a new list, in order, of the
// prefixes of length 1 or more.
std::vector<Prefix> WithoutExitRoutes(std::span<const Prefix> routes);
// Sorts in place by address family (invalid, IPv4, IPv6), then length (shorter first), then
// address.
void SortPrefixes(std::span<Prefix> prefixes);
// Reports whether the prefix's address is IPv4.
bool PrefixIs4(const Prefix& p);
// Reports whether the prefix's address is IPv6.
bool PrefixIs6(const Prefix& p);
// Reports whether some prefix of the list contains addr.
bool PrefixesContainsIP(std::span<const Prefix> prefixes, const Addr& addr);
// A new list, in order, of the prefixes for which pred is true.
std::vector<Prefix> FilterPrefixesCopy(std::span<const Prefix> prefixes,
                                       const std::function<bool(const Prefix&)>& pred);

// 4via6.

// Reports whether the prefix's address lies in LarkspireViaRange (its length is ignored).
bool IsViaPrefix(const Prefix& p);
// The 4via6 prefix of an IPv4 prefix at a site: LarkspireViaRange's first 8 bytes, the site ID
// big-endian, then the IPv4 address; length + 96. A non-IPv4 prefix is an error.
base::Result<Prefix> MapVia(uint32_t siteID, const Prefix& v4);
// The IPv4 address held in the last 4 bytes of an address in LarkspireViaRange; any other
// address unchanged.
Addr UnmapVia(const Addr& addr);

// ---------------------------------------------------------------------------------------------
// Inline definitions: the mesh-address checks run per route and per address of every peer, so
// they compare the address's halves with the ranges' bits directly.

namespace detail {
// The bits of the three ranges the checks compare with; CGNATRange, ChromeOSVMRange and
// LarkspireULARange are made from them too.
inline constexpr uint32_t kCGNAT4 = 0x64400000;  // 100.64.0.0/10
inline constexpr int kCGNATBits = 10;
inline constexpr uint32_t kChromeOSVM4 = 0x64735c00;  // 100.115.92.0/23
inline constexpr int kChromeOSVMBits = 23;
inline constexpr uint64_t kULAHigh = 0xfd7a115ca1e00000ULL;  // fd7a:115c:a1e0::/48
inline constexpr int kULABits = 48;

// Whether a 32-bit IPv4 address lies in CGNATRange and not in ChromeOSVMRange.
inline bool IsLarkspireIPv4Bits(uint32_t v) {
  return (v >> (32 - kCGNATBits)) == (kCGNAT4 >> (32 - kCGNATBits)) &&
         (v >> (32 - kChromeOSVMBits)) != (kChromeOSVM4 >> (32 - kChromeOSVMBits));
}
}  // namespace detail

inline bool IsLarkspireIPv4(const Addr& addr) {
  return addr.Is4() && detail::IsLarkspireIPv4Bits(uint32_t(addr.Low64()));
}

inline bool IsLarkspireIP(const Addr& addr) {
  const uint64_t hi = addr.High64(), lo = addr.Low64();
  // IPv4 and IPv4-mapped IPv6 (any zone, which unmapping drops) share the ::ffff:a.b.c.d form;
  // the zero Addr is all zeros, so it never matches.
  if (hi == 0 && (lo >> 32) == 0xffff) return detail::IsLarkspireIPv4Bits(uint32_t(lo));
  // LarkspireULARange; a zoned address lies in no prefix.
  return addr.Is6() && !addr.HasZone() &&
         (hi >> (64 - detail::kULABits)) == (detail::kULAHigh >> (64 - detail::kULABits));
}

}  // namespace net::lkaddr

#include "net/lkaddr/lkaddr.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/format.h"

namespace net::lkaddr {
namespace {

// The texts are fixed, so a failure here is a broken build, not bad input.
Prefix MustParsePrefix(std::string_view s) {
  auto p = base::netip::ParsePrefix(s);
  if (!p) base::Fatal(base::Sprintf("lkaddr: bad built-in prefix %q: %v", s, p.error()));
  return *p;
}

// The two exit routes. Function-local statics rather than globals, so that static
// initialisers in other files may already ask IsExitRoute.
const Prefix& AllIPv4() {
  static const Prefix p = base::netip::PrefixFrom(base::netip::AddrFrom4({0, 0, 0, 0}), 0);
  return p;
}
const Prefix& AllIPv6() {
  static const Prefix p = base::netip::PrefixFrom(base::netip::AddrFrom16({}), 0);
  return p;
}

// An IPv4 prefix from the address as a 32-bit number.
Prefix Prefix4(uint32_t v, int bits) {
  return base::netip::PrefixFrom(
      base::netip::AddrFrom4({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}),
      bits);
}

// An IPv6 prefix from the high half of the address (the low half zero).
Prefix Prefix6(uint64_t hi, int bits) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; i++) b[size_t(i)] = uint8_t(hi >> (56 - 8 * i));
  return base::netip::PrefixFrom(base::netip::AddrFrom16(b), bits);
}

}  // namespace

// Function-local statics: built once on first use, safe when several threads ask at once.
Prefix CGNATRange() {
  static const Prefix p = Prefix4(detail::kCGNAT4, detail::kCGNATBits);
  return p;
}

Prefix ChromeOSVMRange() {
  static const Prefix p = Prefix4(detail::kChromeOSVM4, detail::kChromeOSVMBits);
  return p;
}

Prefix LarkspireULARange() {
  static const Prefix p = Prefix6(detail::kULAHigh, detail::kULABits);
  return p;
}

Addr LarkspireServiceIP() { return base::netip::AddrFrom4({100, 100, 100, 100}); }

Addr LarkspireServiceIPv6() {
  static const Addr a = base::netip::MustParseAddr("fd7a:115c:a1e0::53");
  return a;
}

Prefix LarkspireViaRange() {
  static const Prefix p = MustParsePrefix("fd7a:115c:a1e0:b1a::/64");
  return p;
}

Prefix Larkspire4To6Range() {
  static const Prefix p = MustParsePrefix("fd7a:115c:a1e0:ab12:4843:cd96:6200::/104");
  return p;
}

Addr Larkspire4To6Placeholder() { return Larkspire4To6Range().Addr(); }

std::optional<Addr> Larkspire6to4(const Addr& addr) {
  if (!addr.Is6() || !Larkspire4To6Range().Contains(addr)) return std::nullopt;
  auto b = addr.As16();
  return base::netip::AddrFrom4({100, b[13], b[14], b[15]});
}

std::pair<Addr, Addr> FirstLarkspireAddrs(std::span<const Prefix> prefixes) {
  Addr v4, v6;
  for (const Prefix& p : prefixes) {
    if (v4.IsValid() && v6.IsValid()) break;
    const Addr a = p.Addr();
    if (!IsLarkspireIP(a)) continue;
    if (a.Is4()) {
      if (!v4.IsValid()) v4 = a;
    } else if (a.Is6()) {
      if (!v6.IsValid()) v6 = a;
    }
  }
  return {v4, v6};
}

bool IsExitRoute(const Prefix& p) { return p == AllIPv4() || p == AllIPv6(); }

bool ContainsExitRoutes(std::span<const Prefix> routes) {
  // Called for every peer of a map: the two prefixes are read once, and only a prefix of no
  // bits can be either.
  const Prefix &all4 = AllIPv4(), &all6 = AllIPv6();
  bool v4 = false, v6 = false;
  for (const Prefix& p : routes) {
    if (p.Bits() != 0) continue;
    v4 = v4 || p == all4;
    v6 = v6 || p == all6;
  }
  return v4 && v6;
}

bool ContainsExitRoute(std::span<const Prefix> routes) {
  return std::any_of(routes.begin(), routes.end(), [](const Prefix& p) { return p.Bits() == 0; });
}

std::vector<Prefix> WithoutExitRoute(std::vector<Prefix> routes) {
  if (!ContainsExitRoute(routes)) return routes;
  std::vector<Prefix> out;
  out.reserve(routes.size());
  for (const Prefix& p : routes) {
    if (p.Bits() >= 1) out.push_back(p);  // invalid prefixes have Bits() == -1
  }
  return out;
}

std::vector<Prefix> WithoutExitRoutes(std::span<const Prefix> routes) {
  if (!ContainsExitRoutes(routes)) return {routes.begin(), routes.end()};
  std::vector<Prefix> out;
  for (const Prefix& p : routes) {
    if (p.Bits() >= 1) out.push_back(p);
  }
  return out;
}

void SortPrefixes(std::span<Prefix> prefixes) {
  std::sort(prefixes.begin(), prefixes.end(), [](const Prefix& a, const Prefix& b) {
    if (int x = a.Addr().BitLen(), y = b.Addr().BitLen(); x != y) return x < y;
    if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
    return a.Addr().Compare(b.Addr()) < 0;
  });
}

bool PrefixIs4(const Prefix& p) { return p.Addr().Is4(); }

bool PrefixIs6(const Prefix& p) { return p.Addr().Is6(); }

bool PrefixesContainsIP(std::span<const Prefix> prefixes, const Addr& addr) {
  for (const Prefix& p : prefixes) {
    if (p.Contains(addr)) return true;
  }
  return false;
}

std::vector<Prefix> FilterPrefixesCopy(std::span<const Prefix> prefixes,
                                       const std::function<bool(const Prefix&)>& pred) {
  std::vector<Prefix> out;
  for (const Prefix& p : prefixes) {
    if (pred(p)) out.push_back(p);
  }
  return out;
}

bool IsViaPrefix(const Prefix& p) { return LarkspireViaRange().Contains(p.Addr()); }

base::Result<Prefix> MapVia(uint32_t siteID, const Prefix& v4) {
  // An invalid prefix has no length to extend, so it is refused like a non-IPv4 one.
  if (!v4.Addr().Is4() || !v4.IsValid()) {
    return base::Unexpected(base::NewError("want IPv4 CIDR with a site ID"));
  }
  std::array<uint8_t, 16> b = LarkspireViaRange().Addr().As16();
  b[8] = uint8_t(siteID >> 24);
  b[9] = uint8_t(siteID >> 16);
  b[10] = uint8_t(siteID >> 8);
  b[11] = uint8_t(siteID);
  const auto a4 = v4.Addr().As4();
  std::copy(a4.begin(), a4.end(), b.begin() + 12);
  return base::netip::PrefixFrom(base::netip::AddrFrom16(b), v4.Bits() + 96);
}

Addr UnmapVia(const Addr& addr) {
  if (!LarkspireViaRange().Contains(addr)) return addr;
  auto b = addr.As16();
  return base::netip::AddrFrom4({b[12], b[13], b[14], b[15]});
}

}  // namespace net::lkaddr

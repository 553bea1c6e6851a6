/*
 * Derives a plain resolver's address and port, and compares and copies resolvers, with null
 * pointers allowed in the free functions.
 */
#include "types/dnstype/dnstype.h"

namespace types::dnstype {

std::optional<base::netip::AddrPort> Resolver::IPPort() const {
  if (Addr.empty() || Addr[0] == 'h' || Addr[0] == 't') return std::nullopt;
  // The bare form is tried first, so "2001:db8::53" gets port 53; "dns.example" passes the letter
  // check but fails both parsers.
  if (auto ip = base::netip::ParseAddr(Addr)) return base::netip::AddrPortFrom(*ip, 53);
  if (auto ipp = base::netip::ParseAddrPort(Addr)) return *ipp;
  return std::nullopt;
}

bool Resolver::Equal(const Resolver& other) const {
  return Addr == other.Addr && BootstrapResolution == other.BootstrapResolution &&
         UseWithExitNode == other.UseWithExitNode;
}

bool Equal(const Resolver* a, const Resolver* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return a->Equal(*b);
}

std::shared_ptr<Resolver> Clone(const Resolver* r) { return r ? r->Clone() : nullptr; }

}  // namespace types::dnstype

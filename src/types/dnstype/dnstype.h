// The description of one upstream DNS resolver, as the coordination server's DNS configuration
// carries it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/reflect.h"

namespace types::dnstype {

// One upstream DNS resolver. Fields that are empty or false are left out of its JSON.
struct Resolver {
  // An IP address (port 53 implied), an IP address with a port, or a URL form (DNS over HTTPS
  // and the other URL schemes the resolver understands).
  std::string Addr;
  // Addresses at which the host named in a URL form can be reached without a DNS lookup.
  std::vector<base::netip::Addr> BootstrapResolution;
  // The resolver stays in use while traffic goes through an exit node.
  bool UseWithExitNode = false;

  // The address and port of a plain IP resolver: a bare address gets port 53. Not set for an
  // empty Addr, a URL form (first letter h or t) and anything that is not an address.
  std::optional<base::netip::AddrPort> IPPort() const;

  // Same Addr bytes, the same bootstrap addresses (zones included) in the same order, and the
  // same UseWithExitNode.
  bool Equal(const Resolver& other) const;
  // A deep copy.
  std::shared_ptr<Resolver> Clone() const { return std::make_shared<Resolver>(*this); }

  LK_RECORD(Resolver, LK_FIELD(Addr, ",omitempty"), LK_FIELD(BootstrapResolution, ",omitempty"),
            LK_FIELD(UseWithExitNode, ",omitempty"));
};

// Equality of two possibly absent resolvers: both absent (or the same one) are equal, one
// absent is not.
bool Equal(const Resolver* a, const Resolver* b);
// A deep copy; absent stays absent.
std::shared_ptr<Resolver> Clone(const Resolver* r);

}  // namespace types::dnstype

// The Service target checker: decides whether a Service's target host may be used, and opens
// the TCP connection to it. Targets are kept away from link-local and instance-metadata
// addresses, the mesh's own ranges, unspecified, broadcast and multicast addresses, and, for
// targets given by name, from every address outside the networks of the host's interfaces.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"

namespace panel::svctarget {

// Wrapped by every refusal, so that callers tell a refused target from an unreachable one.
inline const base::Error& ErrRefused = base::Sentinel("target address refused");

// Splits a target ("host", "host:port", "[v6]:port", or a URL of which only host and port
// count) into host and port; the port may be empty. Neither lower-cases nor validates.
std::pair<std::string, std::string> Split(std::string_view target);

// Holds for addresses no target may have, whatever the host's networks.
bool refusedAlways(const base::netip::Addr& addr);

class Checker {
 public:
  using LookupFunc = std::function<base::Result<std::vector<base::netip::Addr>>(
      const base::Context& ctx, std::string_view network, std::string_view host)>;
  using PrefixesFunc = std::function<base::Result<std::vector<base::netip::Prefix>>()>;

  // Replaces the system resolver when set.
  LookupFunc LookupNetIP;
  // Replaces the listing of the host's interface networks when set.
  PrefixesFunc HostPrefixes;

  // One usable address for host (a literal or a name). Every address a name resolves to must
  // be usable; a literal is never held against the host's networks.
  base::Result<base::netip::Addr> Resolve(const base::Context& ctx, std::string_view host) const;
  // Resolve, then a TCP connection to the address and port (5 s connect limit, 30 s keep-alive).
  base::Result<std::unique_ptr<base::net::Conn>> Dial(const base::Context& ctx,
                                                      std::string_view host,
                                                      std::string_view port) const;

  // The masked networks of the host's interfaces (or the hook's answer).
  base::Result<std::vector<base::netip::Prefix>> hostPrefixes() const;
};

}  // namespace panel::svctarget

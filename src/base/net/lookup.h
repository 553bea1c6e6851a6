// Name lookup through the system resolver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/netip/netip.h"

namespace base::net {

// The name does not exist: "no such host". Lookup errors wrap it where that is the cause.
extern const Error& ErrNotFound;

// The addresses of host as text. An IP literal returns itself.
Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host);
// The addresses of host; network is "ip", "ip4" or "ip6".
Result<std::vector<netip::Addr>> LookupIP(const Context& ctx, std::string_view network,
                                          std::string_view host);
// The port for a service name or number on network "tcp" or "udp".
Result<uint16_t> LookupPort(std::string_view network, std::string_view service);

}  // namespace base::net

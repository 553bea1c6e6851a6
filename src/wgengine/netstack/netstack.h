// What the rest of the system calls on the userspace network stack. The stack installs its own
// hooks on the TUN wrapper when it is created (the local-packet handler as the netstack
// intercept, its inbound injector as the inbound post-filter); the engine calls nothing here.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/net.h"
#include "base/netip/netip.h"

namespace wgengine::netstack {

class Impl {
 public:
  virtual ~Impl() = default;
  // A TCP connection through the stack from the node's own mesh address.
  virtual base::Result<std::unique_ptr<base::net::Conn>> DialContextTCP(
      const base::Context& ctx, const base::netip::AddrPort& dst) = 0;
  // A UDP socket through the stack to dst.
  virtual base::Result<std::unique_ptr<base::net::Conn>> DialContextUDP(
      const base::Context& ctx, const base::netip::AddrPort& dst) = 0;
};

}  // namespace wgengine::netstack

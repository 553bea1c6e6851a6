// Socket binding for the daemon's own traffic: every socket it opens to the outside (relays,
// STUN, coordination, bootstrap DNS, port mapping, the magic socket) is pinned to the host's
// default interface, or, with binding by route, to the interface of the best route to the
// destination unless that route goes through the node's own tunnel. So the daemon's traffic
// never loops into the tunnel that carries everyone else's.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/net.h"
#include "types/logger/logger.h"

namespace net::netmon {
class Monitor;
}

namespace net::netns {

// A dialer: the plain system dialer or one through a SOCKS proxy.
class Dialer {
 public:
  virtual ~Dialer() = default;
  base::Result<std::unique_ptr<base::net::Conn>> Dial(std::string_view network,
                                                      std::string_view address) {
    return DialContext(base::Background(), network, address);
  }
  virtual base::Result<std::unique_ptr<base::net::Conn>> DialContext(const base::Context& ctx,
                                                                     std::string_view network,
                                                                     std::string_view address) = 0;
};

// The plain system dialer behind a Dialer.
class SystemDialer final : public Dialer {
 public:
  explicit SystemDialer(base::net::Dialer d) : d_(std::move(d)) {}
  base::Result<std::unique_ptr<base::net::Conn>> DialContext(const base::Context& ctx,
                                                             std::string_view network,
                                                             std::string_view address) override {
    return d_.Dial(ctx, network, address);
  }
  const base::net::Dialer& Options() const { return d_; }

 private:
  base::net::Dialer d_;
};

// A listen configuration whose sockets are pinned (plain with binding off). A null monitor
// stops the process with "netns.Listener called with nil netMon".
base::net::ListenConfig Listener(types::logger::Logf logf,
                                 std::shared_ptr<net::netmon::Monitor> netMon);
// d with the control function set, wrapped for a SOCKS proxy of the environment when one is
// configured; d unchanged with binding off. A null monitor stops the process.
std::shared_ptr<Dialer> FromDialer(types::logger::Logf logf,
                                   std::shared_ptr<net::netmon::Monitor> netMon,
                                   base::net::Dialer d);
// FromDialer of a new system dialer with a 30 s keep-alive period.
std::shared_ptr<Dialer> NewDialer(types::logger::Logf logf,
                                  std::shared_ptr<net::netmon::Monitor> netMon);
// The dialer is present and is not the plain system dialer.
bool IsSOCKSDialer(const std::shared_ptr<Dialer>& d);

// The control function that pins a socket (exposed for dialers that build their own sockets).
base::net::ControlFunc Control(types::logger::Logf logf,
                               std::shared_ptr<net::netmon::Monitor> netMon);

// Process-wide switches.
// Binding on (the default) or off for the whole process.
void SetEnabled(bool on);
bool Enabled();
// Binding by route; logs "netns: bindToInterfaceByRoute changed to %v" on a change.
void SetBindToInterfaceByRoute(types::logger::Logf logf, bool v);
// Kept for other platforms; nothing reads it here.
void SetDisableBindConnToInterface(types::logger::Logf logf, bool v);

// The error for an address with an empty host part.
extern const base::Error& errUnspecifiedHost;

}  // namespace net::netns

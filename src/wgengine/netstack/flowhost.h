// What the TCP and UDP forwarders (tcpforward.h, udpforward.h) need of the stack that owns
// them. `Impl` implements it; the forwarders' own tests implement it with a small fake over a
// real base::ipstack::Stack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/ipstack/ipstack.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "types/logger/logger.h"

namespace net::dns {
class Manager;
}
namespace proxymap {
class Mapper;
}

namespace wgengine::netstack {

// A handler that takes over a stream connection of the stack.
using TCPFlowHandler = std::function<void(std::unique_ptr<base::net::Conn>)>;
// A handler that takes over a datagram connection of the stack (connected to the client).
using UDPFlowHandler = std::function<void(std::unique_ptr<base::net::PacketConn>)>;

class FlowHost {
 public:
  virtual ~FlowHost() = default;

  virtual types::logger::Logf Logf() const = 0;
  // The stack itself: held attempts, its sockets and its UDP listeners.
  virtual base::ipstack::Stack& Stack() = 0;
  // Sends a packet toward the client (a refused attempt's RST) without waiting; dropped when
  // there is no room for it. Called on the packet path.
  virtual void InjectOutbound(std::span<const uint8_t> pkt) = 0;

  // The node's own addresses and the VIP-service addresses it hosts (lock-free reads).
  virtual bool IsLocalIP(const base::netip::Addr& ip) const = 0;
  virtual bool IsVIPServiceIP(const base::netip::Addr& ip) const = 0;
  // Counted registration of a destination that is not one of the node's addresses.
  virtual void AddSubnetAddress(const base::netip::Addr& ip) = 0;
  virtual void RemoveSubnetAddress(const base::netip::Addr& ip) = 0;
  // LK_DEBUG_NETSTACK_LOOPBACK_PORT, when set to a port.
  virtual std::optional<uint16_t> LoopbackPort() const = 0;

  // The DNS manager answering quad-100 (null when none).
  virtual net::dns::Manager* DNS() const = 0;
  // The proxy mapper (never null).
  virtual proxymap::Mapper& ProxyMapper() const = 0;

  // The backend's answers; false / empty while no backend is started.
  virtual bool ShouldForwardToVia(const base::netip::Addr& via) const = 0;
  virtual TCPFlowHandler TCPHandlerForDst(const base::netip::AddrPort& src,
                                          const base::netip::AddrPort& dst) = 0;
  // The panel extension's hooks; an unset hook answers (empty handler, false).
  virtual std::pair<TCPFlowHandler, bool> TCPHandlerForFlow(const base::netip::AddrPort& src,
                                                            const base::netip::AddrPort& dst) = 0;
  virtual std::pair<UDPFlowHandler, bool> UDPHandlerForFlow(const base::netip::AddrPort& src,
                                                            const base::netip::AddrPort& dst) = 0;
};

}  // namespace wgengine::netstack

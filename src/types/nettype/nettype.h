// Interfaces of packet connections and listeners taken by the magic socket, the network report,
// the DNS forwarder and the LocalAPI, and the adapter from a plain packet listener to them.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/time.h"

namespace types::nettype {

// Opens packet connections.
class PacketListener {
 public:
  virtual ~PacketListener() = default;
  // Opens a packet connection on network ("udp", "udp4", "udp6") bound to address.
  virtual base::Result<std::unique_ptr<base::net::PacketConn>> ListenPacket(
      const base::Context& ctx, std::string_view network, std::string_view address) = 0;
};

// A packet connection that moves datagrams with address-and-port values, never allocating an
// address object per datagram.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Reads one datagram into p; returns its length and sender.
  virtual base::Result<std::pair<size_t, base::netip::AddrPort>> ReadFromUDPAddrPort(
      std::span<uint8_t> p) = 0;
  // Sends p as one datagram to dst.
  virtual base::Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> p,
                                                  base::netip::AddrPort dst) = 0;
  virtual base::net::Addr LocalAddr() const = 0;
  virtual base::Error Close() = 0;
  virtual base::Error SetDeadline(base::Time t) = 0;
  virtual base::Error SetReadDeadline(base::Time t) = 0;
  virtual base::Error SetWriteDeadline(base::Time t) = 0;
};

// Opens packet connections as PacketConn.
class PacketListenerWithNetIP {
 public:
  virtual ~PacketListenerWithNetIP() = default;
  virtual base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context& ctx,
                                                                 std::string_view network,
                                                                 std::string_view address) = 0;
};

// A connected packet connection: both a stream-like Conn (Read, Write to the fixed peer) and a
// PacketConn (ReadFrom, WriteTo). The userspace network stack hands UDP flows over as this.
class ConnPacketConn : public base::net::Conn, public base::net::PacketConn {
 public:
  // The members both bases declare, declared once here.
  base::Error Close() override = 0;
  base::net::Addr LocalAddr() const override = 0;
  base::Error SetDeadline(base::Time t) override = 0;
  base::Error SetReadDeadline(base::Time t) override = 0;
  base::Error SetWriteDeadline(base::Time t) override = 0;
};

// A connection whose two directions close separately.
class HalfCloser {
 public:
  virtual ~HalfCloser() = default;
  virtual base::Error CloseRead() = 0;
  virtual base::Error CloseWrite() = 0;
};

// Wraps a PacketListener as a PacketListenerWithNetIP. Its ListenPacket returns the wrapped
// listener's error unchanged; a connection comes back as a PacketConn (itself when it already is
// one). A wrapped listener returning neither a connection nor an error stops the process.
std::unique_ptr<PacketListenerWithNetIP> MakePacketListenerWithNetIP(
    std::shared_ptr<PacketListener> ln);

}  // namespace types::nettype

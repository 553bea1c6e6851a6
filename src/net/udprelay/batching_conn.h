// The batch operations of the relay server's UDP sockets: up to kMaxBatch datagrams per system
// call (recvmmsg and sendmmsg where the socket offers them, one datagram at a time otherwise).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "base/errors.h"
#include "base/net/conn.h"
#include "base/net/net.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "net/packet/geneve.h"

namespace net::udprelay {

// Datagrams moved per batch call.
inline constexpr size_t kMaxBatch = 128;

// One datagram a batched read placed in the caller's buffer.
struct ReceivedPacket {
  size_t Offset = 0;  // where it starts in the buffer
  size_t Size = 0;    // 0 for a datagram that did not fit its share of the buffer
  base::netip::AddrPort Source;
};

// A UDP socket with batch reads and writes.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to min(table.size(), kMaxBatch) datagrams into buf, shared out evenly between the
  // table entries; blocks until one arrives. Returns how many entries were filled.
  virtual base::Result<size_t> ReadBatch(std::span<uint8_t> buf,
                                         std::span<ReceivedPacket> table) = 0;
  // Sends each buffer to dst, in order: from byte offset on, or, when geneve has a VNI set, the
  // whole buffer after writing the header into its first 8 bytes. Returns the first error.
  virtual base::Error WriteBatchTo(std::span<const std::span<uint8_t>> bufs,
                                   base::netip::AddrPort dst,
                                   const net::packet::GeneveHeader& geneve, size_t offset) = 0;
  virtual base::Result<std::pair<size_t, base::netip::AddrPort>> ReadFromUDPAddrPort(
      std::span<uint8_t> b) = 0;
  virtual base::Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> b,
                                                  base::netip::AddrPort dst) = 0;
  virtual base::net::Addr LocalAddr() const = 0;
  virtual base::Error Close() = 0;
  virtual base::Error SetDeadline(base::Time t) = 0;
  virtual base::Error SetReadDeadline(base::Time t) = 0;
  virtual base::Error SetWriteDeadline(base::Time t) = 0;
  // The socket underneath, for options.
  virtual base::net::PacketConn& PacketConn() = 0;
};

// Wraps a UDP socket: batched through its base::net::BatchConn side when it has one, else one
// datagram per call.
std::shared_ptr<Conn> NewBatchingConn(std::shared_ptr<base::net::PacketConn> pc);

}  // namespace net::udprelay

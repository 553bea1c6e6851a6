// ICMP packet sockets behind ListenConfig::ListenPacket, and the Internet checksum.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/net/net.h"

namespace base::net {

class NetFD;

// The Internet checksum (RFC 1071) of b, as ICMPv4 and IPv4 headers carry it.
uint16_t InternetChecksum(std::span<const uint8_t> b);

// Whether network names an ICMP socket: "ip4:icmp" / "ip4:1" or "ip6:ipv6-icmp" / "ip6:icmp" /
// "ip6:58".
bool IsICMPNetwork(std::string_view network);

// A packet socket whose reads can also tell when the kernel received the datagram, so that a
// round trip measured with it leaves out how soon the reader was scheduled.
class TimestampedPacketConn {
 public:
  virtual ~TimestampedPacketConn() = default;
  // ReadFrom that also sets *received to the datagram's time of receipt (the time of the read
  // when the kernel gave none).
  virtual Result<std::pair<size_t, netip::AddrPort>> ReadFromAt(std::span<uint8_t> p,
                                                                Time* received) = 0;
};

// Opens an ICMP socket bound to address (an IP address, "" for any, or an address with a port:
// the echo identifier that a datagram socket's kernel writes; raw sockets ignore it). Raw where
// the process may open raw sockets, else an ICMP datagram ("ping") socket. Either way reads
// yield whole ICMP messages without the IP header, and echo replies carry the identifier of
// the echo requests written (a datagram socket's kernel replaces it with its own on the wire).
// The socket is a TimestampedPacketConn.
Result<std::unique_ptr<PacketConn>> ListenICMP(std::string_view network, std::string_view address,
                                               const ControlFunc& control);

// A datagram connection over an open socket (the UDP connection of this package). Internal.
std::unique_ptr<PacketConn> NewDatagramConn(std::shared_ptr<NetFD> fd, std::string network,
                                            bool v6);

}  // namespace base::net

// ICMP packet sockets behind ListenConfig::ListenPacket. Internal to base::net.
#pragma once

#include <memory>
#include <string_view>

#include "base/net/net.h"

namespace base::net {

// Whether network names an ICMP socket: "ip4:icmp" / "ip4:1" or "ip6:ipv6-icmp" / "ip6:icmp" /
// "ip6:58".
bool IsICMPNetwork(std::string_view network);

// Opens an ICMP socket bound to address (an IP address without port; "" means any). Raw where
// the process may open raw sockets, else an ICMP datagram ("ping") socket. Either way reads
// yield whole ICMP messages without the IP header, and echo replies carry the identifier of
// the echo requests written (a datagram socket's kernel replaces it with its own on the wire).
Result<std::unique_ptr<PacketConn>> ListenICMP(std::string_view network, std::string_view address,
                                               const ControlFunc& control);

}  // namespace base::net

// Winsock socket options and control codes that have a Linux counterpart.
//
// IP_UNICAST_IF and IPV6_UNICAST_IF pin a socket's outgoing interface (Windows takes the IPv4
// index in network byte order, the IPv6 one in host order). Linux has options of the same
// meaning, both in network byte order, that it applies to datagram and raw sockets; for stream
// sockets, which Linux routes without them, the index becomes SO_BINDTOIFINDEX. SIO_UDP_NETRESET
// succeeds with no effect: an unconnected Linux UDP socket never reports ICMP errors of earlier
// datagrams.
#pragma once

#include <cstdint>

#include "base/errors.h"

namespace winapi {

// Levels, options and control codes with their Windows values.
enum : int {
  IPPROTO_IP_WIN = 0,
  IPPROTO_IPV6_WIN = 41,
  IP_UNICAST_IF_WIN = 31,
  IPV6_UNICAST_IF_WIN = 31,
};
inline constexpr uint32_t SIO_UDP_NETRESET = 0x9800000F;

// setsockopt for the Windows options above on a Linux socket; other options are passed to
// Linux unchanged. Failures carry the Winsock code of the Linux error.
base::Error SetSockOpt(int fd, int level, int option, const void* value, uint32_t len);

// WSAIoctl without overlapped I/O. SIO_UDP_NETRESET takes a 4-byte BOOL; other codes give
// WSAEINVAL.
base::Error WSAIoctl(int fd, uint32_t code, const void* in, uint32_t in_len, void* out,
                     uint32_t out_len, uint32_t* returned);

}  // namespace winapi

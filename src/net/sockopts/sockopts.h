// UDP socket buffer sizes and immunity to resets caused by ICMP reports.
#pragma once

#include <string_view>

#include "base/errors.h"
#include "base/net/conn.h"

namespace net::sockopts {

// "read" or "write".
using BufferDirection = std::string_view;
inline constexpr BufferDirection ReadDirection = "read";
inline constexpr BufferDirection WriteDirection = "write";

// Sets the send ("write") or receive (anything else) buffer of a UDP socket to size bytes;
// other connections succeed unchanged.
base::Error SetBufferSize(base::net::PacketConn& pconn, BufferDirection direction, int size);

// Keeps ICMP reports about earlier datagrams from surfacing as reset errors on later reads of
// a UDP socket (SIO_UDP_NETRESET off); other connections succeed unchanged.
base::Error SetICMPErrImmunity(base::net::PacketConn& pconn);

}  // namespace net::sockopts

// UDP socket buffer sizes and immunity to resets caused by ICMP reports.
#pragma once

#include <string_view>

#include "base/errors.h"
#include "base/net/conn.h"
#include "types/logger/logger.h"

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

// The buffer size asked for in each direction of a daemon UDP socket (7 MiB).
inline constexpr int kSocketBufferSize = 7 << 20;

// Gives a UDP socket kSocketBufferSize in both directions (past the system's cap where the
// process may, else the capped size) and ICMP error immunity, logging each failure as "failed to
// set UDP %v buffer size to %d: %v" or "failed to set ICMP error immunity: %v". Other
// connections are left alone.
void TrySetUDPSocketOptions(base::net::PacketConn& pconn, const types::logger::Logf& logf);

}  // namespace net::sockopts

// DNS over TCP to quad-100 (RFC 1035 framing: a two-byte big-endian length before every
// message). Queries on one connection are answered concurrently; each response is written as
// soon as it is ready, so answers leave in the order their queries finish.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "types/logger/logger.h"

namespace net::dns {

// The manager's query entry as a TCP session calls it.
using TCPQueryFunc = std::function<base::Result<std::string>(
    const base::Context&, std::span<const uint8_t> query, std::string_view family,
    const base::netip::AddrPort& from)>;

// The largest request a session reads.
inline constexpr size_t kMaxTCPRequest = 4096;
// How long a read or a write may take.
inline constexpr base::Duration kTCPIOTimeout = base::Second * 45;

// Serves conn from srcAddr until the session ends (end of stream, a read or write error, an
// oversized request, or ctx ending), then closes it. The reader runs on the shared pool, the
// writer in the calling thread, each query on the shared pool; log lines go to logf.
void serveDNSTCPConn(const base::Context& ctx, const types::logger::Logf& logf, TCPQueryFunc query,
                     std::shared_ptr<base::net::Conn> conn, const base::netip::AddrPort& srcAddr);

}  // namespace net::dns

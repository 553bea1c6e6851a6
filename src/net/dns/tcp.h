// DNS over TCP to quad-100 (RFC 1035 framing: a two-byte big-endian length before every
// message). Queries on one connection are answered concurrently; each response is written as
// soon as it is ready, so answers leave in the order their queries finish.
//
// A session waiting for its next query, or for its client to take its answers, holds no thread:
// its connection is woken on readiness by the shared poller, and a pool thread is taken only to
// read what arrived, to run a query or to write what the connection takes. A session whose
// unwritten answers reach a bound reads no more queries until they drain. Sessions are bounded per
// client address and in total; at a bound the least recently active idle session makes room, else
// the new connection is refused.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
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

struct TCPSessionLimits {
  size_t MaxSessions = 512;          // open sessions in total
  size_t MaxPerClient = 256;         // open sessions of one client IP address
  size_t MaxQueriesPerSession = 16;  // queries of one session in flight; reading waits beyond
  size_t MaxUnwritten = 64 << 10;    // bytes of answers not yet written; reading waits beyond
  base::Duration IOTimeout = kTCPIOTimeout;
};

namespace detail {
struct dnsTCPSession;
}

// The open DNS-over-TCP sessions of one manager.
class TCPSessions : public std::enable_shared_from_this<TCPSessions> {
 public:
  static std::shared_ptr<TCPSessions> New(TCPSessionLimits limits = {});
  ~TCPSessions();
  TCPSessions(const TCPSessions&) = delete;
  TCPSessions& operator=(const TCPSessions&) = delete;

  // Serves conn from srcAddr until the session ends (end of stream, a read or write error, an
  // oversized request, ctx ending, CloseAll, or room made for a newer session), then closes
  // it. Returns at once.
  // Each message is answered through query; log lines go to logf.
  void Serve(const base::Context& ctx, const types::logger::Logf& logf, TCPQueryFunc query,
             std::shared_ptr<base::net::Conn> conn, const base::netip::AddrPort& srcAddr);
  // Ends every session; later connections are refused.
  void CloseAll();
  // The number of open sessions.
  size_t Len() const;

 private:
  friend struct detail::dnsTCPSession;
  explicit TCPSessions(TCPSessionLimits limits) : limits_(limits) {}
  // Adds s when there is room, after ending an idle session if needed; false when refused.
  bool admit(const std::shared_ptr<detail::dnsTCPSession>& s);
  void remove(detail::dnsTCPSession* s);

  const TCPSessionLimits limits_;
  mutable std::mutex mu_;  // guards the fields below
  bool closed_ = false;
  std::list<std::shared_ptr<detail::dnsTCPSession>> sessions_;
  std::map<base::netip::Addr, size_t> perClient_;
};

}  // namespace net::dns

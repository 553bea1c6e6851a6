// A SOCKS version 5 server (RFC 1928) with optional username/password authentication
// (RFC 1929): CONNECT and UDP ASSOCIATE through a supplied dial function, so that local programs
// reach mesh nodes and subnet routes through the daemon's dialer.
//
//   net::socks5::Server srv;
//   srv.Logf = types::logger::WithPrefix(logf, "socks5: ");
//   srv.Dialer = [&](const base::Context& ctx, std::string_view network, std::string_view addr) {
//     return dialer.UserDial(ctx, network, addr);
//   };
//   base::Error err = srv.Serve(*listener);  // until accepting fails
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "net/socks5/wire.h"
#include "syncs/syncs.h"
#include "types/logger/logger.h"

namespace net::socks5 {

// Dials a target: network "tcp" or "udp", address "host:port" (a name stays unresolved).
using DialFunc = std::function<base::Result<std::unique_ptr<base::net::Conn>>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;

class Server {
 public:
  // Log function; empty: the process's default logger (standard error).
  types::logger::Logf Logf;
  // Dials targets; empty: a plain operating-system dial.
  DialFunc Dialer;
  // When either is not empty, clients must authenticate with exactly these.
  std::string Username;
  std::string Password;
  // The time a client has from its connection to the end of its request (greeting and
  // authentication included); a client that is slower is dropped. Zero: no limit.
  base::Duration HandshakeTimeout = 10 * base::Second;

  // Accepts connections until accepting fails, then closes l and returns that error. Each
  // connection is served on a thread of its own, which keeps a copy of the settings above; a
  // failed exchange is logged as "client connection failed: %v".
  base::Error Serve(base::net::Listener& l);

  // Dials through Dialer, or the operating system when it is empty.
  base::Result<std::unique_ptr<base::net::Conn>> dial(const base::Context& ctx,
                                                      std::string_view network,
                                                      std::string_view address) const;
  // Logf, or the default logger.
  types::logger::Logf logf() const;
};

// A UDP socket of the operating system that sends to address (resolved once) and reads only
// datagrams from it; network is "udp", "udp4" or "udp6".
base::Result<std::unique_ptr<base::net::Conn>> dialUDP(const base::Context& ctx,
                                                       std::string_view network,
                                                       std::string_view address);

// One client connection's exchange.
class Conn {
 public:
  Conn(const Server& srv, base::net::Conn& clientConn) : srv_(srv), clientConn_(clientConn) {}

  // Greeting, authentication, request, then the CONNECT copy or the UDP association. The
  // result is what ended it; a refused login ends without an error.
  base::Error Run();

 private:
  base::Error handleTCP();
  base::Error handleUDP();
  base::Error transferUDP(base::net::PacketConn& pc);
  // One datagram from the client, passed to its target.
  base::Error handleUDPRequest(const base::Context& ctx, base::net::PacketConn& pc,
                               std::span<uint8_t> buf);
  // One datagram from target, passed back to the client.
  base::Error handleUDPResponse(base::net::PacketConn& pc, const socksAddr& target,
                                base::net::Conn& conn, std::span<uint8_t> buf);
  // The connection to target, dialed (with its response task started) when there is none.
  base::Result<base::net::Conn*> getOrDialTargetConn(const base::Context& ctx,
                                                     base::net::PacketConn& pc,
                                                     const socksAddr& target);
  void writeReply(const response& r);

  const Server& srv_;
  base::net::Conn& clientConn_;
  request request_;
  // The client's latest UDP source; written by the request task, read by the response tasks.
  syncs::MutexValue<base::netip::AddrPort> udpClientAddr_;
  // A target of an association: its connection and the task passing its replies back.
  struct target {
    std::unique_ptr<base::net::Conn> conn;
    std::jthread responses;  // declared last: joined before conn goes
  };
  // Only the request task touches these.
  std::map<socksAddr, std::unique_ptr<target>> udpTargetConns_;
};

}  // namespace net::socks5

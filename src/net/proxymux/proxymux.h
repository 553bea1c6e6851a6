// Splits one TCP listener into a SOCKS5 listener and an HTTP listener by the first byte of each
// connection: a SOCKS5 client opens with its version byte 0x05, anything else is taken as HTTP.
//
//   auto [socksLn, httpLn] = net::proxymux::SplitSOCKSAndHTTP(ln);  // a shared listener
//   std::thread([&] { socksServer.Serve(*socksLn); }).detach();
//   httpServer.Serve(*httpLn);
#pragma once

#include <memory>
#include <utility>

#include "base/net/conn.h"

namespace net::proxymux {

// Starts the accept task over ln and returns the SOCKS listener first and the HTTP listener
// second. Each routed connection still yields its first byte to its reader. A connection that
// sends nothing within 15 s is closed unrouted. When ln fails to accept (its owner closed it,
// typically), both listeners close; closing one listener leaves the other and ln open. The
// caller closes ln, which ends the accept task; the task keeps ln alive until then.
std::pair<std::unique_ptr<base::net::Listener>, std::unique_ptr<base::net::Listener>>
SplitSOCKSAndHTTP(std::shared_ptr<base::net::Listener> ln);

// A connection whose first byte was already read into b: the next non-empty read returns
// that byte alone, later reads go to the connection.
std::unique_ptr<base::net::Conn> NewConnWithOneByte(std::unique_ptr<base::net::Conn> c, uint8_t b);

}  // namespace net::proxymux

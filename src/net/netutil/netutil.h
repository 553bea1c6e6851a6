// A default HTTP transport and connection adapters shared by the daemon's servers and dialers.
#pragma once

#include <memory>
#include <string>

#include "base/http/transport.h"
#include "base/io/io.h"
#include "base/net/conn.h"
#include "base/sync.h"

namespace net::netutil {

// A new HTTP transport: 30 s connect timeout and TCP keep-alive,
// at most 100 idle connections closed after 90 s. Callers replace the proxy function and TLS
// settings as they need (the proxy component installs its environment proxy function).
std::shared_ptr<base::http::Transport> NewDefaultTransport();

// A name-only network address: network and text are both the name.
base::net::Addr dummyAddr(const std::string& name);

// A listener that hands out one connection: Accept returns it once and then end-of-file;
// Close drops the pending connection without closing it.
std::unique_ptr<base::net::Listener> NewOneConnListener(std::unique_ptr<base::net::Conn> c,
                                                        base::net::Addr addr);

// A connection whose reads first drain r's buffered bytes; once the buffer is empty, reads go
// to c directly. Writes, closing, addresses and deadlines go to c. r must read from c.
std::unique_ptr<base::net::Conn> NewDrainBufConn(std::unique_ptr<base::net::Conn> c,
                                                 std::unique_ptr<base::io::BufReader> r);

// A connection whose reads, writes and closing go to rwc, while addresses and deadlines come
// from c.
std::unique_ptr<base::net::Conn> NewAltReadWriteCloserConn(
    std::unique_ptr<base::io::ReadWriteCloser> rwc, std::unique_ptr<base::net::Conn> c);

}  // namespace net::netutil

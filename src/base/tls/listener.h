// A listener whose accepted connections are TLS server connections.
#pragma once

#include <memory>

#include "base/net/conn.h"
#include "base/tls/tls.h"

namespace base::tls {

// Wraps l: each Accept hands out Server(conn, config); the handshake runs at the first read or
// write, on the connection's own thread.
std::unique_ptr<net::Listener> NewListener(std::unique_ptr<net::Listener> l, Config config);

}  // namespace base::tls

// HTTP/2 connections (cleartext, prior knowledge) through nghttp2's server session.
#include "base/http/server_internal.h"

namespace base::http::detail {

void ServeH2(ServerState&, net::Conn*, ConnReader&) {}

}  // namespace base::http::detail

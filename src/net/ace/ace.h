// The ACE dialer: reaches a TCP address through an HTTPS proxy that relays the connection after
// an HTTP CONNECT request sent inside TLS.
//
//   net::ace::Dialer d;
//   d.ACEHost = "ace.example.com";
//   auto conn = d.Dial(ctx, "tcp", "control.example.com:443");
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/io/io.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"

namespace net::ace {

// Opens the TCP connection to the ACE server.
using NetDialFunc = std::function<base::Result<std::unique_ptr<base::net::Conn>>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;

struct Dialer {
  // The ACE server's host name: also the TLS server name and the CONNECT request's Host.
  std::string ACEHost;
  // Dialed instead of resolving ACEHost when set.
  std::optional<base::netip::Addr> ACEHostIP;
  // The ACE server's TCP port; 0 means 443.
  int ACEPort = 0;
  // Opens the TCP connection; null means a plain system dial.
  NetDialFunc NetDialer;

  // A TLS connection to the ACE server that, after a successful CONNECT to address, carries the
  // bytes of the TCP connection to address. Only network "tcp" is supported.
  base::Result<std::unique_ptr<base::net::Conn>> Dial(const base::Context& ctx,
                                                      std::string_view network,
                                                      std::string_view address) const;
  // "host:port" of the ACE server as Dial reaches it.
  std::string Target() const;
};

// The size of the buffer the CONNECT answer is read through.
inline constexpr size_t kConnectReadBuffer = 4096;

// The CONNECT answer as read: its status line's text ("200 Connection established"), code, and
// the bytes read past the header's end.
struct ConnectResponse {
  int StatusCode = 0;
  std::string Status;
  size_t Buffered = 0;
};

// Reads an HTTP/1.x response header from r through reads of at most kConnectReadBuffer bytes
// (the header itself at most 64 KiB); the malformed or cut-short header is the error.
base::Result<ConnectResponse> ReadConnectResponse(base::io::Reader& r);

}  // namespace net::ace

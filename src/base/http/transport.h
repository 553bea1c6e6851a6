// Transports: HTTP/1.1 with connection reuse over a caller-supplied dialer, HTTP/2 with prior
// knowledge or chosen by ALPN over TLS, https through a TLS hook and CONNECT through HTTP proxies.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/header.h"
#include "base/http/request.h"
#include "base/http/url.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "base/tls/tls.h"

namespace base::http {

// Opens a stream connection to addr ("host:port") on network ("tcp").
using DialFunc = std::function<Result<std::unique_ptr<net::Conn>>(
    const base::Context& ctx, std::string_view network, std::string_view addr)>;

// A connection after the TLS handshake, with the state to report in Response::TLS.
struct TLSConn {
  std::unique_ptr<net::Conn> Conn;
  TLSState State;
};

// Runs the client side of TLS over raw for server_name, offering the ALPN protocol
// "http/1.1" (or "h2" for a prior-knowledge transport). When the state it returns names "h2" as
// the negotiated protocol, a TryHTTP2 transport speaks HTTP/2 on the connection.
using TLSClientFunc =
    std::function<Result<TLSConn>(const base::Context& ctx, std::unique_ptr<net::Conn> raw,
                                  std::string_view server_name, std::string_view alpn)>;

// Picks the proxy for a request: nullopt for a direct connection. The URL's scheme is "http";
// its userinfo, if any, is sent as Proxy-Authorization: Basic.
using ProxyFunc = std::function<Result<std::optional<URL>>(const Request& req)>;

// The proxy answered CONNECT with a status other than 2xx.
inline const base::Error& ErrProxyConnect = Sentinel("proxyconnect: proxy refused the tunnel");

// The TLS handshake took longer than TLSHandshakeTimeout. The dial's error wraps it and
// net::ErrDeadlineExceeded, so that net::IsTimeout holds for it.
inline const base::Error& ErrTLSHandshakeTimeout = Sentinel("net/http: TLS handshake timeout");

class H2ClientConn;

// Sends requests over pooled connections. Configure the fields before the first request; the
// transport is then safe for concurrent use. Requests to http URLs through a proxy are sent to
// the proxy in absolute form; https (and prior-knowledge HTTP/2) goes through a CONNECT tunnel.
class Transport : public RoundTripper {
 public:
  Transport();
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Dials connections; null means net::Dial.
  DialFunc Dial;
  // The TLS settings for https (base::tls); ServerName defaults to the URL's host and
  // NextProtos to the protocol spoken. RootCAs unset means the system roots.
  tls::Config TLSClientConfig;
  // Replaces base::tls for https connections when set (e.g. TLS terminated elsewhere).
  TLSClientFunc TLSClient;
  // The proxy for each request; null means none.
  ProxyFunc Proxy;
  // Fields sent with each CONNECT request.
  http::Header ProxyConnectHeader;
  // Fields for one CONNECT to proxy for target ("host:port"), added to ProxyConnectHeader; an
  // error fails the dial.
  std::function<Result<http::Header>(const base::Context& ctx, const URL& proxy,
                                     std::string_view target)>
      GetProxyConnectHeader;
  // Sees each CONNECT answer: the fields sent and the status code and reason received. An
  // error fails the dial.
  std::function<base::Error(const base::Context& ctx, const URL& proxy, std::string_view target,
                            const http::Header& sent, int code, std::string_view reason)>
      OnProxyConnectResponse;
  // Idle connections kept in total, and per host (scheme, address and proxy). Zero means no
  // limit of that kind. Only the total bounds the pool by default, so that a client keeps as
  // many connections to a host as it had busy at once rather than redialling under load.
  int MaxIdleConns = 100;
  int MaxIdleConnsPerHost = 0;
  // How long an idle connection is kept; zero means no limit.
  Duration IdleConnTimeout = 90 * Second;
  // How long to wait for the response header after the request is written; zero: no limit.
  Duration ResponseHeaderTimeout;
  // How long a TLS handshake may take (ErrTLSHandshakeTimeout past it); zero: no limit.
  Duration TLSHandshakeTimeout;
  // For an HTTP/1.1 request with a body and "Expect: 100-continue": how long to wait, after the
  // header, for "100 Continue" before the body is sent anyway. A final status that comes first
  // is the answer; the body is then not sent and the connection not reused. Zero sends the
  // body at once.
  Duration ExpectContinueTimeout;
  // Sends "Connection: close" and never reuses a connection.
  bool DisableKeepAlives = false;
  // Leaves Accept-Encoding to the caller. Otherwise the transport asks for gzip when the request
  // names no encoding and no Range, and decodes a gzip response (Response::Uncompressed).
  bool DisableCompression = false;
  // The largest response header accepted.
  size_t MaxResponseHeaderBytes = 1 << 20;
  // Speaks HTTP/2 with prior knowledge on every connection (h2c for http URLs, h2 over TLS for
  // https). One connection per host carries concurrent requests.
  bool HTTP2PriorKnowledge = false;
  // For https URLs, offers ALPN "h2" and "http/1.1" (unless TLSClientConfig.NextProtos is set)
  // and speaks HTTP/2 on connections where the server picks "h2", with one connection per host
  // carrying concurrent requests as with prior knowledge; HTTP/1.1 on the others.
  bool TryHTTP2 = false;

  Result<Response> RoundTrip(Request& req) override;
  void CloseIdleConnections() override;

  // The number of idle HTTP/1.1 connections kept (for tests).
  size_t IdleConnCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// An HTTP/2 client connection with prior knowledge over one Conn: concurrent streams, flow
// control, streamed request and response bodies. Use it through shared_ptr (response bodies
// keep it alive); it closes when the last reference goes.
class H2ClientConn : public RoundTripper, public std::enable_shared_from_this<H2ClientConn> {
 public:
  struct Options {
    // Whether to ask for gzip and decode it (as Transport::DisableCompression, negated).
    bool Compression = false;
    // How long to wait for the response header; zero: no limit.
    Duration ResponseHeaderTimeout;
    // The largest response header block accepted.
    size_t MaxHeaderBytes = 1 << 20;
    // The TLS state reported in responses, when the Conn is a TLS connection.
    std::optional<TLSState> TLS;
  };

  ~H2ClientConn() override;
  // Sends req on a new stream. The request URL's scheme and host give :scheme and :authority
  // (req.Host overrides the authority).
  Result<Response> RoundTrip(Request& req) override;
  // Whether a new stream can be opened (no GOAWAY received, connection healthy).
  bool CanTakeNewRequest() const;
  // The number of open streams.
  int ActiveStreams() const;
  // Sends GOAWAY and closes the connection; open streams fail.
  base::Error Close();

  struct Impl;
  explicit H2ClientConn(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts HTTP/2 with prior knowledge on conn: sends the preface and SETTINGS.
Result<std::shared_ptr<H2ClientConn>> NewClientConn(std::unique_ptr<net::Conn> conn);
Result<std::shared_ptr<H2ClientConn>> NewClientConn(std::unique_ptr<net::Conn> conn,
                                                    H2ClientConn::Options opts);

}  // namespace base::http

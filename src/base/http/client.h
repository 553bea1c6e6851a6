// The HTTP client: responses as a client receives them, the RoundTripper interface that
// transports implement, and Client, which adds redirects and an overall timeout.
//
//   http::Client c;  // DefaultTransport(): net::Dial, keep-alive, HTTP/1.1
//   auto resp = c.Get(ctx, "http://127.0.0.1:8080/status");
//   if (!resp) return resp.error();
//   auto body = io::ReadAll(*resp->Body);
//   resp->Body->Close();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/header.h"
#include "base/http/request.h"
#include "base/http/url.h"
#include "base/io/io.h"
#include "base/net/conn.h"
#include "base/time.h"

namespace base::http {

// Returned by CheckRedirect to stop following redirects: Do then returns the redirect response
// itself, with its body unread, and no error.
inline const base::Error& ErrUseLastResponse = Sentinel("net/http: use last response");
// A response header could not be parsed (bad status line, bad fields, oversized header).
inline const base::Error& ErrMalformedResponse = Sentinel("net/http: malformed HTTP response");
// A response body ended before its declared length, or a chunk was cut short.
inline const base::Error& ErrBodyTruncated = Sentinel("net/http: response body truncated");
// The server sent no response before closing a connection that had served earlier requests.
inline const base::Error& ErrServerClosedIdle = Sentinel("http: server closed idle connection");

// A response as the client receives it.
class Response {
 public:
  Response();
  Response(Response&&) = default;
  Response& operator=(Response&&) = default;

  std::string Status;  // "200 OK"
  int StatusCode = 0;
  std::string Proto = "HTTP/1.1";  // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0"
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  http::Header Header;
  // The body, streamed from the connection; never null. The caller reads it and closes it.
  // Closing it before EOF discards the connection instead of reusing it.
  std::unique_ptr<io::ReadCloser> Body;
  // The body length, or -1 when unknown (chunked, read until close, decompressed).
  int64_t ContentLength = -1;
  std::vector<std::string> TransferEncoding;
  // Whether the server asked to close the connection after this response.
  bool Close = false;
  // Whether the body was gzip-compressed on the wire and is decoded here (Content-Encoding and
  // Content-Length are then removed from Header).
  bool Uncompressed = false;
  // The request that produced this response (its body is not kept): after redirects, the last.
  std::shared_ptr<const http::Request> Request;
  // The TLS state of the connection, for https.
  std::optional<TLSState> TLS;
  // For a 101 Switching Protocols response: the connection, now speaking the new protocol. Its
  // first reads return the bytes the client had read ahead past the response header.
  std::unique_ptr<net::Conn> Upgraded;

  // The trailer fields, complete once Body has returned EOF (they share state with the body).
  const http::Header& Trailer() const { return *trailer_; }
  // For the transports: where the body stores the trailer.
  const std::shared_ptr<http::Header>& TrailerStore() const { return trailer_; }

  // The Location field resolved against the request URL; ErrNoLocation when it is absent.
  Result<URL> Location() const;

 private:
  std::shared_ptr<http::Header> trailer_;
};

// The response has no Location field.
inline const base::Error& ErrNoLocation = Sentinel("http: no Location header in response");

// Sends one request and returns its response. Implementations are safe for concurrent use.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends req (consuming its body) and reads the response header. The body is left to the
  // caller. Follows no redirects. A non-2xx status is not an error.
  virtual Result<Response> RoundTrip(Request& req) = 0;
  // Closes connections kept for reuse that are not in use.
  virtual void CloseIdleConnections() {}
};

// The transport used when Client::Transport is null: a Transport with the default settings.
std::shared_ptr<RoundTripper> DefaultTransport();

// Decides whether to follow a redirect to req, given the requests made so far (oldest first).
// A non-null result stops: ErrUseLastResponse returns the redirect response, anything else is
// Do's error.
using CheckRedirectFunc =
    std::function<base::Error(const Request& req, const std::vector<const Request*>& via)>;

// Sends requests through a RoundTripper, following redirects.
class Client {
 public:
  // The transport; null means DefaultTransport().
  std::shared_ptr<RoundTripper> Transport;
  // The redirect policy; null follows up to 10 redirects.
  CheckRedirectFunc CheckRedirect;
  // A limit on each Do, reading the response body included; zero means none beyond the
  // request's context.
  Duration Timeout;

  // Sends req and follows redirects: 301, 302 and 303 repeat the request as GET without a body
  // (HEAD stays HEAD); 307 and 308 keep the method and body, when the body can be replayed
  // (Request::GetBody, or no body). Errors read `Get "http://x/": reason`.
  Result<Response> Do(Request& req);
  Result<Response> Get(const base::Context& ctx, std::string_view url);
  Result<Response> Head(const base::Context& ctx, std::string_view url);
  // Posts body with the given Content-Type; the body is replayable on 307/308.
  Result<Response> Post(const base::Context& ctx, std::string_view url,
                        std::string_view content_type, std::string body);
  // Posts a streamed body (not replayable).
  Result<Response> Post(const base::Context& ctx, std::string_view url,
                        std::string_view content_type, std::unique_ptr<io::ReadCloser> body);
  void CloseIdleConnections();

 private:
  RoundTripper& transport();
};

// A request with a body held in memory: ContentLength is its length and GetBody replays it.
Result<Request> NewRequestWithString(const base::Context& ctx, std::string_view method,
                                     std::string_view url, std::string body);

// The client side of an upgrade: sends req with "Connection: Upgrade" and "Upgrade: protocol",
// expects 101 and returns the response with its Upgraded connection. Another status is an
// error that names it (the response is dropped).
Result<Response> Upgrade(RoundTripper& rt, Request& req, std::string_view protocol);

// A connection whose first reads return prefix, then read from conn; writes go to conn.
std::unique_ptr<net::Conn> NewPrefixConn(std::string prefix, std::unique_ptr<net::Conn> conn);

}  // namespace base::http

// An HTTP request as a server receives it (or a client sends it).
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
#include "base/http/url.h"
#include "base/io/io.h"

namespace base::http {

// The state of the TLS connection a request arrived on.
struct TLSState {
  uint16_t Version = 0;                       // 0x0303 for TLS 1.2, 0x0304 for TLS 1.3
  uint16_t CipherSuite = 0;                   // the IANA cipher suite number
  std::string ServerName;                     // SNI
  std::string NegotiatedProtocol;             // ALPN ("h2", "http/1.1") or ""
  std::vector<std::string> PeerCertificates;  // DER, leaf first
  bool HandshakeComplete = false;
};

// A body that reads EOF at once.
std::unique_ptr<io::ReadCloser> NoBody();
// A body that reads s.
std::unique_ptr<io::ReadCloser> BodyOf(std::string s);

class Request {
 public:
  Request();
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  std::string Method = "GET";
  // The parsed request target. For a server request: Path and RawQuery (and Host for an
  // absolute-form target); for CONNECT only Host (the authority-form target).
  http::URL URL;
  std::string Proto = "HTTP/1.1";  // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0"
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  // The request's fields; the server moves Host to Host and Transfer-Encoding to
  // TransferEncoding.
  http::Header Header;
  // The body; never null. The server closes it after the handler returns.
  std::unique_ptr<io::ReadCloser> Body;
  // The body length, or -1 when unknown (chunked, HTTP/2 without content-length).
  int64_t ContentLength = 0;
  std::vector<std::string> TransferEncoding;
  // Whether the connection closes after this request (Connection: close, HTTP/1.0).
  bool Close = false;
  // The host the request is for: the Host field or the :authority pseudo-field.
  std::string Host;
  // The peer's address as text ("1.2.3.4:5678").
  std::string RemoteAddr;
  // The request target as received.
  std::string RequestURI;
  // Set for requests that arrived over TLS.
  std::optional<TLSState> TLS;
  // For a client request: returns a fresh copy of the body, so that the request can be sent
  // again (redirects, retries); null when the body cannot be replayed.
  std::function<Result<std::unique_ptr<io::ReadCloser>>()> GetBody;

  // The request's context: on a server, cancelled when the client goes away, when the handler
  // returns, or when the server gives up on a graceful shutdown. Background() by default.
  const base::Context& Context() const { return ctx_; }
  // This request with ctx as its context (the body and fields move into the result).
  Request WithContext(base::Context ctx) &&;
  // Whether the protocol version is at least major.minor.
  bool ProtoAtLeast(int major, int minor) const {
    return ProtoMajor > major || (ProtoMajor == major && ProtoMinor >= minor);
  }

 private:
  base::Context ctx_;
};

// A request for url with the given method and body (NoBody() when null). ContentLength is -1
// with a body, 0 without. Fails on a bad method or URL.
Result<Request> NewRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                           std::unique_ptr<io::ReadCloser> body = nullptr);

// Whether s is a valid method token.
bool ValidMethod(std::string_view s);

}  // namespace base::http

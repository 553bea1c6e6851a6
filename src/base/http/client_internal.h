// Pieces shared by the client files: the HTTP/1.1 exchange on one connection, cancelling
// blocked I/O through a context, header checks and the gzip decoder.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/net/conn.h"
#include "base/time.h"

namespace base::http::detail {

// An HTTP/2 request the server did not process (refused stream, beyond a GOAWAY, connection
// already closing): it may be sent again on another connection.
inline const base::Error& ErrH2Retry = Sentinel("http2: request not processed; retry");

// Makes blocked reads and writes on a Conn fail once a context is done, by moving the
// connection's deadlines into the past. Stop detaches it.
class ConnWatch {
 public:
  static std::shared_ptr<ConnWatch> Start(const base::Context& ctx, net::Conn* conn);
  ~ConnWatch();
  // Detaches from the connection; reports whether the context fired (the Conn's deadlines were
  // then spoiled, so it must not be reused).
  bool Stop();
  // Sets the read deadline unless the context has fired.
  void SetReadDeadline(Time t);
  bool Fired();

 private:
  std::mutex mu_;
  net::Conn* conn_ = nullptr;  // guarded by mu_; null once stopped
  bool fired_ = false;         // guarded by mu_
  std::function<bool()> stop_;
};

// A connection held by the HTTP/1.1 transport, with the bytes read ahead from it.
struct PersistConn {
  std::unique_ptr<net::Conn> conn;
  std::string rbuf;  // bytes read from conn; the unread ones are rbuf[roff, end)
  size_t roff = 0;
  std::string key;  // the pool key
  bool reused = false;
  Time idle_since;
  std::optional<TLSState> tls;
  // Requests go to an HTTP proxy in absolute form, with this Proxy-Authorization (or "").
  bool proxy_absolute = false;
  std::string proxy_auth;
};

// Takes a connection back: into the pool when reusable, else closed.
using ReleaseFunc = std::function<void(std::unique_ptr<PersistConn>, bool reusable)>;

struct H1Options {
  Duration response_header_timeout;
  size_t max_header_bytes = 1 << 20;
  bool disable_keepalives = false;
  bool compression = false;  // ask for gzip (when the request does not choose) and decode it
  // The wait for "100 Continue" before a body announced with "Expect: 100-continue" is sent;
  // zero sends it at once.
  Duration expect_continue_timeout;
};

// A response body that can run a function whenever its next Read has to wait for the peer, so
// that a relay can flush what it holds just before it would block.
class BlockNotifier {
 public:
  // fn runs on the reading thread, before each wait; null stops it.
  virtual void OnBlock(std::function<void()> fn) = 0;

 protected:
  ~BlockNotifier() = default;
};

// Writes req on pc and reads the response header; the body streams from pc and gives it back
// through release at EOF or Close. On failure pc is closed and *retryable says whether the
// request may be sent again on a new connection (a reused connection failed before the server
// answered and no body bytes went out).
Result<Response> H1RoundTrip(std::unique_ptr<PersistConn> pc, Request& req, const H1Options& opts,
                             ReleaseFunc release, bool* retryable);

// Sends CONNECT addr on pc and reads the proxy's answer; its status code and reason go to
// code and reason when given.
base::Error H1Connect(PersistConn& pc, const base::Context& ctx, std::string_view addr,
                      const Header& extra, std::string_view proxy_auth, size_t max_header_bytes,
                      int* code = nullptr, std::string* reason = nullptr);

// Checks that the request's fields can be sent: tokens for names, no CR, LF or NUL in values.
base::Error ValidateHeader(const Header& h);

// The comma-separated tokens of a field value, trimmed.
std::vector<std::string_view> HeaderTokens(std::string_view v);
// Whether a value of key lists token (case-insensitive).
bool HeaderHasToken(const Header& h, std::string_view key, std::string_view token);

// Whether the transport should ask for gzip for req.
bool WantGzip(const Request& req);
// A body that decodes the gzip stream of body (several members allowed; CRC and length are
// checked).
std::unique_ptr<io::ReadCloser> NewGzipReader(std::unique_ptr<io::ReadCloser> body);
// Applies a gzip Content-Encoding to resp when asked for: decodes the body and drops the
// encoding fields.
void MaybeDecodeGzip(Response& resp, bool asked);

// The request head (method, URL, fields, host, context) without its body.
std::shared_ptr<const Request> CloneHead(const Request& req);

// "host:port" for u, with the scheme's default port.
std::string CanonicalAddr(const URL& u);

// "Basic base64(user:password)" for a URL's userinfo, or "".
std::string BasicAuth(const URL& u);

// A body that runs fn once at EOF or Close.
std::unique_ptr<io::ReadCloser> OnBodyDone(std::unique_ptr<io::ReadCloser> body,
                                           std::function<void()> fn);

// "Get" for "GET": the operation name of client errors.
std::string OpName(std::string_view method);

}  // namespace base::http::detail

// The server side of a response: what a handler writes to.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/errors.h"
#include "base/http/header.h"
#include "base/io/io.h"
#include "base/net/conn.h"

namespace base::http {

class Request;

// Hijack is not offered on this connection (HTTP/2).
inline const base::Error& ErrNotSupported = Sentinel("feature not supported");
// The connection was hijacked: the server no longer reads or writes it.
inline const base::Error& ErrHijacked = Sentinel("http: connection has been hijacked");
// A body write for a HEAD request or a status without a body (1xx, 204, 304).
inline const base::Error& ErrBodyNotAllowed =
    Sentinel("http: request method or response status code does not allow body");
// A body write beyond the Content-Length the handler declared.
inline const base::Error& ErrContentLength =
    Sentinel("http: wrote more than the declared Content-Length");
// A request body read past the server's body limit.
inline const base::Error& ErrBodyTooLarge = Sentinel("http: request body too large");
// A Read of a body after it was closed.
inline const base::Error& ErrBodyReadAfterClose = Sentinel("http: invalid Read on closed Body");

// A connection taken over from the server, and the bytes the server had read ahead from it
// (which come before anything Conn yields).
struct Hijacked {
  std::unique_ptr<net::Conn> Conn;
  std::string Buffered;
};

// Builds a response. A handler sets fields in Header(), then calls WriteHeader (optional: the
// first Write sends 200), then Write. Writes are buffered; Flush sends what is buffered. The
// writer is valid until the handler returns and is used from one thread at a time.
class ResponseWriter : public io::Writer {
 public:
  // The response fields; changes after the header is sent have no effect (trailers aside).
  virtual http::Header& Header() = 0;
  // Sends the status line and fields. 1xx codes other than 101 send an informational response
  // and may be followed by another WriteHeader; any later call is ignored (and logged).
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes, sending the header first if need be.
  io::IoResult Write(std::span<const uint8_t> p) override = 0;
  // Sends the header and buffered body bytes to the client now.
  virtual base::Error Flush() = 0;
  // Takes over the connection (HTTP/1.1 only): the server neither reads nor writes it after
  // this, and the handler closes it. Bytes written before are flushed first.
  virtual Result<Hijacked> Hijack() { return Unexpected(ErrNotSupported); }
};

// Serves requests. A plain function type; a ServeMux serves through std::ref(mux).
using Handler = std::function<void(ResponseWriter&, Request&)>;
// Another name for Handler, for functions used as handlers.
using HandlerFunc = Handler;

}  // namespace base::http

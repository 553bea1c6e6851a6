// An HTTP server: HTTP/1.1 and cleartext HTTP/2 (prior knowledge) on any Listener or Conn.
//
//   http::ServeMux mux;
//   mux.HandleFunc("/hello", [](http::ResponseWriter& w, http::Request&) {
//     w.WriteString("hi\n");
//   });
//   http::Server srv;
//   srv.Handler = std::ref(mux);
//   srv.Serve(*listener);  // until Shutdown or Close
//
// Each connection is served on a thread of its own; on an HTTP/2 connection the streams' handlers
// run concurrently on the server's worker pool. A connection whose first bytes are the HTTP/2
// client preface is served as HTTP/2, any other as HTTP/1.x.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/net/conn.h"
#include "base/time.h"

namespace base::http {

// Serve after Shutdown or Close.
inline const base::Error& ErrServerClosed = Sentinel("http: Server closed");

namespace detail {
struct ServerState;
}  // namespace detail

class Server {
 public:
  Server();
  // Closes the server and waits for its connection threads to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves every request. Required.
  http::Handler Handler;
  // The time allowed for reading a whole request, header and body (0: no limit).
  Duration ReadTimeout;
  // The time allowed for reading a request's header (0: ReadTimeout).
  Duration ReadHeaderTimeout;
  // The time allowed for writing a response, from the end of its request's header (0: none).
  Duration WriteTimeout;
  // How long a keep-alive connection may wait for its next request (0: ReadTimeout).
  Duration IdleTimeout;
  // The largest request header accepted, request line included; larger ones get 431.
  size_t MaxHeaderBytes = 1 << 20;
  // The largest request body accepted (0: no limit); reading beyond it fails with
  // ErrBodyTooLarge, and a response not yet begun becomes 413.
  int64_t MaxBodyBytes = 0;
  // The most HTTP/2 streams one connection may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS);
  // more are refused with REFUSED_STREAM.
  uint32_t MaxConcurrentStreams = 250;
  // Counts HTTP/2 streams against a bound of whoever holds the connection c: asked before a
  // stream's handler runs, true admits the stream and StreamDone(c) follows once its handler
  // has returned; false refuses it with REFUSED_STREAM. None admits every stream.
  std::function<bool(net::Conn& c)> AdmitStream;
  std::function<void(net::Conn& c)> StreamDone;
  // Receives the server's log lines (bad connections, handler misuse); none when empty.
  std::function<void(std::string_view line)> ErrorLog;
  // Derives a new connection's context, the parent of its requests' contexts, from ctx (a
  // child of the server's); none keeps ctx. Runs on the connection's thread before its first
  // request.
  std::function<base::Context(const base::Context& ctx, net::Conn& c)> ConnContext;

  // Accepts connections on l and serves each on a thread of its own, until Shutdown or Close
  // (ErrServerClosed) or a failure of l. The listener must outlive the call; the server closes
  // it at Shutdown and Close.
  base::Error Serve(net::Listener& l);
  // Serves one connection on the calling thread, returning when it is done.
  void ServeConn(std::unique_ptr<net::Conn> c);
  // Shuts down gracefully: closes the listeners and idle connections, sends GOAWAY on HTTP/2
  // connections, lets active requests finish and closes their connections after them. Returns
  // null once every connection is gone, or ctx.Err() when ctx ends first, in which case the
  // contexts of the requests still running are cancelled (Close then ends their connections).
  base::Error Shutdown(const base::Context& ctx);
  // Closes the listeners and every connection at once and cancels the request contexts.
  base::Error Close();

 private:
  friend struct detail::ServerState;
  std::unique_ptr<detail::ServerState> s_;
};

}  // namespace base::http

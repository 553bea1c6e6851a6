// A reverse proxy: serves a request by sending it on through a RoundTripper and streaming the
// response back, both bodies streamed, upgrades (101) spliced through.
#pragma once

#include <functional>
#include <memory>

#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/url.h"
#include "base/time.h"

namespace base::http {

// The request being proxied: In as received (read-only by convention), Out to be sent.
struct ProxyRequest {
  Request& In;
  Request& Out;

  // Routes Out to target: scheme and host from target, target's path joined before Out's path,
  // queries joined; Out.Host is cleared so that the Host field is target's.
  void SetURL(const URL& target);
  // Sets X-Forwarded-For (In's value with the client address appended), X-Forwarded-Host (In's
  // host) and X-Forwarded-Proto ("https" for TLS requests, else "http").
  void SetXForwarded();
};

class ReverseProxy {
 public:
  // Rewrites the outgoing request. It is called after hop-by-hop fields (Connection and the
  // fields it names, Keep-Alive, Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, Te,
  // Trailer, Transfer-Encoding, Upgrade) and the client's X-Forwarded-For/-Host/-Proto were
  // removed from Out. Required.
  std::function<void(ProxyRequest&)> Rewrite;
  // Sends the outgoing requests; null means DefaultTransport().
  std::shared_ptr<RoundTripper> Transport;
  // How often to flush the response body to the client while copying: zero flushes only at
  // the end (a response of unknown length or a text/event-stream is flushed after every
  // write regardless), negative after every write, positive after a write once that long has
  // passed since the last flush.
  Duration FlushInterval;
  // Edits the backend's response before it is sent on; an error goes to ErrorHandler.
  std::function<base::Error(Response&)> ModifyResponse;
  // Answers when the backend cannot be reached or ModifyResponse fails; null replies 502.
  std::function<void(ResponseWriter&, Request&, base::Error)> ErrorHandler;

  // Serves a request.
  void ServeHTTP(ResponseWriter& w, Request& r);
  // So that std::ref(proxy) is a Handler.
  void operator()(ResponseWriter& w, Request& r) { ServeHTTP(w, r); }
};

// A proxy to one backend: SetURL(target) on each request, with the X-Forwarded fields set.
std::unique_ptr<ReverseProxy> NewSingleHostReverseProxy(const URL& target);

// Removes the hop-by-hop fields listed above (and those Connection names) from h.
void RemoveHopByHopHeaders(Header& h);

}  // namespace base::http

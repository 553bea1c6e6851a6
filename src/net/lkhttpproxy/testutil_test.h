// Shared pieces of the proxy tests.
#pragma once

#include <memory>
#include <string>

#include "base/http/client.h"
#include "net/lkhttpproxy/lkhttpproxy.h"

namespace net::lkhttpproxy::testing {

// The status of a GET of url through the proxy chosen for it, with CONNECT authorization.
inline base::Result<int> Fetch(const std::string& url) {
  auto t = std::make_shared<base::http::Transport>();
  t->Proxy = ProxyFromEnvironment;
  t->TLSClientConfig.InsecureSkipVerify = true;  // the test targets' own certificates
  t->DisableKeepAlives = true;
  SetTransportGetProxyConnectHeader(*t);
  base::http::Client c;
  c.Transport = t;
  c.Timeout = 20 * base::Second;
  auto r = c.Get(base::Background(), url);
  if (!r) return base::Unexpected(r.error());
  return r->StatusCode;
}

}  // namespace net::lkhttpproxy::testing

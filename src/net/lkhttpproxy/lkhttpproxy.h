// Which outbound proxy the daemon's own HTTP requests use, and the proxy's authorization: the
// proxy environment variables first, then the system's automatic discovery (WinHTTP with WPAD
// and PAC scripts, at most 5 s per request, 10 s of rest after a failure, the last answer kept),
// with Basic credentials from the proxy URL or Negotiate with the user's own credentials.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/transport.h"
#include "base/http/url.h"
#include "types/logger/logger.h"

namespace net::lkhttpproxy {

using base::http::URL;
using ProxyResult = base::Result<std::optional<URL>>;

// The proxy for req: the environment's, else (unless discovery rests) the system's. Errors of
// the system lookup are not passed on.
ProxyResult ProxyFromEnvironment(const base::http::Request& req);

// Ends a discovery rest; called on link changes.
void InvalidateCache();

// The Proxy-Authorization value for proxyURL; empty for none. LK_DEBUG_FAKE_PROXY_AUTH, when
// set, is the value.
base::Result<std::string> GetAuthHeader(const URL& proxyURL);

// Forgets an HTTP or HTTPS proxy of the environment that is one of addrs ("host:port"; the
// loopback addresses count as localhost).
void SetSelfProxy(const std::vector<std::string>& addrs);

// Makes t send GetAuthHeader's value with each CONNECT and log each CONNECT answer.
void SetTransportGetProxyConnectHeader(base::http::Transport& t);

// The system's proxy lookup and authorization, set at start to WinHTTP discovery and
// Negotiate.
using SysProxyFunc = std::function<ProxyResult(const base::http::Request&)>;
using SysAuthFunc = std::function<base::Result<std::string>(const URL&)>;
void SetSysProxyFunc(SysProxyFunc f);
void SetSysAuthHeaderFunc(SysAuthFunc f);

// The cached WinHTTP lookup installed as the system proxy function.
ProxyResult ProxyFromWinHTTPOrCache(const base::http::Request& req);
// "Negotiate <token>" for the proxy's "HTTP/<host>" principal.
base::Result<std::string> SysAuthHeaderWindows(const URL& proxyURL);

// u with its password replaced by "xxxxx".
std::string Redacted(const URL& u);

// Test seams: the package logger, the clock, and forgetting the environment read and the
// cached and logged state.
types::logger::Logf SetLogfForTest(types::logger::Logf logf);
void SetNowForTest(std::function<base::Time()> now);
void ResetForTest();

}  // namespace net::lkhttpproxy

// Serving local services to peers: the serve configuration's checks, the web handlers behind
// HTTP ports and the reverse proxy to local backends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/transport.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "larkcfg/services.h"
#include "larkcfg/user.h"
#include "types/logger/logger.h"
#include "vav/serve.h"

namespace ipnlocal {

class LocalBackend;

// The refusal to dial the daemon's own socket for a serve target (logged by the dialer).
inline const base::Error& errLarkspiredSocket = base::Sentinel("cannot proxy to larkspired socket");

// A connection relayed from the public internet by an ingress peer.
struct funnelFlow {
  std::string Host;              // the host part of the ingress target
  larkcfg::NodeView IngressPeer;  // the peer that relayed it
};

// The WhoIs answer for one serve connection's source, kept with the lookups version of the node
// state it was read from: while that version stands the answer does, so the connection's
// requests ask the backend (and take its lock) only after the network changed. Its lock is
// the connection's own, shared only by the streams of one HTTP/2 connection.
class serveWhoIsMemo {
 public:
  using Answer = std::optional<std::pair<larkcfg::NodeView, larkcfg::UserProfile>>;
  // The answer kept for version; null when none is.
  std::shared_ptr<const Answer> Get(uint64_t version) {
    std::lock_guard lock(mu_);
    return version == version_ ? answer_ : nullptr;
  }
  void Put(uint64_t version, std::shared_ptr<const Answer> a) {
    std::lock_guard lock(mu_);
    version_ = version;
    answer_ = std::move(a);
  }

 private:
  std::mutex mu_;
  uint64_t version_ = 0;  // no node state's version
  std::shared_ptr<const Answer> answer_;
};

// The facts of one serve connection, carried in the context of each request on it.
struct serveHTTPContext {
  base::netip::AddrPort SrcAddr;
  std::string ForVIPService;  // the VIP service's name; empty for ordinary serve
  uint16_t DestPort = 0;
  std::shared_ptr<const funnelFlow> Rurazo;  // null unless the connection came through ingress
  std::shared_ptr<serveWhoIsMemo> Who;       // the connection's; null: ask WhoIs each time
};

inline const base::ContextKey<serveHTTPContext> serveHTTPContextKey{"ipnlocal.serveHTTPContext"};
// The handler's AcceptAppCaps, for the reverse proxy.
inline const base::ContextKey<std::vector<std::string>> appCapsContextKey{"ipnlocal.appCapsContextKey"};

// The serve context of a request; none when the request did not come through serve.
std::optional<serveHTTPContext> serveContextOf(const base::Context& ctx);

// What a TCP port handler serves, for the validation messages.
enum class serveType { HTTPS = 0, HTTP = 1, TCP = 2, TLSTerminatedTCP = 3 };
// "https", "http", "tcp", "tls-terminated-tcp"; "unknownServeType" for any other value.
std::string_view serveTypeName(int t);
// The first of HTTP, HTTPS, TerminateTLS and TCPForward that the handler sets; -1 for none.
int serveTypeFromPortHandler(const vav::TCPPortHandlerView& h);

// Whether an update from cur (may be invalid) to next (may be invalid) is allowed; the error
// names the first conflict.
base::Error validateServeConfigUpdate(const vav::ServeConfigView& cur,
                                      const vav::ServeConfigView& next);

// The status code and target of a Redirect value: "3xx:" in front picks the code, else 302.
std::pair<int, std::string> parseRedirectWithCode(std::string_view redirect);

// The mount point of handlers (keyed by mount path) that serves urlPath: the exact path, else
// the longest mount point above its cleaned form, where "p/" wins over "p"; none when no key
// covers it.
std::optional<std::string> findMountPoint(const vav::WebServerConfigView& web,
                                          std::string_view urlPath);

// The URL a Proxy string stands for, and whether its certificate goes unchecked.
std::pair<std::string, bool> expandProxyArg(std::string_view proxy);

// v for a header: unchanged when it is printable ASCII and tabs, RFC 2047 Q-encoded words when
// it holds other UTF-8, empty when it is not valid UTF-8.
std::string encLarkspireHeaderValue(std::string_view v);

// The answer of GET /vip-services and the Hostinfo's ServicesHash: the SHA-256 of the list's
// JSON and a newline, in hex; "" for an empty list or an encoding failure (logged).
std::string vipServiceHash(const types::logger::Logf& logf,
                           const std::vector<larkcfg::VIPService>& svcs);

// Where Larkspire-Headers-Info points.
inline constexpr std::string_view kServeHeadersInfoURL = "https://larkspire.example/kb/serve-headers";

// Forwards requests for one Proxy string to its backend.
class reverseProxy {
 public:
  reverseProxy(LocalBackend* lb, types::logger::Logf logf, std::string backend, base::http::URL url,
               bool insecure, std::string socketPath);
  ~reverseProxy();
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);
  // Later requests get 503; pooled connections are let go.
  void close();

  const std::string& backend() const { return backend_; }
  const std::string& socketPath() const { return socketPath_; }
  bool insecure() const { return insecure_; }
  const base::http::URL& url() const { return url_; }

 private:
  std::shared_ptr<base::http::Transport> transport(bool h2c);
  bool shouldProxyViaH2C(const base::http::Request& r) const;

  LocalBackend* lb_;
  types::logger::Logf logf_;
  std::string backend_;
  base::http::URL url_;
  bool insecure_ = false;
  std::string socketPath_;
  std::atomic<bool> closed_{false};
  // Guards the building of the transports. Each is set once and kept, so a reader that finds
  // its flag in built_ reads it without the lock.
  base::Mutex mu_;
  std::shared_ptr<base::http::Transport> httpTransport_;
  std::shared_ptr<base::http::Transport> h2cTransport_;
  std::atomic<bool> built_[2] = {false, false};  // [h2c]: the transport is set
};

}  // namespace ipnlocal

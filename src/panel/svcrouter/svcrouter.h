// The web Service router: a host-routed reverse proxy for the web Services on ports 80 and 443
// of the node's own mesh addresses. It listens on no socket; the network stack hands it each
// connection with the client's mesh address. Per Service it keeps an allow-list of client
// addresses, optionally tells the target who is calling through identity headers, redirects
// plain HTTP to HTTPS where a certificate covers the name, and answers failures with small
// HTML pages. Every connection to a target goes through the target checker.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/proxy.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/http/transport.h"
#include "base/http/url.h"
#include "base/net/conn.h"
#include "base/net/limit_listener.h"
#include "base/netip/netip.h"
#include "base/tls/tls.h"
#include "panel/svctarget/svctarget.h"
#include "syncs/syncs.h"

namespace panel::svcrouter {

// One web Service.
struct Service {
  std::string ID;
  std::vector<std::string> Hostnames;
  // host:port, or an http(s) URL of which only scheme, host and port count.
  std::string Target;
  bool IdentityHeaders = false;
  // Mesh addresses of the devices that may use the Service; empty admits nobody.
  std::vector<base::netip::Addr> AllowedSources;
};

// Who a mesh address belongs to, as the Panel tells it.
struct Identity {
  std::string DeviceID;
  std::string DeviceName;
  std::string MemberID;  // empty when the device belongs to no member
  std::string Email;
  std::string Name;
};

using IdentityMap = std::map<base::netip::Addr, Identity>;

// The source of the router's TLS certificates.
class Certificates {
 public:
  virtual ~Certificates() = default;
  // Whether a usable certificate covers host.
  virtual bool Covers(std::string_view host) const = 0;
  // The certificate for a handshake.
  virtual base::Result<std::shared_ptr<const base::tls::Certificate>> GetCertificate(
      const base::tls::ClientHelloInfo& hello) const = 0;
};

// Host normalisation for configured names and Host headers: port dropped, brackets trimmed,
// lower-cased, one trailing dot dropped.
std::string normalizeHost(std::string_view host);
// The scheme and host (with any port) of a Service target; a target without "://" is http.
base::Result<base::http::URL> targetURL(std::string_view target);

struct route;
struct table;
class connListener;

class Router {
 public:
  // conns bounds the connections one client address and all clients hold at once; a client
  // beyond its bound is closed as it is handed in.
  explicit Router(std::shared_ptr<const svctarget::Checker> checker,
                  base::net::ConnLimiter::Limits conns = {.PerClient = 64, .Total = 512});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Replaces the Services and the identity map; an empty list clears them.
  void Update(std::vector<Service> services, IdentityMap identities);
  // Installs the certificate source; null turns the HTTPS redirect off and fails handshakes.
  void SetCertificates(std::shared_ptr<const Certificates> certs);
  // Whether at least one Service is configured.
  bool Active() const;
  // The Services, in the order given to Update.
  std::vector<Service> Services() const;

  // Serves a plain-HTTP connection from client; returns once the internal server has taken it
  // (or has closed it, after Close, or when client holds its bound of connections already).
  void HandleConn(std::unique_ptr<base::net::Conn> c, base::netip::AddrPort client);
  // Serves a TLS connection from client the same way.
  void HandleTLSConn(std::unique_ptr<base::net::Conn> c, base::netip::AddrPort client);

  // The internal server's request handler.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);
  // Probes one Service's target: GET / under 2 s; a status of 500 or more is unhealthy.
  base::Error Health(const base::Context& ctx, const Service& svc);
  // Stops taking connections and closes idle target connections; always succeeds.
  base::Error Close();

 private:
  void serve(std::unique_ptr<base::net::Conn> c);
  // Makes the listener and the internal server and starts its accept loop; under mu_.
  void start();

  std::shared_ptr<const svctarget::Checker> checker_;
  // The open connections of each client address and of all clients together.
  std::shared_ptr<base::net::ConnLimiter> conns_;
  std::shared_ptr<base::http::Transport> transport_;
  syncs::AtomicValue<std::shared_ptr<const table>> table_;
  std::atomic<bool> active_{false};  // table_ holds a Service; read on the packet path
  syncs::AtomicValue<std::shared_ptr<const Certificates>> certs_;
  std::mutex mu_;                           // guards the members below
  bool closed_ = false;
  std::shared_ptr<connListener> listener_;  // with server_, made by the first hand-over
  std::unique_ptr<base::http::Server> server_;
  std::thread accept_;
};

}  // namespace panel::svcrouter

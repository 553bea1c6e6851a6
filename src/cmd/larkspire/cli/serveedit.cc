/*
 * Edits a ServeConfig in place and answers queries about it. The node's entries sit in the
 * config's own TCP and Web maps, and each service has a like pair under Services, so the code
 * first picks a pair and then works on it. A web mount relies on two entries that belong together,
 * one in Web keyed by host:port and one in TCP keyed by port: SetWebHandler writes both, and the
 * removers drop both with the last mount. The ingress checks read the node's capabilities instead
 * of the config, and the target expansion works on the typed text alone.
 */
#include "cmd/larkspire/cli/serveedit.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/http/url.h"
#include "base/netip/netip.h"
#include "larkcfg/nodecap/nodecap.h"
#include "util/dnsname/dnsname.h"

namespace cmd::larkspire::cli {

namespace {

// The allowed ports are part of the capability key itself, as a query such as ports=443,8443, so
// this constant is only the front of the key.
constexpr std::string_view kFunnelPortsCap = "https://larkspire.com/cap/funnel-ports";

// Validate returns an error or null, hence the negation: "svc:web" is a service host, while a node
// name like "n.ts" is not.
bool isServiceHost(std::string_view host) {
  return !larkcfg::ServiceName(std::string(host)).Validate();
}

// The lookup behind all the port queries. A null config, an unknown service, a null service entry
// and an unknown port all give null. The pointer is borrowed from sc and dies when the port's
// entry is replaced or erased.
const vav::TCPPortHandler* portHandler(const vav::ServeConfig* sc, uint16_t port,
                                       const larkcfg::ServiceName& svc) {
  if (!sc) return nullptr;
  const vav::TCPMap* m = &sc->TCP;
  if (!svc.IsZero()) {
    auto it = sc->Services.find(svc);
    if (it == sc->Services.end() || !it->second) return nullptr;
    m = &it->second->TCP;
  }
  auto it = m->find(port);
  return it == m->end() ? nullptr : it->second.get();
}

// Strips at most one slash: "/docs/" becomes "/docs", and "/" becomes the empty string.
std::string_view trimOneSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// Deletes the service when it has neither web nor TCP entries left.
void dropEmptyService(vav::ServeConfig& sc, const larkcfg::ServiceName& svc) {
  auto it = sc.Services.find(svc);
  if (it == sc.Services.end()) return;
  // Both maps must be empty. A service with web on 443 and a forwarder on 5432 survives the
  // removal of either one.
  if (!it->second || (it->second->Web.empty() && it->second->TCP.empty())) sc.Services.erase(it);
}

// Shared by node and service removal; web and tcp must come from the same owner. Unknown mounts
// are ignored. When no mount is left, the web entry and the port's TCP entry go together and
// emptied becomes true; an unknown key changes nothing and leaves it false.
void removeMounts(vav::WebMap& web, vav::TCPMap& tcp, const std::string& key, uint16_t port,
                  const std::vector<std::string>& mounts, bool* emptied) {
  *emptied = false;
  auto it = web.find(key);
  if (it == web.end() || !it->second) return;
  auto& handlers = it->second->Handlers;
  if (handlers) {
    for (const auto& m : mounts) handlers->erase(m);
  }
  if (!handlers || handlers->empty()) {
    web.erase(it);
    tcp.erase(port);
    *emptied = true;
  }
}

}  // namespace

// Signs, spaces and trailing text are refused, as are values above 65535. Use out only after a
// true result: for "80a" it already holds 80 when the function returns false.
bool parseUint16(std::string_view s, uint16_t& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The result is also the key into Web and AllowFunnel, so setters and removers have to build it
// the same way. Pass an IPv6 host bare: "::1" gives "[::1]:80", but a host already in brackets
// would be bracketed twice.
std::string hostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) {
    return base::Sprintf("[%s]:%d", host, port);
  }
  return base::Sprintf("%s:%d", host, port);
}

std::string serviceWebHost(const larkcfg::ServiceName& svc, std::string_view suffix) {
  return std::string(svc.WithoutPrefix()) + "." + std::string(suffix);
}

bool IsServingHTTPS(const vav::ServeConfig* sc, uint16_t port, const larkcfg::ServiceName& svc) {
  const auto* h = portHandler(sc, port, svc);
  return h && h->HTTPS;
}

bool IsServingHTTP(const vav::ServeConfig* sc, uint16_t port, const larkcfg::ServiceName& svc) {
  const auto* h = portHandler(sc, port, svc);
  return h && h->HTTP;
}

bool IsServingWeb(const vav::ServeConfig* sc, uint16_t port, const larkcfg::ServiceName& svc) {
  return IsServingHTTP(sc, port, svc) || IsServingHTTPS(sc, port, svc);
}

bool IsTCPForwardingOnPort(const vav::ServeConfig* sc, uint16_t port,
                           const larkcfg::ServiceName& svc) {
  // Decided by the absence of the web flags, not by TCPForward: a handler with HTTPS and a forward
  // address counts as web, one with nothing set counts as forwarding.
  return portHandler(sc, port, svc) && !IsServingWeb(sc, port, svc);
}

void SetWebHandler(vav::ServeConfig& sc, std::shared_ptr<vav::HTTPHandler> h, std::string_view host,
                   uint16_t port, std::string_view mount, bool useTLS, std::string_view suffix) {
  vav::TCPMap* tcp = &sc.TCP;
  vav::WebMap* web = &sc.Web;
  std::string webHost(host);
  // With host "svc:web" and suffix "ts.net" the edit moves to that service's maps and the web key
  // uses "web.ts.net". The suffix plays no part for a node host.
  if (isServiceHost(host)) {
    larkcfg::ServiceName svc{std::string(host)};
    webHost = serviceWebHost(svc, suffix);
    auto& cfg = sc.Services[svc];
    if (!cfg) cfg = std::make_shared<vav::ServiceConfig>();
    tcp = &cfg->TCP;
    web = &cfg->Web;
  }
  // The port's entry is replaced whole, so an earlier forwarder on it is gone, and the latest
  // useTLS decides for every mount on the port.
  auto ph = std::make_shared<vav::TCPPortHandler>();
  ph->HTTPS = useTLS;
  ph->HTTP = !useTLS;
  (*tcp)[port] = std::move(ph);

  auto& wsc = (*web)[hostPort(webHost, port)];
  if (!wsc) wsc = std::make_shared<vav::WebServerConfig>();
  if (!wsc->Handlers) wsc->Handlers.emplace();
  auto& handlers = *wsc->Handlers;
  handlers[std::string(mount)] = h;
  // /docs and /docs/ never coexist: the newer wins.
  for (auto it = handlers.begin(); it != handlers.end();) {
    // Comparing pointers spares the entry just installed, so each call needs its own handler
    // object. Adding "/docs/" drops an older "/docs", as both trim to "/docs", while "/docs/api"
    // stays.
    if (it->second != h && trimOneSlash(it->first) == trimOneSlash(mount)) {
      it = handlers.erase(it);
    } else {
      ++it;
    }
  }
}

// Edits the node's TCP map only, replacing whatever the port held; Web and AllowFunnel are not
// touched.
void SetTCPForwarding(vav::ServeConfig& sc, uint16_t port, std::string_view fwdAddr,
                      bool terminateTLS, int proxyProtocol, std::string_view host) {
  auto ph = std::make_shared<vav::TCPPortHandler>();
  ph->TCPForward = std::string(fwdAddr);
  ph->ProxyProtocol = proxyProtocol;
  // An empty TerminateTLS marks plain forwarding; the status output relies on that to tell the two
  // kinds apart.
  if (terminateTLS) ph->TerminateTLS = std::string(host);
  sc.TCP[port] = std::move(ph);
}

void SetTCPForwardingForService(vav::ServeConfig& sc, uint16_t port, std::string_view fwdAddr,
                                bool terminateTLS, const larkcfg::ServiceName& svc,
                                int proxyProtocol, std::string_view suffix) {
  // Creates the service on first use, so callers need not add it beforehand.
  auto& cfg = sc.Services[svc];
  if (!cfg) cfg = std::make_shared<vav::ServiceConfig>();
  auto ph = std::make_shared<vav::TCPPortHandler>();
  ph->TCPForward = std::string(fwdAddr);
  ph->ProxyProtocol = proxyProtocol;
  if (terminateTLS) ph->TerminateTLS = base::Sprintf("%s.%s", svc.WithoutPrefix(), suffix);
  cfg->TCP[port] = std::move(ph);
}

void SetFunnel(vav::ServeConfig& sc, std::string_view host, uint16_t port, bool on) {
  std::string key = hostPort(host, port);
  if (on) {
    sc.AllowFunnel[key] = true;
  } else {
    // Turning off erases the key and stores no false, so an entry that was never set leaves the
    // map unchanged.
    sc.AllowFunnel.erase(key);
  }
}

void RemoveWebHandler(vav::ServeConfig& sc, std::string_view host, uint16_t port,
                      const std::vector<std::string>& mounts, bool cleanupFunnel) {
  std::string key = hostPort(host, port);
  bool emptied = false;
  removeMounts(sc.Web, sc.TCP, key, port, mounts, &emptied);
  // The ingress entry goes only if this call removed the last mount and the caller asked for it.
  // While another mount remains, the port stays open.
  if (emptied && cleanupFunnel) sc.AllowFunnel.erase(key);
}

void RemoveServiceWebHandler(vav::ServeConfig& sc, const larkcfg::ServiceName& svc,
                             std::string_view svcHost, uint16_t port,
                             const std::vector<std::string>& mounts) {
  auto it = sc.Services.find(svc);
  if (it == sc.Services.end() || !it->second) return;
  bool emptied = false;
  removeMounts(it->second->Web, it->second->TCP, hostPort(svcHost, port), port, mounts, &emptied);
  // Must come last, since it may erase the entry that the iterator points to.
  dropEmptyService(sc, svc);
}

void RemoveTCPForwarding(vav::ServeConfig& sc, const larkcfg::ServiceName& svc, uint16_t port) {
  // An empty service name means the node. Its ingress entry for the port stays, so callers who
  // want that closed also call SetFunnel with false.
  if (svc.IsZero()) {
    sc.TCP.erase(port);
    return;
  }
  auto it = sc.Services.find(svc);
  if (it == sc.Services.end() || !it->second) return;
  it->second->TCP.erase(port);
  dropEmptyService(sc, svc);
}

// HTTPS is tested first, so a node lacking both capabilities hears about HTTPS. A null self counts
// as having neither.
base::Error CheckFunnelAccess(uint16_t port, const vav::ipnstate::PeerStatus* self) {
  bool https = self && self->CapMap.contains(std::string_view("https"));
  bool funnel = self && self->CapMap.contains(std::string_view("funnel"));
  if (!https) {
    return base::NewError(
        "Rurazo not available; HTTPS must be enabled. See "
        "https://larkspire.com/s/https");
  }
  if (!funnel) {
    return base::NewError(
        "Rurazo not available; \"funnel\" node attribute not set. See "
        "https://larkspire.com/s/no-funnel");
  }
  return CheckFunnelPort(port, self);
}

base::Error CheckFunnelPort(uint16_t port, const vav::ipnstate::PeerStatus* self) {
  // The allowed list is quoted only once it has been read; a missing or malformed capability gives
  // the short message.
  auto refuse = [port](const std::string* list) {
    if (!list) return base::Errorf("port %d is not allowed for funnel", port);
    return base::Errorf("port %d is not allowed for funnel; allowed ports are: %v", port, *list);
  };
  if (!self) return refuse(nullptr);
  const std::string* key = nullptr;
  for (const auto& [k, v] : self->CapMap) {
    // A prefix match is needed because the query is part of the key. Only the first match is used.
    if (std::string_view(k).starts_with(kFunnelPortsCap)) {
      key = &k;
      break;
    }
  }
  if (!key) return refuse(nullptr);
  auto u = base::http::ParseURL(*key);
  if (!u) return refuse(nullptr);
  std::string ports = u->Query().Get("ports");
  // The prefix test also lets through keys with a longer path, such as one ending in
  // "funnel-portsX". Without its query the key must equal the constant exactly.
  base::http::URL bare = *u;
  bare.RawQuery.clear();
  bare.ForceQuery = false;
  if (ports.empty() || bare.String() != kFunnelPortsCap) return refuse(nullptr);
  std::string_view rest = ports;
  // For port 8443 and the list "x-9000,08443,8000-9000", the first range does not parse, "08443"
  // differs from "8443" as text, and the last range admits the port. Elements are not trimmed,
  // empty ones are skipped, and both ends of a range count.
  while (true) {
    size_t comma = rest.find(',');
    std::string_view el = rest.substr(0, comma);
    if (!el.empty()) {
      size_t dash = el.find('-');
      if (dash != std::string_view::npos) {
        uint16_t first = 0, last = 0;
        if (parseUint16(el.substr(0, dash), first) && parseUint16(el.substr(dash + 1), last) &&
            first <= port && port <= last) {
          return nullptr;
        }
      } else if (el == std::to_string(port)) {
        return nullptr;
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return refuse(&ports);
}

base::Result<std::string> ExpandProxyTargetValue(std::string_view target,
                                                 const std::vector<std::string>& schemes,
                                                 std::string_view defaultScheme) {
  if (target.empty()) return base::Unexpected(base::NewError("empty target"));
  // Bare numbers are taken first, or "3000" would go on to be read as a host name.
  if (uint16_t p = 0; parseUint16(target, p)) {
    return base::Sprintf("%s://%s:%d", defaultScheme, "127.0.0.1", p);
  }
  if (target.starts_with("unix:")) {
    // A target type without unix support is reported ahead of the platform's own refusal.
    if (std::find(schemes.begin(), schemes.end(), "unix") == schemes.end()) {
      return base::Unexpected(
          base::NewError("unix sockets are not supported for this target type"));
    }
    return base::Unexpected(base::NewError("unix socket serve target is not supported on Windows"));
  }
  std::string full(target);
  bool hadScheme = full.find("://") != std::string::npos;
  // Without a scheme, "localhost:3000" could not be split into host and port as a URL. hadScheme
  // remembers what was typed, because remote hosts must name their scheme.
  if (!hadScheme) full = std::string(defaultScheme) + "://" + full;
  auto u = base::http::ParseRequestURI(full);
  if (!u) return base::Unexpected(base::Errorf("invalid URL %w", u.error()));
  if (std::find(schemes.begin(), schemes.end(), u->Scheme) == schemes.end()) {
    return base::Unexpected(
        base::Errorf("must be a URL starting with one of the supported schemes: %v", schemes));
  }
  std::string host = u->Hostname();
  std::string port = u->Port();
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") {
    if (port.empty()) {
      return base::Unexpected(base::Errorf("port required for localhost target %q", full));
    }
  } else {
    // ValidHostname returns an error for a bad name, so the target is refused only if it is
    // neither a host name nor an IP address, as with "bad_host!".
    if (util::dnsname::ValidHostname(host) && !base::netip::ParseAddr(host)) {
      return base::Unexpected(base::Errorf("invalid hostname or IP address %q", host));
    }
    if (!hadScheme) {
      return base::Unexpected(base::Errorf("non-localhost target %q must include a scheme", full));
    }
  }
  if (port.empty()) return u->String();
  uint16_t p = 0;
  if (!parseUint16(port, p) || p == 0) {
    return base::Unexpected(base::Errorf("invalid port %q", port));
  }
  // Rebuilding the host normalises the port: "localhost:03000" becomes "localhost:3000".
  // Hostname() drops IPv6 brackets and hostPort puts them back, so "[::1]:080" ends as "[::1]:80".
  u->Host = hostPort(host, p);
  return u->String();
}

}  // namespace cmd::larkspire::cli

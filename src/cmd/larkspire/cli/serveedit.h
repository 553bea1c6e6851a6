// In-memory edits and checks of the serve configuration that serve and funnel make before
// sending the whole record back: web handlers, TCP forwarders, public-ingress entries, the
// ingress port checks and the expansion of a proxy target typed by the user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "larkcfg/services.h"
#include "vav/ipnstate/ipnstate.h"
#include "vav/serve.h"

namespace cmd::larkspire::cli {

// Reads a whole decimal 16-bit number (leading zeros allowed).
bool parseUint16(std::string_view s, uint16_t& out);

// host:port, the host bracketed when it holds a colon.
std::string hostPort(std::string_view host, uint16_t port);
// The web host of a service: its name without "svc:", a dot and the suffix.
std::string serviceWebHost(const larkcfg::ServiceName& svc, std::string_view suffix);

// Whether the port's handler (of svc, or of the node when svc is empty) serves HTTP or HTTPS.
bool IsServingWeb(const vav::ServeConfig* sc, uint16_t port, const larkcfg::ServiceName& svc);
bool IsServingHTTPS(const vav::ServeConfig* sc, uint16_t port, const larkcfg::ServiceName& svc);
bool IsServingHTTP(const vav::ServeConfig* sc, uint16_t port, const larkcfg::ServiceName& svc);
// Whether the port has a handler that does not serve web.
bool IsTCPForwardingOnPort(const vav::ServeConfig* sc, uint16_t port,
                           const larkcfg::ServiceName& svc);

// Installs h at mount on (host, port); a service host edits that service's maps.
void SetWebHandler(vav::ServeConfig& sc, std::shared_ptr<vav::HTTPHandler> h, std::string_view host,
                   uint16_t port, std::string_view mount, bool useTLS, std::string_view suffix);
void SetTCPForwarding(vav::ServeConfig& sc, uint16_t port, std::string_view fwdAddr,
                      bool terminateTLS, int proxyProtocol, std::string_view host);
void SetTCPForwardingForService(vav::ServeConfig& sc, uint16_t port, std::string_view fwdAddr,
                                bool terminateTLS, const larkcfg::ServiceName& svc,
                                int proxyProtocol, std::string_view suffix);
void SetFunnel(vav::ServeConfig& sc, std::string_view host, uint16_t port, bool on);
void RemoveWebHandler(vav::ServeConfig& sc, std::string_view host, uint16_t port,
                      const std::vector<std::string>& mounts, bool cleanupFunnel);
void RemoveServiceWebHandler(vav::ServeConfig& sc, const larkcfg::ServiceName& svc,
                             std::string_view svcHost, uint16_t port,
                             const std::vector<std::string>& mounts);
void RemoveTCPForwarding(vav::ServeConfig& sc, const larkcfg::ServiceName& svc, uint16_t port);

// Whether the node may open port to the internet: both capabilities, then CheckFunnelPort.
base::Error CheckFunnelAccess(uint16_t port, const vav::ipnstate::PeerStatus* self);
// Whether port is among the node's allowed ingress ports.
base::Error CheckFunnelPort(uint16_t port, const vav::ipnstate::PeerStatus* self);

// The full target for what the user typed: a port, a host:port, or a URL with one of schemes.
base::Result<std::string> ExpandProxyTargetValue(std::string_view target,
                                                 const std::vector<std::string>& schemes,
                                                 std::string_view defaultScheme);

}  // namespace cmd::larkspire::cli

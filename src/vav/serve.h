// The serve configuration: what the node serves to its peers and, through the public ingress,
// to the internet. Clients read and write it as JSON; the backend stores it per login profile
// under ServeConfigKey and hands out read-only ServeConfigViews, whose queries the serving side
// asks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "larkcfg/filter.h"
#include "larkcfg/services.h"
#include "types/views/record.h"
#include "vav/profiles.h"

namespace vav {

// A host name, a colon and a decimal port.
using HostPort = std::string;

// What one TCP port serves.
struct TCPPortHandler {
  // Terminate TLS and hand requests to the web server for this node's name and the port.
  bool HTTPS = false;
  // Serve plain HTTP through the web server for the name and the port.
  bool HTTP = false;
  // Forward the raw stream to "host:port", or to a local socket after "unix:".
  std::string TCPForward{};
  // With TCPForward: first terminate TLS for this server name.
  std::string TerminateTLS{};
  // PROXY protocol version sent to the TCPForward target; 0 for none.
  int ProxyProtocol = 0;

  LK_RECORD(TCPPortHandler, LK_FIELD(HTTPS, ",omitempty"), LK_FIELD(HTTP, ",omitempty"),
            LK_FIELD(TCPForward, ",omitempty"), LK_FIELD(TerminateTLS, ",omitempty"),
            LK_FIELD(ProxyProtocol, ",omitempty"));
};

// What one URL path prefix does; exactly one of Path, Proxy, Text and Redirect is meant to be set.
struct HTTPHandler {
  // A local file or directory to serve.
  std::string Path{};
  // The back end to reverse-proxy to (URL, "host:port" or "unix:" + socket path).
  std::string Proxy{};
  // A fixed plain-text body.
  std::string Text{};
  // Peer capabilities whose grants are passed on to the back end.
  std::vector<std::string> AcceptAppCaps{};
  // Redirect target: optional "3xx:" status, "${HOST}" and "${REQUEST_URI}" expanded.
  std::string Redirect{};

  LK_RECORD(HTTPHandler, LK_FIELD(Path, ",omitempty"), LK_FIELD(Proxy, ",omitempty"),
            LK_FIELD(Text, ",omitempty"), LK_FIELD(AcceptAppCaps, ",omitempty"),
            LK_FIELD(Redirect, ",omitempty"));
};

// The web server behind one name and port.
struct WebServerConfig {
  // By URL path prefix; null when absent.
  std::optional<std::map<std::string, std::shared_ptr<HTTPHandler>>> Handlers;

  LK_RECORD(WebServerConfig, LK_FIELD(Handlers));
};

using TCPMap = std::map<uint16_t, std::shared_ptr<TCPPortHandler>>;
using WebMap = std::map<HostPort, std::shared_ptr<WebServerConfig>>;

// The configuration of one named service the node hosts.
struct ServiceConfig {
  TCPMap TCP;
  WebMap Web;
  // The service takes all traffic to its addresses, every protocol and port.
  bool Tun = false;

  LK_RECORD(ServiceConfig, LK_FIELD(TCP, ",omitempty"), LK_FIELD(Web, ",omitempty"),
            LK_FIELD(Tun, ",omitempty"));
};

class ServeConfigView;

struct ServeConfig {
  // What each TCP port of the node's mesh addresses serves.
  TCPMap TCP;
  // The web server behind each name and port that a TCP handler hands HTTP(S) to.
  WebMap Web;
  std::map<larkcfg::ServiceName, std::shared_ptr<ServiceConfig>> Services;
  // Host:port pairs the public ingress may reach (true).
  std::map<HostPort, bool> AllowFunnel;
  // Configurations living as long as one VAV-bus watch, by its SessionID.
  std::map<std::string, std::shared_ptr<ServeConfig>> Foreground;
  // Entity tag of the stored configuration; never in JSON.
  std::string ETag{};

  // A deep copy.
  std::shared_ptr<ServeConfig> Clone() const;
  // Whether any HTTP handler serves a local Path, here, in a service or in a foreground config.
  bool HasPathHandler() const;
  // Whether any TCPForward or Proxy starts with "unix:", here, in a service or a foreground
  // config.
  bool IsServingUnixAny() const;
  // Whether any AllowFunnel value is true, here or in a foreground configuration.
  bool IsFunnelOn() const;
  ServeConfigView View() const;

  LK_RECORD(ServeConfig, LK_FIELD(TCP, ",omitempty"), LK_FIELD(Web, ",omitempty"),
            LK_FIELD(Services, ",omitempty"), LK_FIELD(AllowFunnel, ",omitempty"),
            LK_FIELD(Foreground, ",omitempty"), LK_FIELD(ETag, "-"));
};

// IsServingUnixAny of a possibly absent configuration (false when absent).
bool IsServingUnixAny(const ServeConfig* sc);
// IsFunnelOn of a possibly absent configuration (false when absent).
bool IsFunnelOn(const ServeConfig* sc);

// "_serve/" + id: where a profile's serve configuration is stored (compact JSON).
StateKey ServeConfigKey(const ProfileID& id);

using TCPPortHandlerView = types::views::RecordView<TCPPortHandler>;
using HTTPHandlerView = types::views::RecordView<HTTPHandler>;
using WebServerConfigView = types::views::RecordView<WebServerConfig>;

// A read-only view of a ServiceConfig.
class ServiceConfigView : public types::views::RecordView<ServiceConfig> {
 public:
  using RecordView::RecordView;
  // The port ranges the service offers: all protocols and ports when Tun, else its TCP ports
  // (port 0 dropped) merged into consecutive TCP ranges.
  std::vector<larkcfg::ProtoPortRange> ServicePortRange() const;
};

// A read-only view of a ServeConfig.
class ServeConfigView : public types::views::RecordView<ServeConfig> {
 public:
  using RecordView::RecordView;

  const std::string& ETag() const { return Must().ETag; }
  // The handler of port from the first foreground configuration that has one.
  std::pair<TCPPortHandlerView, bool> FindForegroundTCP(uint16_t port) const;
  // FindForegroundTCP, else this configuration's own entry.
  std::pair<TCPPortHandlerView, bool> FindTCP(uint16_t port) const;
  // The web server of hp from a foreground configuration, else this one's.
  std::pair<WebServerConfigView, bool> FindWeb(const HostPort& hp) const;
  std::pair<TCPPortHandlerView, bool> FindServiceTCP(const larkcfg::ServiceName& svc,
                                                     uint16_t port) const;
  std::pair<WebServerConfigView, bool> FindServiceWeb(const larkcfg::ServiceName& svc,
                                                      const HostPort& hp) const;
  // The service's view and whether it exists.
  std::pair<ServiceConfigView, bool> FindService(const larkcfg::ServiceName& svc) const;
  // Whether AllowFunnel has any entry (even false), here or in a foreground configuration.
  bool HasAllowFunnel() const;
  // Whether AllowFunnel maps hp to true, here or in a foreground configuration.
  bool HasFunnelForTarget(const HostPort& hp) const;
  bool IsFunnelOn() const { return vav::IsFunnelOn(get()); }
  // Visits this configuration's TCP ports, then each foreground configuration's; false stops.
  void TCPs(const std::function<bool(uint16_t, const TCPPortHandlerView&)>& visit) const;
  // Visits Web entries here, then of each foreground configuration, then of each service.
  void Webs(const std::function<bool(const HostPort&, const WebServerConfigView&)>& visit) const;
};

// A connection that arrived through the public ingress.
struct FunnelConn {
  // Reading, writing, closing, addresses and deadlines all go to it.
  std::unique_ptr<base::net::Conn> Conn;
  // What the remote client asked for.
  HostPort Target;
  // The remote client.
  base::netip::AddrPort Src;
};

}  // namespace vav

template <>
struct types::views::ViewFor<vav::ServeConfig> {
  using type = vav::ServeConfigView;
};
template <>
struct types::views::ViewFor<vav::ServiceConfig> {
  using type = vav::ServiceConfigView;
};

// The HTTP client that carries every request after the key fetch: HTTP/2 over the Noise channel
// in the daemon, or the caller's plain HTTP client in tests. Direct sees only this interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/tls/tls.h"
#include "larkcfg/map.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/logger/logger.h"

namespace health {
class Tracker;
}
namespace net::lkdial {
class Dialer;
}
namespace net::dnscache {
class Resolver;
}
namespace net::netmon {
class Monitor;
}

namespace control::controlclient {

// Requests to the coordination server through one client.
class NoiseClient {
 public:
  virtual ~NoiseClient() = default;
  // Sends a prepared request; the body is limited to the size its context carries (1 MiB by
  // default, none below 1).
  virtual base::Result<base::http::Response> Do(base::http::Request& req) = 0;
  // Sends json to "https://" + host + path with the load-balancer header for nodeKey.
  virtual base::Result<base::http::Response> DoWithBody(const base::Context& ctx,
                                                        std::string_view method,
                                                        std::string_view path, std::string json,
                                                        const types::key::NodePublic& nodeKey) = 0;
  // Closes every connection; later dials fail.
  virtual base::Error Close() = 0;
  virtual void CloseIdleConnections() = 0;
};

// What the Noise client is made from.
struct NoiseClientOpts {
  std::string ServerURL;
  types::key::MachinePrivate PrivKey;
  types::key::MachinePublic ServerPubKey;
  net::lkdial::Dialer* Dialer = nullptr;
  types::logger::Logf Logf;
  std::shared_ptr<net::netmon::Monitor> NetMon;
  std::shared_ptr<net::dnscache::Resolver> DNSCache;
  health::Tracker* HealthTracker = nullptr;
  std::optional<base::tls::CertPool> ExtraRootCAs;
  // Asked at every dial; empty when no dial-plan store is configured.
  std::function<std::shared_ptr<const larkcfg::ControlDialPlan>()> DialPlan;
};

// Makes the daemon's Noise client (HTTP/2 over the Noise channel).
base::Result<std::shared_ptr<NoiseClient>> NewNoiseClient(const NoiseClientOpts& opts);

// Wraps a plain HTTP client as the Noise client of tests; DoWithBody goes to serverURL's host.
std::shared_ptr<NoiseClient> WrapTestNoiseClient(std::shared_ptr<base::http::Client> c,
                                                 std::string_view serverURL);

// Adds the load-balancer header "Lk-Lb" with the key's text form, unless the key is zero.
void AddLBHeader(base::http::Request& req, const types::key::NodePublic& nodeKey);

}  // namespace control::controlclient

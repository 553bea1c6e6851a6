// The "relayserver" feature: a backend extension that runs the peer-relay server while the
// preferences name a relay-server port and the self node lacks "disable-relay-server", answers
// the magic socket's allocation requests over the event bus, and serves the sessions on the
// LocalAPI route "debug-peer-relay-sessions".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "larkcfg/record_views.h"
#include "net/udprelay/server.h"
#include "net/udprelay/status/status.h"
#include "types/logger/logger.h"
#include "util/eventbus/bus.h"
#include "util/execqueue/execqueue.h"
#include "vav/ipnext/ipnext.h"
#include "vav/localapi/localapi.h"
#include "wgengine/magicsock/udprelay_events.h"

namespace feature::relayserver {

// The node attribute that keeps the server off.
inline constexpr std::string_view kNodeAttrDisableRelayServer = "disable-relay-server";

// The operations through which the extension drives a relay server.
class relayServer {
 public:
  virtual ~relayServer() = default;
  virtual base::Result<net::udprelay::ServerEndpoint> AllocateEndpoint(
      const types::key::DiscoPublic& a, const types::key::DiscoPublic& b) = 0;
  virtual base::Error Close() = 0;
  virtual std::vector<net::udprelay::status::ServerSession> GetSessions() = 0;
  virtual void SetVARUMapView(const larkcfg::VARUMapView& view) = 0;
  virtual void SetStaticAddrPorts(std::vector<base::netip::AddrPort> addrPorts) = 0;
  // Whether the server has closed (itself, after a socket read error, or by Close).
  virtual bool Closed() = 0;
};

// Makes a server: (log function, port, onlyStaticAddrPorts).
using NewServerFn =
    std::function<base::Result<std::shared_ptr<relayServer>>(types::logger::Logf, uint16_t, bool)>;

// The extension's view of the server for the debug route.
struct serverStatusResult {
  std::optional<uint16_t> port;  // the configured port; none when no server runs
  std::optional<std::vector<net::udprelay::status::ServerSession>> sessions;
};

class extension final : public ipnext::Extension {
 public:
  // Attaches to the bus of sb's System as "relayserver.extension". newServer unset: the real
  // server with the System's user-metric registry.
  extension(types::logger::Logf logf, ipnext::SafeBackend& sb, NewServerFn newServer = {});
  ~extension() override;

  std::string Name() const override { return "relayserver"; }
  // Applies the current profile and installs the profile and self-node hooks.
  base::Error Init(ipnext::Host& host) override;
  // Ends bus deliveries, then closes a running server; nothing starts afterwards.
  base::Error Shutdown() override;

  // Hooks and bus handlers (public for tests).
  void profileStateChanged(const vav::LoginProfileView& profile, const vav::PrefsView& prefs,
                           bool sameNode);
  void selfNodeViewChanged(const larkcfg::NodeView& self);
  void onVARUMapView(const larkcfg::VARUMapView& view);
  void onAllocReq(const wgengine::magicsock::UDPRelayAllocReq& req);
  // The configured port and the sessions while a server runs; neither otherwise.
  serverStatusResult serverStatus();

 private:
  bool relayServerShouldBeRunningLocked() const;
  void handleRelayServerLifetimeLocked();
  void tryStartRelayServerLocked();
  void stopRelayServerLocked();
  // Forgets a server that closed itself (a socket read error), so the next evaluation or
  // request starts a new one.
  void dropClosedServerLocked();

  NewServerFn newServerFn_;
  types::logger::Logf logf_;
  std::shared_ptr<util::eventbus::Client> ec_;
  std::shared_ptr<util::eventbus::Publisher<wgengine::magicsock::UDPRelayAllocResp>> respPub_;
  util::execqueue::ExecQueue respQueue_;  // publishes the responses, in order

  base::Mutex mu_;  // guards the fields below
  bool shutdown_ = false;
  std::shared_ptr<relayServer> rs_;
  std::optional<uint16_t> port_;
  std::vector<base::netip::AddrPort> staticEndpoints_;
  larkcfg::VARUMapView varuMapView_;
  bool hasNodeAttrDisableRelayServer_ = false;
};

// LocalAPI "debug-peer-relay-sessions": 405 "GET required" unless GET; 500 "peer relay server
// extension unavailable" without the extension; else 200 with the ServerStatus JSON.
void servePeerRelayDebugSessions(localapi::Handler& h, base::http::ResponseWriter& w,
                                 base::http::Request& r);

// Whether the feature registered its extension and route; a program that calls this links
// them in.
bool Registered();

// The real server behind the relayServer operations.
NewServerFn DefaultNewServerFn(util::usermetric::Registry* registry,
                               net::udprelay::ServerOptions opts = {});

}  // namespace feature::relayserver

// The conn25 backend extension: reads the configuration from each new self node, installs the
// feature's hooks and runs the registration send loop and the connector's expiry sweeper.
#pragma once

#include <memory>
#include <thread>

#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "feature/conn25/conn25.h"
#include "feature/conn25/datapath.h"
#include "feature/conn25/state.h"
#include "vav/ipnext/ipnext.h"

namespace ipnlocal {
class PeerAPIHandler;
class LocalBackend;
}  // namespace ipnlocal
namespace localapi {
class Handler;
}

namespace feature::conn25 {

// One registration request waits at most this long, so that a hung connector cannot hold up
// the queue.
inline constexpr base::Duration kRegistrationTimeout = 10 * base::Second;

class extension final : public ipnext::Extension {
 public:
  extension(types::logger::Logf logf, ipnext::SafeBackend& sb,
            base::Clock& clock = base::RealClock());
  ~extension() override;

  base::Error Init(ipnext::Host& host) override;
  std::string Name() const override { return "conn25"; }
  base::Error Shutdown() override;

  void onSelfChange(const larkcfg::NodeView& self);
  void profileStateChange(const vav::LoginProfileView& p, const vav::PrefsView& prefs,
                          bool sameNode);

  // Client side of the registration protocol.
  void sendLoop(base::Context ctx);
  base::Error handleAddressAssignment(const base::Context& ctx, const addrs& a);
  std::pair<larkcfg::NodeView, std::string> pickConnectorURLBase(const Conn25Attr& app);
  base::Result<std::string> schemeHandler(std::string_view addr);

  Conn25& core() { return *conn25_; }
  // Null before Init.
  datapathHandler* datapath() { return datapath_.get(); }
  // Replaces the HTTP client registrations go through (tests).
  void setHTTPClient(std::shared_ptr<base::http::Client> c) { httpClient_ = std::move(c); }
  // Uses host for connector choice and reconfiguration without installing hooks (tests).
  void useHostForTest(ipnext::Host& host) { host_ = &host; }

  // The most one registration request may take.
  base::Duration registrationTimeout = kRegistrationTimeout;

 private:
  base::Error installHooks();
  std::shared_ptr<base::http::Client> httpClient();

  std::shared_ptr<Conn25> conn25_;
  std::shared_ptr<datapathHandler> datapath_;
  ipnext::SafeBackend& backend_;
  base::Clock& clock_;
  ipnext::Host* host_ = nullptr;
  std::function<void()> clearAllDatapathFlows_;
  std::shared_ptr<base::http::Client> httpClient_;
  base::Context ctx_;
  std::function<void(base::Error)> ctxCancel_;
  std::jthread sendLoop_, sweeper_;
};

// Sends one registration to the connector at urlBase.
base::Error makePeerAPIReq(const base::Context& ctx, base::http::Client& c,
                           std::string_view urlBase, const addrs& a);
// Orders candidate connectors: location priority, then the rendezvous hash with self.
void sortByPreference(const larkcfg::NodeView& self, std::vector<larkcfg::NodeView>& nodes);

// The peer-API route "/v0/connector/transit-ip" over a found extension (null: none running).
void serveConnectorTransitIP(extension* e, const larkcfg::NodeView& peer,
                             const larkcfg::PeerCapMap& caps, const larkcfg::NodeView& self,
                             base::http::ResponseWriter& w, base::http::Request& r);

// Whether the feature registered at start (referring to it keeps a static link from dropping
// the registration).
bool Registered();

}  // namespace feature::conn25

// Test and benchmark support: a backend that never dials out, for driving the VAV server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "control/controlclient/client.h"
#include "types/logger/logger.h"
#include "vav/ipnlocal/local_backend.h"

namespace ipnserver::testutil {

// A coordination client that does nothing; tests derive from it to add what they record.
class IdleClient : public control::controlclient::Client {
 public:
  bool AuthCantContinue() override { return false; }
  int64_t ClientID() override { return 1; }
  void Login(control::controlclient::LoginFlags) override {}
  base::Error Logout(const base::Context&) override { return nullptr; }
  void SetDiscoPublicKey(const types::key::DiscoPublic&) override {}
  void SetHostinfo(const larkcfg::Hostinfo*) override {}
  void SetIPForwardingBroken(bool) override {}
  void SetNetInfo(const larkcfg::NetInfo*) override {}
  void SetPaused(bool) override {}
  void SetLKAHead(const std::string&) override {}
  void Shutdown() override {}
  void UpdateEndpoints(const std::vector<larkcfg::Endpoint>&) override {}
};

// A backend without engine or system whose coordination clients are IdleClients.
inline std::shared_ptr<ipnlocal::LocalBackend> NewIdleBackend(types::logger::Logf logf) {
  ipnlocal::LocalBackend::Options o;
  o.Logf = std::move(logf);
  auto b = std::make_shared<ipnlocal::LocalBackend>(std::move(o));
  b->SetControlClientGetterForTesting(
      [](const control::controlclient::Options&)
          -> base::Result<std::shared_ptr<control::controlclient::Client>> {
        return std::make_shared<IdleClient>();
      });
  return b;
}

}  // namespace ipnserver::testutil

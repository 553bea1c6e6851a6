#include "feature/relayserver/relayserver.h"

#include <utility>

#include "base/http/handler.h"
#include "base/json/json.h"
#include "feature/feature.h"
#include "lkd/lkd.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/prefs.h"
#include "vav/profiles.h"

namespace feature::relayserver {
namespace {

using wgengine::magicsock::UDPRelayAllocReq;
using wgengine::magicsock::UDPRelayAllocResp;

// The real server as a relayServer.
class serverAdapter final : public relayServer {
 public:
  explicit serverAdapter(std::shared_ptr<net::udprelay::Server> s) : s_(std::move(s)) {}
  base::Result<net::udprelay::ServerEndpoint> AllocateEndpoint(
      const types::key::DiscoPublic& a, const types::key::DiscoPublic& b) override {
    return s_->AllocateEndpoint(a, b);
  }
  base::Error Close() override { return s_->Close(); }
  std::vector<net::udprelay::status::ServerSession> GetSessions() override {
    return s_->GetSessions();
  }
  void SetVARUMapView(const larkcfg::VARUMapView& view) override { s_->SetVARUMapView(view); }
  void SetStaticAddrPorts(std::vector<base::netip::AddrPort> addrPorts) override {
    s_->SetStaticAddrPorts(std::move(addrPorts));
  }
  bool Closed() override { return s_->Closed(); }

 private:
  std::shared_ptr<net::udprelay::Server> s_;
};

base::Result<std::shared_ptr<ipnext::Extension>> newExtension(types::logger::Logf logf,
                                                              ipnext::SafeBackend& sb) {
  return std::make_shared<extension>(std::move(logf), sb);
}

const bool kRegistered = [] {
  if (!feature::Register("relayserver")) return false;
  ipnext::RegisterExtension("relayserver", newExtension);
  localapi::Register("debug-peer-relay-sessions", servePeerRelayDebugSessions);
  return true;
}();

}  // namespace

bool Registered() { return kRegistered; }

NewServerFn DefaultNewServerFn(util::usermetric::Registry* registry,
                               net::udprelay::ServerOptions opts) {
  return [registry, opts](types::logger::Logf logf, uint16_t port,
                          bool onlyStatic) -> base::Result<std::shared_ptr<relayServer>> {
    auto s = net::udprelay::Server::NewServer(std::move(logf), port, onlyStatic, registry, opts);
    if (!s) return base::Unexpected(s.error());
    return std::make_shared<serverAdapter>(std::move(*s));
  };
}

extension::extension(types::logger::Logf logf, ipnext::SafeBackend& sb, NewServerFn newServer)
    : newServerFn_(newServer ? std::move(newServer)
                             : DefaultNewServerFn(sb.Sys()->UserMetricsRegistry())),
      logf_(types::logger::WithPrefix(std::move(logf), "relayserver: ")) {
  ec_ = sb.Sys()->Bus.Get()->Client("relayserver.extension");
  respPub_ = util::eventbus::Publish<UDPRelayAllocResp>(ec_);
  util::eventbus::SubscribeFunc<larkcfg::VARUMapView>(
      ec_, [this](larkcfg::VARUMapView v) { onVARUMapView(v); });
  util::eventbus::SubscribeFunc<UDPRelayAllocReq>(ec_,
                                                  [this](UDPRelayAllocReq r) { onAllocReq(r); });
}

extension::~extension() { (void)Shutdown(); }

base::Error extension::Init(ipnext::Host& host) {
  auto [profile, prefs] = host.Profiles().CurrentProfileState();
  profileStateChanged(profile, prefs, false);
  host.Hooks().ProfileStateChange.Add(
      [this](const vav::LoginProfileView& profile, const vav::PrefsView& prefs, bool sameNode) {
        profileStateChanged(profile, prefs, sameNode);
      });
  host.Hooks().OnSelfChange.Add(
      [this](const larkcfg::NodeView& self) { selfNodeViewChanged(self); });
  return nullptr;
}

base::Error extension::Shutdown() {
  ec_->Close();
  (void)respQueue_.ShutdownAndWait(base::Background());
  std::lock_guard lk(mu_);
  shutdown_ = true;
  stopRelayServerLocked();
  return nullptr;
}

// ---- Lifetime ----

bool extension::relayServerShouldBeRunningLocked() const {
  mu_.AssertHeld();
  return !shutdown_ && port_.has_value() && !hasNodeAttrDisableRelayServer_;
}

void extension::dropClosedServerLocked() {
  mu_.AssertHeld();
  if (rs_ == nullptr || !rs_->Closed()) return;
  logf_("server closed itself; it will be replaced");
  (void)rs_->Close();
  rs_.reset();
}

void extension::handleRelayServerLifetimeLocked() {
  mu_.AssertHeld();
  dropClosedServerLocked();
  if (!relayServerShouldBeRunningLocked()) {
    stopRelayServerLocked();
  } else if (rs_ == nullptr) {
    tryStartRelayServerLocked();
  }
  if (rs_ != nullptr) rs_->SetStaticAddrPorts(staticEndpoints_);
}

void extension::tryStartRelayServerLocked() {
  mu_.AssertHeld();
  auto s = newServerFn_(logf_, port_.value_or(0), false);
  if (!s) {
    logf_("error initializing server: %v", s.error());
    return;
  }
  rs_ = std::move(*s);
  rs_->SetVARUMapView(varuMapView_);
}

void extension::stopRelayServerLocked() {
  mu_.AssertHeld();
  if (rs_ == nullptr) return;
  (void)rs_->Close();
  rs_.reset();
}

void extension::profileStateChanged(const vav::LoginProfileView&, const vav::PrefsView& prefs,
                                    bool sameNode) {
  std::lock_guard lk(mu_);
  const vav::Prefs* p = prefs.shared().get();
  staticEndpoints_ = p && p->RelayServerStaticEndpoints ? *p->RelayServerStaticEndpoints
                                                        : std::vector<base::netip::AddrPort>{};
  std::optional<uint16_t> newPort = p ? p->RelayServerPort : std::nullopt;
  if (newPort != port_ || !sameNode) {
    stopRelayServerLocked();
    port_ = newPort;
  }
  handleRelayServerLifetimeLocked();
}

void extension::selfNodeViewChanged(const larkcfg::NodeView& self) {
  std::lock_guard lk(mu_);
  const larkcfg::Node* n = self.shared().get();
  hasNodeAttrDisableRelayServer_ = n != nullptr && n->HasCap(kNodeAttrDisableRelayServer);
  handleRelayServerLifetimeLocked();
}

void extension::onVARUMapView(const larkcfg::VARUMapView& view) {
  std::lock_guard lk(mu_);
  varuMapView_ = view;
  if (rs_ != nullptr) rs_->SetVARUMapView(view);
}

void extension::onAllocReq(const UDPRelayAllocReq& req) {
  std::lock_guard lk(mu_);
  if (shutdown_) return;
  dropClosedServerLocked();
  if (rs_ == nullptr) {
    if (!port_.has_value() || hasNodeAttrDisableRelayServer_) return;
    tryStartRelayServerLocked();
    if (rs_ == nullptr) return;
  }
  auto ep = rs_->AllocateEndpoint(req.Message.ClientDisco[0], req.Message.ClientDisco[1]);
  if (!ep) {
    logf_("error allocating endpoint: %v", ep.error());
    return;
  }
  UDPRelayAllocResp resp;
  resp.ReqRxFromNodeKey = req.RxFromNodeKey;
  resp.ReqRxFromDiscoKey = req.RxFromDiscoKey;
  resp.Message = net::udprelay::AllocResponseFor(std::move(*ep), req.Message.Generation);
  // Published from a task of its own: the handler returns (releasing mu_) without waiting.
  respQueue_.Add(
      [pub = respPub_, resp = std::move(resp)]() mutable { pub->Publish(std::move(resp)); });
}

serverStatusResult extension::serverStatus() {
  std::lock_guard lk(mu_);
  // A server that closed itself counts as not running.
  if (rs_ == nullptr || rs_->Closed()) return {};
  return {port_, rs_->GetSessions()};
}

// ---- LocalAPI ----

void servePeerRelayDebugSessions(localapi::Handler& h, base::http::ResponseWriter& w,
                                 base::http::Request& r) {
  if (r.Method != "GET") {
    base::http::Error(w, "GET required", 405);
    return;
  }
  std::shared_ptr<extension> e;
  if (h.LocalBackend() == nullptr || !h.LocalBackend()->FindMatchingExtension(&e)) {
    base::http::Error(w, "peer relay server extension unavailable", 500);
    return;
  }
  serverStatusResult st = e->serverStatus();
  net::udprelay::status::ServerStatus out{st.port, std::move(st.sessions)};
  auto js = base::json::Marshal(out);
  if (!js) {
    base::http::Error(w, base::Sprintf("failed to marshal json: %v", js.error()), 500);
    return;
  }
  w.WriteHeader(200);
  (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(js->data()), js->size()));
}

}  // namespace feature::relayserver

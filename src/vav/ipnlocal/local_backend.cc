#include "vav/ipnlocal/local_backend.h"

#include <charconv>
#include <mutex>
#include <thread>
#include <tuple>

#include "appc/appc.h"
#include "base/typename.h"
#include "control/controlclient/auto.h"
#include "envknob/envknob.h"
#include "lkd/lkd.h"
#include "net/lkdial/lkdial.h"
#include "net/lktun/lktun.h"
#include "net/netmon/netmon.h"
#include "types/views/clone.h"
#include "util/usermetric/usermetric.h"
#include "vav/ipnlocal/cert_hooks.h"
#include "vav/ipnlocal/expiry.h"
#include "vav/ipnlocal/hooks.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/peerapi.h"
#include "vav/ipnlocal/portlist_services.h"
#include "vav/ipnlocal/profile_manager.h"
#include "vav/ipnlocal/watchdog.h"
#include "vav/store/mem/mem.h"
#include "wgengine/filter/filter.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

namespace {

// The coordination client's Noise channel as an HTTP transport, for the registry.
class noiseRoundTripper final : public base::http::RoundTripper {
 public:
  explicit noiseRoundTripper(LocalBackend* b) : b_(b) {}
  base::Result<base::http::Response> RoundTrip(base::http::Request& req) override {
    return b_->DoNoiseRequest(req);
  }
  void CloseIdleConnections() override {}

 private:
  LocalBackend* b_;
};

// The engine's network-log source over the current node state.
class netLogNodeSource final : public wgengine::NetLogSource {
 public:
  explicit netLogNodeSource(LocalBackend* b) : b_(b) {}
  std::optional<larkcfg::NodeView> NodeByAddr(const base::netip::Addr& ip) override {
    auto nb = b_->currentNode();
    if (!nb) return std::nullopt;
    auto id = nb->NodeByAddr(ip);
    if (!id) return std::nullopt;
    return nb->NodeByID(*id);
  }
  larkcfg::NodeView SelfNode() override {
    auto nb = b_->currentNode();
    return nb ? nb->Self() : larkcfg::NodeView{};
  }

 private:
  LocalBackend* b_;
};

}  // namespace

std::string maskURLPassword(std::string_view v) {
  // scheme://user:password@host... keeps the user and hides the password.
  size_t scheme = v.find("://");
  if (scheme == std::string_view::npos) return std::string(v);
  size_t start = scheme + 3;
  size_t end = v.find_first_of("/?#", start);
  std::string_view authority =
      v.substr(start, end == std::string_view::npos ? v.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(v);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(v);
  std::string out(v.substr(0, start + colon + 1));
  out += "xxxxx";
  out += v.substr(start + at);
  return out;
}

LocalBackend::LocalBackend(Options opts) {
  logf_ = std::move(opts.Logf);
  health_ = std::move(opts.Health);
  polc_ = std::move(opts.PolicyClient);
  e_ = std::move(opts.Engine);
  clock_ = opts.Clock != nullptr ? opts.Clock : &base::RealClock();
  store_ = std::make_shared<vav::store::mem::Store>();
  std::tie(ctx_, ctxCancel_) = base::WithCancelCause(base::Background());
  extHost_ = std::make_unique<ExtensionHost>();
  em_ = std::make_unique<expiryManager>(logf_, clock_, nullptr);
  watchdog_ = std::make_unique<deadlockWatchdog>(logf_, clock_, [this] { probeLocks(); });
  currentNodeAtomic_.Store(std::make_shared<nodeBackend>(ctx_, logf_, nullptr));
  currentNode()->ready();
  profileManager::Options pmOpts;
  pmOpts.Clock = clock_;
  pmOpts.Owner = &mu_;
  std::lock_guard lk(mu_);
  auto pm = newProfileManagerWithGOOS(store_, logf_, health_.get(), "windows", pmOpts);
  if (!pm) base::Fatal(base::Sprintf("ipnlocal: in-memory profile manager: %v", pm.error()));
  pm_ = std::move(*pm);
}

LocalBackend::LocalBackend(PrivateTag, std::nullptr_t)
    : extHost_(std::make_unique<ExtensionHost>()) {}

LocalBackend::~LocalBackend() {
  // The probe takes mu_ and the subsystems' locks: it must not outlive them.
  watchdog_.reset();
  // A backend built from Options may never be shut down; its node state still ends.
  if (auto nb = currentNodeAtomic_.Load()) nb->shutdown(base::NewError("shutting down"));
  // Nor are its peer-API and serve listeners closed, whose accept loops and the Hostinfo sends they
  // start are tracked tasks over this backend; they end within moments once closed.
  {
    std::lock_guard lk(mu_);
    for (const auto& pln : peerAPIListeners_) (void)pln->Close();
    closePeerAPIConnsLocked();
    closeServeListenersLocked();
  }
  for (int i = 0; i < 500 && goTracker_.RunningGoroutines() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

base::Result<std::shared_ptr<LocalBackend>> LocalBackend::NewLocalBackend(
    types::logger::Logf logf, std::string logID, std::shared_ptr<lkd::System> sys,
    control::controlclient::LoginFlags flags) {
  auto e = sys->Engine.Get();
  auto store = sys->StateStore.Get();
  auto dialerSlot = sys->Dialer.GetOK();
  if (!dialerSlot || !*dialerSlot)
    return std::unexpected(base::NewError("dialer to NewLocalBackend must be set"));
  std::shared_ptr<net::lkdial::Dialer> dialer = *dialerSlot;
  if (!dialer->NetMon())
    return std::unexpected(base::NewError("dialer to NewLocalBackend must have a NetMon"));
  auto magicConn = sys->MagicSock.Get();
  auto bus = sys->Bus.Get();
  auto ht = sys->HealthTracker.Get();

  std::string goos = envknob::GOOS();
  if ((flags & control::controlclient::LocalBackendStartKeyOSNeutral) != 0) goos.clear();

  // The record is made first so that the profile manager can assert the backend lock.
  auto b = std::make_shared<LocalBackend>(PrivateTag{}, nullptr);
  b->clock_ = &base::RealClock();
  profileManager::Options pmOpts;
  pmOpts.Clock = b->clock_;
  pmOpts.Owner = &b->mu_;
  // A logout keeps the deleted profile's data directory; a new profile must not draw its ID
  // and find another login's cached maps. The manager calls this under mu_.
  pmOpts.IDTaken = [backend = b.get()](const vav::ProfileID& id) {
    return backend->profileDataExistsLocked(id);
  };
  {
    std::lock_guard lk(b->mu_);
    auto pm = newProfileManagerWithGOOS(store, logf, ht.get(), goos, pmOpts);
    if (!pm) return std::unexpected(pm.error());
    b->pm_ = std::move(*pm);
  }
  if (auto* ds = dynamic_cast<vav::StateStoreDialerSetter*>(store.get())) {
    ds->SetDialer(
        [dialer](const base::Context& ctx, std::string_view network, std::string_view address) {
          return dialer->SystemDial(ctx, network, address);
        });
  }
  b->logf_ = logf;
  b->logEnvKnobs();

  std::tie(b->ctx_, b->ctxCancel_) = base::WithCancelCause(base::Background());
  if (auto* reg = sys->UserMetricsRegistry()) {
    b->metrics_.advertisedRoutes =
        reg->NewGauge("larkspired_advertised_routes",
                      "Number of advertised network routes (e.g. by a subnet router)");
    b->metrics_.approvedRoutes =
        reg->NewGauge("larkspired_approved_routes",
                      "Number of approved network routes (e.g. by a subnet router)");
    b->metrics_.serveBytesInbound = util::usermetric::NewMultiLabelMapWithRegistry<serveLabels>(
        *reg, "larkspired_serve_inbound_bytes_total", "counter",
        "Bytes received from peers on Serve connections for Larkspire Services, labeled by "
        "Larkspire Service name.");
    b->metrics_.serveBytesOutbound = util::usermetric::NewMultiLabelMapWithRegistry<serveLabels>(
        *reg, "larkspired_serve_outbound_bytes_total", "counter",
        "Bytes sent to peers on Serve connections for Larkspire Services, labeled by Larkspire "
        "Service name.");
  }
  base::Clock* clk = b->clock_;
  auto now = [clk] { return clk->Now(); };
  b->keyLogf_ = types::logger::LogOnChange(logf, 5 * base::Minute, now);
  b->statsLogf_ = types::logger::LogOnChange(logf, 5 * base::Minute, now);
  b->polc_ = sys->PolicyClientOrDefault();
  b->health_ = ht;
  b->em_ = std::make_unique<expiryManager>(logf, b->clock_, bus);
  b->watchdog_ =
      std::make_unique<deadlockWatchdog>(logf, b->clock_, [self = b.get()] { self->probeLocks(); });
  b->em_->subscribeControlTime<control::controlclient::ControlTime>();

  b->sys_ = sys;
  b->e_ = e;
  b->dialer_ = dialer;
  b->store_ = store;
  b->magicConn_ = magicConn;
  b->backendLogID_ = std::move(logID);
  b->state_ = vav::State::NoState;
  b->loginFlags_ = flags;
  LocalBackend* self = b.get();

  if (!sys->NoiseRoundTripper.IsSet()) {
    sys->NoiseRoundTripper.Set(std::make_shared<noiseRoundTripper>(self));
  }
  auto nb = std::make_shared<nodeBackend>(b->ctx_, logf, bus);
  b->currentNodeAtomic_.Store(nb);
  nb->ready();

  e->SetPeerByIPPacketFunc(
      [self](const base::netip::Addr& ip) { return self->lookupPeerByIP(ip); });
  e->SetPeerConfigFunc([self](const types::key::NodePublic& k) { return self->peerConfig(k); });
  e->SetPeerForIPFunc([self](const base::netip::Addr& ip) { return self->PeerForIP(ip); });
  e->SetPeerSessionStateFunc(
      [self](const types::key::NodePublic& k, wgengine::PeerWireGuardState st) {
        self->onPeerWireGuardState(k, st);
      });
  e->SetNetLogSource(std::make_shared<netLogNodeSource>(self));
  e->SetPeerPriorityMessageOnEstablishmentFunc([magicConn](const types::key::NodePublic& k) {
    return magicConn->PriorityMessageForPeer(k);
  });
  dialer->SetResolveRurerUZO([self](const std::string& name, const std::string& network) {
    return self->resolveRurerUZO(name, network);
  });

  if (sys->InitialConfig) {
    std::lock_guard lk(b->mu_);
    if (base::Error err = b->initPrefsFromConfig(sys->InitialConfig)) return std::unexpected(err);
  }

  if (base::Error err = b->initExtensionHost(std::nullopt)) return std::unexpected(err);
  {
    std::lock_guard lk(b->mu_);
    b->pm_->SetExtensionHost(b->extHost_.get());
  }
  auto unregister = b->registerSysPolicyWatch();
  if (!unregister) return std::unexpected(unregister.error());
  b->unregisterSysPolicyWatch_ = std::move(*unregister);

  {
    // Until the first network map, nothing is allowed in either direction.
    auto none = wgengine::filter::Filter::New({}, nullptr, {}, {}, nullptr, logf);
    std::lock_guard lk(b->mu_);
    b->setFilter(none);
    e->SetJailedFilter(none);
  }
  b->setTCPPortsIntercepted({});
  e->SetStatusCallback(
      [self](const wgengine::Status* st, base::Error err) { self->setWgengineStatus(st, err); });

  auto monitor = dialer->NetMon();
  {
    net::netmon::StatePtr st = monitor->InterfaceState();
    {
      std::lock_guard lk(b->mu_);
      b->interfaceState_ = st;
    }
    auto delta = net::netmon::NewChangeDelta(nullptr, st, base::Duration{}, false);
    if (!delta) {
      logf("[unexpected] setting initial netmon state failed: %v", delta.error());
    } else {
      b->linkChange(*delta);
    }
  }
  if (auto tun = sys->Tun.GetOK(); tun && *tun) {
    (*tun)->PeerAPIPort = [self](const base::netip::Addr& ip) { return self->GetPeerAPIPort(ip); };
  } else {
    logf("[unexpected] failed to wire up PeerAPI port for engine %s",
         base::TypeName<wgengine::Engine>());
  }
  b->restoreComponentDebugLogging();

  b->eventClient_ = bus->Client("ipnlocal.LocalBackend");
  b->subs_.push_back(util::eventbus::SubscribeFunc<larkcfg::ClientVersion>(
      b->eventClient_, [self](larkcfg::ClientVersion v) { self->onClientVersion(v); }));
  b->subs_.push_back(util::eventbus::SubscribeFunc<control::controlclient::AutoUpdate>(
      b->eventClient_,
      [self](control::controlclient::AutoUpdate u) { self->onLarknetDefaultAutoUpdate(u.Value); }));
  b->subs_.push_back(util::eventbus::SubscribeFunc<net::netmon::ChangeDelta>(
      b->eventClient_, [self](net::netmon::ChangeDelta d) { self->linkChange(d); }));
  b->refreshInterfaceState(*monitor);
  b->subs_.push_back(util::eventbus::SubscribeFunc<health::Change>(
      b->eventClient_, [self](health::Change c) { self->onHealthChange(c); }));
  b->subs_.push_back(util::eventbus::SubscribeFunc<PortlistServices>(
      b->eventClient_, [self](PortlistServices s) { self->setPortlistServices(s); }));
  b->subs_.push_back(util::eventbus::SubscribeFunc<wgengine::magicsock::HomeVARUChanged>(
      b->eventClient_,
      [self](wgengine::magicsock::HomeVARUChanged ev) { self->onHomeVARUUpdate(ev); }));
  b->subs_.push_back(util::eventbus::SubscribeFunc<appc::RouteUpdate>(
      b->eventClient_, [self](appc::RouteUpdate u) { self->onAppConnectorRouteUpdate(u); }));
  b->subs_.push_back(util::eventbus::SubscribeFunc<appc::RouteInfo>(
      b->eventClient_, [self](appc::RouteInfo ri) { self->onAppConnectorStoreRoutes(ri); }));
  magicConn->SetNetInfoCallback([self](const larkcfg::NetInfo& ni) { self->setNetInfo(ni); });
  if (auto install = HookInstallDriveRemoteSource.GetOk()) (*install)(*b);
  return b;
}

void LocalBackend::Shutdown() {
  shutdownOnce_.Do([this] { shutdown(); });
}

void LocalBackend::shutdown() {
  auto disarm = CheckDeadlocks();
  appcTask_.Shutdown();
  peerWGStateQueue_.Shutdown();
  if (eventClient_) eventClient_->Close();
  if (em_) em_->Close();

  std::unique_lock lk(mu_);
  shutdownCalled_ = true;
  // The timers that end components' debug logging hold the backend; none may outlive it.
  for (auto& [_, st] : componentLogUntil_) st.timer.Stop();
  if (reconnectTimer_) {
    reconnectTimer_->Stop();
    reconnectTimer_.reset();
  }
  base::CancelFunc cancelLogout = [] {};
  if ((loginFlags_ & control::controlclient::LoginEphemeral) != 0) {
    lk.unlock();
    auto [ctx, cancel] = base::WithTimeout(ctx_, 5 * base::Second);
    cancelLogout = cancel;
    base::Time t0 = clock_->Now();
    if (base::Error err = Logout(ctx, nullptr)) {
      logf_("failed to log out ephemeral node on shutdown after %v: %v",
            clock_->Since(t0).Round(base::Millisecond), err);
    } else {
      logf_("logged out ephemeral node on shutdown");
    }
    lk.lock();
  }
  auto cc = cc_;
  auto ssh = std::move(sshServer_);
  sshServer_.reset();
  // Peer connections have no time-outs: an idle one would outlast the shutdown.
  closePeerAPIListenersLocked();
  closePeerAPIConnsLocked();
  closeServeListenersLocked();
  if (debugSink_) {
    if (e_) e_->InstallCaptureHook(nullptr);
    (void)debugSink_->Close();
    debugSink_.reset();
  }
  closeAppConnectorLocked();
  lk.unlock();

  if (auto stopCertLoop = HookShutdownCertRefreshLoop.GetOk()) (*stopCertLoop)(*this);
  if (ssh) ssh->Shutdown();
  if (unregisterSysPolicyWatch_) unregisterSysPolicyWatch_();
  if (cc) cc->Shutdown();
  base::Error cause = base::NewError("shutting down");
  if (ctxCancel_) ctxCancel_(cause);
  if (auto nb = currentNode()) nb->shutdown(cause);
  extHost_->Shutdown();
  if (e_ && sys_) {
    e_->Close();
    (void)e_->Done().Recv();
  }
  cancelLogout();
  disarm();
}

std::shared_ptr<nodeBackend> LocalBackend::currentNode() const { return currentNodeAtomic_.Load(); }

ipnext::NodeBackend& LocalBackend::NodeBackend() { return *currentNode(); }

std::string LocalBackend::LarkspireVarRoot() {
  std::lock_guard lk(varRootCopyMu_);
  return varRootCopy_;
}

void LocalBackend::SetVarRoot(std::string dir) {
  std::lock_guard lk(mu_);
  {
    std::lock_guard lc(varRootCopyMu_);
    varRootCopy_ = dir;
  }
  varRoot_ = std::move(dir);
}

std::shared_ptr<const types::persist::Persist> LocalBackend::unsanitizedPersist() const {
  std::lock_guard lk(mu_);
  auto p = pm_->CurrentPrefs();
  if (!p.Valid() || !p->Persist) return nullptr;
  return p->Persist;
}

base::Result<bool> LocalBackend::generateAttestationKeyIfEmpty(types::persist::Persist& p,
                                                               const types::logger::Logf& logf) {
  if (p.AttestationKey && !p.AttestationKey->IsZero()) return false;
  auto k = types::key::NewHardwareAttestationKey();
  if (!k) {
    if (!base::Is(k.error(), types::key::ErrHardwareAttestationUnsupported)) {
      logf("failed to create hardware attestation key: %v", k.error());
    }
    return false;
  }
  logf("using new hardware attestation key: %v",
       types::key::HardwareAttestationPublicFromPlatformKey(k->get()).String());
  p.AttestationKey = *k;
  return true;
}

base::Result<bool> CoreAttestation::Generate(types::persist::Persist& p,
                                             const types::logger::Logf& logf) {
  return LocalBackend::generateAttestationKeyIfEmpty(p, logf);
}

namespace {
// Start runs the attestation step through the start-up hook.
const bool kAttestationHookInstalled = [] {
  HookGenerateAttestationKeyIfEmpty.Set(
      [](types::persist::Persist& p, const types::logger::Logf& logf) {
        return CoreAttestation::Generate(p, logf);
      });
  return true;
}();
}  // namespace

void LocalBackend::logEnvKnobs() {
  for (const auto& [name, value] : envknob::detail::Seen()) {
    logf_("envknob: %s=%q", name, maskURLPassword(value));
  }
}

util::syspolicy::policyclient::Client& LocalBackend::PolicyClient() const {
  return polc_ ? *polc_ : util::syspolicy::policyclient::Get();
}

}  // namespace ipnlocal

namespace ipnlocal {

vav::PrefsView LocalBackend::Prefs() const {
  std::lock_guard lk(mu_);
  return stripKeysFromPrefs(pm_->CurrentPrefs());
}

vav::PrefsView stripKeysFromPrefs(const vav::PrefsView& p) {
  if (!p.Valid() || !p->Persist) return p;
  const types::persist::Persist& in = *p->Persist;
  if (in.PrivateNodeKey.IsZero() && in.OldPrivateNodeKey.IsZero() && in.NetworkLockKey.IsZero() &&
      !in.AttestationKey) {
    return p;  // nothing to remove
  }
  auto c = p.AsStruct();
  auto persist = c->Persist->Clone();
  persist->PrivateNodeKey = {};
  persist->OldPrivateNodeKey = {};
  persist->NetworkLockKey = {};
  persist->AttestationKey = nullptr;
  c->Persist = std::move(persist);
  return c->View();
}

void LocalBackend::SetPrefs(vav::PrefsView p) {
  if (!p.Valid()) p = vav::NewPrefs()->View();
  std::lock_guard lk(mu_);
  // The commit path keeps the stored login state; a record installed whole brings its own.
  if (p->Persist) {
    if (base::Error err = pm_->SetPrefs(p, pm_->CurrentProfile()->NetworkProfile)) {
      logf_("failed to save new controlclient state: %v", err);
    }
  }
  setPrefsLocked(std::move(p));
}

std::shared_ptr<net::packet::CaptureSink> LocalBackend::GetOrSetCaptureSink(
    const std::function<std::shared_ptr<net::packet::CaptureSink>()>& make) {
  std::lock_guard lk(mu_);
  if (debugSink_) return debugSink_;
  debugSink_ = make();
  if (e_ && debugSink_) e_->InstallCaptureHook(debugSink_->Callback());
  return debugSink_;
}

void LocalBackend::ClearCaptureSink() {
  std::lock_guard lk(mu_);
  if (!debugSink_ || debugSink_->NumOutputs() != 0) return;
  if (e_) e_->InstallCaptureHook(nullptr);
  (void)debugSink_->Close();
  debugSink_.reset();
}

}  // namespace ipnlocal

namespace ipnlocal {

vav::State LocalBackend::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::shared_ptr<const larkcfg::Hostinfo> LocalBackend::HostinfoForTest() const {
  std::lock_guard lk(mu_);
  if (!hostinfo_) return nullptr;
  return std::make_shared<const larkcfg::Hostinfo>(*hostinfo_);
}

void LocalBackend::SetControlClientGetterForTesting(ControlClientGenerator gen) {
  std::lock_guard lk(mu_);
  ccGen_ = std::move(gen);
}

void LocalBackend::SetHTTPTestClient(std::shared_ptr<base::http::Client> c) {
  std::lock_guard lk(mu_);
  httpTestClient_ = std::move(c);
}

}  // namespace ipnlocal

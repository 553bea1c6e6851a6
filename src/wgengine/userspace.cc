#include "wgengine/userspace.h"

#include <mutex>

#include "envknob/envknob.h"
#include "feature/hooks.h"
#include "health/tracker.h"
#include "util/clientmetric/clientmetric.h"

namespace wgengine {

namespace {

using base::netip::Addr;
using types::key::NodePublic;

struct engineMetrics {
  util::clientmetric::Metric* majorChanges;
  util::clientmetric::Metric* minorChanges;
  util::clientmetric::Metric* reflectToOS;
};

}  // namespace

// The process-wide counters of link changes.
util::clientmetric::Metric* MajorChangesMetric();
util::clientmetric::Metric* MinorChangesMetric();

namespace {

const engineMetrics& metricsOnce() {
  static const engineMetrics m{util::clientmetric::NewCounter("wgengine_major_changes"),
                               util::clientmetric::NewCounter("wgengine_minor_changes"),
                               util::clientmetric::NewCounter("packet_reflect_to_os")};
  return m;
}

// The DNS forwarder's link selector: the engine's answer under the TUN name.
class fwdDNSLinkSelector final : public net::dns::resolver::ForwardLinkSelector {
 public:
  fwdDNSLinkSelector(std::weak_ptr<userspaceEngine> ue, std::string tunName)
      : ue_(std::move(ue)), tunName_(std::move(tunName)) {}
  std::string PickLink(const Addr& ip) override {
    auto ue = ue_.lock();
    return ue ? ue->pickLink(ip) : std::string();
  }

 private:
  std::weak_ptr<userspaceEngine> ue_;
  std::string tunName_;
};

}  // namespace

util::clientmetric::Metric* MajorChangesMetric() { return metricsOnce().majorChanges; }
util::clientmetric::Metric* MinorChangesMetric() { return metricsOnce().minorChanges; }

base::Result<std::shared_ptr<Engine>> NewUserspaceEngine(types::logger::Logf logf, Config conf) {
  metricsOnce();
  // Close actions of what was built, run in the order added when construction fails.
  std::vector<std::function<void()>> closePool;
  // Once the watchers run, they are told to stand down before anything is closed, so that the
  // device closing below does not make them close the engine a second time.
  std::function<void()> stopWatchers;
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<Engine>> {
    if (stopWatchers) stopWatchers();
    for (auto& f : closePool) f();
    return std::unexpected(std::move(err));
  };

  if (!conf.Metrics) {
    return fail(base::NewError(
        "NewUserspaceEngine: opts.Metrics is required, please pass a *usermetric.Registry"));
  }
  if (!conf.Tun) {
    logf("[v1] using fake (no-op) tun device");
    conf.Tun = net::lktun::NewFake();
  }
  if (!conf.Router) {
    logf("[v1] using fake (no-op) OS network configurator");
    conf.Router = router::NewFake(logf);
  }
  if (!conf.DNS) {
    logf("[v1] using fake (no-op) DNS configurator");
    conf.DNS = net::dns::NewNoopManager();
  }
  if (!conf.Dialer) {
    conf.Dialer = std::make_shared<net::lkdial::Dialer>();
    conf.Dialer->Logf = logf;
    if (conf.EventBus) conf.Dialer->SetBus(conf.EventBus);
  }

  auto tsTUNDev = net::lktun::Wrapper::Wrap(logf, std::move(conf.Tun), conf.Metrics, conf.EventBus);
  net::lktun::Wrapper* tun = tsTUNDev.get();
  closePool.push_back([tun] { tun->Close(); });

  auto e = std::make_shared<userspaceEngine>();
  e->eventBus_ = conf.EventBus;
  e->logf_ = logf;
  e->tundev_ = std::move(tsTUNDev);
  e->router_ = conf.Router;
  e->dialer_ = conf.Dialer;
  e->confListenPort_ = conf.ListenPort;
  e->controlKnobs_ = conf.ControlKnobs;
  e->reconfigureVPN_ = conf.ReconfigureVPN;
  e->health_ = conf.HealthTracker;
  e->metrics_ = conf.Metrics;

  if (!conf.BIRDSocket.empty()) {
    return fail(base::NewError(
        "wgengine: Config.BIRDSocket set but the feature/bird package is not linked in"));
  }
  e->isDNSIPOverLarkspire_.Store(
      std::make_shared<const userspaceEngine::IPPredicate>([](const Addr&) { return false; }));

  if (conf.NetMon) {
    e->netMon_ = conf.NetMon;
  } else {
    auto mon = net::netmon::Monitor::New(conf.EventBus, logf);
    if (!mon) return fail(mon.error());
    e->netMon_ = *mon;
    closePool.push_back([m = e->netMon_] { m->Close(); });
    e->netMonOwned_ = true;
  }

  if (auto name = e->tundev_->Name()) e->tunName_ = *name;
  e->dialer_->SetTUNName(e->tunName_);
  e->dialer_->SetNetMon(e->netMon_);
  if (conf.EventBus) e->dialer_->SetBus(conf.EventBus);

  e->dns_ = net::dns::NewManager(
      logf, conf.DNS, e->health_, e->dialer_,
      std::make_shared<fwdDNSLinkSelector>(std::weak_ptr<userspaceEngine>(e), e->tunName_),
      e->controlKnobs_, conf.EventBus, "windows");

  auto st = e->netMon_->InterfaceState();
  logf("link state: %+v", st ? st->String() : std::string("<nil>"));

  if (!conf.NewMagicConn) return fail(base::NewError("wgengine: no magic socket constructor"));
  std::weak_ptr<userspaceEngine> weak = e;
  magicsock::EngineConnOptions mo;
  mo.EventBus = conf.EventBus;
  mo.Logf = logf;
  mo.Port = conf.ListenPort;
  mo.EndpointsFunc = [weak](const std::vector<larkcfg::Endpoint>& eps) {
    if (auto ue = weak.lock()) ue->setEndpoints(eps);
  };
  mo.VARUActiveFunc = [weak] {
    if (auto ue = weak.lock()) ue->RequestStatus();
  };
  mo.IdleFunc = [tun] { return tun->IdleDuration(); };
  mo.NetMon = e->netMon_;
  mo.HealthTracker = e->health_;
  mo.ExtraRootCAs = conf.ExtraRootCAs;
  mo.VARUAppName = conf.VARUAppName;
  mo.Metrics = conf.Metrics;
  mo.ControlKnobs = conf.ControlKnobs;
  mo.PeerByKeyFunc = [weak](const NodePublic& k) -> std::optional<wgint::Peer> {
    if (auto ue = weak.lock()) return ue->PeerByKey(k);
    return std::nullopt;
  };
  mo.ForceDiscoKey = conf.ForceDiscoKey;
  mo.OnVARURecv = conf.OnVARURecv;
  auto mc = conf.NewMagicConn(std::move(mo));
  if (!mc) return fail(base::Errorf("wgengine: %v", mc.error()));
  e->magicConn_ = *mc;
  closePool.push_back([c = e->magicConn_] { c->Close(); });

  e->magicConn_->SetNetworkUp(st && st->AnyInterfaceUp());
  e->tundev_->SetDiscoKey(e->magicConn_->DiscoPublicKey());

  // The inbound path credits disco-key advertisements and rejects only to the peer that may
  // speak for the address.
  // The wrapper's hooks run on its packet tasks, which end before the engine is destroyed (the
  // engine closes the wrapper and joins the device first): they hold the engine by pointer, so
  // a packet costs no reference count.
  userspaceEngine* ue = e.get();
  e->tundev_->Peers.PeerOwnsIP = [ue](const NodePublic& k, const Addr& ip) {
    return ue->peerOwnsIP(k, ip);
  };
  e->tundev_->Peers.PeerForIP = [ue](const Addr& ip) { return ue->routedPeerForIP(ip); };

  if (conf.RespondToPing) {
    e->tundev_->PostFilterPacketInboundFromWireGuard =
        [ue](net::packet::Parsed& p, net::lktun::Wrapper& t, net::lktun::GRO* gro) {
          return std::pair{ue->echoRespondToAll(p, t), gro};
        };
  }

  if (envknob::BoolDefaultTrue("LK_DEBUG_CONNECT_FAILURES")) {
    if (e->tundev_->PreFilterPacketInboundFromWireGuard) {
      return fail(base::NewError("unexpected PreFilterIn already set"));
    }
    e->tundev_->PreFilterPacketInboundFromWireGuard = [ue](net::packet::Parsed& p,
                                                           net::lktun::Wrapper& t) {
      return ue->trackOpenPreFilterIn(p, t);
    };
    if (e->tundev_->PostFilterPacketOutboundToWireGuard) {
      return fail(base::NewError("unexpected PostFilterOut already set"));
    }
    e->tundev_->PostFilterPacketOutboundToWireGuard = [ue](net::packet::Parsed& p,
                                                           net::lktun::Wrapper& t) {
      return ue->trackOpenPostFilterOut(p, t);
    };
  }

  e->wgLogger_ = std::make_unique<wglog::Logger>(
      logf, [ue](const std::string& s) -> std::optional<std::string> {
        auto fn = ue->wgPeerLookup_.Load();
        if (!fn || !*fn) return std::nullopt;
        return (*fn)(s);
      });

  e->tundev_->OnLKMPPongReceived = [ue](const net::packet::LKMPPongReply& pong) {
    ue->onLKMPPong(pong);
  };
  e->tundev_->OnICMPEchoResponseReceived = [ue](const net::packet::Parsed& p) {
    return ue->onICMPEchoResponse(p);
  };

  logf("Creating WireGuard device...");
  e->wgdev_ = wgcfg::NewDevice(*e->tundev_, e->magicConn_->Bind(), e->wgLogger_->DeviceLogger);
  closePool.push_back([d = e->wgdev_.get()] { d->Close(); });
  closePool.push_back([c = e->magicConn_, logf] {
    if (auto err = c->Close()) logf("error closing magicconn: %v", err);
  });

  e->tunWatcher_ = std::thread([ue] { ue->pollTUNUpDown(); });
  e->devWatcher_ = std::thread([ue] { ue->watchDeviceClosed(); });
  // From here on a failure must also end the two watchers before the engine is dropped.
  stopWatchers = [ue] {
    {
      std::lock_guard lk(ue->mu_);
      ue->closing_ = true;
    }
    ue->waitCh_.Close();
  };

  logf("Bringing WireGuard device up...");
  if (auto err = e->wgdev_->Up()) return fail(base::Errorf("wgdev.Up: %w", err));
  logf("Bringing router up...");
  if (auto err = e->router_->Up()) return fail(base::Errorf("router.Up: %w", err));
  logf("Clearing router settings...");
  if (auto err = e->router_->Set(nullptr)) return fail(base::Errorf("router.Set(nil): %w", err));

  if (conf.EventBus) {
    e->eventClient_ = conf.EventBus->Client("userspaceEngine");
    util::eventbus::SubscribeFunc<net::netmon::ChangeDelta>(
        e->eventClient_, [weak](net::netmon::ChangeDelta delta) {
          auto ue = weak.lock();
          if (!ue) return;
          if (auto f = feature::HookProxyInvalidateCache.GetOk()) (*f)();
          ue->linkChangeQueue_.Add([weak, delta = std::move(delta)] {
            if (auto ue = weak.lock()) ue->linkChange(delta);
          });
        });
  }
  logf("Starting network monitor...");
  e->netMon_->Start();

  if (conf.SetSubsystem) {
    conf.SetSubsystem(std::any(e->tundev_.get()));
    conf.SetSubsystem(std::any(e->magicConn_));
    conf.SetSubsystem(std::any(e->dns_));
    conf.SetSubsystem(std::any(e->router_));
    conf.SetSubsystem(std::any(e->dialer_));
    conf.SetSubsystem(std::any(e->netMon_));
    if (conf.DriveForLocal.has_value()) conf.SetSubsystem(conf.DriveForLocal);
  }

  if (e->eventClient_) {
    util::eventbus::SubscribeFunc<net::lktun::DiscoKeyAdvertisement>(
        e->eventClient_, [weak](net::lktun::DiscoKeyAdvertisement ad) {
          if (auto ue = weak.lock()) ue->handleDiscoKeyAdvertisement(ad);
        });
  }
  e->built_ = true;
  logf("Engine created.");
  return std::shared_ptr<Engine>(e);
}

userspaceEngine::~userspaceEngine() {
  // A failed construction has already closed what it built.
  if (built_) Close();
  for (auto* t : {&tunWatcher_, &devWatcher_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
  // The device refers to the wrapper and the magic socket's bind: it goes first.
  wgdev_.reset();
}

void userspaceEngine::Close() {
  if (eventClient_) eventClient_->Close();
  // A link change in progress uses the magic socket and the DNS manager: nothing is closed
  // until it has returned, however long it takes.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::Second);
    if (linkChangeQueue_.ShutdownAndWait(ctx)) {
      logf_("wgengine: Close: link change still running after 5s; waiting for it");
      linkChangeQueue_.ShutdownAndWait(base::Background());
    }
    cancel();
  }
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    closing_ = true;
  }
  if (magicConn_) magicConn_->Close();
  if (netMonOwned_ && netMon_) netMon_->Close();
  if (dns_) dns_->Down();
  if (router_) router_->Close();
  if (wgdev_) wgdev_->Close();
  if (tundev_) tundev_->Close();
  waitCh_.Close();
}

void userspaceEngine::pollTUNUpDown() {
  bool up = false;
  auto events = tundev_->EventsUpDown();
  while (auto ev = events.Recv()) {
    if ((*ev & wireguard::tun::EventUp) && !up) {
      logf_("external route: up");
      RequestStatus();
      up = true;
    }
    if ((*ev & wireguard::tun::EventDown) && up) {
      logf_("external route: down");
      RequestStatus();
      up = false;
    }
  }
}

void userspaceEngine::watchDeviceClosed() {
  bool devClosed = false;
  base::Select(base::Recv(waitCh_, [](std::monostate, bool) {}),
               base::Recv(wgdev_->Wait(), [&](bool, bool) { devClosed = true; }));
  if (!devClosed) return;
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
  }
  logf_("Closing the engine because the WireGuard device has been closed...");
  Close();
}

void userspaceEngine::handleDiscoKeyAdvertisement(const net::lktun::DiscoKeyAdvertisement& ad) {
  logf_("[v1] wgengine: got LKMP disco key advertisement from %v via eventbus", ad.Src);
  if (!magicConn_) {
    logf_("wgengine: no magicConn");
    return;
  }
  auto pip = peerForIP(ad.Src);
  if (!pip) {
    logf_("wgengine: no peer found for %v", ad.Src);
    return;
  }
  magicConn_->HandleDiscoKeyAdvertisement(ad.From, pip->Node, ad.Key);
}

bool userspaceEngine::peerOwnsIP(const NodePublic& key, const Addr& ip) {
  auto pip = peerForIP(ip);
  if (!pip || pip->IsSelf || !pip->Node.Valid() || pip->Node->Key != key) return false;
  const auto& addrs = pip->Node->Addresses;
  if (!addrs) return false;
  for (const auto& p : *addrs) {
    if (p.IsSingleIP() && p.Addr() == ip) return true;
  }
  return false;
}

std::optional<NodePublic> userspaceEngine::routedPeerForIP(const Addr& ip) {
  if (auto fn = peerByIPFn_.Load(); fn && *fn) return (*fn)(ip);
  auto pip = peerForIP(ip);
  if (!pip || pip->IsSelf || !pip->Node.Valid()) return std::nullopt;
  return pip->Node->Key;
}

void userspaceEngine::ProbeLocks() {
  { std::lock_guard lk(mu_); }
  { std::lock_guard lk(wgLock_); }
}

void userspaceEngine::SetConnRejectCallback(net::connreject::Callback cb) {
  if (!cb) {
    connReject_.Store(nullptr);
    tundev_->SetConnRejectCallback(nullptr);
    return;
  }
  auto shared = std::make_shared<const net::connreject::Callback>(std::move(cb));
  connReject_.Store(shared);
  tundev_->SetConnRejectCallback([shared](const net::lktun::ConnRejectEvent& ev) {
    net::connreject::Event out;
    out.Direction = ev.Direction;
    out.Proto = uint8_t(ev.Proto);
    out.Src = ev.Src;
    out.Dst = ev.Dst;
    out.Reason = ev.Reason;
    out.Source = ev.Source;
    (*shared)(out);
  });
}

void userspaceEngine::InstallCaptureHook(net::packet::CaptureCallback cb) {
  tundev_->InstallCaptureHook(cb);
  magicConn_->InstallCaptureHook(cb);
}

std::string RejectReasonName(uint8_t reason) {
  switch (reason) {
    case 'A':
      return "acl";
    case 'F':
      return "host-ip-forwarding";
    case 'S':
      return "shields";
    case 'T':
      return "app-connector-transit-ip-unknown";
    case 'W':
      return "host-firewall";
  }
  return "unknown";
}

}  // namespace wgengine

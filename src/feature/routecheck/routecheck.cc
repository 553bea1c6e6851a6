#include "feature/routecheck/routecheck.h"

#include <algorithm>

#include "base/demangle.h"
#include "base/format.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "lkd/lkd.h"
#include "net/netmon/netmon.h"
#include "types/netmap/netmap.h"
#include "util/clientmetric/clientmetric.h"
#include "util/eventbus/bus.h"
#include "vav/ipnlocal/extension_host.h"
#include "vav/ipnlocal/hooks.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnstate/ipnstate.h"
#include "vav/localapi/frame.h"
#include "vav/localapi/localapi.h"
#include "vav/notify.h"
#include "wgengine/wgengine.h"

namespace feature::routecheck {
namespace {

using larkcfg::NodeID;
using larkcfg::NodeView;

util::clientmetric::Metric* metricReport() {
  static util::clientmetric::Metric* m = util::clientmetric::NewCounter("routecheck_report");
  return m;
}

// The backend's view of a stored report.
class reportView final : public ipnlocal::RouteCheckReport {
 public:
  explicit reportView(std::shared_ptr<const net::routecheck::Report> r) : r_(std::move(r)) {}
  ipnlocal::Reachability IsReachable(NodeID id) const override {
    return ipnlocal::Reachability(int(r_->IsReachable(id)));
  }

 private:
  std::shared_ptr<const net::routecheck::Report> r_;
};

std::shared_ptr<const ipnlocal::RouteCheckReport> routeCheckReport(ipnlocal::LocalBackend& b) {
  std::shared_ptr<Client> c = ClientFor(b);
  if (!c) return nullptr;
  metricReport()->Add(1);
  std::shared_ptr<const net::routecheck::Report> r = c->GetReport();
  if (!r) return nullptr;
  return std::make_shared<reportView>(std::move(r));
}

base::Error routeCheckRefresh(ipnlocal::LocalBackend& b, const base::Context& ctx,
                              base::Duration timeout) {
  std::shared_ptr<Client> c = ClientFor(b);
  if (!c) return base::NewError("routecheck is not enabled");
  auto r = c->Refresh(ctx, ProbeTimeout(timeout));
  return r ? nullptr : r.error();
}

void serveRouteCheck(localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  std::shared_ptr<Client> c;
  if (h.LocalBackend() != nullptr) c = ClientFor(*h.LocalBackend());
  if (!c) return base::http::Error(w, "routecheck is not enabled", 503);
  if (r.Method != "POST") return base::http::Error(w, "want POST", 405);
  metricReport()->Add(1);
  std::shared_ptr<const net::routecheck::Report> report = c->GetReport();
  localapi::Params p(r);
  if (localapi::ParseBool(p.Get("probe")).value_or(false)) {
    base::Duration timeout = 5 * base::Second;
    if (auto d = base::ParseDuration(p.Get("timeout")); d) timeout = *d;
    auto fresh = c->Refresh(r.Context(), ProbeTimeout(timeout));
    if (!fresh) return localapi::WriteErrorJSON(w, fresh.error());
    report = *fresh;
  }
  w.Header().Set("Content-Type", "application/json");
  if (!report) return w.WriteHeader(204);
  localapi::WriteJSON(w, *report, false);
}

bool isRouterNode(const larkcfg::Node& n) { return !net::routecheck::Routes(n).empty(); }

base::Result<std::shared_ptr<ipnext::Extension>> newExtension(types::logger::Logf logf,
                                                              ipnext::SafeBackend& sb) {
  return std::make_shared<Extension>(std::move(logf), sb);
}

const envknob::Knob<types::opt::Bool> kForce =
    envknob::RegisterOptBool("LK_DEBUG_FORCE_CLIENT_SIDE_REACHABILITY_ROUTECHECK");

const bool kRegistered = [] {
  if (!feature::Register("routecheck")) return false;
  ipnext::RegisterExtension("routecheck", newExtension);
  ipnlocal::HookRouteCheckReport.Set(routeCheckReport);
  localapi::Register("routecheck", serveRouteCheck,
                     {.Need = localapi::Permit::None, .Methods = {"POST"}});
  ipnlocal::HookRouteCheckRefresh.Set(routeCheckRefresh);
  return true;
}();

}  // namespace

bool Registered() { return kRegistered; }

base::Duration ProbeTimeout(base::Duration asked) {
  if (asked <= base::Duration()) return 5 * base::Second;
  return std::min(asked, 60 * base::Second);
}

std::shared_ptr<Client> ClientFor(ipnlocal::LocalBackend& b) {
  std::shared_ptr<Extension> e = b.GetExt<Extension>();
  return e ? e->GetClient() : nullptr;
}

// ---- RouterTracker ----

RouterTracker::RouterTracker(types::logger::Logf logf, ipnext::NotifyWatcher* bus)
    : logf_(std::move(logf)), bus_(bus) {}

RouterTracker::~RouterTracker() { (void)Close(); }

std::pair<bool, base::Error> RouterTracker::StartStopWatcher(const NodeView& self) {
  std::lock_guard lk(mu_);
  NodeView prev = std::exchange(self_, self);
  auto id = [](const NodeView& v) { return v.Valid() ? v.get()->ID : NodeID(); };
  if (net::routecheck::IsEnabled(prev) == net::routecheck::IsEnabled(self) &&
      id(prev) == id(self)) {
    return {false, nullptr};
  }
  stopWatcherLocked();
  if (base::Error err = startWatcherLocked(self)) return {false, err};
  return {true, nullptr};
}

base::Error RouterTracker::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return nullptr;
  closed_ = true;
  stopWatcherLocked();
  return nullptr;
}

base::Error RouterTracker::startWatcherLocked(const NodeView& self) {
  mu_.AssertHeld();
  if (closed_) return base::NewError("cannot start, tracker was closed");
  if (cancel_ || watcher_) return base::NewError("cannot start, already watching VAV bus");
  if (!net::routecheck::IsEnabled(self)) {
    if (!self.Valid()) return ErrNotEnabled;
    return base::Errorf("%w for %v on %v", ErrNotEnabled, self.get()->User.String(),
                        self.get()->ID.String());
  }
  self_ = self;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel_ = cancel;
  watcher_.emplace([this, ctx] {
    std::set<NodeID> routers;
    bus_->WatchNotifications(
        ctx, vav::NotifyPeerChanges | vav::NotifyInitialStatus | vav::NotifyInProcessNoDisconnect,
        nullptr, [this, &routers](const vav::Notify& n) { return onNotify(routers, n); });
    logf_("stopped tracking routers");
  });
  return nullptr;
}

void RouterTracker::stopWatcherLocked() {
  mu_.AssertHeld();
  bool was = cancel_ || watcher_;
  if (auto c = std::exchange(cancel_, nullptr)) c();
  if (watcher_) {
    watcher_->join();
    watcher_.reset();
  }
  self_ = NodeView();
  if (was) logf_("stopped tracking routers");
}

bool RouterTracker::onNotify(std::set<NodeID>& routers, const vav::Notify& n) {
  std::vector<NodeID> added, changed, removed;
  if (n.InitialStatus) {
    if (OnNetMapAvailable) OnNetMapAvailable();
    if (n.InitialStatus->Peer) {
      for (const auto& [key, ps] : *n.InitialStatus->Peer) {
        if (ps && ps->IsRouter() && routers.insert(ps->NodeID).second) added.push_back(ps->NodeID);
      }
    }
  }
  if (n.PeersChanged) {
    for (const auto& node : *n.PeersChanged) {
      if (!node) continue;
      bool was = routers.contains(node->ID);
      bool now = isRouterNode(*node);
      if (was && now) {
        changed.push_back(node->ID);
      } else if (was) {
        routers.erase(node->ID);
        removed.push_back(node->ID);
      } else if (now) {
        routers.insert(node->ID);
        added.push_back(node->ID);
      }
    }
  }
  if (n.PeersRemoved) {
    for (NodeID id : *n.PeersRemoved) {
      if (routers.erase(id) > 0) removed.push_back(id);
    }
  }
  if ((!added.empty() || !changed.empty() || !removed.empty()) && OnRoutersChange) {
    OnRoutersChange(added, changed, removed);
  }
  return true;
}

// ---- Extension ----

class Extension::nodeBackender final : public net::routecheck::NodeBackender,
                                       public net::routecheck::NodeBackend {
 public:
  explicit nodeBackender(ipnext::Host& h) : h_(h) {}
  net::routecheck::NodeBackend& NodeBackend() override { return *this; }
  std::vector<NodeView> Peers() override { return h_.NodeBackend().Peers(); }
  NodeView Self() override { return h_.NodeBackend().Self(); }

 private:
  ipnext::Host& h_;
};

class Extension::netMapper final : public net::routecheck::NetMapper {
 public:
  explicit netMapper(ipnlocal::LocalBackend& b) : b_(b) {}
  std::shared_ptr<const types::netmap::NetworkMap> NetMapNoPeers() override {
    return b_.NetMapNoPeers();
  }
  std::shared_ptr<const types::netmap::NetworkMap> NetMapWithPeers() override {
    return b_.NetMapWithPeers();
  }

 private:
  ipnlocal::LocalBackend& b_;
};

class Extension::pinger final : public net::routecheck::Pinger {
 public:
  explicit pinger(std::shared_ptr<wgengine::Engine> e) : e_(std::move(e)) {}
  void Ping(const base::netip::Addr& ip, const larkcfg::PingType& type, int size,
            std::function<void(std::optional<vav::ipnstate::PingResult>)> cb) override {
    e_->Ping(ip, type, size, [cb = std::move(cb)](const vav::ipnstate::PingResult& r) { cb(r); });
  }

 private:
  std::shared_ptr<wgengine::Engine> e_;
};

Extension::Extension(types::logger::Logf logf, ipnext::SafeBackend& sb)
    : logf_(types::logger::WithPrefix(std::move(logf), "routecheck: ")), backend_(sb) {}

Extension::~Extension() { (void)Shutdown(); }

std::shared_ptr<Client> Extension::GetClient() const {
  std::lock_guard lk(clientMu_);
  return client_;
}

base::Error Extension::Init(ipnext::Host& host) {
  if (kForce().Get() == std::optional<bool>(false)) return ipnext::ErrSkipExtension;
  nb_ = std::make_unique<nodeBackender>(host);
  auto* b = dynamic_cast<ipnlocal::Backend*>(&backend_);
  ipnlocal::LocalBackend* lb = b ? b->AsLocalBackend() : nullptr;
  if (lb == nullptr) {
    return base::Errorf("backend %s does not implement routecheck.NetMapper",
                        base::DynamicTypeName(backend_));
  }
  nm_ = std::make_unique<netMapper>(*lb);
  std::shared_ptr<wgengine::Engine> engine;
  if (lkd::System* sys = backend_.Sys()) {
    if (auto e = sys->Engine.GetOK()) engine = *e;
  }
  if (engine) pinger_ = std::make_unique<pinger>(std::move(engine));
  auto c = Client::NewClient(base::Background(), logf_, nb_.get(), nm_.get(), pinger_.get());
  if (!c) return c.error();
  {
    std::lock_guard lk(clientMu_);
    client_ = *c;
  }
  std::shared_ptr<Client> client = *c;
  routers_ = std::make_unique<RouterTracker>(logf_, lb);
  routers_->OnNetMapAvailable = [client] { client->NotifyNetMapAvailable(); };
  routers_->OnRoutersChange = [client](const std::vector<NodeID>& a, const std::vector<NodeID>& c,
                                       const std::vector<NodeID>& r) {
    client->NeedsIncrRefresh(a, c, r);
  };
  if (lkd::System* sys = backend_.Sys()) {
    if (auto bus = sys->Bus.GetOK()) {
      ec_ = (*bus)->Client("routecheck");
      util::eventbus::SubscribeFunc<net::netmon::ChangeDelta>(
          ec_, [client](net::netmon::ChangeDelta d) { client->WatchForNetMonRebind(d); });
    }
  }
  reconcileThread_.emplace([this] { reconcileLoop(); });
  host.Hooks().OnSelfChange.Add([this](const NodeView& self) { reconcileWatcher(self); });
  startThread_.emplace([client] { (void)client->Start(); });
  return nullptr;
}

void Extension::reconcileWatcher(const NodeView& self) {
  std::lock_guard lk(reconcileMu_);
  if (reconcileClosed_) return;
  (void)reconcileArgs_.TryRecv();
  (void)reconcileArgs_.TrySend(self);
}

void Extension::reconcileLoop() {
  while (std::optional<NodeView> self = reconcileArgs_.Recv()) {
    auto [changed, err] = routers_->StartStopWatcher(*self);
    if (err) {
      if (!base::Is(err, ErrNotEnabled)) logf_("error tracking routers: %v", err);
    } else if (changed) {
      if (std::shared_ptr<Client> c = GetClient()) c->NeedsRefresh();
    }
  }
}

base::Error Extension::Shutdown() {
  if (std::exchange(shutDown_, true)) return nullptr;
  {
    std::lock_guard lk(reconcileMu_);
    reconcileClosed_ = true;
    reconcileArgs_.Close();
  }
  if (ec_) ec_->Close();
  if (routers_) (void)routers_->Close();
  if (reconcileThread_) reconcileThread_->join();
  std::shared_ptr<Client> c = GetClient();
  base::Error err = c ? c->Close() : nullptr;
  if (startThread_) startThread_->join();
  return err;
}

}  // namespace feature::routecheck

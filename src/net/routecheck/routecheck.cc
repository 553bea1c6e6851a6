/*
 * Probes the routers that share a prefix and keeps the newest outcome as a shared Report. A
 * one-slot signal channel feeds the loop in Start, which first stores a provisional report built
 * from the map, then calls Refresh; that goes through ProbeAllHARouters to Probe. Inside Probe,
 * ping callbacks and context timers fill in their own slot and push its index to a channel, while
 * the probing thread alone builds the report. mu_ covers the stored report and the
 * map-availability channel, and is not held while pinging or waiting.
 */
#include "net/routecheck/routecheck.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/format.h"
#include "envknob/envknob.h"
#include "larkcfg/nodecap/nodecap.h"
#include "net/netmon/netmon.h"
#include "net/traffic/traffic.h"
#include "types/netmap/netmap.h"
#include "util/clientmetric/clientmetric.h"

namespace net::routecheck {
namespace {

using base::netip::Addr;
using base::netip::Prefix;
using larkcfg::NodeID;
using larkcfg::NodeView;

const envknob::Knob<bool> kDebug = envknob::RegisterBool("LK_DEBUG_ROUTECHECK");
const envknob::Knob<types::opt::Bool> kForce =
    envknob::RegisterOptBool("LK_DEBUG_FORCE_CLIENT_SIDE_REACHABILITY_ROUTECHECK");

struct metrics {
  util::clientmetric::Metric* probe = util::clientmetric::NewCounter("routecheck_probe");
  util::clientmetric::Metric* ping = util::clientmetric::NewCounter("routecheck_ping");
  util::clientmetric::Metric* reachable =
      util::clientmetric::NewCounter("routecheck_ping_reachable");
  util::clientmetric::Metric* timeout = util::clientmetric::NewCounter("routecheck_ping_timeout");
  util::clientmetric::Metric* error = util::clientmetric::NewCounter("routecheck_ping_error");
  util::clientmetric::Metric* refresh = util::clientmetric::NewCounter("routecheck_refresh");
  util::clientmetric::Metric* needsRefresh =
      util::clientmetric::NewCounter("routecheck_needs_refresh");
};
// The counters are created on the first call, not during static initialisation, and just once even
// if several threads race to it.
metrics& m() {
  static metrics ms;
  return ms;
}

// With the 5 s timeout below, 12 silent routers go out as 5, 5 and 2, so such a run takes about 15
// s.
constexpr int kRefreshLimit = 5;
constexpr base::Duration kLoopPingTimeout = 5 * base::Second;

struct families {
  bool v4 = false, v6 = false;
  bool any() const { return v4 || v6; }
};

// An invalid self or one without addresses gives neither family; Probe and bootstrap then produce
// no report.
families supportsIPVersions(const NodeView& self) {
  families f;
  if (!self.Valid() || !self.get()->Addresses) return f;
  for (const Prefix& p : *self.get()->Addresses) {
    if (p.Addr().Is4()) f.v4 = true;
    if (p.Addr().Is6()) f.v6 = true;
  }
  return f;
}

std::optional<Addr> addrPicker(families f, const larkcfg::Node& n) {
  if (!n.Addresses) return std::nullopt;
  for (const Prefix& p : *n.Addresses) {
    if ((f.v4 && p.Addr().Is4()) || (f.v6 && p.Addr().Is6())) return p.Addr();
  }
  return std::nullopt;
}

Node nodeOf(const larkcfg::Node& n, const Addr& a, std::vector<Prefix> routes) {
  return Node{.ID = n.ID, .Name = n.Name, .Addr = a, .Routes = std::move(routes)};
}

// One ping of a run: ends once, by its result or by the end of its context.
struct pingSlot {
  NodeView node;
  Addr addr;
  std::vector<Prefix> routes;
  base::Context ctx;
  base::CancelFunc cancel;
  std::function<bool()> stopAfter;
  // Settles the race between the ping callback and the context's end: whoever flips it first
  // writes result or err and pushes the index, and the loser touches nothing.
  std::atomic<bool> ended{false};
  std::optional<vav::ipnstate::PingResult> result;  // written by the one that ends the slot
  base::Error err;
};

}  // namespace

void NodeSet::MarshalJSON(base::json::Writer& w) const {
  if (Nodes.empty()) return w.Null();
  std::vector<Node> list;
  list.reserve(Nodes.size());
  for (const auto& [id, n] : Nodes) list.push_back(n);
  std::string out;
  if (base::Error err = base::json::AppendMarshal(out, list, w.options())) return w.SetError(err);
  w.Raw(out);
}

// Decodes into a separate list first, so input that fails to parse leaves Nodes as it was; a JSON
// null also changes nothing.
base::Error NodeSet::UnmarshalJSON(std::string_view raw) {
  std::optional<std::vector<Node>> list;
  if (base::Error err = base::json::Unmarshal(raw, list)) return err;
  if (!list) return nullptr;
  for (Node& n : *list) Nodes[n.ID] = std::move(n);
  return nullptr;
}

// The order of the tests matters, because a router that answered is in LastProbed as well. A
// provisional report has an empty LastProbed and so never says Unreachable.
Reachability Report::IsReachable(NodeID id) const {
  if (Reachable.Nodes.contains(id)) return Reachability::Reachable;
  if (LastProbed.contains(id)) return Reachability::Unreachable;
  return Reachability::Unknown;
}

bool IsEnabled(const NodeView& self) {
  // A set knob is returned before the view is looked at; validity and capabilities count when it
  // is unset.
  if (std::optional<bool> forced = kForce().Get()) return *forced;
  if (!self.Valid()) return false;
  return self.HasCap(larkcfg::nodecap::kClientSideReachability) &&
         self.HasCap(larkcfg::nodecap::kClientSideReachabilityRoutecheck);
}

std::vector<Prefix> Routes(const larkcfg::Node& n) {
  std::vector<Prefix> out;
  if (!n.AllowedIPs) return out;
  for (const Prefix& p : *n.AllowedIPs) {
    bool own = false;
    if (n.Addresses) {
      for (const Prefix& a : *n.Addresses) {
        if (a.Addr() == p.Addr() && a.Bits() == p.Bits()) own = true;
      }
    }
    if (!own) out.push_back(p);
  }
  return out;
}

RoutersByPrefix GroupRoutersByPrefix(const std::vector<NodeView>& peers) {
  RoutersByPrefix out;
  for (const NodeView& p : peers) {
    if (!p.Valid()) continue;
    // A peer with several routes is listed once under each, so callers that want distinct routers
    // must remove duplicates.
    for (const Prefix& r : Routes(*p.get())) out[r].push_back(p);
  }
  return out;
}

Client::Client(const base::Context& ctx, types::logger::Logf logf, NodeBackender* nb, NetMapper* nm,
               Pinger* pinger)
    : logf_(logf ? std::move(logf) : types::logger::StderrLogf()),
      nb_(nb),
      nm_(nm),
      pinger_(pinger),
      hasNetMap_(base::Chan<std::monostate>()) {
  // A child context lets Close stop this client without cancelling the caller's context.
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
}

// Close does not wait for Start to return, so the thread running Start must keep the client alive
// until it does.
Client::~Client() { (void)Close(); }

base::Result<std::shared_ptr<Client>> Client::NewClient(const base::Context& ctx,
                                                        types::logger::Logf logf, NodeBackender* nb,
                                                        NetMapper* nm, Pinger* pinger) {
  if (nb == nullptr) return base::Unexpected(base::NewError("NodeBackender must be set"));
  if (nm == nullptr) return base::Unexpected(base::NewError("NetMapper must be set"));
  if (pinger == nullptr) return base::Unexpected(base::NewError("Pinger must be set"));
  return std::shared_ptr<Client>(new Client(ctx, std::move(logf), nb, nm, pinger));
}

template <class... A>
void Client::vlogf(std::string_view format, const A&... args) const {
  if (Verbose || kDebug()) logf_(format, args...);
}

base::Error Client::Start() {
  if (base::Error err = ctx_.Err()) return err;
  // Set at the start and again whenever the map disappears, so a provisional report is built once
  // per period with a map, not before every run.
  bool wantBootstrap = true;
  for (;;) {
    bool stop = false;
    base::Select(base::Recv(needsRefresh_, [](std::monostate, bool) {}),
                 base::OnDone(ctx_, [&] { stop = true; }));
    if (stop) return nullptr;
    std::shared_ptr<const types::netmap::NetworkMap> nm = nm_->NetMapWithPeers();
    if (!nm) {
      // Without a map the old report no longer describes known peers, so GetReport returns null
      // until a map is back and another signal arrives.
      std::lock_guard lk(mu_);
      report_.reset();
      wantBootstrap = true;
      continue;
    }
    if (wantBootstrap) {
      // Stored before the run begins, so GetReport has an answer during the seconds the pings
      // take.
      std::shared_ptr<const Report> b = bootstrap(nm.get());
      std::lock_guard lk(mu_);
      report_ = std::move(b);
    }
    // A failed run is logged and the loop goes on; the stored report stays until a later signal
    // brings a successful run.
    if (auto r = Refresh(ctx_, kLoopPingTimeout); !r) logf_("%v", r.error());
    wantBootstrap = false;
  }
}

base::Error Client::Close() {
  if (cancel_) cancel_();
  std::optional<base::Chan<std::monostate>> c;
  {
    std::lock_guard lk(mu_);
    // Taking the channel out under the lock means one caller closes it, however often Close runs.
    // The empty optional also tells waitForNetMap and NotifyNetMapAvailable that the client is
    // closed.
    c = std::exchange(hasNetMap_, std::nullopt);
  }
  if (c) c->Close();
  return nullptr;
}

void Client::NeedsRefresh() {
  if (!IsEnabled(nb_->NodeBackend().Self())) return;
  // The loop empties the slot before it starts a run, so a request made during a run is kept and
  // causes one more. Requests absorbed by a full slot are not counted.
  if (needsRefresh_.TrySend(std::monostate{})) {
    m().needsRefresh->Add(1);
    vlogf("report needs refresh");
  }
}

// The ID lists are ignored: any peer change asks for a full run.
void Client::NeedsIncrRefresh(const std::vector<NodeID>&, const std::vector<NodeID>&,
                              const std::vector<NodeID>&) {
  NeedsRefresh();
}

void Client::WatchForNetMonRebind(const net::netmon::ChangeDelta& change) {
  if (change.RebindLikelyRequired) NeedsRefresh();
}

void Client::NotifyNetMapAvailable() {
  if (!nm_->NetMapNoPeers()) return;
  std::optional<base::Chan<std::monostate>> old;
  {
    std::lock_guard lk(mu_);
    if (!hasNetMap_) return;
    // A fresh channel goes in before the old one is closed, so later waiters block again if the
    // map has gone, and no channel is closed twice.
    old = std::exchange(hasNetMap_, base::Chan<std::monostate>());
  }
  old->Close();
}

std::shared_ptr<const Report> Client::GetReport() const {
  std::lock_guard lk(mu_);
  return report_;
}

base::Result<std::shared_ptr<const types::netmap::NetworkMap>> Client::waitForNetMap(
    const base::Context& ctx) {
  for (;;) {
    std::optional<base::Chan<std::monostate>> avail;
    {
      std::lock_guard lk(mu_);
      // The channel must be fetched before the map is checked. If the map arrives between the
      // check and the wait, the fetched channel is closed and the wait ends at once; fetched
      // afterwards, it could be the replacement, and the wakeup would be missed.
      avail = hasNetMap_;
    }
    if (!avail) return base::Unexpected(base::NewError("routecheck client closed"));
    if (auto nm = nm_->NetMapNoPeers()) return nm;
    base::Error err;
    // A wakeup is just a hint: the loop checks for closure and for the map again.
    base::Select(base::Recv(*avail, [](std::monostate, bool) {}),
                 base::OnDone(ctx, [&] { err = ctx.Err(); }),
                 base::OnDone(ctx_, [&] { err = ctx_.Err(); }));
    if (err) return base::Unexpected(err);
  }
}

routecheck::RoutersByPrefix Client::RoutersByPrefix() {
  return GroupRoutersByPrefix(nb_->NodeBackend().Peers());
}

base::Result<std::shared_ptr<const Report>> Client::ProbeAllHARouters(const base::Context& ctx,
                                                                      int limit,
                                                                      base::Duration timeout) {
  // The map supplies the self ID below; the routers themselves come from the node backend.
  auto nm = waitForNetMap(ctx);
  if (!nm) return base::Unexpected(nm.error());
  routecheck::RoutersByPrefix byPrefix = RoutersByPrefix();
  std::vector<NodeView> ha;
  for (const auto& [prefix, routers] : byPrefix) {
    if (routers.size() > 1) ha.insert(ha.end(), routers.begin(), routers.end());
  }
  // A router sharing three prefixes was added three times. Sorting by ID puts its copies side by
  // side, which std::unique needs to drop them.
  std::sort(ha.begin(), ha.end(),
            [](const NodeView& a, const NodeView& b) { return a.get()->ID < b.get()->ID; });
  ha.erase(
      std::unique(ha.begin(), ha.end(),
                  [](const NodeView& a, const NodeView& b) { return a.get()->ID == b.get()->ID; }),
      ha.end());
  NodeID self = (*nm)->SelfNode.Valid() ? (*nm)->SelfNode.get()->ID : NodeID();
  // Replaces the ID order with one by traffic score, which decides who is pinged first when the
  // limit holds some back.
  net::traffic::ScoresFor(self, ha).SortNodes(ha);
  return Probe(ctx, ha, limit, timeout);
}

base::Result<std::shared_ptr<const Report>> Client::Probe(const base::Context& ctx,
                                                          const std::vector<NodeView>& nodes,
                                                          int limit, base::Duration timeout) {
  families fam = supportsIPVersions(nb_->NodeBackend().Self());
  // A null report without an error means nothing could be tried; Refresh then leaves the stored
  // report alone.
  if (!fam.any()) return std::shared_ptr<const Report>();
  m().probe->Add(1);
  auto rep = std::make_shared<Report>();
  auto [runCtx, runCancel] = base::WithCancel(ctx);
  // Slots push their index here when they end; room for every slot, so no push waits.
  base::Chan<size_t> ended(nodes.size() + 1);
  std::vector<std::shared_ptr<pingSlot>> slots;
  size_t running = 0;

  // Runs on the probing thread through waitOne, so rep, slots and running need no lock. The index
  // is received after the winner wrote err or result, so both can be read here.
  auto finish = [&](size_t i) {
    pingSlot& s = *slots[i];
    // Dropping both breaks the slot's reference cycle through its context callback.
    if (auto stop = std::exchange(s.stopAfter, nullptr)) stop();
    if (auto cancel = std::exchange(s.cancel, nullptr)) cancel();
    std::string id = s.node.get()->ID.String();
    bool ok = false;
    if (s.err) {
      if (base::Is(s.err, base::DeadlineExceeded)) {
        vlogf("ping %s (%s): timed out", s.addr, id);
        m().timeout->Add(1);
      } else {
        vlogf("ping %s (%s): error: %v", s.addr, id, s.err);
        m().error->Add(1);
      }
    } else if (!s.result) {
      vlogf("ping %s (%s): error: no response", s.addr, id);
      m().error->Add(1);
    } else if (!s.result->Err.empty()) {
      // The pinger reports its own failures this way (no such peer, expired key): no answer.
      vlogf("ping %s (%s): result: %f ms (err: %v)", s.addr, id, s.result->LatencySeconds * 1000,
            s.result->Err);
      m().error->Add(1);
    } else {
      vlogf("ping %s (%s): result: %f ms", s.addr, id, s.result->LatencySeconds * 1000);
      m().reachable->Add(1);
      ok = true;
    }
    base::Time now = base::Now();
    // Recorded whatever the outcome; a router in here but not in Reachable reads as Unreachable.
    rep->LastProbed[s.node.get()->ID] = now;
    if (ok) {
      rep->Reachable.Nodes.try_emplace(s.node.get()->ID, nodeOf(*s.node.get(), s.addr, s.routes));
    }
    running--;
  };
  auto waitOne = [&] {
    std::optional<size_t> i = ended.Recv();
    if (i) finish(*i);
  };

  for (const NodeView& n : nodes) {
    if (!n.Valid()) continue;
    std::optional<Addr> a = addrPicker(fam, *n.get());
    if (!a) continue;
    std::vector<Prefix> routes = Routes(*n.get());
    // Counted as reachable without a ping, so it takes no place under the limit.
    if (n.get()->IsWireGuardOnly) {
      rep->LastProbed[n.get()->ID] = base::Now();
      rep->Reachable.Nodes.try_emplace(n.get()->ID, nodeOf(*n.get(), *a, std::move(routes)));
      continue;
    }
    while (limit > 0 && running >= size_t(limit)) waitOne();
    auto s = std::make_shared<pingSlot>();
    s->node = n;
    s->addr = *a;
    s->routes = std::move(routes);
    // The clock starts after the wait for a free place, so queueing does not use up a node's
    // timeout.
    std::tie(s->ctx, s->cancel) = base::WithTimeout(runCtx, timeout);
    size_t idx = slots.size();
    // The slot is stored before either callback is registered, so a pushed index always finds it.
    // The callbacks hold the slot itself, since this vector may reallocate as it grows.
    slots.push_back(s);
    running++;
    m().ping->Add(1);
    // Whichever comes first (the result or the end of the slot's context) ends the slot.
    s->stopAfter = base::AfterFunc(s->ctx, [s, ended, idx] {
      if (s->ended.exchange(true)) return;
      s->err = s->ctx.Err();
      ended.TrySend(idx);
    });
    // The captures are by value because the answer may come after Probe has returned; it then
    // finds the slot ended and is dropped.
    pinger_->Ping(*a, "disco", 0, [s, ended, idx](std::optional<vav::ipnstate::PingResult> r) {
      if (s->ended.exchange(true)) return;
      s->result = std::move(r);
      ended.TrySend(idx);
    });
  }
  while (running > 0) waitOne();
  runCancel();
  rep->Done = base::Now();
  return std::shared_ptr<const Report>(std::move(rep));
}

base::Result<std::shared_ptr<const Report>> Client::Refresh(const base::Context& ctx,
                                                            base::Duration timeout) {
  m().refresh->Add(1);
  vlogf("refreshing report");
  auto r = ProbeAllHARouters(ctx, kRefreshLimit, timeout);
  if (!r) return base::Unexpected(base::Errorf("error refreshing routers: %w", r.error()));
  if (!*r) return std::shared_ptr<const Report>();
  std::lock_guard lk(mu_);
  // Runs may overlap when Refresh is also called from outside the loop. A run that ended at second
  // 5 does not replace a report from second 7, and on a tie the stored one stays.
  if (report_ && !report_->Done.Before((*r)->Done)) return report_;
  report_ = *r;
  vlogf("saved new report at %v", report_->Done);
  return report_;
}

std::shared_ptr<const Report> Client::bootstrap(const types::netmap::NetworkMap* nm) const {
  if (nm == nullptr) return nullptr;
  families fam = supportsIPVersions(nm->SelfNode);
  if (!fam.any()) return nullptr;
  auto rep = std::make_shared<Report>();
  for (const auto& [prefix, routers] : GroupRoutersByPrefix(nm->Peers)) {
    if (routers.size() < 2) continue;
    for (const NodeView& r : routers) {
      const larkcfg::Node& n = *r.get();
      // An unset Online flag counts as offline here.
      if (!n.Online || !*n.Online) continue;
      std::optional<Addr> a = addrPicker(fam, n);
      if (!a) continue;
      // A router met again under another prefix keeps its first entry, which already holds all its
      // routes.
      rep->Reachable.Nodes.try_emplace(n.ID, nodeOf(n, *a, Routes(n)));
    }
  }
  rep->Done = base::Now();
  vlogf("bootstrapped report from netmap at %v", rep->Done);
  return rep;
}

}  // namespace net::routecheck

#include "net/routemanager/routemanager.h"

#include <algorithm>
#include <mutex>

#include "base/errors.h"
#include "net/lkaddr/lkaddr.h"

namespace net::routemanager {
namespace {

constexpr uint8_t kSelf = 1, kRoute = 2, kExtra = 4;

bool IsExitRoute(const Prefix& p) { return p.Bits() == 0; }

bool HasAttrs(const Mutation::PeerView& v) { return v.Jailed || v.MasqAddr4 || v.MasqAddr6; }

bool SameRoute(const Mutation::PeerView& a, const Mutation::PeerView& b) {
  return a.Key == b.Key && a.Jailed == b.Jailed && a.MasqAddr4 == b.MasqAddr4 &&
         a.MasqAddr6 == b.MasqAddr6;
}

std::shared_ptr<const PeerRoute> RouteOf(const Mutation::PeerView& v) {
  auto r = std::make_shared<PeerRoute>();
  r->Key = v.Key;
  r->Jailed = v.Jailed;
  r->MasqAddr4 = v.MasqAddr4;
  r->MasqAddr6 = v.MasqAddr6;
  return r;
}

enum class Kind { Plain, Mesh4, Mesh6 };

Kind Classify(const Prefix& p) {
  if (p.IsSingleIP() && p.Addr().Is4() && net::lkaddr::CGNATRange().Contains(p.Addr())) {
    return Kind::Mesh4;
  }
  if (p.IsSingleIP() && p.Addr().Is6() && net::lkaddr::LarkspireULARange().Contains(p.Addr())) {
    return Kind::Mesh6;
  }
  return Kind::Plain;
}

const Prefix& All4() {
  static const Prefix p = *base::netip::ParsePrefix("0.0.0.0/0");
  return p;
}
const Prefix& All6() {
  static const Prefix p = *base::netip::ParsePrefix("::/0");
  return p;
}

}  // namespace

// ---- Mutation

void Mutation::checkOpen() const {
  if (finished_) base::Fatal("routemanager: use of finished Mutation");
}

void Mutation::UpsertPeer(const larkcfg::NodeView& nv) {
  checkOpen();
  const larkcfg::Node& n = *nv;
  PeerView v;
  v.ID = n.ID;
  v.Key = n.Key;
  v.Jailed = n.IsJailed;
  v.MasqAddr4 = n.SelfNodeV4MasqAddrForThisPeer;
  v.MasqAddr6 = n.SelfNodeV6MasqAddrForThisPeer;
  // A peer that cannot be reached carries nothing.
  const bool unreachable = n.DiscoKey.IsZero() && n.HomeVARU == 0 && !n.IsWireGuardOnly;
  if (!n.Expired && !unreachable && n.AllowedIPs) {
    for (const Prefix& p : *n.AllowedIPs) {
      bool self = p.IsSingleIP() && net::lkaddr::IsLarkspireIP(p.Addr());
      if (!self && n.Addresses) {
        self = std::find(n.Addresses->begin(), n.Addresses->end(), p) != n.Addresses->end();
      }
      (self ? v.SelfAddrs : v.Routes).push_back(p);
    }
  }
  ops_.emplace_back(std::move(v));
}

void Mutation::RemovePeer(NodeID id) {
  checkOpen();
  ops_.emplace_back(id);
}

void Mutation::SetPrefs(const Prefs& p) {
  checkOpen();
  ops_.emplace_back(p);
}

void Mutation::SetLarknetConfig(const LarknetConfig& c) {
  checkOpen();
  ops_.emplace_back(c);
}

void Mutation::SetExtraAllowedIPs(std::map<NodeID, std::vector<Prefix>> extras) {
  checkOpen();
  ops_.emplace_back(std::move(extras));
}

std::optional<PeersWithRouteChanges> Mutation::Commit() {
  checkOpen();
  finished_ = true;
  uint64_t expected = gen_;
  if (!rm_->txGen_.compare_exchange_strong(expected, gen_ + 1)) {
    base::Fatal("routemanager: concurrent Begin/Commit detected: caller must serialize mutations");
  }
  std::lock_guard lock(rm_->mu_);
  if (ops_.empty()) return std::nullopt;
  return rm_->commitLocked(ops_);
}

// ---- RouteManager

RouteManager::RouteManager(types::logger::Logf logf) : logf_(std::move(logf)) {
  outbound_.Store(std::make_shared<const Table>());
  osRoutes_.Store(std::make_shared<const OSRouteSet>());
}

Mutation RouteManager::Begin() {
  Mutation m;
  m.rm_ = this;
  m.gen_ = txGen_.load();
  return m;
}

RouteManager::Contribs RouteManager::contributionsLocked(const PeerView& v) const {
  Contribs c;
  auto add = [&](const Prefix& raw, uint8_t flag) {
    // Normalise: unmap, drop the zone, keep the length; skip host bits.
    Prefix p = base::netip::PrefixFrom(raw.Addr().Unmap().WithZone(""), raw.Bits());
    if (!p.IsValid() || p != p.Masked()) {
      logf_("routemanager: prefix %s from %s has non-address bits set; expected %s; skipping",
            raw.String(), v.Key.ShortString(), raw.Masked().String());
      return;
    }
    c[p] |= flag;
  };
  for (const auto& p : v.SelfAddrs) add(p, kSelf);
  for (const auto& p : v.Routes) add(p, kRoute);
  if (!c.empty()) {
    if (auto it = extras_.find(v.ID); it != extras_.end()) {
      for (const auto& p : it->second) add(p, kExtra);
    }
  }
  return c;
}

bool RouteManager::eligibleLocked(NodeID id, uint8_t flags, const Prefix& x, bool* osRoute) const {
  *osRoute = false;
  const bool disabledSelf = x.Addr().Is4() && cfg_.DisableIPv4;
  if ((flags & kSelf) && !disabledSelf) {
    *osRoute = true;
    return true;
  }
  // IPv4 addresses of a peer under DisableIPv4 are treated like any other route.
  if ((flags & kRoute) || (flags & kSelf)) {
    bool ok = IsExitRoute(x) ? (prefs_.ExitNodeID != NodeID() && prefs_.ExitNodeID == id)
                             : prefs_.RouteAll;
    *osRoute = ok;
    return ok;
  }
  return (flags & kExtra) != 0;
}

std::pair<std::shared_ptr<const PeerRoute>, bool> RouteManager::desiredForLocked(
    const Prefix& x) const {
  auto it = byPrefix_.find(x);
  if (it == byPrefix_.end()) return {nullptr, false};
  std::shared_ptr<const PeerRoute> winner;
  bool os = false;
  for (const auto& [id, flags] : it->second) {  // ascending NodeID: the first eligible wins
    bool o;
    if (!eligibleLocked(id, flags, x, &o)) continue;
    if (!winner) {
      auto r = routes_.find(id);
      if (r != routes_.end()) winner = r->second;
    }
    os |= o;
  }
  return {winner, os};
}

std::vector<Prefix> RouteManager::allowedLocked(NodeID id) const {
  std::vector<Prefix> out;
  auto it = peers_.find(id);
  if (it == peers_.end()) return out;
  for (const auto& [p, flags] : contributionsLocked(it->second)) {
    bool os;
    if (eligibleLocked(id, flags, p, &os)) out.push_back(p);
  }
  net::lkaddr::SortPrefixes(out);
  return out;
}

std::optional<std::vector<Prefix>> RouteManager::PeerAllowedIPs(NodeID id) {
  std::lock_guard lock(mu_);
  auto out = allowedLocked(id);
  if (out.empty()) return std::nullopt;
  return out;
}

void RouteManager::recordLocked(NodeID id, std::map<NodeID, Before>& before) const {
  if (before.count(id)) return;
  Before b;
  if (auto it = peers_.find(id); it != peers_.end()) {
    b.known = true;
    b.key = it->second.Key;
    b.list = allowedLocked(id);
  }
  before[id] = std::move(b);
}

void RouteManager::diffLocked(NodeID id, const Contribs& oldc, const Contribs& newc, bool newRoute,
                              std::unordered_set<Prefix>& dirty) {
  for (const auto& [p, f] : oldc) {
    auto n = newc.find(p);
    if (n == newc.end() || n->second != f) {
      auto bp = byPrefix_.find(p);
      if (bp != byPrefix_.end()) {
        bp->second.erase(id);
        if (bp->second.empty()) byPrefix_.erase(bp);
      }
      dirty.insert(p);
    } else if (newRoute) {
      dirty.insert(p);
    }
  }
  for (const auto& [p, f] : newc) {
    auto o = oldc.find(p);
    if (o == oldc.end() || o->second != f) {
      byPrefix_[p][id] = f;
      dirty.insert(p);
    }
  }
}

void RouteManager::applyUpsertLocked(const PeerView& v, std::unordered_set<Prefix>& dirty) {
  auto newc = contributionsLocked(v);
  auto old = peers_.find(v.ID);
  bool newRoute = old == peers_.end() || !SameRoute(old->second, v);
  if (newRoute) routes_[v.ID] = RouteOf(v);
  if (old != peers_.end() && HasAttrs(old->second)) attrPeers_--;
  if (HasAttrs(v)) attrPeers_++;
  if (old == peers_.end()) {
    for (const auto& [p, f] : newc) {
      byPrefix_[p][v.ID] = f;
      dirty.insert(p);
    }
  } else {
    diffLocked(v.ID, contributionsLocked(old->second), newc, newRoute, dirty);
  }
  peers_[v.ID] = v;
}

void RouteManager::applyRemoveLocked(NodeID id, std::unordered_set<Prefix>& dirty) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  for (const auto& [p, f] : contributionsLocked(it->second)) {
    auto bp = byPrefix_.find(p);
    if (bp != byPrefix_.end()) {
      bp->second.erase(id);
      if (bp->second.empty()) byPrefix_.erase(bp);
    }
    dirty.insert(p);
  }
  if (HasAttrs(it->second)) attrPeers_--;
  peers_.erase(it);
  routes_.erase(id);
}

void RouteManager::handleExtrasLocked(NodeID id, const std::vector<Prefix>& list,
                                      std::unordered_set<Prefix>& dirty) {
  auto cur = extras_.find(id);
  const std::vector<Prefix> empty;
  if ((cur == extras_.end() ? empty : cur->second) == list) return;
  auto peer = peers_.find(id);
  Contribs oldc;
  if (peer != peers_.end()) oldc = contributionsLocked(peer->second);
  if (list.empty()) {
    extras_.erase(id);
  } else {
    extras_[id] = list;
  }
  if (peer != peers_.end()) diffLocked(id, oldc, contributionsLocked(peer->second), false, dirty);
}

std::optional<PeersWithRouteChanges> RouteManager::commitLocked(std::vector<Mutation::Op>& ops) {
  std::map<NodeID, Before> before;
  std::unordered_set<Prefix> dirty;
  bool rebuild = false;
  auto recordAll = [&] {
    for (const auto& [id, v] : peers_) recordLocked(id, before);
  };
  for (auto& op : ops) {
    if (auto* v = std::get_if<PeerView>(&op)) {
      recordLocked(v->ID, before);
      applyUpsertLocked(*v, dirty);
    } else if (auto* id = std::get_if<NodeID>(&op)) {
      recordLocked(*id, before);
      applyRemoveLocked(*id, dirty);
    } else if (auto* p = std::get_if<Prefs>(&op)) {
      if (*p != prefs_) {
        recordAll();
        prefs_ = *p;
        rebuild = true;
      }
    } else if (auto* c = std::get_if<LarknetConfig>(&op)) {
      if (*c != cfg_) {
        recordAll();
        cfg_ = *c;
        rebuild = true;
      }
    } else if (auto* m = std::get_if<std::map<NodeID, std::vector<Prefix>>>(&op)) {
      for (const auto& [id, l] : extras_) recordLocked(id, before);
      for (const auto& [id, l] : *m) recordLocked(id, before);
      std::vector<NodeID> gone;
      for (const auto& [id, l] : extras_) {
        if (!m->count(id)) gone.push_back(id);
      }
      for (NodeID id : gone) handleExtrasLocked(id, {}, dirty);
      for (const auto& [id, l] : *m) handleExtrasLocked(id, l, dirty);
    }
  }
  if (rebuild) {
    rebuildAllLocked();
  } else if (!dirty.empty()) {
    applyDirtyLocked(dirty);
  }

  PeersWithRouteChanges out;
  for (const auto& [id, b] : before) {
    auto it = peers_.find(id);
    if (it != peers_.end()) {
      auto now = allowedLocked(id);
      if (b.known && b.key != it->second.Key) {
        if (!b.list.empty()) out[b.key] = {};
        if (!now.empty()) out[it->second.Key] = now;
      } else if (now != b.list) {
        out[it->second.Key] = now;
      }
    } else if (b.known && !b.list.empty()) {
      out[b.key] = {};
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void RouteManager::applyDirtyLocked(const std::unordered_set<Prefix>& dirty) {
  auto curTable = outbound_.Load();
  auto curOS = osRoutes_.Load();
  std::optional<TableBuilder> tb;
  std::optional<OSRouteSet> os;
  auto setOS = [&](const Prefix& p, bool on) {
    if ((curOS->count(p) != 0) == on && !os) return;
    if (!os) os.emplace(*curOS);
    if (on) {
      os->insert(p);
    } else {
      os->erase(p);
    }
  };
  std::vector<Prefix> noted;
  for (const Prefix& x : dirty) {
    auto [winner, flag] = desiredForLocked(x);
    if (prefs_.ExitNodeSelected && IsExitRoute(x)) flag = true;
    const PeerRoute* have = curTable->Get(x);
    if (have != winner.get()) {
      if (!tb) tb.emplace(*curTable);
      if (winner) {
        tb->Insert(x, winner);
      } else {
        tb->Delete(x);
      }
    }
    switch (Classify(x)) {
      case Kind::Plain:
        setOS(x, flag);
        break;
      case Kind::Mesh4:
        if (flag) {
          cgnatPfxs_.insert(x);
        } else {
          cgnatPfxs_.erase(x);
        }
        noted.push_back(x);
        break;
      case Kind::Mesh6:
        if (flag) {
          ulaPfxs_.insert(x);
        } else {
          ulaPfxs_.erase(x);
        }
        break;
    }
  }
  setOS(net::lkaddr::LarkspireULARange(), !ulaPfxs_.empty());
  const bool coarse = cgnatPfxs_.size() > threshold();
  if (coarse != coarseCGNAT_) {
    coarseCGNAT_ = coarse;
    for (const auto& p : cgnatPfxs_) setOS(p, !coarse);
    setOS(net::lkaddr::CGNATRange(), coarse);
  }
  for (const auto& p : noted) setOS(p, !coarseCGNAT_ && cgnatPfxs_.count(p));
  if (tb) outbound_.Store(tb->Build());
  if (os && *os != *curOS) osRoutes_.Store(std::make_shared<const OSRouteSet>(std::move(*os)));
}

void RouteManager::rebuildAllLocked() {
  TableBuilder tb;
  OSRouteSet os;
  cgnatPfxs_.clear();
  ulaPfxs_.clear();
  for (const auto& [x, contribs] : byPrefix_) {
    auto [winner, flag] = desiredForLocked(x);
    if (!winner) continue;
    tb.Insert(x, winner);
    if (!flag) continue;
    switch (Classify(x)) {
      case Kind::Plain:
        os.insert(x);
        break;
      case Kind::Mesh4:
        cgnatPfxs_.insert(x);
        break;
      case Kind::Mesh6:
        ulaPfxs_.insert(x);
        break;
    }
  }
  if (prefs_.ExitNodeSelected) {
    os.insert(All4());
    os.insert(All6());
  }
  if (!ulaPfxs_.empty()) os.insert(net::lkaddr::LarkspireULARange());
  coarseCGNAT_ = cgnatPfxs_.size() > threshold();
  if (coarseCGNAT_) {
    os.insert(net::lkaddr::CGNATRange());
  } else {
    os.insert(cgnatPfxs_.begin(), cgnatPfxs_.end());
  }
  auto table = tb.Build();
  auto cur = outbound_.Load();
  bool changed = table->Size() != cur->Size();
  if (!changed) {
    // Same size: changed when any entry differs.
    for (const auto& [x, c] : byPrefix_) {
      if (table->Get(x) != cur->Get(x)) changed = true;
    }
  }
  if (changed) outbound_.Store(std::move(table));
  if (os != *osRoutes_.Load()) osRoutes_.Store(std::make_shared<const OSRouteSet>(std::move(os)));
}

}  // namespace net::routemanager

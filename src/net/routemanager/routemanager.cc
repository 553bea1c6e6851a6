#include "net/routemanager/routemanager.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/defer.h"
#include "base/errors.h"
#include "base/workerpool.h"
#include "net/lkaddr/lkaddr.h"

namespace net::routemanager {
namespace {

constexpr uint8_t kSelf = 1, kRoute = 2, kExtra = 4;

bool IsExitRoute(const Prefix& p) { return p.Bits() == 0; }

bool HasAttrs(const PeerRoute& r) { return r.Jailed || r.MasqAddr4 || r.MasqAddr6; }

PeerRoute RouteOf(const Mutation::PeerView& v) {
  const larkcfg::Node& n = *v.Node;
  return PeerRoute{n.Key, n.IsJailed, n.SelfNodeV4MasqAddrForThisPeer,
                   n.SelfNodeV6MasqAddrForThisPeer};
}

enum class Kind { Plain, Mesh4, Mesh6 };

// Mesh addresses as single-address prefixes; contributed prefixes are unmapped and unzoned.
Kind Classify(const Prefix& p) {
  if (!p.IsSingleIP()) return Kind::Plain;
  namespace d = net::lkaddr::detail;
  const base::netip::Addr a = p.Addr();
  if (a.Is4()) {
    return uint32_t(a.Low64()) >> (32 - d::kCGNATBits) == d::kCGNAT4 >> (32 - d::kCGNATBits)
               ? Kind::Mesh4
               : Kind::Plain;
  }
  const bool ula =
      !a.HasZone() && a.High64() >> (64 - d::kULABits) == d::kULAHigh >> (64 - d::kULABits);
  return ula ? Kind::Mesh6 : Kind::Plain;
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

// ---- PeersWithRouteChanges

namespace {

bool KeyLess(const PeersWithRouteChanges::value_type& e, const types::key::NodePublic& k) {
  return e.first < k;
}

}  // namespace

PeersWithRouteChanges& PeersWithRouteChanges::operator=(const PeersWithRouteChanges& o) {
  if (this == &o) return *this;
  pool_ = o.pool_;
  v_ = o.v_;
  // The copied runs point into o's storage: each moves to the same place in this one.
  for (auto& [_, run] : v_) {
    if (!run.empty()) run = PrefixRun(pool_.data() + (run.data() - o.pool_.data()), run.size());
  }
  return *this;
}

PeersWithRouteChanges PeersWithRouteChanges::FromSorted(
    const std::vector<std::pair<types::key::NodePublic, std::vector<Prefix>>>& sorted) {
  PeersWithRouteChanges out;
  size_t n = 0;
  for (const auto& e : sorted) n += e.second.size();
  out.pool_.reserve(n);
  out.v_.reserve(sorted.size());
  for (const auto& [k, list] : sorted) {
    out.v_.emplace_back(k, PrefixRun(out.pool_.data() + out.pool_.size(), list.size()));
    out.pool_.insert(out.pool_.end(), list.begin(), list.end());
  }
  return out;
}

PeersWithRouteChanges::const_iterator PeersWithRouteChanges::find(
    const types::key::NodePublic& k) const {
  auto it = std::lower_bound(v_.begin(), v_.end(), k, KeyLess);
  return it != v_.end() && it->first == k ? it : v_.end();
}

const PrefixRun& PeersWithRouteChanges::at(const types::key::NodePublic& k) const {
  auto it = find(k);
  if (it == v_.end()) base::Fatal("routemanager: no route change for " + k.ShortString());
  return it->second;
}

const PrefixRun& PeersWithRouteChanges::operator[](const types::key::NodePublic& k) {
  auto it = std::lower_bound(v_.begin(), v_.end(), k, KeyLess);
  if (it == v_.end() || it->first != k) it = v_.insert(it, value_type(k, PrefixRun()));
  return it->second;
}

// ---- Mutation

void Mutation::checkOpen() const {
  if (finished_) base::Fatal("routemanager: use of finished Mutation");
}

void Mutation::UpsertPeer(const larkcfg::NodeView& nv) {
  checkOpen();
  // Only the ID is read here: the rest of the node is read by the thread that applies the
  // upsert, which for a large commit is not the staging one.
  ops_.emplace_back(PeerView{.ID = nv->ID, .Node = nv});
  upserts_++;
}

void Mutation::RemovePeer(NodeID id) {
  checkOpen();
  ops_.emplace_back(id);
  removals_++;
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

void Mutation::Reserve(size_t n) {
  checkOpen();
  if (ops_.empty()) {
    std::lock_guard lock(rm_->mu_);
    if (rm_->spareOps_.capacity() >= n) std::swap(ops_, rm_->spareOps_);
  }
  ops_.reserve(n);
}

std::optional<PeersWithRouteChanges> Mutation::Commit() { return Commit(ChangesUse()); }

std::optional<PeersWithRouteChanges> Mutation::Commit(const ChangesUse& use) {
  checkOpen();
  finished_ = true;
  uint64_t expected = gen_;
  if (!rm_->txGen_.compare_exchange_strong(expected, gen_ + 1)) {
    base::Fatal("routemanager: concurrent Begin/Commit detected: caller must serialize mutations");
  }
  std::lock_guard lock(rm_->mu_);
  if (ops_.empty()) return std::nullopt;
  auto out = rm_->commitLocked(*this, use ? &use : nullptr);
  // Large staging storage is kept for the next large commit.
  ops_.clear();
  if (ops_.capacity() > rm_->spareOps_.capacity()) std::swap(ops_, rm_->spareOps_);
  return out;
}

// ---- RouteManager

void RouteManager::ContributorList::insert(Contributor* at, const Contributor& c) {
  static_assert(std::is_trivially_copyable_v<Contributor>);
  size_t i = size_t(at - data());
  if (n_ == cap_) {
    const uint32_t cap = cap_ * 2;
    auto* grown = static_cast<Contributor*>(::operator new(cap * sizeof(Contributor)));
    std::memcpy(static_cast<void*>(grown), data(), n_ * sizeof(Contributor));
    if (cap_ > 1) ::operator delete(heap_);
    heap_ = grown;
    cap_ = cap;
  }
  Contributor* d = data();
  std::memmove(static_cast<void*>(d + i + 1), d + i, (n_ - i) * sizeof(Contributor));
  new (d + i) Contributor(c);
  n_++;
}

void RouteManager::ContributorList::erase(Contributor* at) {
  Contributor* d = data();
  const size_t i = size_t(at - d);
  std::memmove(static_cast<void*>(d + i), d + i + 1, (n_ - i - 1) * sizeof(Contributor));
  n_--;
}

void RouteManager::ContributorList::release() {
  if (cap_ > 1) ::operator delete(heap_);
  cap_ = 1;
  n_ = 0;
}

void RouteManager::ContributorList::take(ContributorList& o) {
  n_ = o.n_;
  cap_ = o.cap_;
  std::memcpy(static_cast<void*>(one_), o.one_, sizeof one_);
  o.cap_ = 1;
  o.n_ = 0;
}

namespace {

// The eight bytes at b as a big-endian number: such numbers compare as the bytes do.
uint64_t LoadBig64(const uint8_t* b) {
  uint64_t v;
  std::memcpy(&v, b, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Sorts (head, position) pairs by the top 33 bits of the head, equal ones keeping their order:
// one counting pass for three 11-bit digits, then one pass per digit, least significant first,
// skipping a digit that every head shares.
void SortByTopOfHead(std::vector<std::pair<uint64_t, uint32_t>>& v,
                     std::vector<std::pair<uint64_t, uint32_t>>& scratch) {
  constexpr int kBits = 11, kDigits = 3, kLow = 64 - kBits * kDigits;
  constexpr size_t kMask = (size_t(1) << kBits) - 1;
  std::array<std::array<uint32_t, kMask + 1>, kDigits> at{};
  for (const auto& e : v) {
    for (int d = 0; d < kDigits; d++) at[size_t(d)][(e.first >> (kLow + kBits * d)) & kMask]++;
  }
  scratch.resize(v.size());
  for (int d = 0; d < kDigits; d++) {
    const int shift = kLow + kBits * d;
    auto& c = at[size_t(d)];
    if (c[(v[0].first >> shift) & kMask] == v.size()) continue;
    uint32_t sum = 0;
    for (uint32_t& n : c) sum += std::exchange(n, sum);
    for (const auto& e : v) scratch[c[(e.first >> shift) & kMask]++] = e;
    v.swap(scratch);
  }
}

// Keeps a list with storage for a later peer's contributions, at most one per known peer so
// that a shrinking mesh keeps no more than it has; false once that many are kept.
template <class List>
bool KeepSpare(std::vector<List>& spare, size_t known, List& c) {
  if (spare.size() >= known) return false;
  if (c.capacity() != 0) spare.push_back(std::move(c));
  return true;
}

// Allowed-IP order, as net::lkaddr::SortPrefixes sorts: family, then length, then address.
// The addresses compare as integers; only equal ones are left to Addr::Compare (zones).
bool AllowedLess(const Prefix& a, const Prefix& b) {
  const base::netip::Addr x = a.Addr(), y = b.Addr();
  if (int m = x.BitLen(), n = y.BitLen(); m != n) return m < n;
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
  if (x.High64() != y.High64()) return x.High64() < y.High64();
  if (x.Low64() != y.Low64()) return x.Low64() < y.Low64();
  return x.Compare(y) < 0;
}

// Prefix order (Prefix::operator<) for the unzoned prefixes the manager holds, as integer
// compares: family, then address, then length.
bool PrefixLess(const Prefix& a, const Prefix& b) {
  const base::netip::Addr x = a.Addr(), y = b.Addr();
  if (int m = x.BitLen(), n = y.BitLen(); m != n) return m < n;
  if (x.High64() != y.High64()) return x.High64() < y.High64();
  if (x.Low64() != y.Low64()) return x.Low64() < y.Low64();
  return a.Bits() < b.Bits();
}

}  // namespace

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

RouteManager::Contribs RouteManager::contributionsLocked(const PeerView& v) {
  Contribs c;
  if (!spareContribs_.empty()) {
    c = std::move(spareContribs_.back());
    spareContribs_.pop_back();
  }
  contributionsInto(v, c);
  return c;
}

void RouteManager::contributionsInto(const PeerView& v, Contribs& c) const {
  c.clear();
  const larkcfg::Node& n = *v.Node;
  // An expired peer, and one that cannot be reached, carries nothing.
  const bool unreachable = n.DiscoKey.IsZero() && n.HomeVARU == 0 && !n.IsWireGuardOnly;
  if (n.Expired || unreachable || !n.AllowedIPs || n.AllowedIPs->empty()) return;
  auto add = [&](const Prefix& raw, uint8_t flag) {
    // Normalise: unmap (a prefix holds no zone), keep the length; skip host bits. Most
    // prefixes are single addresses already in normal form.
    const Prefix p =
        raw.Addr().Is4In6() ? base::netip::PrefixFrom(raw.Addr().Unmap(), raw.Bits()) : raw;
    if (!p.IsValid() || (!p.IsSingleIP() && p != p.Masked())) {
      logf_("routemanager: prefix %s from %s has non-address bits set; expected %s; skipping",
            raw.String(), n.Key.ShortString(), raw.Masked().String());
      return;
    }
    c.push_back({p, flag});
  };
  // A peer's own addresses (any mesh address, or one it lists as its own) and its routes.
  for (const Prefix& p : *n.AllowedIPs) {
    const bool single = p.IsSingleIP();
    bool self = single && net::lkaddr::IsLarkspireIP(p.Addr());
    if (!self && n.Addresses) {
      self = std::find(n.Addresses->begin(), n.Addresses->end(), p) != n.Addresses->end();
    }
    // A single address that is not IPv4-mapped is in normal form already.
    if (single && !p.Addr().Is4In6()) {
      c.push_back({p, self ? kSelf : kRoute});
    } else {
      add(p, self ? kSelf : kRoute);
    }
  }
  if (!c.empty()) {
    if (auto it = extras_.find(v.ID); it != extras_.end()) {
      for (const auto& p : it->second) add(p, kExtra);
    }
  }
  // Lists usually come in allowed-IP order already.
  auto less = [](const Contrib& a, const Contrib& b) { return AllowedLess(a.p, b.p); };
  if (!std::is_sorted(c.begin(), c.end(), less)) std::sort(c.begin(), c.end(), less);
  // One entry per prefix, its flags combined.
  size_t out = 0;
  for (size_t i = 0; i < c.size(); i++) {
    if (out > 0 && c[out - 1].p == c[i].p) {
      c[out - 1].flags |= c[i].flags;
    } else {
      c[out++] = c[i];
    }
  }
  c.resize(out);
}

bool RouteManager::eligible(NodeID id, uint8_t flags, const Prefix& x, const Prefs& prefs,
                            const LarknetConfig& cfg, bool* osRoute) {
  *osRoute = false;
  const bool disabledSelf = x.Addr().Is4() && cfg.DisableIPv4;
  if ((flags & kSelf) && !disabledSelf) {
    *osRoute = true;
    return true;
  }
  // IPv4 addresses of a peer under DisableIPv4 are treated like any other route.
  if ((flags & kRoute) || (flags & kSelf)) {
    bool ok =
        IsExitRoute(x) ? (prefs.ExitNodeID != NodeID() && prefs.ExitNodeID == id) : prefs.RouteAll;
    *osRoute = ok;
    return ok;
  }
  return (flags & kExtra) != 0;
}

void RouteManager::allowedOf(NodeID id, const Contribs& contribs, const Prefs& prefs,
                             const LarknetConfig& cfg, std::vector<Prefix>& out) {
  for (const Contrib& c : contribs) {
    bool os;
    if (eligible(id, c.flags, c.p, prefs, cfg, &os)) out.push_back(c.p);
  }
}

RouteManager::Desired RouteManager::desiredForLocked(const PrefixEntry& e) const {
  Desired d;
  for (const Contributor& c : e.second.list) {  // ascending NodeID: the first eligible wins
    bool o;
    if (!eligible(c.id, c.flags, e.first, prefs_, cfg_, &o)) continue;
    if (d.ver == 0) {
      d.ver = peerSlots_[c.peer].routeVer;
      d.slot = c.peer;
    }
    d.os |= o;
  }
  return d;
}

std::shared_ptr<const Table> RouteManager::buildTableLocked() const {
  TableBuilder tb;
  tb.Reserve(byPrefix_.size());
  for (const PrefixEntry& e : byPrefix_) {
    // Contributed prefixes are valid and masked.
    if (e.second.winner != 0) tb.InsertMasked(e.first, peerSlots_[e.second.winnerSlot].route);
  }
  return tb.Build();
}

std::optional<std::vector<Prefix>> RouteManager::PeerAllowedIPs(NodeID id) {
  std::lock_guard lock(mu_);
  const Peer* peer = peerLocked(id);
  if (!peer) return std::nullopt;
  std::vector<Prefix> out;
  allowedOf(id, peer->contribs, prefs_, cfg_, out);
  if (out.empty()) return std::nullopt;
  return out;
}

RouteManager::PeerRef& RouteManager::recordLocked(NodeID id) {
  auto [it, added] = peerSlot_.try_emplace(id);
  if (added) absentRefs_++;
  recordRefLocked(id, it->second);
  return it->second;
}

void RouteManager::recordRefLocked(NodeID id, PeerRef& r) {
  if (r.rec < before_.size() && before_[r.rec].id == id) return;
  r.rec = uint32_t(before_.size());
  Before& b = before_.emplace_back();
  b.id = id;
  if (r.slot != kNoSlot) {
    b.known = true;
    b.key = peerSlots_[r.slot].route.Key;
    b.slot = r.slot;
  }
}

void RouteManager::keepBeforeLocked(uint32_t rec, Contribs& old) {
  Before& b = before_[rec];
  if (b.haveContribs) return;
  b.haveContribs = true;
  if (old.empty()) {
    KeepSpare(spareContribs_, peerSlot_.size(), old);
    return;
  }
  if (beforeLists_.size() >= kNoList) base::Fatal("routemanager: too many peers in one commit");
  b.list = uint32_t(beforeLists_.size());
  beforeLists_.push_back(std::move(old));
}

void RouteManager::markDirtyLocked(PrefixEntry& e) {
  if (e.second.dirtyIn == commitSeq_) return;
  e.second.dirtyIn = commitSeq_;
  dirty_.push_back(e.first);
}

RouteManager::Peer* RouteManager::peerLocked(NodeID id) {
  auto it = peerSlot_.find(id);
  return it == peerSlot_.end() || it->second.slot == kNoSlot ? nullptr
                                                             : &peerSlots_[it->second.slot];
}

void RouteManager::addContribLocked(const Peer& peer, const Contrib& c) {
  PrefixEntry& e = *byPrefix_.try_emplace(c.p).first;
  auto& list = e.second.list;
  const NodeID id = peer.id;
  auto at = std::lower_bound(list.begin(), list.end(), id,
                             [](const Contributor& x, NodeID want) { return x.id < want; });
  if (at != list.end() && at->id == id) {
    at->flags = c.flags;
    at->peer = peer.slot;
  } else {
    list.insert(at, {id, c.flags, peer.slot});
  }
  markDirtyLocked(e);
}

void RouteManager::removeContribLocked(NodeID id, const Prefix& p) {
  auto it = byPrefix_.find(p);
  if (it == byPrefix_.end()) return;
  auto& list = it->second.list;
  auto at = std::lower_bound(list.begin(), list.end(), id,
                             [](const Contributor& x, NodeID want) { return x.id < want; });
  if (at != list.end() && at->id == id) list.erase(at);
  // An emptied prefix stays until the commit publishes, so that a contributor added later in
  // the commit reuses it.
  markDirtyLocked(*it);
}

void RouteManager::replaceContribsLocked(Peer& peer, Contribs& newc, bool newRoute) {
  if (bulk_) {
    std::swap(peer.contribs, newc);
    return;
  }
  const Contribs& oldc = peer.contribs;
  const NodeID id = peer.id;
  size_t i = 0, j = 0;
  while (i < oldc.size() || j < newc.size()) {
    const bool takeOld = j == newc.size() || (i < oldc.size() && AllowedLess(oldc[i].p, newc[j].p));
    const bool takeNew = i == oldc.size() || (j < newc.size() && AllowedLess(newc[j].p, oldc[i].p));
    if (takeOld) {
      removeContribLocked(id, oldc[i++].p);
    } else if (takeNew) {
      addContribLocked(peer, newc[j++]);
    } else {
      if (oldc[i].flags != newc[j].flags) {
        addContribLocked(peer, newc[j]);
      } else if (newRoute) {
        markDirtyLocked(*byPrefix_.find(newc[j].p));
      }
      i++, j++;
    }
  }
  std::swap(peer.contribs, newc);
}

void RouteManager::applyUpsertLocked(PeerView&& v, PeerRef& r) {
  Contribs newc = contributionsLocked(v);
  const bool added = r.slot == kNoSlot;
  if (added) {
    if (freePeerSlots_.empty()) {
      r.slot = uint32_t(peerSlots_.size());
      peerSlots_.emplace_back();
    } else {
      r.slot = freePeerSlots_.back();
      freePeerSlots_.pop_back();
    }
    peerSlots_[r.slot].slot = r.slot;
    absentRefs_--;
  }
  Peer& peer = peerSlots_[r.slot];
  PeerRoute route = RouteOf(v);
  const bool newRoute = added || peer.route != route;
  if (!added && HasAttrs(peer.route)) attrPeers_--;
  if (HasAttrs(route)) attrPeers_++;
  if (newRoute) {
    peer.route = std::move(route);
    peer.routeVer = ++routeSeq_;
  }
  peer.id = v.ID;
  peer.node = std::move(v.Node);
  replaceContribsLocked(peer, newc, newRoute);
  keepBeforeLocked(r.rec, newc);
  before_[r.rec].slot = peer.slot;
}

void RouteManager::applyRemoveLocked(PeerRef& r) {
  if (r.slot == kNoSlot) return;
  Peer& peer = peerSlots_[r.slot];
  if (!bulk_) {
    for (const Contrib& c : peer.contribs) removeContribLocked(peer.id, c.p);
  }
  if (HasAttrs(peer.route)) attrPeers_--;
  keepBeforeLocked(r.rec, peer.contribs);
  // A free slot holds no node and no contributions. Its other fields stay as they were: the
  // upsert that takes the slot sets each of them, and clearing them here would write the
  // slot's route lines, which a removal otherwise only reads.
  gone_.push_back(std::move(peer.node));
  Contribs().swap(peer.contribs);
  freePeerSlots_.push_back(r.slot);
  r.slot = kNoSlot;
  absentRefs_++;
  before_[r.rec].slot = kNoSlot;
}

void RouteManager::handleExtrasLocked(NodeID id, const std::vector<Prefix>& list) {
  auto cur = extras_.find(id);
  const std::vector<Prefix> empty;
  if ((cur == extras_.end() ? empty : cur->second) == list) return;
  if (list.empty()) {
    extras_.erase(id);
  } else {
    extras_[id] = list;
  }
  auto it = peerSlot_.find(id);  // recorded with the extras
  if (it == peerSlot_.end() || it->second.slot == kNoSlot) return;
  Peer& peer = peerSlots_[it->second.slot];
  Contribs newc = contributionsLocked(PeerView{.ID = peer.id, .Node = peer.node});
  replaceContribsLocked(peer, newc, false);
  keepBeforeLocked(it->second.rec, newc);
}

std::optional<PeersWithRouteChanges> RouteManager::commitLocked(Mutation& m,
                                                                const Mutation::ChangesUse* use) {
  // The removed peers' nodes go when the commit ends, also when it ends with an exception.
  base::Defer releaseGone([this] { releaseGoneLocked(); });
  Mutation::Ops& ops = m.ops_;
  commitSeq_++;
  changesInParts_ = false;
  dirty_.clear();
  for (Contribs& c : beforeLists_) {
    if (!KeepSpare(spareContribs_, peerSlot_.size(), c)) break;
  }
  beforeLists_.clear();
  before_.clear();
  before_.reserve(ops.size());
  startPrefs_ = prefs_;
  startCfg_ = cfg_;
  // A commit that upserts or removes at least half as many peers as are known applies its
  // operations to the peers alone and then rebuilds every prefix's contributors in one pass:
  // cheaper than removing and adding each prefix of most peers one by one.
  const size_t peerOps = m.upserts_ + m.removals_, upserts = m.upserts_;
  bulk_ = peerOps * 2 >= peerSlot_.size();
  bool rebuild = false;
  auto recordAll = [&] {
    for (auto& [id, r] : peerSlot_) recordRefLocked(id, r);
  };
  // A large commit asks for the peer-table and before-state slots of an operation a few
  // operations ahead, so that the cache misses of tables larger than the caches overlap; for
  // an upsert also its node's allowed-IP and address lists, which the next stage reads.
  constexpr size_t kAhead = 16;
  // A large commit of peer operations alone probes the peer table for each operation halfway
  // there, an upsert making its entry then (absent until it applies), and keeps the entry for
  // the operation: with room made first and nothing erased until the sweep, entries stay put.
  const bool early = bulk_ && peerOps == ops.size();
  // What applying an operation reads first: an upsert's allowed-IP and address lists, the
  // peer a removal drops.
  auto askLists = [](const PeerView& v) {
    const larkcfg::Node& n = *v.Node;
    if (n.AllowedIPs) __builtin_prefetch(n.AllowedIPs->data());
    if (n.Addresses) __builtin_prefetch(n.Addresses->data());
  };
  auto askPeer = [&](const PeerRef& r) {
    if (r.slot == kNoSlot) return;
    const char* at = reinterpret_cast<const char*>(&peerSlots_[r.slot]);
    for (size_t off = 0; off < sizeof(Peer); off += 64) __builtin_prefetch(at + off);
  };
  PeerRef* refs[kAhead / 2] = {};
  auto probe = [&](size_t j) {
    PeerRef* r = nullptr;
    if (const auto* v = std::get_if<PeerView>(&ops[j])) {
      auto [it, added] = peerSlot_.try_emplace(v->ID);
      if (added) absentRefs_++;
      r = &it->second;
      askLists(*v);
    } else if (auto it = peerSlot_.find(std::get<NodeID>(ops[j])); it != peerSlot_.end()) {
      r = &it->second;  // a removal of an unknown peer changes nothing
      askPeer(*r);
    }
    refs[j % (kAhead / 2)] = r;
  };
  auto apply = [&] {
    if (early) {
      peerSlot_.reserve(peerSlot_.size() + upserts);
      for (size_t j = 0; j < kAhead / 2 && j < ops.size(); j++) probe(j);
    }
    for (size_t i = 0; i < ops.size(); i++) {
      if (bulk_ && i + kAhead < ops.size()) {
        const auto& far = ops[i + kAhead];
        const NodeID* id = std::get_if<NodeID>(&far);
        if (const auto* v = std::get_if<PeerView>(&far)) {
          id = &v->ID;
          const larkcfg::Node* n = v->Node.get();
          // The node's fields the upsert's route and contributions are made of.
          __builtin_prefetch(&n->Key);
          __builtin_prefetch(&n->SelfNodeV4MasqAddrForThisPeer);
          __builtin_prefetch(&n->AllowedIPs);
          __builtin_prefetch(&n->Addresses);
        }
        if (id) peerSlot_.prefetch(*id);
      }
      if (early) {
        PeerRef* r = refs[i % (kAhead / 2)];
        if (i + kAhead / 2 < ops.size()) probe(i + kAhead / 2);
        if (auto* v = std::get_if<PeerView>(&ops[i])) {
          recordRefLocked(v->ID, *r);
          applyUpsertLocked(std::move(*v), *r);
        } else if (r) {
          recordRefLocked(std::get<NodeID>(ops[i]), *r);
          applyRemoveLocked(*r);
        }
        continue;
      }
      // Halfway there, the peer a removal drops and the prefixes an upsert reads are asked for.
      if (bulk_ && i + kAhead / 2 < ops.size()) {
        const auto& next = ops[i + kAhead / 2];
        if (const auto* v = std::get_if<PeerView>(&next)) {
          askLists(*v);
        } else if (const auto* id = std::get_if<NodeID>(&next)) {
          if (auto it = peerSlot_.find(*id); it != peerSlot_.end()) askPeer(it->second);
        }
      }
      auto& op = ops[i];
      if (auto* v = std::get_if<PeerView>(&op)) {
        applyUpsertLocked(std::move(*v), recordLocked(v->ID));
      } else if (auto* id = std::get_if<NodeID>(&op)) {
        applyRemoveLocked(recordLocked(*id));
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
        for (const auto& [id, l] : extras_) recordLocked(id);
        for (const auto& [id, l] : *m) recordLocked(id);
        std::vector<NodeID> gone;
        for (const auto& [id, l] : extras_) {
          if (!m->count(id)) gone.push_back(id);
        }
        for (NodeID id : gone) handleExtrasLocked(id, {});
        for (const auto& [id, l] : *m) handleExtrasLocked(id, l);
      }
    }
  };
  if (early && ops.size() >= kAlongsideFrom && recordForPartsLocked(ops, upserts)) {
    applyInPartsLocked(ops);
  } else {
    apply();
  }
  const bool bulk = bulk_;
  bulk_ = false;
  // The prefix side (contributors, winners, table, OS routes) and the peer side (the change
  // list and the caller's use of it) read the peers and write disjoint state: a large commit
  // runs the peer side on a worker, which touches nothing else of the manager. The peer table's
  // sweep stays on this thread, which probes the table first in the next large commit.
  auto prefixes = [&] {
    if (bulk) refillPrefixesLocked();
    if (rebuild) {
      rebuildAllLocked();
      dropEmptyPrefixesLocked();
      dirty_.clear();
    } else if (bulk) {
      applyDirtyLocked(true);
    } else if (!dirty_.empty()) {
      applyDirtyLocked(false);
    }
  };
  std::optional<PeersWithRouteChanges> out;
  auto sweep = [&] {
    // The peers removed or recorded as absent leave the peer table.
    if (absentRefs_ != 0) {
      peerSlot_.erase_if([](const auto& e) { return e.second.slot == kNoSlot; });
      absentRefs_ = 0;
    }
  };
  auto peers = [&] {
    out = changesLocked();
    if (out && use) (*use)(*out);
    // The applied operations are spent; their storage is kept by the caller.
    ops.clear();
  };
  if (before_.size() < kAlongsideFrom) {
    sweep();
    peers();
    prefixes();
  } else {
    const std::function<void()> work = peers;
    base::RunAlongside(std::span(&work, 1), [&] {
      prefixes();
      sweep();
    });
  }
  return out;
}

void RouteManager::releaseGoneLocked() {
  // Letting go of a node is an atomic decrement of its count, which stalls the thread until the
  // count's line arrives. Applying a removal would take that stall for every peer, as its node
  // is not yet in the cache; here the counts a few nodes ahead are asked for first. A view made
  // by make_shared keeps its counts right before the node.
  constexpr size_t kAhead = 16;
  auto ask = [&](size_t i) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(gone_[i].get());
    __builtin_prefetch(reinterpret_cast<const void*>(p - 8), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(p), 1);
  };
  const size_t n = gone_.size();
  for (size_t i = 0; i < kAhead && i < n; i++) ask(i);
  for (size_t i = 0; i < n; i++) {
    if (i + kAhead < n) ask(i + kAhead);
    gone_[i] = larkcfg::NodeView();
  }
  gone_.clear();
}

bool RouteManager::recordForPartsLocked(Mutation::Ops& ops, size_t upserts) {
  // With room made first and nothing erased until the sweep, the entries stay put.
  peerSlot_.reserve(peerSlot_.size() + upserts);
  partRemovals_.clear();
  partUpserts_.clear();
  partSlots_.assign(freePeerSlots_.begin(), freePeerSlots_.end());
  partNew_ = partKnown_ = 0;
  // Only the peer table, the operations and the before-states are read here; the peers'
  // slots are left to the threads that apply the operations.
  constexpr size_t kAhead = 4;
  auto idOf = [&](size_t j) {
    const auto* v = std::get_if<PeerView>(&ops[j]);
    return v ? v->ID : std::get<NodeID>(ops[j]);
  };
  bool once = true;
  for (size_t i = 0; i < ops.size(); i++) {
    if (i + kAhead < ops.size()) peerSlot_.prefetch(idOf(i + kAhead));
    const NodeID id = idOf(i);
    const bool upsert = std::holds_alternative<PeerView>(ops[i]);
    PeerRef* r;
    if (upsert) {
      auto [it, added] = peerSlot_.try_emplace(id);
      if (added) absentRefs_++;
      r = &it->second;
    } else if (auto it = peerSlot_.find(id); it != peerSlot_.end()) {
      r = &it->second;
    } else {
      continue;  // a removal of an unknown peer changes nothing
    }
    if (r->rec < before_.size() && before_[r->rec].id == id) {
      once = false;  // a peer that comes again: the operations are applied in order
      break;
    }
    r->rec = uint32_t(before_.size());
    Before& b = before_.emplace_back();
    b.id = id;
    b.known = r->slot != kNoSlot;
    b.slot = r->slot;
    if (upsert) {
      partUpserts_.push_back(
          {uint32_t(i), uint32_t(b.known ? partKnown_++ : partNew_++), r->slot, r->rec, r});
    } else if (b.known) {
      partRemovals_.push_back({uint32_t(i), uint32_t(partRemovals_.size()), r->slot, r->rec, r});
      partSlots_.push_back(r->slot);
      r->slot = kNoSlot;
    }
  }
  if (once && partRemovals_.size() + partKnown_ >= kNoList) {
    base::Fatal("routemanager: too many peers in one commit");
  }
  if (!once) {
    // The states recorded hold the keys the threads would have read, and the removals are
    // left to apply.
    for (Before& b : before_) {
      if (b.known) b.key = peerSlots_[b.slot].route.Key;
    }
    for (const PartOp& o : partRemovals_) o.ref->slot = o.slot;
  }
  return once;
}

void RouteManager::applyInPartsLocked(Mutation::Ops& ops) {
  // New peers take the free slots, then those the removals free, then new ones at the end.
  const size_t slots = peerSlots_.size(), take = partSlots_.size();
  if (partNew_ > take) peerSlots_.resize(slots + (partNew_ - take));
  auto slotOf = [&](uint32_t rank) {
    return rank < take ? partSlots_[rank] : uint32_t(slots + (rank - take));
  };
  // The new peers' entries name their slots now, from this thread, which wrote them last.
  for (const PartOp& o : partUpserts_) {
    if (o.slot == kNoSlot) o.ref->slot = slotOf(o.rank);
  }
  const size_t removed = partRemovals_.size();
  gone_.resize(removed);
  beforeLists_.resize(removed + partKnown_);
  // Route versions by operation, each new.
  const uint64_t versions = routeSeq_;
  routeSeq_ += ops.size();
  // The spare lists: the upsert at j takes the one at j.
  const size_t spares = spareContribs_.size();
  auto spare = [&](size_t j) { return j < spares ? std::move(spareContribs_[j]) : Contribs(); };
  // What each thread counts and frees, added up when it ends.
  struct Tally {
    int64_t attrs = 0, absent = 0;
    std::vector<Contribs> kept;
  };
  // A peer's replaced contributions: its before-state's list when not empty (at list), else a
  // spare.
  auto keep = [&](Contribs& old, uint32_t list, Tally& t) {
    if (!old.empty()) {
      beforeLists_[list] = std::move(old);
      return list;
    }
    if (old.capacity() != 0) t.kept.push_back(std::move(old));
    return kNoList;
  };
  // An operation's before-state, written whole so that its line, which the recording thread
  // wrote last, need not be read first.
  auto record = [&](const PartOp& o, NodeID id, const types::key::NodePublic* key, uint32_t slot,
                    uint32_t list) {
    Before b;
    b.id = id;
    if (key) {
      b.key = *key;
      b.known = 1;
    }
    b.slot = slot;
    b.list = list;
    b.haveContribs = 1;
    before_[o.rec] = b;
  };
  // What applying an operation writes: its peer's slot, and its before-state, which the
  // recording thread wrote last.
  auto ask = [&](const PartOp& o, uint32_t slot) {
    const char* at = reinterpret_cast<const char*>(&peerSlots_[slot]);
    for (size_t off = 0; off < sizeof(Peer); off += 64) __builtin_prefetch(at + off, 1);
    __builtin_prefetch(&before_[o.rec], 1);
  };
  constexpr size_t kChunk = 128, kAhead = 8;
  const size_t chunksA = (removed + kChunk - 1) / kChunk;
  const size_t chunksB = (partUpserts_.size() + kChunk - 1) / kChunk;
  // Each chunk's change-list entries, found by the thread that applies it while the peers are
  // in its cache.
  partChanges_.resize(chunksA + chunksB);
  // A chunk's lists, emptied for the thread that claimed it.
  auto chunkChanges = [&](size_t chunk) -> PartChanges& {
    PartChanges& c = partChanges_[chunk];
    c.changed.clear();
    c.pool.clear();
    return c;
  };
  auto removeChunk = [&](size_t from, size_t to, Tally& t) {
    PartChanges& c = chunkChanges(from / kChunk);
    for (size_t j = from; j < to; j++) {
      if (j + kAhead < to) ask(partRemovals_[j + kAhead], partRemovals_[j + kAhead].slot);
      const PartOp& o = partRemovals_[j];
      Peer& peer = peerSlots_[o.slot];
      if (HasAttrs(peer.route)) t.attrs--;
      const types::key::NodePublic key = peer.route.Key;
      const uint32_t list = keep(peer.contribs, o.rank, t);
      Contribs().swap(peer.contribs);
      // Let go of when the commit ends, as a serial removal does.
      gone_[o.rank] = std::move(peer.node);
      record(o, peer.id, &key, kNoSlot, list);
      changesOfLocked(before_[o.rec], c.changed, c.pool);
      t.absent++;
    }
  };
  auto upsertChunk = [&](size_t from, size_t to, Tally& t) {
    auto node = [&](size_t j) { return std::get<PeerView>(ops[partUpserts_[j].op]).Node.get(); };
    PartChanges& c = chunkChanges(chunksA + from / kChunk);
    for (size_t j = from; j < to; j++) {
      if (j + kAhead < to) {
        const PartOp& a = partUpserts_[j + kAhead];
        const larkcfg::Node* n = node(j + kAhead);
        __builtin_prefetch(&n->Key);
        __builtin_prefetch(&n->SelfNodeV4MasqAddrForThisPeer);
        __builtin_prefetch(&n->AllowedIPs);
        __builtin_prefetch(&n->Addresses);
        ask(a, a.slot == kNoSlot ? slotOf(a.rank) : a.slot);
      }
      if (j + kAhead / 2 < to) {
        const larkcfg::Node* n = node(j + kAhead / 2);
        if (n->AllowedIPs && !n->AllowedIPs->empty()) __builtin_prefetch(n->AllowedIPs->data());
        if (n->Addresses && !n->Addresses->empty()) __builtin_prefetch(n->Addresses->data());
      }
      const PartOp& o = partUpserts_[j];
      PeerView& v = std::get<PeerView>(ops[o.op]);
      const bool added = o.slot == kNoSlot;
      const uint32_t s = added ? slotOf(o.rank) : o.slot;
      Peer& peer = peerSlots_[s];
      Contribs newc = spare(j);
      contributionsInto(v, newc);
      PeerRoute route = RouteOf(v);
      std::optional<types::key::NodePublic> was;
      if (added) {
        peer.slot = s;
        t.absent--;
      } else {
        was = peer.route.Key;
        if (HasAttrs(peer.route)) t.attrs--;
      }
      if (HasAttrs(route)) t.attrs++;
      if (added || peer.route != route) {
        peer.route = std::move(route);
        peer.routeVer = versions + o.op + 1;
      }
      peer.id = v.ID;
      peer.node = std::move(v.Node);
      std::swap(peer.contribs, newc);
      record(o, peer.id, was ? &*was : nullptr, s, keep(newc, uint32_t(removed + o.rank), t));
      changesOfLocked(before_[o.rec], c.changed, c.pool);
    }
  };
  // The threads claim chunks of removals, wait until every removal has applied (an upsert may
  // take a slot one frees), then claim chunks of upserts.
  std::atomic<size_t> nextA{0}, doneA{0}, nextB{0};
  std::atomic<bool> failed{false};
  std::mutex tallyMu;
  Tally total;
  std::exception_ptr error;
  const std::function<void()> run = [&] {
    Tally t;
    try {
      for (size_t c; !failed.load(std::memory_order_relaxed) &&
                     (c = nextA.fetch_add(1, std::memory_order_relaxed)) < chunksA;) {
        removeChunk(c * kChunk, std::min(removed, (c + 1) * kChunk), t);
        doneA.fetch_add(1, std::memory_order_acq_rel);
      }
      while (doneA.load(std::memory_order_acquire) < chunksA &&
             !failed.load(std::memory_order_acquire)) {
        std::this_thread::yield();
      }
      for (size_t c; !failed.load(std::memory_order_relaxed) &&
                     (c = nextB.fetch_add(1, std::memory_order_relaxed)) < chunksB;) {
        upsertChunk(c * kChunk, std::min(partUpserts_.size(), (c + 1) * kChunk), t);
      }
    } catch (...) {
      failed.store(true, std::memory_order_release);
      std::lock_guard lock(tallyMu);
      if (!error) error = std::current_exception();
    }
    std::lock_guard lock(tallyMu);
    total.attrs += t.attrs;
    total.absent += t.absent;
    for (Contribs& c : t.kept) total.kept.push_back(std::move(c));
  };
  // Up to seven workers beside this thread, with room left for the index fill and the name
  // build that run beside the commit.
  static const size_t kWorkers =
      size_t(std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, 7));
  std::array<std::function<void()>, 7> works;
  for (size_t w = 0; w < kWorkers; w++) works[w] = run;
  base::RunAlongside(std::span(works.data(), kWorkers), run);
  attrPeers_ += total.attrs;
  absentRefs_ = size_t(int64_t(absentRefs_) + total.absent);
  spareContribs_.erase(spareContribs_.begin(),
                       spareContribs_.begin() + ptrdiff_t(std::min(spares, partUpserts_.size())));
  for (Contribs& c : total.kept) {
    if (!KeepSpare(spareContribs_, peerSlot_.size(), c)) break;
  }
  if (error) {
    // Some operations did not apply: their entries name the slots they had, and the free slots
    // are those without a peer.
    for (const PartOp& o : partRemovals_) {
      if (!gone_[o.rank].Valid()) o.ref->slot = o.slot;
    }
    for (const PartOp& o : partUpserts_) {
      if (o.slot == kNoSlot && std::get<PeerView>(ops[o.op]).Node.Valid()) o.ref->slot = kNoSlot;
    }
    freePeerSlots_.clear();
    for (uint32_t s = 0; s < peerSlots_.size(); s++) {
      if (!peerSlots_[s].node.Valid()) freePeerSlots_.push_back(s);
    }
    std::rethrow_exception(error);
  }
  changesInParts_ = true;
  // The free slots no new peer took.
  const size_t used = std::min(partNew_, take);
  freePeerSlots_.assign(partSlots_.begin() + ptrdiff_t(used), partSlots_.end());
}

void RouteManager::changesOfLocked(const Before& b, std::vector<Changed>& changed,
                                   std::vector<Prefix>& pool) const {
  // The peer's list now against its list before, compared in place; a list is built only for
  // a peer that is reported with it.
  auto sameLists = [](NodeID id, const Contribs& a, const Prefs& pa, const LarknetConfig& ca,
                      const Contribs& b, const Prefs& pb, const LarknetConfig& cb) {
    size_t i = 0, j = 0;
    bool os;
    for (;;) {
      while (i < a.size() && !eligible(id, a[i].flags, a[i].p, pa, ca, &os)) i++;
      while (j < b.size() && !eligible(id, b[j].flags, b[j].p, pb, cb, &os)) j++;
      if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
      if (a[i].p != b[j].p) return false;
      i++, j++;
    }
  };
  auto add = [&](const types::key::NodePublic& key, const Peer* p) {
    const size_t at = pool.size();
    if (p) allowedOf(p->id, p->contribs, prefs_, cfg_, pool);
    changed.push_back({key, uint32_t(at), uint32_t(pool.size() - at), p != nullptr});
  };
  static const Contribs none;
  const Peer* now = b.slot == kNoSlot ? nullptr : &peerSlots_[b.slot];
  const Contribs& old = !b.haveContribs     ? (now ? now->contribs : none)
                        : b.list == kNoList ? none
                                            : beforeLists_[b.list];
  auto oldEmpty = [&] {
    bool os;
    for (const Contrib& c : old) {
      if (eligible(b.id, c.flags, c.p, startPrefs_, startCfg_, &os)) return false;
    }
    return true;
  };
  if (now) {
    const Peer& p = *now;
    if (b.known && b.key != p.route.Key) {
      if (!oldEmpty()) add(b.key, nullptr);
      add(p.route.Key, &p);
      if (changed.back().n == 0) changed.pop_back();
    } else if (!sameLists(b.id, old, startPrefs_, startCfg_, p.contribs, prefs_, cfg_)) {
      add(p.route.Key, &p);
    }
  } else if (b.known && !oldEmpty()) {
    add(b.key, nullptr);
  }
}

std::optional<PeersWithRouteChanges> RouteManager::changesLocked() {
  constexpr size_t kAhead = 16;
  auto& changed = changed_;
  changed.clear();
  // The lists go to the change list with their storage, which then starts again at the size
  // this commit needed.
  std::vector<Prefix>& pool = changedPool_;
  pool.reserve(changedPoolWant_);
  if (changesInParts_) {
    // The threads that applied the operations found their entries, removals first: the order
    // among entries for one key matters only between peers that hold it, which upserts alone
    // do, and those keep their order.
    for (const PartChanges& c : partChanges_) {
      const uint32_t base = uint32_t(pool.size());
      pool.insert(pool.end(), c.pool.begin(), c.pool.end());
      for (Changed e : c.changed) {
        e.at += base;
        changed.push_back(e);
      }
    }
  } else {
    for (size_t k = 0; k < before_.size(); k++) {
      // Each before-state knows its peer's slot; the peer's key and contributions a few
      // entries ahead are asked for.
      if (k + kAhead < before_.size() && before_[k + kAhead].slot != kNoSlot) {
        const Peer& ahead = peerSlots_[before_[k + kAhead].slot];
        __builtin_prefetch(&ahead.route.Key);
        __builtin_prefetch(&ahead.contribs);
      }
      changesOfLocked(before_[k], changed, pool);
    }
  }
  if (changed.empty()) return std::nullopt;
  // In key order; of two entries for one key (a key that moved between peers) the one of a
  // peer that holds it now holds, else the later one. Positions are sorted by the keys' first eight
  // bytes (the whole key only on a tie), so that no list moves until it goes to its place.
  auto& order = changedOrder_;
  order.clear();
  order.reserve(changed.size());
  for (size_t i = 0; i < changed.size(); i++) {
    const auto raw =
        std::bit_cast<std::array<uint8_t, types::key::NodePublic::kSize>>(changed[i].key);
    order.emplace_back(LoadBig64(raw.data()), uint32_t(i));
  }
  auto less = [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const int c = changed[a.second].key.Compare(changed[b.second].key);
    return c != 0 ? c < 0 : a.second < b.second;
  };
  if (order.size() < 1024) {
    std::sort(order.begin(), order.end(), less);
  } else {
    // Many entries (a map that replaces most peers): sorted on the keys' first 33 bits by
    // digits; the rare run that shares the first four bytes is then put in key order.
    SortByTopOfHead(order, changedScratch_);
    for (size_t i = 0, j; i < order.size(); i = j) {
      for (j = i + 1; j < order.size() && order[j].first >> 32 == order[i].first >> 32;) j++;
      if (j - i > 1) std::sort(order.begin() + ptrdiff_t(i), order.begin() + ptrdiff_t(j), less);
    }
  }
  PeersWithRouteChanges out;
  out.v_.reserve(order.size());
  for (size_t i = 0, j; i < order.size(); i = j) {
    const Changed* e = &changed[order[i].second];
    for (j = i + 1; j < order.size() && changed[order[j].second].key == e->key; j++) {
      const Changed& next = changed[order[j].second];
      if (next.live || !e->live) e = &next;
    }
    out.v_.emplace_back(e->key, PrefixRun(pool.data() + e->at, e->n));
  }
  changedPoolWant_ = pool.size();
  out.pool_ = std::move(pool);  // moving keeps the block the runs point into
  pool.clear();
  return out;
}

void RouteManager::dropEmptyPrefixesLocked() {
  byPrefix_.erase_if([](const PrefixEntry& e) { return e.second.list.empty(); });
}

void RouteManager::applyDirtyLocked(bool all) {
  // When most prefixes changed the table is built whole, which costs about what copying every
  // shard and rewriting most entries in it would; fewer changes go into copies of the shards
  // they touch.
  const bool whole = all || dirty_.size() * 2 >= byPrefix_.size();
  std::optional<TableBuilder> tb;
  // Deciding every prefix builds the whole table in the same pass, while the winner's route is
  // in the cache; it is published only when a winner changed. A large table is built in
  // parts: this thread fills a third of the shards as it decides, and hands the winners of the
  // other prefixes to a worker that fills the other shards behind it.
  const bool split = all && byPrefix_.size() >= kSplitTableFrom;
  if (all) {
    tb.emplace();
    if (split) {
      tb->ReservePart(byPrefix_.size(), 0, 3);
    } else {
      tb->Reserve(byPrefix_.size());
    }
  }
  std::vector<HandOff>& handOff = handOff_;
  if (split && handOff.size() < byPrefix_.size()) handOff.resize(byPrefix_.size());
  size_t handed = 0;
  std::atomic<size_t> ready{0};     // handOff's entries written
  std::atomic<bool> closed{false};  // set after the last store to ready
  bool tableChanged = false;
  osEdits_.clear();
  auto setOS = [&](const Prefix& p, bool on) { osEdits_.emplace_back(p, on); };
  std::vector<std::pair<Prefix, bool>>& noted = noted_;
  noted.clear();
  // h: the prefix's table hash when every prefix is decided.
  auto decide = [&](PrefixEntry& e, size_t h) {
    const Prefix& x = e.first;
    Contributors& cs = e.second;
    const Desired d = desiredForLocked(e);
    const bool flag = d.os || (prefs_.ExitNodeSelected && IsExitRoute(x));
    if (all && d.ver != 0) {
      if (!split || TableBuilder::PartOf(h, 3) == 0) {
        tb->InsertMaskedHashed(x, h, peerSlots_[d.slot].route);
      } else {
        handOff[handed++] = {x, h, d.slot};
        if (handed % 256 == 0) ready.store(handed, std::memory_order_release);
      }
    }
    if (cs.winner != d.ver) {
      cs.winner = d.ver;
      cs.winnerSlot = d.slot;
      tableChanged = true;
      if (!whole) {
        if (!tb) tb.emplace(*outbound_.Load());
        if (d.ver != 0) {
          tb->Insert(x, peerSlots_[d.slot].route);
        } else {
          tb->Delete(x);
        }
      }
    }
    if (cs.os == flag) return;
    cs.os = flag;
    switch (Classify(x)) {
      case Kind::Plain:
        setOS(x, flag);
        break;
      case Kind::Mesh4:
        flag ? cgnatCount_++ : cgnatCount_--;
        noted.emplace_back(x, flag);
        break;
      case Kind::Mesh6:
        flag ? ulaCount_++ : ulaCount_--;
        break;
    }
  };
  // The prefixes left without contributors gather at the front of dirty_ as it is walked.
  size_t emptied = 0;
  auto decideAll = [&] {
    base::Defer close([&] {
      ready.store(handed, std::memory_order_release);
      closed.store(true, std::memory_order_release);
    });
    // The first contributor's peer and the table slot of a prefix a few entries ahead are
    // asked for first, so that their misses overlap; the prefix's hash is kept for its insert.
    constexpr size_t kAhead = 8;
    size_t hashes[kAhead];
    auto ahead = byPrefix_.begin();
    size_t k = 0;
    auto ask = [&] {
      if (!ahead->second.list.empty()) {
        const Peer& w = peerSlots_[ahead->second.list.front().peer];
        __builtin_prefetch(&w.routeVer);
        __builtin_prefetch(reinterpret_cast<const char*>(&w.route) + 64);
      }
      const size_t h = TableBuilder::HashOf(ahead->first);
      tb->PrefetchHashed(h);
      hashes[k % kAhead] = h;
      ++ahead, ++k;
    };
    while (k < kAhead && ahead != byPrefix_.end()) ask();
    size_t j = 0;
    for (PrefixEntry& e : byPrefix_) {
      const size_t h = hashes[j++ % kAhead];
      if (ahead != byPrefix_.end()) ask();
      emptied += e.second.list.empty() ? 1 : 0;
      decide(e, h);
    }
  };
  if (split) {
    // The worker reads the handed winners' routes, which nothing changes meanwhile.
    TableBuilder second;
    const std::function<void()> follow = [&] {
      second.ReservePart(byPrefix_.size(), 1, 3);
      second.ReservePart(byPrefix_.size(), 2, 3);
      constexpr size_t kAhead = 8;
      auto ask = [&](size_t k) {
        second.PrefetchHashed(handOff[k].h);
        const char* route = reinterpret_cast<const char*>(&peerSlots_[handOff[k].slot].route);
        __builtin_prefetch(route);
        __builtin_prefetch(route + 64);
      };
      for (size_t k = 0;;) {
        const bool last = closed.load(std::memory_order_acquire);
        const size_t upto = ready.load(std::memory_order_acquire);
        for (; k < upto; k++) {
          if (k + kAhead < upto) ask(k + kAhead);
          const HandOff& w = handOff[k];
          second.InsertMaskedHashed(w.p, w.h, peerSlots_[w.slot].route);
        }
        if (last) break;
        std::this_thread::yield();
      }
    };
    base::RunAlongside(std::span(&follow, 1), decideAll);
    tb->Absorb(std::move(second));
  } else if (all) {
    decideAll();
  } else {
    for (size_t k = 0; k < dirty_.size(); k++) {
      // Entries stay where they are while no prefix is added or dropped.
      PrefixEntry& e = *byPrefix_.find(dirty_[k]);
      if (e.second.list.empty()) dirty_[emptied++] = e.first;
      decide(e, 0);
    }
  }
  setOS(net::lkaddr::LarkspireULARange(), ulaCount_ != 0);
  const bool coarse = cgnatCount_ > threshold();
  if (coarse != coarseCGNAT_) {
    coarseCGNAT_ = coarse;
    // The wanted mesh IPv4 addresses are the mesh IPv4 prefixes whose OS-route flag is set.
    for (const PrefixEntry& e : byPrefix_) {
      if (e.second.os && Classify(e.first) == Kind::Mesh4) setOS(e.first, !coarse);
    }
    setOS(net::lkaddr::CGNATRange(), coarse);
  }
  for (const auto& [p, on] : noted) setOS(p, !coarseCGNAT_ && on);
  // A builder exists when every prefix was decided (the whole table) or a few changed (copies
  // of their shards); otherwise most prefixes changed and the table is built whole from them.
  if (tableChanged) outbound_.Store(tb ? tb->Build() : buildTableLocked());
  if (all) {
    if (emptied != 0) dropEmptyPrefixesLocked();
  } else {
    for (size_t k = 0; k < emptied; k++) byPrefix_.erase(dirty_[k]);
  }
  dirty_.clear();

  // The edits in prefix order, the last one for a prefix holding, merged into the current set
  // in one pass; a new set is published only when one changed membership.
  std::stable_sort(osEdits_.begin(), osEdits_.end(),
                   [](const auto& a, const auto& b) { return PrefixLess(a.first, b.first); });
  const auto cur = osRoutes_.Load();
  const std::vector<Prefix>& from = cur->v_;
  std::vector<Prefix> out;
  bool osChanged = false;
  size_t i = 0;
  for (size_t j = 0; j < osEdits_.size(); j++) {
    const auto& [p, on] = osEdits_[j];
    if (j + 1 < osEdits_.size() && osEdits_[j + 1].first == p) continue;
    auto at = std::lower_bound(from.begin() + ptrdiff_t(i), from.end(), p, PrefixLess);
    const bool present = at != from.end() && *at == p;
    if (present == on) continue;
    if (!osChanged) {
      osChanged = true;
      out.reserve(from.size() + osEdits_.size());
    }
    const size_t upto = size_t(at - from.begin());
    out.insert(out.end(), from.begin() + ptrdiff_t(i), from.begin() + ptrdiff_t(upto));
    i = upto + (present ? 1 : 0);
    if (on) out.push_back(p);
  }
  if (!osChanged) return;
  out.insert(out.end(), from.begin() + ptrdiff_t(i), from.end());
  auto next = std::make_shared<OSRouteSet>();
  next->v_ = std::move(out);
  osRoutes_.Store(std::move(next));
}

void RouteManager::refillPrefixesLocked() {
  for (PrefixEntry& e : byPrefix_) e.second.list.clear();
  // Free slots hold no contributions. A peer's contribution list is asked for sixteen slots
  // ahead; its prefixes are hashed and their map slots asked for eight ahead, so that the
  // misses overlap, and each hash is kept for the probe.
  constexpr size_t kAhead = 8;
  const size_t n = peerSlots_.size();
  std::vector<size_t>& hashes = fillHashes_;
  hashes.clear();
  size_t hashed = 0, next = 0;  // peers hashed; the hash of the next contribution filled
  auto hashPeer = [&] {
    for (const Contrib& c : peerSlots_[hashed].contribs) {
      const size_t h = PrefixMap::hash_of(c.p);
      byPrefix_.prefetch_hashed(h);
      hashes.push_back(h);
    }
    hashed++;
  };
  while (hashed < n && hashed < kAhead) hashPeer();
  // The prefixes that got a second contributor, in dirty_, which a bulk commit leaves empty.
  std::vector<Prefix>& shared = dirty_;
  shared.clear();
  for (size_t i = 0; i < n; i++) {
    if (i + 2 * kAhead < n) __builtin_prefetch(peerSlots_[i + 2 * kAhead].contribs.data());
    if (hashed < n) hashPeer();
    const Peer& peer = peerSlots_[i];
    for (const Contrib& c : peer.contribs) {
      auto& list = byPrefix_.try_emplace_hashed(hashes[next++], c.p).first->second.list;
      list.push_back({peer.id, c.flags, peer.slot});
      if (list.size() == 2) shared.push_back(c.p);
    }
  }
  for (const Prefix& p : shared) {
    auto& list = byPrefix_.find(p)->second.list;
    std::sort(list.begin(), list.end(),
              [](const Contributor& a, const Contributor& b) { return a.id < b.id; });
  }
  shared.clear();
}

void RouteManager::rebuildAllLocked() {
  bool tableChanged = false;
  std::vector<Prefix> os, mesh4;
  ulaCount_ = 0;
  for (PrefixEntry& e : byPrefix_) {
    const Desired d = desiredForLocked(e);
    const Prefix& x = e.first;
    tableChanged |= e.second.winner != d.ver;
    e.second.winner = d.ver;
    e.second.winnerSlot = d.slot;
    e.second.os = d.os || (prefs_.ExitNodeSelected && IsExitRoute(x));
    if (d.ver == 0 || !d.os) continue;
    switch (Classify(x)) {
      case Kind::Plain:
        os.push_back(x);
        break;
      case Kind::Mesh4:
        mesh4.push_back(x);
        break;
      case Kind::Mesh6:
        ulaCount_++;
        break;
    }
  }
  if (prefs_.ExitNodeSelected) {
    os.push_back(All4());
    os.push_back(All6());
  }
  if (ulaCount_ != 0) os.push_back(net::lkaddr::LarkspireULARange());
  cgnatCount_ = mesh4.size();
  coarseCGNAT_ = cgnatCount_ > threshold();
  if (coarseCGNAT_) {
    os.push_back(net::lkaddr::CGNATRange());
  } else {
    os.insert(os.end(), mesh4.begin(), mesh4.end());
  }
  if (tableChanged) outbound_.Store(buildTableLocked());
  auto set = std::make_shared<OSRouteSet>(OSRouteSet::From(std::move(os)));
  if (*set != *osRoutes_.Load()) osRoutes_.Store(std::move(set));
}

// ---- OSRouteSet

namespace {

// A prefix with its place in Prefix order (address length, address, prefix length) as plain
// integers, so that sorting many prefixes makes no call per comparison. Prefixes hold no zone.
struct Ordered {
  uint64_t hi, lo;
  int16_t family, bits;
  Prefix p;
  friend bool operator<(const Ordered& a, const Ordered& b) {
    if (a.family != b.family) return a.family < b.family;
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return a.bits < b.bits;
  }
};

void SortInPrefixOrder(std::vector<Prefix>& v) {
  std::vector<Ordered> keyed;
  keyed.reserve(v.size());
  for (const Prefix& p : v) {
    const auto b = p.Addr().As16();
    keyed.push_back({LoadBig64(b.data()), LoadBig64(b.data() + 8), int16_t(p.Addr().BitLen()),
                     int16_t(p.Bits()), p});
  }
  std::sort(keyed.begin(), keyed.end());
  for (size_t i = 0; i < v.size(); i++) v[i] = keyed[i].p;
}

}  // namespace

OSRouteSet OSRouteSet::From(std::vector<Prefix> v) {
  SortInPrefixOrder(v);
  v.erase(std::unique(v.begin(), v.end()), v.end());
  OSRouteSet out;
  out.v_ = std::move(v);
  return out;
}

}  // namespace net::routemanager

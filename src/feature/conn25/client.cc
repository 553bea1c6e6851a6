#include <algorithm>
#include <limits>

#include "base/format.h"
#include "feature/conn25/conn25.h"
#include "net/packet/packet.h"

namespace feature::conn25 {

namespace {

constexpr base::Duration kMinLifetime = 60 * base::Second;
constexpr base::Duration kMaxLifetime = 72 * base::Hour;
constexpr base::Duration kIdleBeforeReclaim = 2 * base::Minute;
constexpr base::Duration kBusyExtension = 24 * base::Hour;
constexpr int kMaxReclaimPerReservation = 10;

base::Duration lifetimeFor(base::Duration ttl) {
  return std::clamp(ttl, kMinLifetime, kMaxLifetime);
}

Prefix singlePrefix(const Addr& a) { return base::netip::PrefixFrom(a.WithZone(""), a.BitLen()); }

}  // namespace

// ---- pools ----

base::Result<Addr> ipSetIterator::next() {
  if (ranges.empty()) return std::unexpected(errPoolExhausted);
  if (!last.IsValid()) {
    rangeIdx = 0;
    last = ranges[0].From;
  } else if (last == ranges[rangeIdx].To) {
    rangeIdx = (rangeIdx + 1) % ranges.size();
    last = ranges[rangeIdx].From;
  } else {
    last = last.Next();
  }
  return last;
}

ippool::ippool(const IPSet& s)
    : set_(s),
      it_(ipSetIterator{.ranges = s.Ranges(), .last = {}, .rangeIdx = 0}),
      inUse_(std::make_shared<std::unordered_set<Addr>>()) {}

base::Result<Addr> ippool::next() {
  if (!it_ || !inUse_) return std::unexpected(errUninitializedPool);
  auto first = it_->next();
  if (!first) return first;
  Addr cand = *first;
  for (;;) {
    if (inUse_->insert(cand).second) return cand;
    auto n = it_->next();
    if (!n) return n;
    if (*n == *first) return std::unexpected(errPoolExhausted);
    cand = *n;
  }
}

base::Error ippool::returnAddr(const Addr& a) {
  if (inUse_ && inUse_->erase(a) > 0) return nullptr;
  if (set_ && set_->Contains(a)) return errAlreadyReturned;
  return errNotOurAddress;
}

int64_t ippool::capacity() const {
  if (!set_) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t sum = 0;
  for (const Prefix& p : set_->Prefixes()) {
    int host = p.Addr().BitLen() - p.Bits();
    if (host >= 63) return kMax;
    int64_t n = int64_t{1} << host;
    if (sum > kMax - n) return kMax;
    sum += n;
  }
  return sum;
}

std::optional<ippool> ippool::reconfig(std::optional<ippool> old, const IPSet* s) {
  if (old && s != nullptr && old->set_ && old->set_->Ranges() == s->Ranges()) return old;
  ippool n = s != nullptr ? ippool(*s) : ippool();
  if (old && old->inUse_) n.inUse_ = old->inUse_;
  return n;
}

// ---- the assignment index ----

void addrAssignments::heapSwap(size_t i, size_t j) {
  std::swap(heap_[i], heap_[j]);
  heap_[i]->heapIdx = i;
  heap_[j]->heapIdx = j;
}

void addrAssignments::heapUp(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!heap_[i]->expiresAt.Before(heap_[parent]->expiresAt)) return;
    heapSwap(i, parent);
    i = parent;
  }
}

void addrAssignments::heapDown(size_t i) {
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < heap_.size() && heap_[l]->expiresAt.Before(heap_[m]->expiresAt)) m = l;
    if (r < heap_.size() && heap_[r]->expiresAt.Before(heap_[m]->expiresAt)) m = r;
    if (m == i) return;
    heapSwap(i, m);
    i = m;
  }
}

void addrAssignments::heapFix(size_t i) {
  heapUp(i);
  heapDown(i);
}

void addrAssignments::heapRemove(size_t i) {
  size_t lastIdx = heap_.size() - 1;
  if (i != lastIdx) heapSwap(i, lastIdx);
  heap_.pop_back();
  if (i < heap_.size()) heapFix(i);
}

base::Error addrAssignments::insertWithExpiry(const std::shared_ptr<addrs>& a, base::Duration d) {
  base::Time now = clock->Now();
  if (!a->expiresAt.IsZero() && !a->expiresAt.Before(now)) {
    return base::NewError("expiresAt already set");
  }
  if (byMagicIP_.contains(a->magic)) return base::NewError("byMagicIP key exists");
  domainDst k{a->domain, a->dst};
  if (byDomainDst_.contains(k)) return base::NewError("byDomainDst key exists");
  if (byTransitIP_.contains(a->transit)) return base::NewError("byTransitIP key exists");
  a->expiresAt = now.Add(d);
  byMagicIP_[a->magic] = a;
  byTransitIP_[a->transit] = a;
  byDomainDst_[std::move(k)] = a;
  a->heapIdx = heap_.size();
  heap_.push_back(a);
  heapUp(a->heapIdx);
  return nullptr;
}

void addrAssignments::updateExpiry(const std::shared_ptr<addrs>& a, base::Duration d) {
  a->expiresAt = clock->Now().Add(d);
  if (a->heapIdx < heap_.size() && heap_[a->heapIdx] == a) heapFix(a->heapIdx);
}

std::shared_ptr<addrs> addrAssignments::popExpired(base::Time now) {
  while (!heap_.empty()) {
    std::shared_ptr<addrs> top = heap_[0];
    if (!top->expiresAt.Before(now)) return nullptr;
    if (top->activeFlowCount == 0 && top->zeroFlowTime.Add(kIdleBeforeReclaim).Before(now)) {
      heapRemove(0);
      byMagicIP_.erase(top->magic);
      byTransitIP_.erase(top->transit);
      byDomainDst_.erase(domainDst{top->domain, top->dst});
      return top;
    }
    top->expiresAt = now.Add(kBusyExtension);
    heapDown(0);
  }
  return nullptr;
}

std::shared_ptr<addrs> addrAssignments::lookupByMagicIP(const Addr& a) const {
  auto it = byMagicIP_.find(a);
  return it == byMagicIP_.end() ? nullptr : it->second;
}

std::shared_ptr<addrs> addrAssignments::lookupByTransitIP(const Addr& a) const {
  auto it = byTransitIP_.find(a);
  return it == byTransitIP_.end() ? nullptr : it->second;
}

std::shared_ptr<addrs> addrAssignments::lookupByDomainDst(const domainDst& k) const {
  auto it = byDomainDst_.find(k);
  return it == byDomainDst_.end() ? nullptr : it->second;
}

void addrAssignments::clear() {
  byMagicIP_.clear();
  byTransitIP_.clear();
  byDomainDst_.clear();
  heap_.clear();
}

// ---- the client ----

client::client(types::logger::Logf logf, base::Clock& clock, std::function<ipSets()> getIPSets,
               size_t queueCap)
    : logf_(std::move(logf)),
      addrsCh_(queueCap),
      getIPSets_(std::move(getIPSets)),
      assignments_(clock) {}

base::Error client::enqueueAddressAssignmentLocked(addrs& a) {
  a.pending = true;
  if (closed_.load() || !addrsCh_.TrySend(a)) {
    a.pending = false;
    logf_("address assignment queue full, dropping transit assignment for %v", a.domain.String());
    return errQueueFull;
  }
  return nullptr;
}

base::Result<addrs> client::reserveAddresses(std::string_view app, const FQDN& domain,
                                             const Addr& dst, base::Duration ttl) {
  if (!dst.IsValid()) return std::unexpected(base::NewError("dst is not valid"));
  std::lock_guard l(mu_);
  base::Duration d = lifetimeFor(ttl);
  if (auto existing = assignments_.lookupByDomainDst({domain, dst})) {
    assignments_.updateExpiry(existing, d);
    // A registration that failed or never got queued goes out again, one copy at a time, so
    // that DNS never keeps handing out an address no connector knows.
    if (!existing->connKey && !existing->pending) {
      if (base::Error err = enqueueAddressAssignmentLocked(*existing)) return std::unexpected(err);
    }
    return *existing;
  }
  base::Time now = assignments_.clock->Now();
  for (int i = 0; i < kMaxReclaimPerReservation; i++) {
    std::shared_ptr<addrs> old = assignments_.popExpired(now);
    if (!old) break;
    dropConnMappingLocked(*old);
    if (!old->is4() && !old->is6()) {
      return std::unexpected(base::NewError("unexpected neither 4 nor 6"));
    }
    auto giveBack = [](std::optional<ippool>& pool, const Addr& a) {
      if (pool) (void)pool->returnAddr(a);
    };
    giveBack(old->is4() ? v4MagicIPPool_ : v6MagicIPPool_, old->magic);
    giveBack(old->is4() ? v4TransitIPPool_ : v6TransitIPPool_, old->transit);
  }
  std::optional<ippool>& magicPool = dst.Is4() ? v4MagicIPPool_ : v6MagicIPPool_;
  std::optional<ippool>& transitPool = dst.Is4() ? v4TransitIPPool_ : v6TransitIPPool_;
  if (!magicPool || !transitPool) return std::unexpected(errUninitializedPool);
  auto magic = magicPool->next();
  if (!magic) return std::unexpected(magic.error());
  auto transit = transitPool->next();
  if (!transit) {
    (void)magicPool->returnAddr(*magic);
    return std::unexpected(transit.error());
  }
  auto rec = std::make_shared<addrs>();
  rec->dst = dst;
  rec->magic = *magic;
  rec->transit = *transit;
  rec->app = std::string(app);
  rec->domain = domain;
  rec->gen = nextGen_++;
  if (base::Error err = assignments_.insertWithExpiry(rec, d)) {
    (void)magicPool->returnAddr(*magic);
    (void)transitPool->returnAddr(*transit);
    return std::unexpected(err);
  }
  if (base::Error err = enqueueAddressAssignmentLocked(*rec)) return std::unexpected(err);
  return *rec;
}

base::Result<std::string> client::rewriteDNSResponse(
    std::string_view app, const dnsmessage::Header& h,
    std::span<const dnsmessage::Question> questions, std::span<const dnsResponseRewrite> rewrites) {
  std::string buf;
  dnsmessage::Builder b(buf, h, true);
  (void)b.StartQuestions();
  for (const dnsmessage::Question& q : questions) (void)b.AddQuestion(q);
  (void)b.StartAnswers();
  for (const dnsResponseRewrite& rw : rewrites) {
    base::Duration ttl = int64_t{rw.ttlSeconds} * base::Second;
    auto rec = reserveAddresses(app, rw.domain, rw.dst, ttl);
    if (!rec) return std::unexpected(rec.error());
    auto name = dnsmessage::Name::FromText(rw.domain.String());
    if (!name) return std::unexpected(name.error());
    // Applications may keep the address no longer than the assignment lives: after that it
    // can be reissued to another destination.
    uint32_t maxTTL = uint32_t(lifetimeFor(ttl).Nanoseconds() / base::Second.Nanoseconds());
    dnsmessage::ResourceHeader rh{
        .Name = *name, .Type = 0, .Class = 1, .TTL = std::min(rw.ttlSeconds, maxTTL), .Length = 0};
    base::Error err;
    if (rw.dst.Is4() && rec->magic.Is4()) {
      rh.Type = 1;
      err = b.AResource(rh, rec->magic.As4());
    } else if (rw.dst.Is6() && rec->magic.Is6()) {
      rh.Type = 28;
      err = b.AAAAResource(rh, rec->magic.As16());
    } else {
      return std::unexpected(base::NewError("unexpected neither 4 nor 6"));
    }
    if (err) return std::unexpected(err);
  }
  if (base::Error err = b.Finish()) return std::unexpected(err);
  return buf;
}

std::optional<Addr> client::transitIPForMagicIP(const Addr& magic) {
  std::lock_guard l(mu_);
  if (auto a = assignments_.lookupByMagicIP(magic)) return a->transit;
  return std::nullopt;
}

std::pair<bool, std::string_view> client::linkLocalAllow(const net::packet::Parsed& p) {
  std::lock_guard l(mu_);
  if (assignments_.lookupByTransitIP(p.Dst.Addr())) return {true, "app connector transit IP"};
  return {false, ""};
}

void client::flowCreated(const Addr& transit) {
  std::lock_guard l(mu_);
  if (auto a = assignments_.lookupByTransitIP(transit)) a->activeFlowCount++;
}

void client::flowRemoved(const Addr& transit) {
  std::lock_guard l(mu_);
  auto a = assignments_.lookupByTransitIP(transit);
  if (!a) return;
  if (a->activeFlowCount-- == 1) a->zeroFlowTime = assignments_.clock->Now();
}

std::vector<Prefix> client::extraWireGuardAllowedIPs(const types::key::NodePublic& k) {
  std::lock_guard l(mu_);
  auto it = byConnKey_.find(k);
  if (it == byConnKey_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

base::Error client::addTransitIPForConnector(const addrs& a, const larkcfg::NodeView& node) {
  if (!node.Valid() || node->Key.IsZero()) {
    return base::Errorf("node with stable ID %q does not have a key",
                        node.Valid() ? node->StableID.String() : std::string());
  }
  std::lock_guard l(mu_);
  auto rec = assignments_.lookupByTransitIP(a.transit);
  // Only the assignment that was sent counts; a reclaimed transit address may already stand
  // for another destination.
  if (!rec || rec->gen != a.gen) return base::NewError("transit IP is not already known");
  return insertTransitConnMappingLocked(*rec, node->Key);
}

base::Error client::insertTransitConnMappingLocked(addrs& a, const types::key::NodePublic& k) {
  if (a.connKey && *a.connKey != k) dropConnMappingLocked(a);
  byConnKey_[k].insert(singlePrefix(a.transit));
  a.connKey = k;
  return nullptr;
}

void client::dropConnMappingLocked(addrs& a) {
  if (!a.connKey) return;
  auto it = byConnKey_.find(*a.connKey);
  if (it != byConnKey_.end()) {
    it->second.erase(singlePrefix(a.transit));
    if (it->second.empty()) byConnKey_.erase(it);
  }
  a.connKey.reset();
}

void client::registrationDone(const addrs& a) {
  std::lock_guard l(mu_);
  auto rec = assignments_.lookupByTransitIP(a.transit);
  if (rec && rec->gen == a.gen) rec->pending = false;
}

void client::resendTransitIPMapping(const Addr& transit) {
  std::lock_guard l(mu_);
  auto rec = assignments_.lookupByTransitIP(transit);
  if (!rec || rec->pending) return;
  if (base::Error err = enqueueAddressAssignmentLocked(*rec)) {
    logf_("error enqueueing address assignment for resend: %v", err);
  }
}

void client::reconfig() {
  std::lock_guard l(mu_);
  ipSets s = getIPSets_();
  v4MagicIPPool_ = ippool::reconfig(std::move(v4MagicIPPool_), &s.v4Magic);
  v4TransitIPPool_ = ippool::reconfig(std::move(v4TransitIPPool_), &s.v4Transit);
  v6MagicIPPool_ = ippool::reconfig(std::move(v6MagicIPPool_), &s.v6Magic);
  v6TransitIPPool_ = ippool::reconfig(std::move(v6TransitIPPool_), &s.v6Transit);
}

void client::drainQueue() {
  while (addrsCh_.TryRecv()) {
  }
}

void client::reset() {
  std::lock_guard l(mu_);
  ipSets s = getIPSets_();
  v4MagicIPPool_ = ippool(s.v4Magic);
  v4TransitIPPool_ = ippool(s.v4Transit);
  v6MagicIPPool_ = ippool(s.v6Magic);
  v6TransitIPPool_ = ippool(s.v6Transit);
  assignments_.clear();
  byConnKey_.clear();
  // Registrations of the old profile must not go out in the new network.
  drainQueue();
}

void client::closeQueue() {
  std::lock_guard l(mu_);
  if (closed_.exchange(true)) return;
  addrsCh_.Close();
}

}  // namespace feature::conn25

/*
 * Looks a packet's protocol and endpoints up in the client table, then the connector table, and
 * asks Conn25 for a mapping only when both miss. A mapping becomes a flow with two keys, one per
 * direction, so replies are rewritten from the table too. A table keeps its flows in a list
 * ordered by last use, with two maps of iterators into it, under one mutex. Removal callbacks are
 * collected under that mutex and run after it is released; for client flows they give back a count
 * held in Conn25.
 */
#include "feature/conn25/datapath.h"

#include "base/chan.h"
#include "envknob/envknob.h"
#include "feature/conn25/conn25.h"
#include "net/lktun/lktun.h"
#include "net/packet/checksum/checksum.h"
#include "net/packet/header.h"
#include "net/packet/packet.h"

namespace feature::conn25 {

using wgengine::filter::Response;

namespace {

constexpr int kMaxClientFlows = 10000;
constexpr int kMaxConnectorFlows = 100000;

bool handledProto(types::ipproto::Proto p) {
  return p == types::ipproto::TCP || p == types::ipproto::UDP || p == types::ipproto::ICMPv4 ||
         p == types::ipproto::ICMPv6;
}

Tuple keyOf(const net::packet::Parsed& p) {
  return net::flowtrack::MakeTuple(p.IPProto, p.Src, p.Dst);
}

// The key of the replies to p, coming from src.
Tuple replyKey(const net::packet::Parsed& p, const Addr& src) {
  return net::flowtrack::MakeTuple(p.IPProto, base::netip::AddrPortFrom(src, p.Dst.Port()), p.Src);
}

}  // namespace

bool PacketAction::operator()(net::packet::Parsed& p) const {
  // Only an address of the packet's own family can replace one of its addresses.
  if (addr.Is4() != (p.IPVersion == 4) || !addr.IsValid()) return false;
  if (kind == SNAT) {
    net::packet::checksum::UpdateSrcAddr(p, addr);
  } else {
    net::packet::checksum::UpdateDstAddr(p, addr);
  }
  return true;
}

PacketAction snatAction(const Addr& a) { return {PacketAction::SNAT, a}; }
PacketAction dnatAction(const Addr& a) { return {PacketAction::DNAT, a}; }

// ---- flow table ----

FlowTable::FlowTable(base::Clock& clock, int max) : maxEntries(max), clock_(clock) {}

std::optional<PacketAction> FlowTable::lookup(Direction d, const Tuple& k) {
  // A zero read while another thread adds the first flow is only a miss: the handler maps the
  // packet again and NewFlow replaces the duplicate.
  if (count_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  auto& cache = d == Direction::FromTun ? fromTunCache_ : fromWGCache_;
  // Read before the lock, which the other direction's packets wait for.
  const base::Time now = clock_.Now();
  std::lock_guard l(mu_);
  auto it = cache.find(k);
  if (it == cache.end()) return std::nullopt;
  elem e = it->second;
  // splice relinks the node without allocating and keeps iterators valid, so both maps still point
  // at it. A packet in either direction thus keeps the whole flow fresh.
  if (e != lru_.begin()) lru_.splice(lru_.begin(), lru_, e);
  e->lastSeen = now;
  return d == Direction::FromTun ? e->data.FromTun.Action : e->data.FromWG.Action;
}

void FlowTable::unlinkLocked(elem e, std::vector<std::function<void()>>& removed) {
  fromTunCache_.erase(e->data.FromTun.Tuple);
  fromWGCache_.erase(e->data.FromWG.Tuple);
  if (e->data.OnRemove) removed.push_back(std::move(e->data.OnRemove));
  lru_.erase(e);
  count_.store(lru_.size(), std::memory_order_relaxed);
}

void FlowTable::NewFlow(FlowData data) {
  std::vector<std::function<void()>> removed;
  {
    std::lock_guard l(mu_);
    // An old flow sharing either key must go entirely: were its key just overwritten, unlinking it
    // later would erase the new flow's entry.
    if (auto it = fromTunCache_.find(data.FromTun.Tuple); it != fromTunCache_.end()) {
      unlinkLocked(it->second, removed);
    }
    // Runs after the first unlink, so a flow that held both keys is already gone and its callback
    // is collected once.
    if (auto it = fromWGCache_.find(data.FromWG.Tuple); it != fromWGCache_.end()) {
      unlinkLocked(it->second, removed);
    }
    Tuple tunKey = data.FromTun.Tuple, wgKey = data.FromWG.Tuple;
    lru_.push_front(cachedFlow{std::move(data), clock_.Now()});
    // The new flow is at the front, so the back is an older one. A limit of 3 evicts on the fourth
    // flow; 0 means no limit.
    if (maxEntries > 0 && lru_.size() > size_t(maxEntries)) {
      unlinkLocked(std::prev(lru_.end()), removed);
    }
    fromTunCache_[tunKey] = lru_.begin();
    fromWGCache_[wgKey] = lru_.begin();
    count_.store(lru_.size(), std::memory_order_relaxed);
  }
  // Outside the lock, since a callback may call size() or another method that locks mu_ and would
  // deadlock.
  for (auto& f : removed) f();
}

size_t FlowTable::removeIdle(base::Time now) {
  if (idleTimeout.Nanoseconds() == 0) return 0;
  std::vector<std::function<void()>> removed;
  size_t n = 0;
  {
    std::lock_guard l(mu_);
    while (!lru_.empty()) {
      if (maxRemovedPerSweep > 0 && n >= size_t(maxRemovedPerSweep)) break;
      elem back = std::prev(lru_.end());
      // The back is the least recently used flow, so the first one still fresh ends the sweep;
      // idle for exactly idleTimeout counts as fresh.
      if (!(now.Sub(back->lastSeen) > idleTimeout)) break;
      unlinkLocked(back, removed);
      n++;
    }
  }
  for (auto& f : removed) f();
  return n;
}

void FlowTable::Clear() {
  std::vector<std::function<void()>> removed;
  {
    std::lock_guard l(mu_);
    while (!lru_.empty()) unlinkLocked(std::prev(lru_.end()), removed);
  }
  for (auto& f : removed) f();
}

size_t FlowTable::size() {
  std::lock_guard l(mu_);
  return lru_.size();
}

// Blocks its thread until ctx is done, but returns at once when either duration is zero. The
// durations are read without mu_, so set them before starting it.
void FlowTable::runExpiredSweeper(const base::Context& ctx) {
  if (sweepInterval.Nanoseconds() == 0 || idleTimeout.Nanoseconds() == 0) return;
  base::Ticker t = clock_.NewTicker(sweepInterval);
  for (;;) {
    bool done = false;
    base::Select(base::OnDone(ctx, [&] { done = true; }),
                 base::Recv(t.C(), [&](base::Time, bool) { removeIdle(clock_.Now()); }));
    if (done) break;
  }
  t.Stop();
}

// ---- handler ----

datapathHandler::datapathHandler(Conn25& c, types::logger::Logf logf, base::Clock& clock)
    : clientFlowTable(clock, kMaxClientFlows),
      connectorFlowTable(clock, kMaxConnectorFlows),
      conn25_(c),
      logf_(std::move(logf)),
      debugLogging_(envknob::Bool("LK_CONN25_DATAPATH_DEBUG")) {}

Response datapathHandler::HandlePacketFromTunDevice(net::packet::Parsed& p,
                                                    net::lktun::Wrapper* w) {
  if (!handledProto(p.IPProto)) return Response::Accept;
  Tuple k = keyOf(p);
  std::optional<PacketAction> a = clientFlowTable.LookupFromTunDevice(k);
  if (!a) a = connectorFlowTable.LookupFromTunDevice(k);
  if (a) return (*a)(p) ? Response::Accept : Response::Drop;

  base::Result<Addr> t = conn25_.ClientTransitIPForMagicIP(p.Dst.Addr());
  if (!t) {
    if (t.error() == errUnmappedMagicIP) {
      sendICMPHostUnreachable(p, w);
      return Response::Drop;
    }
    if (debugLogging_) logf_("error mapping magic IP, passing packet unmodified: %v", t.error());
    return Response::Accept;
  }
  if (!t->IsValid()) return Response::Accept;
  Addr transit = *t, magic = p.Dst.Addr();
  FlowData fd{.FromTun = {k, dnatAction(transit)},
              .FromWG = {replyKey(p, transit), snatAction(magic)},
              .OnRemove = [c = &conn25_, transit] { c->ClientFlowRemoved(transit); }};
  PacketAction act = fd.FromTun.Action;
  // Must come before NewFlow: once in the table, the flow may be evicted by another thread, whose
  // ClientFlowRemoved would otherwise run first. When a duplicate is replaced, the count goes 1,
  // 2, 1 and does not touch zero.
  conn25_.ClientFlowCreated(transit);
  clientFlowTable.NewFlow(std::move(fd));
  return act(p) ? Response::Accept : Response::Drop;
}

Response datapathHandler::HandlePacketFromWireGuard(net::packet::Parsed& p,
                                                    net::lktun::Wrapper* w) {
  if (!handledProto(p.IPProto)) return Response::Accept;
  Tuple k = keyOf(p);
  std::optional<PacketAction> a = clientFlowTable.LookupFromWireGuard(k);
  if (!a) a = connectorFlowTable.LookupFromWireGuard(k);
  if (a) return (*a)(p) ? Response::Accept : Response::Drop;

  // The mapping depends on the peer's address too, so a transit address registered by one peer
  // does not work for another.
  base::Result<Addr> r = conn25_.ConnectorRealIPForTransitIPConnection(p.Src.Addr(), p.Dst.Addr());
  if (!r) {
    if (r.error() == errUnmappedSrcAndTransitIP) {
      sendTransitReject(p, w);
      return Response::Drop;
    }
    if (debugLogging_) {
      logf_("error mapping src and transit IP, passing packet unmodified: %v", r.error());
    }
    return Response::Accept;
  }
  if (!r->IsValid()) return Response::Accept;
  Addr real = *r, transit = p.Dst.Addr();
  // OnRemove stays empty because no count was taken for a connector flow.
  FlowData fd{.FromTun = {replyKey(p, real), snatAction(transit)},
              .FromWG = {k, dnatAction(real)},
              .OnRemove = {}};
  PacketAction act = fd.FromWG.Action;
  connectorFlowTable.NewFlow(std::move(fd));
  return act(p) ? Response::Accept : Response::Drop;
}

void datapathHandler::sendICMPHostUnreachable(const net::packet::Parsed& p,
                                              net::lktun::Wrapper* w) {
  std::vector<uint8_t> msg =
      net::packet::GenerateICMPHostUnreachable(p.Dst.Addr(), p.Src.Addr(), p);
  if (msg.empty() || w == nullptr) return;
  if (base::Error err = w->InjectInboundCopy(msg); err && debugLogging_) {
    logf_("error injecting ICMP host unreachable packet: %v", err);
  }
}

void datapathHandler::sendTransitReject(const net::packet::Parsed& p, net::lktun::Wrapper* w) {
  net::packet::LarkspireRejectedHeader h;
  // The outer addresses are swapped to travel back to the peer, but Src and Dst keep the rejected
  // packet's own direction, which names the flow as the peer sent it.
  h.IPSrc = p.Dst.Addr();
  h.IPDst = p.Src.Addr();
  h.Src = p.Src;
  h.Dst = p.Dst;
  h.Proto = p.IPProto;
  h.Reason = net::packet::RejectedDueToUnknownTransitIP;
  h.MaybeBroken = false;
  std::vector<uint8_t> msg = net::packet::Generate(h, {});
  if (msg.empty() || w == nullptr) return;
  if (base::Error err = w->InjectOutbound(std::move(msg)); err && debugLogging_) {
    logf_("error sending LKMP flow rejection packet: %v", err);
  }
}

void datapathHandler::ClearAllActiveFlows() {
  clientFlowTable.Clear();
  connectorFlowTable.Clear();
}

// The lambdas take no stop token, so jthread's own stop request does not end them. ctx must be
// done before Join, destruction or a second start, all of which wait for the old threads.
void datapathHandler::StartFlowExpirySweepers(const base::Context& ctx) {
  clientSweeper_ = std::jthread([this, ctx] { clientFlowTable.runExpiredSweeper(ctx); });
  connectorSweeper_ = std::jthread([this, ctx] { connectorFlowTable.runExpiredSweeper(ctx); });
}

void datapathHandler::Join() {
  if (clientSweeper_.joinable()) clientSweeper_.join();
  if (connectorSweeper_.joinable()) connectorSweeper_.join();
}

}  // namespace feature::conn25

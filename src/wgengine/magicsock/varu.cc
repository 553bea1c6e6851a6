// VARU region connections: one client per region with its write queue, writer and reader; the
// home region and the per-peer routes; map changes, idle cleanup and the checks after a rebind.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/defer.h"
#include "base/format.h"
#include "base/rand.h"
#include "base/reflect.h"
#include "health/tracker.h"
#include "larkcfg/varu.h"
#include "net/dnscache/dnscache.h"
#include "syncs/syncs.h"
#include "util/backoff/backoff.h"
#include "util/rands/rands.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/magicsock/internal.h"

namespace wgengine::magicsock {

using larkcfg::VARURegionID;
using types::key::NodePublic;
using varu::varuhttp::Client;

namespace {

// Keeps at most one live client per region in activeVaru_, created on demand when
// varuWriteChanForRegion is asked for a write queue. A writer task drains that queue into batched
// sends, while a reader task passes received packets to varuRecvCh_ and records through which
// region each sender was heard. Home changes, map changes, idle cleanup and rebind checks close
// connections through closeVaruLocked and reopen the home with goVaruConnect. These maps and the
// home region are guarded by mu_, and methods ending in Locked need it held. Connecting, closing
// and pinging run in separate tasks so that mu_ is not held across them.
constexpr size_t kVaruWriteQueueDepth = 32;
constexpr base::Duration kVaruCleanInterval = 15 * base::Second;
// Checked every 15 s, so an idle connection goes roughly 60 to 75 s after its last write.
constexpr base::Duration kVaruInactiveCleanup = 60 * base::Second;
constexpr base::Duration kPostRebindPingTimeout = 3 * base::Second;
constexpr base::Duration kFrameNoteInterval = 5 * base::Second;
constexpr base::Duration kReaderMaxBackoff = 5 * base::Second;

// The region of m with this ID, or null.
const larkcfg::VARURegion* regionOf(const larkcfg::VARUMap* m, VARURegionID id) {
  // The result points into m, so the caller must keep the map alive while using it. A listed
  // region without a value counts as absent.
  if (!m || !m->Regions) return nullptr;
  auto it = m->Regions->find(id);
  if (it == m->Regions->end() || !it->second) return nullptr;
  return &*it->second;
}

// Compares contents and not pointers, so a fresh copy of the same map is no change. Two null maps
// are equal; null and an empty map are not.
bool mapsEqual(const std::shared_ptr<const larkcfg::VARUMap>& a,
               const std::shared_ptr<const larkcfg::VARUMap>& b) {
  if (!a || !b) return !a && !b;
  return base::reflect::Equal(*a, *b);
}

// The single region that LK_DEBUG_USE_VARU_ADDR puts in place of every map.
std::shared_ptr<const larkcfg::VARUMap> debugVARUMap(const std::string& host) {
  larkcfg::VARUNode n;
  n.Name = "999dev";
  n.RegionID = VARURegionID(999);
  n.HostName = host;
  n.VARUPort = K().debugUseVARUHTTP() ? 3340 : 443;
  larkcfg::VARURegion r;
  r.RegionID = VARURegionID(999);
  r.Nodes = std::vector<std::optional<larkcfg::VARUNode>>{n};
  auto m = std::make_shared<larkcfg::VARUMap>();
  m->OmitDefaultRegions = true;
  m->Regions = std::map<VARURegionID, std::optional<larkcfg::VARURegion>>{{r.RegionID, r}};
  return m;
}

// Tells the VARU dialer to prefer IPv6 when the socket's latest report says it works.
class varuAddrFamSelector final : public varu::varuhttp::AddressFamilySelector {
 public:
  using ReportSlot = syncs::AtomicValue<std::shared_ptr<const net::netcheck::Report>>;
  // The slot is borrowed, not owned, so it must outlive the selector and the client that holds it.
  explicit varuAddrFamSelector(const ReportSlot* report) : report_(report) {}
  bool PreferIPv6() const override {
    auto r = report_->Load();
    // Before the first report there is nothing to go by, and IPv6 is not preferred.
    return r && r->IPv6;
  }

 private:
  const ReportSlot* report_;
};

// Waits for the start gate; false when ctx ended first.
bool waitGate(const base::Context& ctx, const base::Chan<std::monostate>& gate) {
  // True does not promise that ctx is still live, since both may be ready at once; callers that
  // care check ctx again.
  bool open = false;
  base::Select(base::OnDone(ctx, [] {}), base::Recv(gate, [&] { open = true; }));
  return open;
}

// A signal that is open from the start.
base::Chan<std::monostate> openSignal() {
  // Receiving from a closed channel succeeds at once, so waitGate passes it without waiting.
  base::Chan<std::monostate> ch;
  ch.Close();
  return ch;
}

// Packets a reader hands on at once at most: a run already whole in the client's buffer.
constexpr size_t kVaruReadBatch = 64;

}  // namespace

// ---- write queues and connections ---------------------------------------------------------------

void Conn::logVaruRefusal(varuRefusal why, VARURegionID region) {
  // Logs a reason once until it changes or a successful lookup clears it, because senders may ask
  // again for each packet. The plain load keeps the repeated case cheap, and the exchange lets
  // just one of several racing threads log. The region is not part of the comparison: the same
  // reason for another region stays silent.
  if (lastVaruRefusal_.load(std::memory_order_relaxed) == why ||
      lastVaruRefusal_.exchange(why, std::memory_order_relaxed) == why)
    return;
  if (why == varuRefusal::noPrivateKey) {
    logf_("magicsock: VARU lookup of region %v with no private key; ignoring", region.value());
    return;
  }
  const char* cause = why == varuRefusal::networkDown ? "network down"
                      : why == varuRefusal::noMap     ? "no VARU map"
                                                      : "region not in the VARU map";
  logf_("magicsock: not connecting to varu-%v: %s", region.value(), cause);
}

// Returns the queue to write to for a peer in this region, connecting if needed. The choice goes
// from the region's own connection, to another live region the peer was last heard through, to a
// new connection. It returns a nil channel when closed, when the network is down, without a
// private key, or when the map lacks the region. It takes mu_ itself, so callers must not hold it.
base::Chan<varuWriteRequest> Conn::varuWriteChanForRegion(VARURegionID region,
                                                          const NodePublic& peer) {
  using Ch = base::Chan<varuWriteRequest>;
  if (networkDown()) {
    logVaruRefusal(varuRefusal::networkDown, region);
    return Ch::Nil();
  }
  std::lock_guard lk(mu_);
  if (closed_) return Ch::Nil();
  if (!varuMap_ || !regionOf(varuMap_.get(), region)) {
    logVaruRefusal(varuMap_ ? varuRefusal::unknownRegion : varuRefusal::noMap, region);
    return Ch::Nil();
  }
  if (privateKey_.IsZero()) {
    logVaruRefusal(varuRefusal::noPrivateKey, region);
    return Ch::Nil();
  }
  clearVaruRefusal();
  if (auto it = activeVaru_.find(region); it != activeVaru_.end()) {
    *it->second.lastWrite = base::Now();
    setPeerLastVaruLocked(peer, region, region);
    return it->second.writeCh;
  }
  // A peer last heard through another connected region is reached there, with no new connection,
  // as long as that region still runs the very client the route was learnt on.
  if (!peer.IsZero()) {
    if (auto r = varuRoute_.find(peer); r != varuRoute_.end()) {
      auto ad = activeVaru_.find(r->second.regionID);
      if (ad != activeVaru_.end() && ad->second.c == r->second.dc) {
        // With region 4 asked for, no connection to 4, and the peer heard through a live region 2,
        // the queue of 2 is returned. Region 2 also gets the fresh write time, so it is the one
        // kept from idle cleanup.
        setPeerLastVaruLocked(peer, r->second.regionID, region);
        *ad->second.lastWrite = base::Now();
        return ad->second.writeCh;
      }
    }
  }

  logf_("magicsock: adding connection to varu-%v for %v", region.value(),
        peer.IsZero() ? std::string("home-keep-alive") : peer.ShortString());
  bool firstVaru = !varuEverConnected_;
  // Stays set after connections close, so the special start gate below is used once in the life of
  // the Conn.
  varuEverConnected_ = true;

  base::Context connCtx = connCtx_;
  auto dc = Client::NewRegionClient(
      privateKey_, logf_, netMon_, [this, connCtx, region]() -> std::optional<larkcfg::VARURegion> {
        // The client may ask for its region at any time, so this reads the atomic copy of the map
        // and does not need mu_. Looking the region up anew on each call picks up map changes, and
        // returning a copy leaves nothing pointing into the map.
        if (connCtx.Err()) return std::nullopt;
        auto m = varuMapAtomic_.Load();
        const larkcfg::VARURegion* r = regionOf(m.get(), region);
        if (!r) return std::nullopt;
        return *r;
      });
  dc->HealthTracker = health_;
  dc->AppName = varuAppName_;
  if (extraRootCAs_) {
    base::tls::Config cfg;
    cfg.RootCAs = *extraRootCAs_;
    dc->TLSConfig = std::move(cfg);
  }
  dc->SetCanAckPings(true);
  // Covers a client created after the home was chosen; setNearestVARU tells the ones that already
  // exist.
  dc->NotePreferred(myVaru_ == region);
  dc->SetAddressFamilySelector(std::make_shared<varuAddrFamSelector>(&lastNetCheckReport_));
  dc->DNSCache = net::dnscache::Get();
  // A child of the Conn's context: canceling it ends this connection's tasks alone, while ending
  // the parent ends them for all regions.
  auto [ctx, cancel] = base::WithCancel(connCtx_);
  dc->BaseContext = [ctx] { return ctx; };
  Ch ch(kVaruWriteQueueDepth);
  base::Time now = base::Now();
  activeVaru_[region] = activeVaru{.c = dc,
                                   .cancel = cancel,
                                   .writeCh = ch,
                                   .lastWrite = std::make_shared<base::Time>(now),
                                   .createTime = now};
  setNumVaruConnsLocked();
  logActiveVaruLocked();
  setPeerLastVaruLocked(peer, region, region);
  scheduleCleanStaleVaruLocked();

  // A new reader and writer wait until the region's previous pair has ended; the very first
  // connection waits for its own first connect attempt instead.
  base::Chan<std::monostate> startGate = openSignal();
  // Taken from prevVaru_ before it is overwritten below. Each pair thus waits for its direct
  // predecessor: a third pair waits for the second, which itself waited for the first.
  if (auto it = prevVaru_.find(region); it != prevVaru_.end()) startGate = it->second->DoneChan();
  std::shared_ptr<syncs::WaitGroupChan> wg = syncs::NewWaitGroupChan();
  // Counted before the group is published and the tasks start; otherwise a successor could find
  // the group at zero and start too early.
  wg->Add(2);
  prevVaru_[region] = wg;
  if (firstVaru) {
    startGate = varuStarted_;
    goTask([this, dc, ctx] {
      (void)dc->Connect(ctx);
      std::lock_guard l(mu_);
      // Closed and signaled under mu_, so that a thread checking the gate under the lock and then
      // waiting cannot miss the change.
      varuStarted_.Close();
      muCond_.notify_all();
    });
  }
  goTask([this, ctx, region, dc, wg, startGate] { runVaruReader(ctx, region, dc, wg, startGate); });
  goTask([this, ctx, dc, ch, wg, startGate] { runVaruWriter(ctx, dc, ch, wg, startGate); });
  goTask([this, ctx, startGate] {
    // Skips the callback if the connection was closed while it waited at the gate.
    if (waitGate(ctx, startGate) && !ctx.Err()) varuActiveFunc_();
  });
  return ch;
}

// Region 0 means no home and is ignored. The lookup runs in a task because callers hold mu_, which
// varuWriteChanForRegion locks. With a zero peer key it records no route and cannot be redirected
// to another region.
void Conn::goVaruConnect(VARURegionID region) {
  if (region.value() == 0) return;
  goTask([this, region] { (void)varuWriteChanForRegion(region, NodePublic()); });
}

// Waits at the gate, then loops: take one request, add what else is queued, send it as a batch,
// and account for each packet. It ends when ctx ends or the queue closes. It does not reconnect or
// retry: a failed send is logged and counted, and the packets are gone.
void Conn::runVaruWriter(base::Context ctx, std::shared_ptr<Client> dc,
                         base::Chan<varuWriteRequest> ch, std::shared_ptr<syncs::WaitGroupChan> wg,
                         base::Chan<std::monostate> startGate) {
  // Runs even when the gate never opened, since the next pair for the region waits until both
  // tasks have left the group.
  base::Defer done([&] { wg->Decr(); });
  if (!waitGate(ctx, startGate)) return;
  // What is queued when the writer wakes leaves in one batch: one stream write for many packets.
  std::vector<varuWriteRequest> batch;
  batch.reserve(kVaruWriteQueueDepth);
  std::vector<varu::OutgoingPacket> out;
  out.reserve(kVaruWriteQueueDepth);
  // Counts one packet. A failed disco packet raises just the send error counter; the outbound
  // metrics cover the other packets.
  auto sent = [&](const varuWriteRequest& wr, size_t bytes, const base::Error& err) {
    if (err) {
      C().sendVARUError->Add(1);
      if (!wr.isDisco) metrics_->outboundPacketsDroppedErrors->Add(1);
    } else if (!wr.isDisco) {
      metrics_->outboundPacketsVARUTotal.fetch_add(1, std::memory_order_relaxed);
      metrics_->outboundBytesVARUTotal.fetch_add(int64_t(bytes), std::memory_order_relaxed);
    }
  };
  base::TrafficPoll poll(kVaruHandoffPoll.Nanoseconds());  // the queue's polling after writes
  for (;;) {
    bool closed = false;
    std::optional<varuWriteRequest> wr =
        pollRecv(ch, poll, &closed, [&] { return bool(ctx.Err()); });
    // Polling gave up with nothing received, so sleep until a request arrives or the connection
    // ends.
    if (!wr && !closed && !ctx.Err()) {
      base::Select(base::OnDone(ctx, [] {}),
                   base::Recv(ch, [&](std::optional<varuWriteRequest> r) { wr = std::move(r); }));
    }
    // A request taken as the connection closes is dropped with the queue, not sent.
    if (!wr || ctx.Err()) return;
    batch.push_back(std::move(*wr));
    // Takes what is already there and never waits for more, so a lone packet is not delayed. The
    // limit counts requests, not packets: one request may carry several.
    while (batch.size() < kVaruWriteQueueDepth) {
      auto more = ch.TryRecv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    for (const varuWriteRequest& r : batch) {
      // One buffer holds the request's packets back to back. With lens {100, 200}, the first is
      // bytes 0 to 99 and the second bytes 100 to 299.
      size_t at = 0;
      for (uint32_t len : r.lens) {
        std::span<const uint8_t> p = std::span(r.b).subspan(at, len);
        at += len;
        if (p.size() <= varu::kMaxPacketSize) {
          // This stores a view into the request's buffer, so batch must stay untouched until
          // SendPackets has returned; both are cleared together at the end of the round.
          out.push_back({r.pubKey, p});
          continue;
        }
        // Refused by the client: sent alone, so that only it fails.
        base::Error err = dc->Send(r.pubKey, p);
        if (err) logf_("magicsock: varu.Send(%v): %v", r.addr, err);
        sent(r, p.size(), err);
      }
    }
    if (!out.empty()) {
      // One result stands for the whole batch: on an error every packet in it is counted as
      // failed, though the log names just the first request's address.
      base::Error err = dc->SendPackets(out);
      if (err) logf_("magicsock: varu.Send(%v): %v", batch.front().addr, err);
      for (const varuWriteRequest& r : batch) {
        for (uint32_t len : r.lens) {
          // Oversized packets were already counted when sent alone, so the same size test leaves
          // them out here.
          if (len <= varu::kMaxPacketSize) sent(r, len, err);
        }
      }
    }
    out.clear();
    batch.clear();
    poll.Note(base::MonoNanos());
  }
}

// Receives from one client until it is closed, ctx ends, or an error comes while the network is
// down. Other errors drop the routes learnt here, ask for a new STUN round and retry on the same
// client after a backoff. Packets go to varuRecvCh_ as a reused batch; pings, health and peer-gone
// messages are dealt with in the loop.
void Conn::runVaruReader(base::Context ctx, VARURegionID region, std::shared_ptr<Client> dc,
                         std::shared_ptr<syncs::WaitGroupChan> wg,
                         base::Chan<std::monostate> startGate) {
  // Declared first, so it runs last: health is cleared and the batch invalidated before this.
  // Leaving the group after Close keeps a waiting successor from starting while the old client is
  // still open.
  base::Defer done([&] {
    (void)dc->Close();
    wg->Decr();
  });
  if (!waitGate(ctx, startGate)) return;

  // The batch and its hand-off are made once and reused for every run of packets.
  auto batch = std::make_shared<varuReadBatch>();
  batch->dc = dc;
  batch->pkts.reserve(kVaruReadBatch);
  const varuReadResult res{.regionID = region, .batch = batch};
  // A receiver may still hold the shared batch after this task has ended; the flag, set under the
  // batch's lock, tells it not to use the packets.
  base::Defer invalidate([&] {
    std::lock_guard l(batch->mu);
    batch->valid = false;
  });
  // The senders whose routes this connection has recorded, kept so that an error can withdraw them
  // without searching the whole route table.
  std::unordered_set<NodePublic> peerPresent;
  NodePublic lastPacketSrc;
  util::backoff::Backoff bo(base::Sprintf("varu-%d", region.value()), logf_, kReaderMaxBackoff);
  std::optional<monoTime> lastFrameNote;
  base::TrafficPoll handoffPoll(kVaruHandoffPoll.Nanoseconds());
  base::Defer clearHealth([&] {
    if (!health_) return;
    health_->SetVARURegionHealth(region, "");
    health_->SetVARURegionConnectedState(region, false);
  });

  for (;;) {
    varu::varuhttp::RecvDetailResult r = dc->RecvDetail();
    if (r.err) {
      if (health_) health_->SetVARURegionConnectedState(region, false);
      // Takes mu_ per peer and leaves alone a route that has since moved to another region or
      // client.
      for (const auto& k : peerPresent) removeVaruPeerRoute(k, region, dc);
      peerPresent.clear();
      // The next packet from the same sender must record its route again.
      lastPacketSrc = NodePublic();
      // A closed client is an intended end, so it returns before the logging, STUN round and
      // backoff meant for real failures.
      if (base::Is(r.err, varu::varuhttp::ErrClientClosed)) return;
      if (networkDown()) {
        logf_("[v1] magicsock: varu.Recv(varu-%d): network down, closing", region.value());
        return;
      }
      if (ctx.Err()) return;
      logf_("magicsock: [0x%x] varu.Recv(varu-%d): %v", uintptr_t(dc.get()), region.value(), r.err);
      ReSTUN("varu-recv-error");
      // The wait can be cut short by ctx, hence the check right after it. The call with no error
      // further down, after a successful receive, tells the backoff that things work again.
      bo.BackOff(ctx, r.err);
      if (ctx.Err()) return;
      continue;
    }
    bo.BackOff(ctx, nullptr);
    monoTime now = lktime::mono::Now();
    // Limits health notes to about one per 5 s on a busy connection; the first frame is noted at
    // once because no time is stored yet.
    if (!lastFrameNote || now.Sub(*lastFrameNote) > kFrameNoteInterval) {
      if (health_) health_->NoteVARURegionReceivedFrame(region);
      lastFrameNote = now;
    }

    if (std::holds_alternative<varu::ServerInfoMessage>(r.msg)) {
      if (health_) {
        // The region counts as connected when the server's info message arrives, not when a
        // connect attempt returns.
        health_->SetVARURegionConnectedState(region, true);
        health_->SetVARURegionHealth(region, "");
      }
      logf_("magicsock: varu-%d connected; connGen=%v", region.value(), r.connGen);
    } else if (auto* p = std::get_if<varu::ReceivedPacket>(&r.msg)) {
      if (K().debugVARU())
        logf_("magicsock: got varu-%v packet: %q", region.value(),
              std::string_view(reinterpret_cast<const char*>(p->Data.data()), p->Data.size()));
      auto noteSource = [&](const NodePublic& src) {
        // Runs of packets from one sender stop here, without a set lookup. For A, A, B, A the set
        // is consulted three times, and a route is added just for the first A and for B.
        if (src == lastPacketSrc) return;
        lastPacketSrc = src;
        if (peerPresent.insert(src).second) addVaruPeerRoute(src, region, dc);
      };
      noteSource(p->Source);
      {
        std::lock_guard l(batch->mu);
        batch->pkts.clear();
        // The receiver's position starts over with each refill; it and the packets change together
        // under the batch's lock.
        batch->next = 0;
        batch->pkts.push_back({p->Source, p->Data});
        // The packets behind it that are already buffered go along: one hand-off for the run.
        while (batch->pkts.size() < kVaruReadBatch) {
          auto more = dc->RecvBufferedPacket();
          if (!more) break;
          noteSource(more->Source);
          batch->pkts.push_back({more->Source, more->Data});
        }
      }
      bool stop = false;
      // Also watches ctx, since with no receive function running this send could otherwise block
      // for good and hold up the region's next connection.
      base::Select(base::OnDone(ctx, [&] { stop = true; }), base::Send(varuRecvCh_, res));
      if (stop) return;
      // A receive function polling the hand-off copies the batch at once: while hand-offs
      // come close together, wait for that without sleeping.
      bool closed = false;
      handoffPoll.Note(base::MonoNanos());
      if (!pollRecv(batch->copied, handoffPoll, &closed, [&] { return bool(ctx.Err()); })) {
        // The batch is refilled in place for the next run, so the reader may not go on until the
        // receiver has signaled its copy; otherwise packets would be overwritten while being read.
        base::Select(base::OnDone(ctx, [&] { stop = true; }), base::Recv(batch->copied));
        if (stop) return;
      }
    } else if (auto* m = std::get_if<varu::PingMessage>(&r.msg)) {
      // Pongs go out in order on the client's one queue, so a ping flood costs bounded work.
      (void)dc->QueuePong(m->Data, [this, region](base::Error err) {
        logf_("magicsock: varu-%d SendPong error: %v", region.value(), err);
      });
    } else if (auto* h = std::get_if<varu::HealthMessage>(&r.msg)) {
      if (health_) health_->SetVARURegionHealth(region, h->Problem);
    } else if (auto* g = std::get_if<varu::PeerGoneMessage>(&r.msg)) {
      switch (g->Reason) {
        // An ordinary disconnect is neither counted nor logged, but like the other reasons it
        // falls through to the route removal below.
        case varu::PeerGoneReasonType::kDisconnected:
          break;
        case varu::PeerGoneReasonType::kNotHere:
          C().discoRecvVARUPeerNotHere->Add(1);
          logf_("magicsock: varu-%d does not know about peer %s, removing route", region.value(),
                g->Peer.ShortString());
          break;
        default:
          C().discoRecvVARUPeerGoneUnknown->Add(1);
          logf_("[unexpected] magicsock: varu-%d peer %s gone, reason %v, removing route",
                region.value(), g->Peer.ShortString(), int(g->Reason));
          break;
      }
      removeVaruPeerRoute(g->Peer, region, dc);
    }
  }
}

void Conn::setNumVaruConnsLocked() {
  mu_.AssertHeld();
  C().numVARUConns->Set(int64_t(activeVaru_.size()));
}

// Does nothing if the region has no connection. prevVaru_ keeps the old pair's group, so a
// reconnect made right after this waits until both old tasks have ended. Routes are not touched
// here: they name the old client, which no longer matches a new one, and the reader withdraws its
// own.
void Conn::closeVaruLocked(VARURegionID region, std::string_view why) {
  mu_.AssertHeld();
  auto it = activeVaru_.find(region);
  if (it == activeVaru_.end()) return;
  logf_("magicsock: closing connection to varu-%v (%v), age %v", region.value(), why,
        base::Now().Sub(it->second.createTime).Round(base::Second));
  // Closing may wait on the network: never under mu_.
  goTask([dc = it->second.c] { (void)dc->Close(); });
  // Wakes the writer and a waiting reader. It must come before the erase, which destroys the entry
  // that holds the cancel function.
  it->second.cancel();
  activeVaru_.erase(it);
  setNumVaruConnsLocked();
}

void Conn::closeAllVaruLocked(std::string_view why) {
  mu_.AssertHeld();
  if (activeVaru_.empty()) return;
  // The IDs are copied first because each close erases from activeVaru_, which must not happen
  // while iterating over it.
  std::vector<VARURegionID> regions;
  for (const auto& [r, _] : activeVaru_) regions.push_back(r);
  for (auto r : regions) closeVaruLocked(r, why);
  logActiveVaruLocked();
}

void Conn::closeOrReconnectVARULocked(VARURegionID region, std::string_view why) {
  mu_.AssertHeld();
  closeVaruLocked(region, why);
  // Just the home region is reopened, and not without a private key. Other regions come back when
  // something is next written to them.
  if (!privateKey_.IsZero() && myVaru_ == region) goVaruConnect(region);
}

// Goes through connections by ascending region ID, which gives stable log lines. fn must not add
// or close connections: that would upset the iteration or make the lookup of a listed region fail.
// Callers that need to close copy the entries out first.
void Conn::foreachActiveVaruSortedLocked(
    const std::function<void(VARURegionID, const activeVaru&)>& fn) {
  mu_.AssertHeld();
  if (activeVaru_.size() <= 1) {
    for (const auto& [r, ad] : activeVaru_) fn(r, ad);
    return;
  }
  std::vector<VARURegionID> ids;
  for (const auto& [r, _] : activeVaru_) ids.push_back(r);
  std::sort(ids.begin(), ids.end(), [](auto a, auto b) { return a.value() < b.value(); });
  for (auto r : ids) fn(r, activeVaru_.at(r));
}

void Conn::logActiveVaruLocked() {
  mu_.AssertHeld();
  struct row {
    int64_t region;
    base::Duration cr, wr;
  };
  std::vector<row> rows;
  base::Time now = base::Now();
  foreachActiveVaruSortedLocked([&](VARURegionID r, const activeVaru& ad) {
    rows.push_back(
        {r.value(), simpleDur(now.Sub(ad.createTime)), simpleDur(now.Sub(*ad.lastWrite))});
  });
  logf_("magicsock: %v active varu conns%s", rows.size(),
        types::logger::ArgWriter{[rows](types::logger::BufWriter& w) {
          // The rows were captured by value, so the writer touches no connection state and does
          // not depend on when the logger runs it. For each region, cr is the connection's age and
          // wr the time since its last write.
          if (rows.empty()) return;
          w.Write(":");
          for (const auto& r : rows) w.Printf(" varu-%d=cr%v,wr%v", r.region, r.cr, r.wr);
        }});
}

int Conn::VARUs() {
  std::lock_guard lk(mu_);
  return int(activeVaru_.size());
}

// ---- home region and routes ---------------------------------------------------------------------

VARURegionID Conn::homeVARU() {
  std::lock_guard lk(mu_);
  return myVaru_;
}

// Chooses the home region from a network report and returns it, or 0 when there can be none. The
// decision is applied through setNearestVARU, and the change is published after that succeeded, so
// subscribers find the new home in place.
VARURegionID Conn::maybeSetNearestVARU(const net::netcheck::Report& r, bool forced) {
  bool inPoll = !health_ || health_->GetInPollNetMap();
  VARURegionID myVaru = homeVARU();
  // While the node is not polling for its network map, an existing home is kept unless forced. A
  // node with no home yet still gets one. Without a health tracker it is taken to be polling.
  if (!inPoll && !forced && myVaru.value() != 0) {
    C().varuHomeNoChangeNoControl->Add(1);
    return myVaru;
  }
  VARURegionID preferred = r.PreferredVARU;
  if (preferred.value() == 0) preferred = pickVARUFallback();
  if (preferred != myVaru) {
    auto ms = [&](VARURegionID id) {
      auto it = r.RegionLatency.find(id);
      // A region missing from the report is logged as 0 ms, which here means no measurement.
      return it == r.RegionLatency.end() ? int64_t(0) : it->second.Milliseconds();
    };
    logf_("magicsock: home VARU changing from varu-%d [%dms] to varu-%d [%dms] (forced=%t)",
          myVaru.value(), ms(myVaru), preferred.value(), ms(preferred), forced);
  }
  if (!setNearestVARU(preferred)) return VARURegionID();
  if (preferred != myVaru) homeVARUChangedPub_->Publish(HomeVARUChanged{myVaru, preferred});
  return preferred;
}

// Used when the report prefers no region. An existing home wins over a random pick, so a report
// without results does not move the node.
VARURegionID Conn::pickVARUFallback() {
  std::lock_guard lk(mu_);
  if (!varuMap_) return VARURegionID();
  std::vector<VARURegionID> ids = varuMap_->RegionIDs();
  if (ids.empty()) return VARURegionID();
  if (myVaru_.value() != 0) return myVaru_;
  C().varuHomeFallback->Add(1);
  // The index lies between 0 and the size less one, so the empty list must have been turned away
  // above.
  return ids[size_t(util::rands::IntN(fallbackSeed_, int64_t(ids.size())))];
}

// Records the home region and connects to it. False means there is no map or the node is homeless,
// and the home is then cleared. An unchanged region returns true without checking that its
// connection is up, so code that closes the home has to reconnect it itself.
bool Conn::setNearestVARU(VARURegionID region) {
  std::lock_guard lk(mu_);
  if (!varuMap_ || homeless_) {
    myVaru_ = VARURegionID();
    util::usermetric::SetGauge(homeVARUGauge_, 0);
    if (health_) health_->SetMagicSockVARUHome(VARURegionID(), homeless_);
    return false;
  }
  if (region == myVaru_) return true;
  // Counts moves between two real regions; gaining a first home or losing one is not a change in
  // this sense.
  if (myVaru_.value() != 0 && region.value() != 0) C().varuHomeChange->Add(1);
  myVaru_ = region;
  util::usermetric::SetGauge(homeVARUGauge_, double(region.value()));
  if (health_) health_->SetMagicSockVARUHome(region, homeless_);
  // The home is stored even without a private key, but no connection can be made yet.
  if (privateKey_.IsZero()) return true;
  if (const larkcfg::VARURegion* r = regionOf(varuMap_.get(), region)) {
    logf_("magicsock: home is now varu-%v (%v)", region.value(), r->RegionCode);
  } else {
    logf_("[unexpected] magicsock: varuMap.Regions[%v] is nil", region.value());
  }
  // The old home learns that it is no longer preferred and the new one, if already connected, that
  // it is. A new home without a connection is told when its client is created.
  for (const auto& [id, ad] : activeVaru_)
    goTask([dc = ad.c, home = id == region] { dc->NotePreferred(home); });
  goVaruConnect(region);
  return true;
}

// The last connection to hear a peer wins: an entry from another region or an older client is
// overwritten.
void Conn::addVaruPeerRoute(const NodePublic& peer, VARURegionID region,
                            const std::shared_ptr<Client>& dc) {
  std::lock_guard lk(mu_);
  varuRoute_[peer] = varuRoute{region, dc};
}

void Conn::removeVaruPeerRoute(const NodePublic& peer, VARURegionID region,
                               const std::shared_ptr<Client>& dc) {
  std::lock_guard lk(mu_);
  auto it = varuRoute_.find(peer);
  // Guards against a late removal. If the peer was heard through region 2 and then region 5, an
  // error on 2 leaves the route through 5 alone.
  if (it != varuRoute_.end() && it->second.regionID == region && it->second.dc == dc)
    varuRoute_.erase(it);
}

int Conn::fallbackVARURegionForPeer(const NodePublic& nk) {
  std::lock_guard lk(mu_);
  auto it = varuRoute_.find(nk);
  // 0 stands for no known route, since region 0 is not a real region.
  return it == varuRoute_.end() ? 0 : int(it->second.regionID.value());
}

void Conn::setPeerLastVaruLocked(const NodePublic& peer, VARURegionID used, VARURegionID asked) {
  mu_.AssertHeld();
  if (peer.IsZero()) return;
  auto it = peerLastVaru_.find(peer);
  if (it != peerLastVaru_.end() && it->second == used) return;
  std::optional<VARURegionID> old;
  if (it != peerLastVaru_.end()) old = it->second;
  peerLastVaru_[peer] = used;
  // Names the route for the log. With home 1: asked 1 and used 1 is "shared home", asked 2 and
  // used 2 is "their home", asked 2 but used 1 is "our home", and asked 2 but used 3 is "alt".
  std::string_view kind = used == asked ? (used == myVaru_ ? "shared home" : "their home")
                                        : (used == myVaru_ ? "our home" : "alt");
  if (!old) {
    dlogf("[v1] magicsock: varu route for %s set to varu-%d (%s)", peer.ShortString(), used.value(),
          kind);
  } else {
    dlogf("[v1] magicsock: varu route for %s changed from varu-%d => varu-%d (%s)",
          peer.ShortString(), old->value(), used.value(), kind);
  }
}

// Moves the home to a random other region and reports it through the net info callback. It fails
// without a map, without earlier net info, or when the home is the map's one region.
base::Error Conn::DebugPickNewVARU() {
  std::lock_guard lk(mu_);
  if (!varuMap_) return base::NewError("no varumap");
  if (!netInfoLast_) return base::NewError("no netinfo");
  std::vector<VARURegionID> ids = varuMap_->RegionIDs();
  base::RandShuffle(std::span<VARURegionID>(ids));
  for (VARURegionID id : ids) {
    if (id == myVaru_) continue;
    const larkcfg::VARURegion* r = regionOf(varuMap_.get(), id);
    logf_("magicsock: [debug] switching varu home to random %v (%v)", id.value(),
          r ? r->RegionCode : std::string());
    // Run in a task because mu_ is held here and setNearestVARU locks it. The callback below may
    // therefore announce the new region before the switch has happened.
    goTask([this, id] { (void)setNearestVARU(id); });
    larkcfg::NetInfo ni = *netInfoLast_;
    ni.PreferredVARU = id;
    callNetInfoCallbackLocked(ni);
    return nullptr;
  }
  return base::NewError("too few regions");
}

void Conn::DebugForcePreferVARU(int region) {
  std::lock_guard lk(mu_);
  logf_("magicsock: [debug] force preferred VARU set to: %d", region);
  if (netChecker_) netChecker_->SetForcePreferredVARU(VARURegionID(region));
}

// ---- map changes, idle cleanup and rebind checks ------------------------------------------------

void Conn::SetVARUMap(std::shared_ptr<const larkcfg::VARUMap> m, bool reSTUN) {
  std::lock_guard lk(mu_);
  // The debug address replaces the given map, even a null one. Doing this before the comparison
  // means that later maps count as unchanged while the address stays the same.
  if (std::string addr = K().debugUseVARUAddr(); !addr.empty()) m = debugVARUMap(addr);
  if (mapsEqual(m, varuMap_)) return;
  std::shared_ptr<const larkcfg::VARUMap> old = varuMap_;
  // Clients look up their region in this copy without mu_, so it has to be updated together with
  // varuMap_.
  varuMapAtomic_.Store(m);
  varuMap_ = m;
  if (!m) {
    // The home region is kept on purpose while the map is gone, so that it can be reconnected when
    // a map returns.
    closeAllVaruLocked("varu-disabled");
    return;
  }
  // A map coming back keeps the home region, which setNearestVARU then sees as unchanged: the
  // home connection closed with the old map (or refused while there was none) is made here.
  if (!old && myVaru_.value() != 0 && !privateKey_.IsZero() && !homeless_) goVaruConnect(myVaru_);
  if (old && old->Regions) {
    bool changed = false;
    // Walks the old regions, because those may have connections to close. A region that is new in
    // m needs nothing: it is connected when first used.
    for (const auto& [id, oldRegion] : *old->Regions) {
      const larkcfg::VARURegion* now = regionOf(m.get(), id);
      // Unchanged means present in both maps with equal contents, or without a value in both. A
      // removed region and an edited one are handled alike.
      bool same = oldRegion && now ? base::reflect::Equal(*oldRegion, *now) : !oldRegion && !now;
      if (same) continue;
      // Clearing the home makes the next setNearestVARU see a change, even if it picks the same
      // region, and so connect with the new definition.
      if (id == myVaru_) myVaru_ = VARURegionID();
      closeVaruLocked(id, "varu-region-redefined");
      changed = true;
    }
    if (changed) logActiveVaruLocked();
  }
  if (reSTUN) goTask([this] { ReSTUN("varu-map-update"); });
}

// Keeps at most one cleanup pending: new connections made while the timer is armed change nothing,
// so they cannot keep pushing the cleanup back. The timer object is reused after it has fired.
void Conn::scheduleCleanStaleVaruLocked() {
  mu_.AssertHeld();
  if (varuCleanupTimerArmed_) return;
  varuCleanupTimerArmed_ = true;
  if (varuCleanupTimer_) {
    varuCleanupTimer_->Reset(kVaruCleanInterval);
    return;
  }
  // The callback owns a reference to the life record, so it can run after the Conn is gone: it
  // checks alive before touching this. Holding the record's lock throughout keeps alive from
  // changing under that lock during a cleanup.
  varuCleanupTimer_ = base::RealClock().AfterFunc(kVaruCleanInterval, [this, life = life_] {
    std::lock_guard llk(life->mu);
    if (life->alive) cleanStaleVaru();
  });
}

void Conn::cleanStaleVaru() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  // The timer has fired, so the flag is cleared first; otherwise the rescheduling at the end would
  // take it as still armed and do nothing.
  varuCleanupTimerArmed_ = false;
  base::Time tooOld = base::Now().Add(-kVaruInactiveCleanup);
  bool dirty = false, someNonHomeOpen = false;
  std::vector<VARURegionID> stale;
  for (const auto& [r, ad] : activeVaru_) {
    // The home connection is kept however long it has been idle.
    if (r == myVaru_) continue;
    // The last write counts, not the last receive: a connection that just receives is closed too.
    // A write exactly 60 s old is still recent enough.
    if (ad.lastWrite->Before(tooOld)) {
      stale.push_back(r);
    } else {
      someNonHomeOpen = true;
    }
  }
  for (VARURegionID r : stale) {
    closeVaruLocked(r, "idle");
    C().varuStaleCleaned->Add(1);
    dirty = true;
  }
  if (dirty) logActiveVaruLocked();
  // Runs again while a non-home connection remains. With none left the timer stays off until the
  // next new connection arms it.
  if (someNonHomeOpen) scheduleCleanStaleVaruLocked();
}

void Conn::maybeCloseVARUsOnRebind(const std::vector<base::netip::Prefix>& prefixes) {
  std::lock_guard lk(mu_);
  // A copy with its own references to the clients, because the loop below closes and erases
  // entries of activeVaru_.
  std::vector<std::pair<VARURegionID, std::shared_ptr<Client>>> conns;
  foreachActiveVaruSortedLocked(
      [&](VARURegionID r, const activeVaru& ad) { conns.emplace_back(r, ad.c); });
  for (const auto& [region, dc] : conns) {
    auto la = dc->LocalAddr();
    // With no valid local address there is nothing to match against the prefixes, so the
    // connection is given up.
    if (!la || !la->IsValid()) {
      closeOrReconnectVARULocked(region, "rebind-no-localaddr");
      continue;
    }
    bool inside = std::any_of(prefixes.begin(), prefixes.end(),
                              [&](const auto& p) { return p.Contains(la->Addr()); });
    if (!inside) {
      closeOrReconnectVARULocked(region, "rebind-default-route-change");
      continue;
    }
    // The ping may take up to 3 s, so it runs in a task, without mu_, and the connections are
    // checked side by side.
    goTask([this, region, dc] {
      auto [ctx, cancel] = base::WithTimeout(connCtx_, kPostRebindPingTimeout);
      base::Error err = dc->Ping(ctx);
      cancel();
      if (err) {
        std::lock_guard l(mu_);
        // Only the connection that failed: a newer one for the region is left alone.
        auto it = activeVaru_.find(region);
        if (it != activeVaru_.end() && it->second.c == dc)
          closeOrReconnectVARULocked(region, "rebind-ping-fail");
        return;
      }
      logf_("post-rebind ping of VARU region %d okay", region.value());
    });
  }
  logActiveVaruLocked();
}

base::Error Conn::DebugBreakVARUConns() {
  std::lock_guard lk(mu_);
  if (activeVaru_.empty()) {
    logf_("magicsock: DebugBreakVARUConns: no active VARU connections");
    return nullptr;
  }
  closeAllVaruLocked("debug-break-varu");
  // Just the home is reopened at once; with no home, region 0 is passed and ignored. Other regions
  // return on their next use.
  goVaruConnect(myVaru_);
  return nullptr;
}

// ---- test seams ---------------------------------------------------------------------------------

void Conn::ageVaruForTesting(VARURegionID region, base::Duration d) {
  // Moves both times into the past, so that idle cleanup can be tested without waiting: after 61 s
  // of ageing, a connection just written to is stale at the next cleanStaleVaru, unless it is the
  // home.
  std::lock_guard lk(mu_);
  auto it = activeVaru_.find(region);
  if (it == activeVaru_.end()) return;
  *it->second.lastWrite = it->second.lastWrite->Add(-d);
  it->second.createTime = it->second.createTime.Add(-d);
}

varuRoute Conn::varuRouteForTesting(const NodePublic& peer) {
  std::lock_guard lk(mu_);
  auto it = varuRoute_.find(peer);
  // A peer without a route gives a default-constructed one.
  return it == varuRoute_.end() ? varuRoute{} : it->second;
}

std::shared_ptr<Client> Conn::varuClientForTesting(VARURegionID region) {
  std::lock_guard lk(mu_);
  auto it = activeVaru_.find(region);
  return it == activeVaru_.end() ? nullptr : it->second.c;
}

std::shared_ptr<const larkcfg::VARUMap> Conn::varuMapForTesting() {
  std::lock_guard lk(mu_);
  return varuMap_;
}

bool Conn::varuCleanupArmedForTesting() {
  std::lock_guard lk(mu_);
  return varuCleanupTimerArmed_;
}

}  // namespace wgengine::magicsock

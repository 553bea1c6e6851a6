// Disco sealing and dispatch, pings and call-me-maybe, disco keys and the priority message, and
// peer-relay allocation messages.
#include <cstring>
#include <thread>

#include "base/format.h"
#include "larkcfg/peercap/peercap.h"
#include "larkcfg/varu.h"
#include "net/packet/header.h"
#include "wgengine/filter/filter.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/magicsock/internal.h"

namespace wgengine::magicsock {

namespace {

const base::Error& errUnknownPeer = base::Sentinel("unknown peer");
const base::Error& errUnknownRelayServer = base::Sentinel("unknown relay server");

// Capacity of a disco packet's buffer; only larger (padded) packets grow it.
constexpr size_t kDiscoBufSize = 512;
// A ping from the same source within this is likely a heartbeat.
constexpr base::Duration kHeartbeatWindow = 5 * base::Second;
// Own endpoints older than this are refreshed before a call-me-maybe.
constexpr base::Duration kEndpointsFreshEnough = 27 * base::Second;

bool viaVARU(const epAddr& a) { return a.ap.Addr() == larkcfg::VARUMagicIPAddr(); }

// The destination text of log lines: VARU pseudo-addresses as "varu-<region>".
std::string logDst(const epAddr& a) {
  std::string s = a.String();
  constexpr std::string_view magic = "127.3.3.40:";
  if (s.starts_with(magic)) s.replace(0, magic.size(), "varu-");
  return s;
}

template <class T>
bool is(const disco::Message& m) {
  return std::holds_alternative<T>(m);
}

// The type name printed by "%T" of a disco message.
std::string_view typeName(const disco::Message& m) {
  static constexpr std::array<std::string_view, 9> names = {
      "*disco.Ping",
      "*disco.Pong",
      "*disco.CallMeMaybe",
      "*disco.BindUDPRelayEndpoint",
      "*disco.BindUDPRelayEndpointChallenge",
      "*disco.BindUDPRelayEndpointAnswer",
      "*disco.CallMeMaybeVia",
      "*disco.AllocateUDPRelayEndpointRequest",
      "*disco.AllocateUDPRelayEndpointResponse",
  };
  return names[m.index()];
}

util::clientmetric::Metric* sentCounter(const disco::Message& m) {
  const counters& c = C();
  switch (m.index()) {
    case 0:
      return c.discoSentPing;
    case 1:
      return c.discoSentPong;
    case 2:
      return c.discoSentCallMeMaybe;
    case 3:
      return c.discoSentBindUDPRelayEndpoint;
    case 5:
      return c.discoSentBindUDPRelayEndpointAnswer;
    case 6:
      return c.discoSentCallMeMaybeVia;
    case 7:
      return c.discoSentAllocUDPRelayEndpointRequest;
    case 8:
      return c.discoSentAllocUDPRelayEndpointResponse;
    default:
      return nullptr;
  }
}

}  // namespace

// ---- sealing and sending ------------------------------------------------------------------------

std::shared_ptr<discoInfo> Conn::discoInfoForKnownPeerLocked(const types::key::DiscoPublic& k) {
  mu_.AssertHeld();
  auto& di = discoInfo_[k];
  if (!di) {
    di = std::make_shared<discoInfo>();
    di->discoKey = k;
    di->discoShort = k.ShortString();
    if (auto s = discoAtomic_.Pair()->priv.Shared(k)) di->sharedKey = std::move(*s);
  }
  return di;
}

base::Result<bool> Conn::sendDiscoMessage(const epAddr& dst, const types::key::NodePublic& dstKey,
                                          const types::key::DiscoPublic& dstDisco,
                                          const disco::Message& m, discoLogLevel level) {
  bool isVARU = viaVARU(dst);
  if (is<disco::Pong>(m) && dst.ap.Addr().Is4() && !isVARU) {
    base::Duration d = K().discoPongIPv4Delay();
    if (d > base::Duration(0))
      std::this_thread::sleep_for(std::chrono::nanoseconds(d.Nanoseconds()));
  }
  bool relayHandshake =
      is<disco::BindUDPRelayEndpoint>(m) || is<disco::BindUDPRelayEndpointAnswer>(m);
  types::key::DiscoShared shared;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Unexpected(errConnClosed);
    if (relayHandshake) {
      auto rdi = relayManager_ ? relayManager_->discoInfo(dstDisco) : nullptr;
      if (!rdi) return base::Unexpected(errUnknownRelayServer);
      shared = rdi->sharedKey;
    } else {
      if (!peerMap_.knownPeerDiscoKey(dstDisco)) return base::Unexpected(errUnknownPeer);
      shared = discoInfoForKnownPeerLocked(dstDisco)->sharedKey;
    }
  }
  std::vector<uint8_t> pkt;
  pkt.reserve(kDiscoBufSize);
  if (dst.vni.IsSet()) {
    net::packet::GeneveHeader h{.Version = 0,
                                .Protocol = net::packet::GeneveProtocolDisco,
                                .VNI = dst.vni,
                                .Control = relayHandshake};
    pkt.resize(net::packet::GeneveFixedHeaderLength);
    if (base::Error err = h.Encode(pkt)) return base::Unexpected(err);
  }
  auto pair = discoAtomic_.Pair();
  (isVARU ? C().discoSendVARU : C().discoSendUDP)->Add(1);
  if (base::Error err = disco::AppendSealedMessage(pkt, pair->pub, shared, m))
    return base::Unexpected(err);
  auto sent = sendAddr(dst.ap, dstKey, pkt, true, dst.vni.IsSet());
  if (sent && *sent) {
    int lvl = int(level);
    if (lvl == 0 || (lvl == 1 && K().debugDisco())) {
      dlogf("[v1] magicsock: disco: %v->%v (%v, %v) sent %v len %v\n", pair->shortText,
            dstDisco.ShortString(), dstKey.IsZero() ? std::string("?") : dstKey.ShortString(),
            logDst(dst), disco::MessageSummary(m), pkt.size());
    }
    (isVARU ? C().discoSentVARU : C().discoSentUDP)->Add(1);
    if (auto* ctr = sentCounter(m)) ctr->Add(1);
  } else if (!sent && !networkDown()) {
    logf_("magicsock: disco: failed to send %v to %v %s: %v", disco::MessageSummary(m),
          dst.String(), dstKey.ShortString(), sent.error());
  }
  return sent;
}

// ---- receiving and dispatch ---------------------------------------------------------------------

void Conn::handleDiscoMessage(std::span<const uint8_t> msg, const epAddr& src,
                              bool shouldBeRelayMsg, const types::key::NodePublic& varuNodeSrc,
                              std::string_view via) {
  if (msg.size() < disco::kHeaderLen) return;
  types::key::DiscoPublic sender = disco::SealedSender(msg);
  std::lock_guard lk(mu_);
  if (closed_) return;
  bool debug = K().debugDisco();
  if (debug)
    logf_("magicsock: disco: got disco-looking frame from %v via %s len %v", sender.ShortString(),
          via, msg.size());
  if (privateKey_.IsZero()) return;

  std::shared_ptr<discoInfo> di;
  if (shouldBeRelayMsg) {
    auto rdi = relayManager_->discoInfo(sender);
    if (!rdi) {
      if (debug)
        logf_(
            "magicsock: disco: ignoring disco-looking relay handshake frame, no active handshakes "
            "with key %v over %v",
            sender.ShortString(), src.String());
      return;
    }
    di = std::make_shared<discoInfo>();
    di->discoKey = rdi->discoKey;
    di->discoShort = rdi->discoShort;
    di->sharedKey = rdi->sharedKey;
  } else {
    if (!peerMap_.knownPeerDiscoKey(sender)) {
      C().discoRecvBadPeer->Add(1);
      if (debug)
        logf_("magicsock: disco: ignoring disco-looking frame, don't know of key %v",
              sender.ShortString());
      return;
    }
    di = discoInfoForKnownPeerLocked(sender);
  }

  bool isVARU = viaVARU(src);
  auto opened = di->sharedKey.Open(msg.subspan(disco::kHeaderLen));
  if (!opened) {
    C().discoRecvBadKey->Add(1);
    if (debug)
      logf_("magicsock: disco: failed to open naclbox from %v (wrong rcpt?) via %s",
            sender.String(), via);
    return;
  }
  // Only a frame whose box opened under the peer's key proves the path carries the peer's
  // traffic; spoofed frames must not keep a dead path looking alive.
  if (!isVARU && !shouldBeRelayMsg) {
    if (auto ep = peerMap_.endpointForEpAddr(src))
      ep->lastRecvUDPAny.store(lktime::mono::Now().Nanos(), std::memory_order_relaxed);
  }
  if (auto hook = captureHook_.Load())
    (*hook)(net::packet::CapturePath::PathDisco, base::Now(),
            disco::ToPCAPFrame(src.ap, varuNodeSrc, *opened), net::packet::CaptureMeta{});

  auto parsed = disco::Parse(*opened);
  if (debug)
    logf_("magicsock: disco: disco.Parse = %s, %v", parsed ? typeName(*parsed) : "<nil>",
          parsed ? base::Error() : parsed.error());
  if (!parsed) {
    C().discoRecvBadParse->Add(1);
    return;
  }
  const disco::Message& dm = *parsed;
  (isVARU ? C().discoRecvVARU : C().discoRecvUDP)->Add(1);

  if (shouldBeRelayMsg) {
    if (is<disco::BindUDPRelayEndpointChallenge>(dm)) {
      C().discoRecvBindUDPRelayEndpointChallenge->Add(1);
      relayManager_->handleRxDiscoMsg(dm, {}, di->discoKey, src);
    } else {
      logf_(
          "[unexpected] %s packets should not come from a relay server with Geneve control bit set",
          typeName(dm));
    }
    return;
  }
  if (auto* ping = std::get_if<disco::Ping>(&dm)) {
    C().discoRecvPing->Add(1);
    handlePingLocked(*ping, src, *di, varuNodeSrc);
  } else if (auto* pong = std::get_if<disco::Pong>(&dm)) {
    C().discoRecvPong->Add(1);
    bool known = false;
    peerMap_.forEachEndpointWithDiscoKey(sender, [&](const std::shared_ptr<endpoint>& ep) {
      if (ep->handlePongConnLocked(*pong, ep->discoLoad(), src)) {
        known = true;
        return false;
      }
      return true;
    });
    if (!known && src.vni.IsSet()) relayManager_->handleRxDiscoMsg(dm, {}, di->discoKey, src);
  } else if (is<disco::CallMeMaybe>(dm)) {
    C().discoRecvCallMeMaybe->Add(1);
    handleCallMeMaybeLocked(dm, false, src, *di, varuNodeSrc);
  } else if (is<disco::CallMeMaybeVia>(dm)) {
    C().discoRecvCallMeMaybeVia->Add(1);
    handleCallMeMaybeLocked(dm, true, src, *di, varuNodeSrc);
  } else if (auto* req = std::get_if<disco::AllocateUDPRelayEndpointRequest>(&dm)) {
    handleAllocRequestLocked(*req, src, *di, varuNodeSrc);
  } else if (auto* resp = std::get_if<disco::AllocateUDPRelayEndpointResponse>(&dm)) {
    handleAllocResponseLocked(*resp, src, *di, varuNodeSrc);
  }
}

// ---- pings --------------------------------------------------------------------------------------

void Conn::handlePingLocked(const disco::Ping& dm, const epAddr& src, discoInfo& di,
                            const types::key::NodePublic& varuNodeSrc) {
  mu_.AssertHeld();
  base::Time now = base::Now();
  bool likelyHeartbeat = src == di.lastPingFrom && now.Sub(di.lastPingTime) < kHeartbeatWindow;
  di.lastPingFrom = src;
  di.lastPingTime = now;
  bool isVARU = viaVARU(src);
  if (src.vni.IsSet()) {
    if (isVARU) {
      logf_("[unexpected] got Geneve-encapsulated disco ping from %v/%v over VARU", src.String(),
            varuNodeSrc.String());
      return;
    }
    relayManager_->handleRxDiscoMsg(dm, {}, di.discoKey, src);
    return;
  }
  if (K().debugNeverDirectUDP() && !isVARU) return;
  if (!isVARU) {
    if (auto [nk, ok] = unambiguousNodeKeyOfPingLocked(dm, di.discoKey); ok)
      peerMap_.setNodeKeyForEpAddr(src, nk);
  }
  types::key::NodePublic dstKey = varuNodeSrc;
  int numNodes = 0;
  if (isVARU) {
    if (peerMap_.endpointForNodeKey(varuNodeSrc)) numNodes = 1;
  } else {
    bool dup = false;
    peerMap_.forEachEndpointWithDiscoKey(di.discoKey, [&](const std::shared_ptr<endpoint>& ep) {
      if (ep->addCandidateEndpoint(src.ap, dm.TxID)) {
        dup = true;
        return false;
      }
      numNodes++;
      if (numNodes == 1) dstKey = ep->publicKey;
      return true;
    });
    if (dup) return;
    if (numNodes > 1) dstKey = types::key::NodePublic();
  }
  if (numNodes == 0) {
    logf_("[unexpected] got disco ping from %v/%v for node not in peers", src.String(),
          varuNodeSrc.String());
    return;
  }
  if (!likelyHeartbeat || K().debugDisco()) {
    dlogf("[v1] magicsock: disco: %v<-%v (%v, %v)  got ping tx=%x padding=%v", discoAtomic_.Short(),
          di.discoShort, numNodes > 1 ? std::string("[one-of-multi]") : dstKey.ShortString(),
          src.String(), std::span<const uint8_t>(dm.TxID.data(), 6), dm.Padding);
  }
  disco::Pong pong{.TxID = dm.TxID, .Src = src.ap};
  types::key::DiscoPublic dk = di.discoKey;
  goTask([this, src, dstKey, dk, pong] {
    (void)sendDiscoMessage(src, dstKey, dk, pong, discoLogLevel::discoVerboseLog);
  });
}

std::pair<types::key::NodePublic, bool> Conn::unambiguousNodeKeyOfPingLocked(
    const disco::Ping& dm, const types::key::DiscoPublic& dk) {
  if (!dm.NodeKey.IsZero()) {
    if (auto ep = peerMap_.endpointForNodeKey(dm.NodeKey)) {
      if (ep->checkAndUpdateDiscoKey(dk).second) return {dm.NodeKey, true};
    }
  }
  auto nodes = peerMap_.nodesOfDiscoKey(dk);
  if (nodes.size() == 1) return {nodes.front(), true};
  return {{}, false};
}

// ---- call-me-maybe ------------------------------------------------------------------------------

void Conn::enqueueCallMeMaybe(base::netip::AddrPort varuAddr, std::shared_ptr<endpoint> de) {
  std::lock_guard lk(mu_);
  auto d = de->discoLoad();
  if (!d) return;
  base::Time now = base::Now();
  if (!lastEndpointsTime_.After(now.Add(-kEndpointsFreshEnough))) {
    dlogf("[v1] magicsock: want call-me-maybe but endpoints stale; restunning");
    onEndpointRefreshed_[de.get()] = [this, varuAddr, de] {
      auto d2 = de->discoLoad();
      dlogf("[v1] magicsock: STUN done; sending call-me-maybe to %v %v",
            d2 ? d2->short_() : std::string(), de->publicKey.ShortString());
      enqueueCallMeMaybe(varuAddr, de);
    };
    goTask([this] { ReSTUN("refresh-for-peering"); });
    return;
  }
  disco::CallMeMaybe cmm;
  for (const auto& ep : lastEndpoints_) cmm.MyNumber.push_back(ep.Addr);
  epAddr dst{.ap = varuAddr, .vni = {}};
  types::key::NodePublic nk = de->publicKey;
  types::key::DiscoPublic dk = d->key();
  goTask([this, dst, nk, dk, cmm] {
    (void)sendDiscoMessage(dst, nk, dk, cmm, discoLogLevel::discoLog);
  });
  if (K().debugSendCallMeUnknownPeer()) {
    logf_("magicsock: sending CallMeMaybe to unknown peer per LK_DEBUG_SEND_CALLME_UNKNOWN_PEER");
    types::key::NodePublic random = types::key::NewNode().Public();
    goTask([this, dst, random, dk, cmm] {
      (void)sendDiscoMessage(dst, random, dk, cmm, discoLogLevel::discoLog);
    });
  }
}

void Conn::handleCallMeMaybeLocked(const disco::Message& m, bool via, const epAddr& src,
                                   const discoInfo& di, const types::key::NodePublic& varuNodeSrc) {
  std::string_view kind = via ? "CallMeMaybeVia" : "CallMeMaybe";
  if (!viaVARU(src) || varuNodeSrc.IsZero()) {
    logf_("[unexpected] %s packets should only come via VARU", kind);
    return;
  }
  auto ep = peerMap_.endpointForNodeKey(varuNodeSrc);
  if (!ep) {
    (via ? C().discoRecvCallMeMaybeViaBadNode : C().discoRecvCallMeMaybeBadNode)->Add(1);
    logf_("magicsock: disco: ignoring %s from %v; %v is unknown", kind, di.discoShort,
          varuNodeSrc.ShortString());
    return;
  }
  if (via && !relayClientEnabled_) {
    logf_("magicsock: disco: ignoring %s from %v; disable-relay-client node attr is set", kind,
          di.discoShort);
    return;
  }
  bool relayCapable, trusted, haveBest;
  addrQuality best;
  {
    std::lock_guard elk(ep->mu);
    relayCapable = ep->relayCapable;
    best = ep->bestAddr;
    haveBest = best.ap.IsValid();
    trusted = lktime::mono::Now().Before(ep->trustBestAddrUntil);
  }
  if (via && !relayCapable) {
    logf_("magicsock: disco: ignoring %s from %v; %v is not known to be relay capable", kind,
          di.discoShort, di.discoShort);
    return;
  }
  auto [d, ok] = ep->checkAndUpdateDiscoKey(di.discoKey);
  if (!d) return;
  if (!ok) {
    (via ? C().discoRecvCallMeMaybeViaBadDisco : C().discoRecvCallMeMaybeBadDisco)->Add(1);
    logf_("[unexpected] %s from peer via VARU whose netmap discokey != disco source", kind);
    return;
  }
  bool cached = usingCachedNetmap_.load();
  if (cached) C().cachedPeerContactVARU->Add(1);
  if (!haveBest) {
    logf_("magicsock: new contact: peer=%s usec=%d cached=%v via=varu", ep->publicKey.ShortString(),
          lktime::mono::Since(monoTime(initializedAt_.load())).Microseconds(), cached);
  }
  if (!via) {
    const auto& cmm = std::get<disco::CallMeMaybe>(m);
    dlogf("[v1] magicsock: disco: %v<-%v (%v, %v)  got call-me-maybe, %d endpoints",
          discoAtomic_.Short(), d->short_(), ep->publicKey.ShortString(), logDst(src),
          cmm.MyNumber.size());
    goTask([ep, cmm] { ep->handleCallMeMaybe(cmm); });
    return;
  }
  const auto& cmmv = std::get<disco::CallMeMaybeVia>(m);
  dlogf("[v1] magicsock: disco: %v<-%v via %v (%v, %v)  got call-me-maybe-via, %d endpoints",
        discoAtomic_.Short(), d->short_(), cmmv.ServerDisco.ShortString(),
        ep->publicKey.ShortString(), src.String(), cmmv.AddrPorts.size());
  relayManager_->handleCallMeMaybeVia(ep, best, trusted, cmmv);
}

// ---- peer-relay allocation ----------------------------------------------------------------------

base::Result<bool> Conn::sendDiscoAllocateUDPRelayEndpointRequest(
    const epAddr& dst, const types::key::NodePublic& dstKey,
    const types::key::DiscoPublic& dstDisco, const disco::AllocateUDPRelayEndpointRequest& req,
    discoLogLevel level) {
  types::key::NodePublic self = publicKeyAtomic();
  if (viaVARU(dst) && dstKey == self) {
    allocRelayEndpointPub_->Publish(UDPRelayAllocReq{
        .RxFromNodeKey = self, .RxFromDiscoKey = discoAtomic_.Public(), .Message = req});
    C().discoLocalAllocUDPRelayEndpointRequest->Add(1);
    return true;
  }
  return sendDiscoMessage(epAddr{.ap = dst.ap, .vni = {}}, dstKey, dstDisco, req, level);
}

std::pair<std::shared_ptr<endpoint>, std::shared_ptr<const endpointDisco>> Conn::allocSenderLocked(
    std::string_view kind, const epAddr& src, const discoInfo& di,
    const types::key::NodePublic& varuNodeSrc, util::clientmetric::Metric* badDisco) {
  if (!viaVARU(src)) {
    logf_("[unexpected] %s packets should only come via VARU", kind);
    return {};
  }
  auto ep = peerMap_.endpointForNodeKey(varuNodeSrc);
  if (!ep) {
    logf_("magicsock: disco: ignoring %s from %v; %v is unknown", kind, di.discoShort,
          varuNodeSrc.ShortString());
    return {};
  }
  auto [d, ok] = ep->checkAndUpdateDiscoKey(di.discoKey);
  if (!d) return {};
  if (!ok) {
    badDisco->Add(1);
    logf_("[unexpected] %s from peer via VARU whose netmap discokey != disco source", kind);
    return {};
  }
  return {ep, d};
}

void Conn::handleAllocRequestLocked(const disco::AllocateUDPRelayEndpointRequest& m,
                                    const epAddr& src, const discoInfo& di,
                                    const types::key::NodePublic& varuNodeSrc) {
  constexpr std::string_view kind = "AllocateUDPRelayEndpointRequest";
  C().discoRecvAllocUDPRelayEndpointRequest->Add(1);
  auto [ep, d] = allocSenderLocked(kind, src, di, varuNodeSrc,
                                   C().discoRecvAllocUDPRelayEndpointRequestBadDisco);
  if (!d) return;
  if (m.ClientDisco[0] != di.discoKey && m.ClientDisco[1] != di.discoKey) {
    logf_("magicsock: disco: %s from %v; %v does not contain sender's disco key", kind,
          di.discoShort, varuNodeSrc.ShortString());
    return;
  }
  dlogf("[v1] magicsock: disco: %v<-%v (%v, %v) got %s disco[0]=%v disco[1]=%v",
        discoAtomic_.Short(), d->short_(), ep->publicKey.ShortString(), logDst(src), kind,
        m.ClientDisco[0].ShortString(), m.ClientDisco[1].ShortString());
  auto node = peersByID_.find(ep->nodeID);
  if (!filt_ || node == peersByID_.end() ||
      !nodeHasCap(filt_.get(), node->second, self_, larkcfg::peercap::kRelay))
    return;
  UDPRelayAllocReq ev{.RxFromNodeKey = varuNodeSrc, .RxFromDiscoKey = di.discoKey, .Message = m};
  goTask([this, ev] { allocRelayEndpointPub_->Publish(ev); });
}

void Conn::handleAllocResponseLocked(const disco::AllocateUDPRelayEndpointResponse& m,
                                     const epAddr& src, const discoInfo& di,
                                     const types::key::NodePublic& varuNodeSrc) {
  constexpr std::string_view kind = "AllocateUDPRelayEndpointResponse";
  C().discoRecvAllocUDPRelayEndpointResponse->Add(1);
  auto [ep, d] = allocSenderLocked(kind, src, di, varuNodeSrc,
                                   C().discoRecvAllocUDPRelayEndpointResponseBadDisco);
  if (!d) return;
  dlogf("[v1] magicsock: disco: %v<-%v (%v, %v) got %s, %d endpoints", discoAtomic_.Short(),
        d->short_(), ep->publicKey.ShortString(), src.String(), kind, m.AddrPorts.size());
  relayManager_->handleRxDiscoMsg(m, varuNodeSrc, di.discoKey, src);
}

void Conn::onUDPRelayAllocResp(const UDPRelayAllocResp& resp) {
  std::lock_guard lk(mu_);
  if (auto ep = peerMap_.endpointForNodeKey(resp.ReqRxFromNodeKey)) {
    auto d = ep->discoLoad();
    if (!d || d->key() != resp.ReqRxFromDiscoKey) return;
    base::netip::AddrPort varu;
    {
      std::lock_guard elk(ep->mu);
      varu = ep->varuAddr;
    }
    if (!varu.IsValid()) return;
    types::key::NodePublic nk = ep->publicKey;
    types::key::DiscoPublic dk = d->key();
    disco::AllocateUDPRelayEndpointResponse msg = resp.Message;
    goTask([this, varu, nk, dk, msg] {
      (void)sendDiscoMessage(epAddr{.ap = varu, .vni = {}}, nk, dk, msg,
                             discoLogLevel::discoVerboseLog);
    });
    return;
  }
  if (resp.ReqRxFromNodeKey == publicKeyAtomic() &&
      resp.ReqRxFromDiscoKey == discoAtomic_.Public()) {
    relayManager_->handleRxDiscoMsg(resp.Message, resp.ReqRxFromNodeKey, resp.ReqRxFromDiscoKey,
                                    epAddr{});
    C().discoLocalAllocUDPRelayEndpointResponse->Add(1);
  }
}

// ---- disco keys and the priority message --------------------------------------------------------

void Conn::RotateDiscoKey() {
  std::string oldShort = discoAtomic_.Short();
  types::key::DiscoPrivate k = types::key::NewDisco();
  std::string newShort;
  bool haveCtx;
  {
    std::lock_guard lk(mu_);
    discoAtomic_.Set(k);
    newShort = discoAtomic_.Short();
    discoInfo_.clear();
    haveCtx = !closed_;
  }
  logf_("magicsock: rotated disco key from %v to %v", oldShort, newShort);
  if (haveCtx) ReSTUN("disco-key-rotation");
}

void Conn::HandleDiscoKeyAdvertisement(const types::key::NodePublic& fromPeer,
                                       const larkcfg::NodeView& node,
                                       const types::key::DiscoPublic& key) {
  if (!node.Valid()) return;
  if (key.IsZero()) {
    dlogf("[v1] magicsock: received zero disco key update from %v", node->StableID.String());
    return;
  }
  // The advertisement counts for the peer whose session carried it; a node whose addresses
  // merely cover the packet's source (an exit node, a subnet router) cannot rewrite another's.
  if (fromPeer != node->Key) {
    logf_("magicsock: ignoring disco key advertisement for %v carried by session of %v",
          node->Key.ShortString(), fromPeer.ShortString());
    return;
  }
  dlogf("[v1] magicsock: received disco key update %v from %v", key.ShortString(),
        node->StableID.String());
  C().lkmpAdvertReceived->Add(1);
  std::lock_guard lk(mu_);
  auto ep = peerMap_.endpointForNodeKey(node->Key);
  if (!ep) {
    logf_("magicsock: endpoint not found for node %v", node->Key.ShortString());
    return;
  }
  types::key::DiscoPublic oldKey;
  if (auto d = ep->discoLoad()) oldKey = d->lkmpKey;
  if (key == oldKey) {
    C().lkmpAdvertUnchanged->Add(1);
    dlogf("[v1] magicsock: disco key did not change for node %v", node->Key.ShortString());
    return;
  }
  (void)discoInfoForKnownPeerLocked(key);
  if (ep->updateLKMPDiscoKey(key)) {
    std::lock_guard elk(ep->mu);
    ep->trustBestAddrUntil = monoTime();
    ep->invalidateDiscoPathLocked();
  }
  peerMap_.upsertEndpoint(ep, true, oldKey);
  if (!oldKey.IsZero() && !peerMap_.knownPeerDiscoKey(oldKey)) discoInfo_.erase(oldKey);
  logf_("magicsock: updated disco key for peer %v to %v", node->Key.ShortString(),
        key.ShortString());
  C().lkmpAdvertApplied->Add(1);
}

// The first of self's single-address prefixes of peer's family; invalid when none.
static base::netip::Addr selfIPMatchingFamily(const larkcfg::NodeView& self,
                                              const base::netip::Addr& peer) {
  for (const auto& p : orEmpty(self->Addresses)) {
    if (!p.IsSingleIP()) continue;
    if (p.Addr().Is4() == peer.Is4()) return p.Addr();
  }
  return {};
}

std::vector<uint8_t> Conn::PriorityMessageForPeer(const types::key::NodePublic& peer) {
  types::key::DiscoPublic own = discoAtomic_.Public();
  if (own.IsZero()) {
    C().lkmpAdvertError->Add(1);
    return {};
  }
  larkcfg::NodeView self;
  std::shared_ptr<endpoint> ep;
  {
    std::lock_guard lk(mu_);
    self = self_;
    ep = peerMap_.endpointForNodeKey(peer);
  }
  if (!ep || !self.Valid()) {
    C().lkmpAdvertError->Add(1);
    return {};
  }
  if (ep->isWireguardOnly) return {};
  base::netip::Addr dst = ep->nodeAddr;
  base::netip::Addr src = dst.IsValid() ? selfIPMatchingFamily(self, dst) : base::netip::Addr();
  if (!src.IsValid()) {
    C().lkmpAdvertError->Add(1);
    return {};
  }
  net::packet::LKMPDiscoKeyAdvertisement adv{.Src = src, .Dst = dst, .Key = own};
  C().lkmpAdvertSent->Add(1);
  return adv.Marshal();
}

}  // namespace wgengine::magicsock

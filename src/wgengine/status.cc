#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/rand.h"
#include "health/tracker.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/userspace.h"

namespace wgengine {

util::clientmetric::Metric* MajorChangesMetric();
util::clientmetric::Metric* MinorChangesMetric();

namespace {

using base::netip::Addr;
using types::key::NodePublic;
using vav::ipnstate::PingResult;
namespace ipp = types::ipproto;

constexpr base::Duration kPingTimeout = 10 * base::Second;

// Runs fn as a task of its own, so a reply never blocks the packet path.
void goAsync(std::function<void()> fn) { base::RealClock().AfterFunc(base::Duration(0), fn); }

const wireguard::device::NoisePublicKey& rawKey(const NodePublic& k) {
  static_assert(sizeof(NodePublic) == sizeof(wireguard::device::NoisePublicKey));
  return reinterpret_cast<const wireguard::device::NoisePublicKey&>(k);
}

// Fills in what a reply to a ping sent at start tells.
void finishPing(PingResult& res, base::Time start, const Addr& ip, const std::string& name) {
  res.LatencySeconds = base::Now().Sub(start).Seconds();
  res.NodeIP = ip.String();
  res.NodeName = name;
}

std::string computedName(const larkcfg::NodeView& n) {
  return n.Valid() ? n->ComputedName : std::string();
}

}  // namespace

std::optional<wgint::Peer> userspaceEngine::PeerByKey(const NodePublic& key) {
  std::lock_guard lk(wgLock_);
  if (!wgdev_) return std::nullopt;
  auto p = wgdev_->LookupActivePeer(rawKey(key));
  if (!p) return std::nullopt;
  return wgint::Peer(std::move(p));
}

std::optional<vav::ipnstate::PeerStatusLite> userspaceEngine::getPeerStatusLite(
    const NodePublic& key) {
  auto p = PeerByKey(key);
  if (!p) return std::nullopt;
  vav::ipnstate::PeerStatusLite st;
  st.NodeKey = key;
  st.TxBytes = int64_t(p->TxBytes());
  st.RxBytes = int64_t(p->RxBytes());
  st.LastHandshake = p->LastHandshake();
  return st;
}

base::Result<std::optional<Status>> userspaceEngine::getStatus() {
  // The magic socket's lock is never taken under mu_.
  const int varus = magicConn_ ? magicConn_->VARUs() : 0;
  std::vector<larkcfg::Endpoint> eps;
  {
    std::lock_guard lk(mu_);
    if (closing_) return std::unexpected(ErrClosingNoStatus);
    eps = endpoints_;
  }
  if (!wgdev_) return std::optional<Status>();
  std::vector<NodePublic> keys;
  wgdev_->RemoveMatchingPeers([&](const wireguard::device::NoisePublicKey& pk) {
    keys.push_back(types::key::NodePublicFromRaw32(pk));
    return false;
  });
  Status st;
  for (const auto& k : keys) {
    if (auto ps = getPeerStatusLite(k)) st.Peers.push_back(std::move(*ps));
  }
  st.AsOf = base::Now();
  st.LocalAddrs = std::move(eps);
  st.VARUs = varus;
  return std::optional<Status>(std::move(st));
}

void userspaceEngine::RequestStatus() {
  if (!reqCh_.TrySend(true)) return;  // one is queued: its taker reports
  if (!reqCh_.TryRecv()) return;      // a concurrent caller took it and reports
  auto st = getStatus();
  if (st && !*st) {
    logf_("[unexpected] RequestStatus: both s and err are nil");
    return;
  }
  StatusCallback cb;
  {
    std::lock_guard lk(mu_);
    cb = statusCallback_;
  }
  if (!cb) return;
  if (st) {
    cb(&**st, nullptr);
  } else {
    cb(nullptr, st.error());
  }
}

void userspaceEngine::SetStatusCallback(StatusCallback cb) {
  std::lock_guard lk(mu_);
  statusCallback_ = std::move(cb);
}

void userspaceEngine::setEndpoints(const std::vector<larkcfg::Endpoint>& eps) {
  {
    std::lock_guard lk(mu_);
    endpoints_ = eps;
  }
  RequestStatus();
}

void userspaceEngine::UpdateStatus(vav::ipnstate::StatusBuilder& sb) {
  auto st = getStatus();
  if (!st) {
    logf_("wgengine: getStatus: %v", st.error());
    return;
  }
  if (sb.WantPeers && *st) {
    for (const auto& p : (*st)->Peers) {
      auto ps = std::make_shared<vav::ipnstate::PeerStatus>();
      ps->RxBytes = p.RxBytes;
      ps->TxBytes = p.TxBytes;
      ps->LastHandshake = p.LastHandshake;
      ps->InEngine = true;
      sb.AddPeer(p.NodeKey, ps);
    }
  }
  magicConn_->UpdateStatus(sb);
}

void userspaceEngine::SetSelfNode(larkcfg::NodeView self) {
  std::lock_guard lk(mu_);
  selfNode_ = std::move(self);
}

void userspaceEngine::Ping(const Addr& ip, const larkcfg::PingType& type, int size,
                           std::function<void(const PingResult&)> cb) {
  auto res = std::make_shared<PingResult>();
  res->IP = ip.String();
  auto pip = peerForIP(ip);
  if (!pip) {
    logf_("ping(%v): no matching peer", ip);
    res->Err = "no matching peer";
    cb(*res);
    return;
  }
  if (pip->IsSelf) {
    res->Err = base::Sprintf("%v is local Larkspire IP", ip);
    res->IsLocalIP = true;
    cb(*res);
    return;
  }
  const auto& peer = pip->Node;
  logf_("ping(%v): sending %v ping to %v %v ...", ip, type,
        peer.Valid() ? peer->Key.ShortString() : std::string(), computedName(peer));
  if (type == "disco") {
    magicConn_->Ping(peer, res, size, std::move(cb));
  } else if (type == "LKMP" || type == "ICMP") {
    auto src = mySelfIPMatchingFamily(ip);
    if (!src) {
      res->Err = src.error().String();
      cb(*res);
      return;
    }
    if (type == "LKMP") {
      sendLKMPPing(*src, ip, peer, res, std::move(cb));
    } else {
      sendICMPEchoRequest(*src, ip, peer, res, std::move(cb));
    }
  }
}

base::Result<Addr> userspaceEngine::mySelfIPMatchingFamily(const Addr& ip) {
  std::lock_guard lk(mu_);
  if (!selfNode_.Valid()) return std::unexpected(base::NewError("no self node"));
  const auto& addrs = selfNode_->Addresses;
  if (!addrs || addrs->empty()) return std::unexpected(base::NewError("no self address"));
  for (const auto& p : *addrs) {
    if (p.IsSingleIP() && p.Addr().Is4() == ip.Is4()) return p.Addr();
  }
  return std::unexpected(base::NewError("no self address matching address family"));
}

namespace {

// The IP header of a packet from src to dst with protocol proto, in src's family.
std::unique_ptr<net::packet::Header> ipHeader(ipp::Proto proto, const Addr& src, const Addr& dst) {
  if (src.Is4()) {
    auto h = std::make_unique<net::packet::IP4Header>();
    h->IPProto = proto;
    h->Src = src;
    h->Dst = dst;
    return h;
  }
  auto h = std::make_unique<net::packet::IP6Header>();
  h->IPProto = proto;
  h->Src = src;
  h->Dst = dst;
  return h;
}

}  // namespace

void userspaceEngine::sendLKMPPing(const Addr& src, const Addr& ip, const larkcfg::NodeView& peer,
                                   std::shared_ptr<PingResult> res,
                                   std::function<void(const PingResult&)> cb) {
  auto hdr = ipHeader(ipp::LKMP, src, ip);
  std::array<uint8_t, 8> data;
  base::CryptoRandom(data);
  std::weak_ptr<userspaceEngine> weak = weak_from_this();
  auto expire = base::RealClock().AfterFunc(kPingTimeout, [weak, data] {
    if (auto ue = weak.lock()) {
      std::lock_guard lk(ue->mu_);
      ue->pongCallback_.erase(data);
    }
  });
  const base::Time start = base::Now();
  {
    std::lock_guard lk(mu_);
    pongCallback_[data] = [expire, start, res, cb, ip, name = computedName(peer)](
                              const net::packet::LKMPPongReply& pong) mutable {
      expire.Stop();
      res->PeerAPIPort = pong.PeerAPIPort;
      finishPing(*res, start, ip, name);
      cb(*res);
    };
  }
  std::vector<uint8_t> payload{'p'};
  payload.insert(payload.end(), data.begin(), data.end());
  auto pkt = net::packet::Generate(*hdr, payload);
  if (!pkt.empty()) tundev_->InjectOutbound(std::move(pkt));
}

void userspaceEngine::sendICMPEchoRequest(const Addr& src, const Addr& ip,
                                          const larkcfg::NodeView& peer,
                                          std::shared_ptr<PingResult> res,
                                          std::function<void(const PingResult&)> cb) {
  auto [key, payload] = net::packet::ICMPEchoPayload({});
  std::vector<uint8_t> pkt;
  if (src.Is4()) {
    net::packet::ICMP4Header h;
    h.Src = src;
    h.Dst = ip;
    h.Type = net::packet::ICMP4EchoRequest;
    pkt = net::packet::Generate(h, payload);
  } else {
    net::packet::ICMP6Header h;
    h.IPProto = ipp::ICMPv6;
    h.Src = src;
    h.Dst = ip;
    h.Type = net::packet::ICMP6EchoRequest;
    pkt = net::packet::Generate(h, payload);
  }
  std::weak_ptr<userspaceEngine> weak = weak_from_this();
  auto expire = base::RealClock().AfterFunc(kPingTimeout, [weak, key = key] {
    if (auto ue = weak.lock()) {
      std::lock_guard lk(ue->mu_);
      ue->icmpEchoResponseCallback_.erase(key);
    }
  });
  const base::Time start = base::Now();
  {
    std::lock_guard lk(mu_);
    icmpEchoResponseCallback_[key] = [expire, start, res, cb, ip,
                                      name = computedName(peer)]() mutable {
      expire.Stop();
      finishPing(*res, start, ip, name);
      cb(*res);
    };
  }
  if (!pkt.empty()) tundev_->InjectOutbound(std::move(pkt));
}

void userspaceEngine::onLKMPPong(const net::packet::LKMPPongReply& pong) {
  std::function<void(const net::packet::LKMPPongReply&)> cb;
  {
    std::lock_guard lk(mu_);
    auto it = pongCallback_.find(pong.Data);
    if (it != pongCallback_.end()) {
      cb = std::move(it->second);
      pongCallback_.erase(it);
    }
    logf_("wgengine: got LKMP pong %02x, peerAPIPort=%v; cb=%v", pong.Data, pong.PeerAPIPort,
          bool(cb));
  }
  if (cb) goAsync([cb = std::move(cb), pong] { cb(pong); });
}

bool userspaceEngine::onICMPEchoResponse(const net::packet::Parsed& p) {
  const uint32_t key = p.EchoIDSeq();
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    auto it = icmpEchoResponseCallback_.find(key);
    if (it == icmpEchoResponseCallback_.end()) return false;
    cb = std::move(it->second);
    icmpEchoResponseCallback_.erase(it);
  }
  logf_("wgengine: got diagnostic ICMP response %02x", key);
  goAsync(std::move(cb));
  return true;
}

net::lktun::Response userspaceEngine::echoRespondToAll(net::packet::Parsed& p,
                                                       net::lktun::Wrapper& t) {
  if (p.IPVersion != 4 || p.IPProto != ipp::ICMPv4) return net::lktun::Response::Accept;
  const auto b = p.Buffer();
  const size_t sub = size_t(p.SubOfs());
  const size_t end = std::min(size_t(p.Length()), b.size());
  if (end < sub + 8 || b[sub] != 8 || b[sub + 1] != 0) return net::lktun::Response::Accept;
  auto h = p.ICMP4Header();
  h.ToResponse();
  auto reply = net::packet::Generate(h, b.subspan(sub + 4, end - sub - 4));
  if (!reply.empty() && reply.size() <= net::lktun::kMaxPacketSize) {
    t.InjectOutbound(std::move(reply));
  }
  return net::lktun::Response::Accept;
}

void userspaceEngine::linkChange(const net::netmon::ChangeDelta& delta) {
  const auto& cur = delta.CurrentState();
  const bool up = cur && cur->AnyInterfaceUp();
  if (!up) {
    logf_("LinkChange: all links down; pausing: %v", delta.StateDesc());
  } else if (delta.RebindLikelyRequired) {
    logf_("LinkChange: major, rebinding: %v", delta.StateDesc());
  } else {
    logf_("[v1] LinkChange: minor");
  }
  if (health_) health_->SetAnyInterfaceUp(up);
  if (!up || delta.RebindLikelyRequired) dns_->FlushOSCache();
  magicConn_->SetNetworkUp(up);
  std::string why;
  if (delta.RebindLikelyRequired) {
    MajorChangesMetric()->Add(1);
    why = "link-change-major";
  } else {
    MinorChangesMetric()->Add(1);
    why = "link-change-minor";
  }
  if (up) {
    if (delta.RebindLikelyRequired) magicConn_->Rebind();
    magicConn_->ReSTUN(why);
  }
}

}  // namespace wgengine

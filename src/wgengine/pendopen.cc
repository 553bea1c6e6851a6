/*
 * Watches outgoing TCP opens and reports those that fail. The outbound hook enters a flow in
 * pendOpen_ with a timer when its first SYN leaves; the inbound hook removes it when a SYN or RST
 * comes back or the peer sends a definite rejection. A flow still there when the timer fires goes
 * to onOpenTimeout, which picks a cause from what the engine knows of the peer. Rejections and
 * timeouts both end in notifyConnReject. mu_ guards the table and is released before a cause is
 * looked up or the callback runs.
 */
#include <mutex>

#include "base/format.h"
#include "wgengine/userspace.h"

namespace wgengine {

namespace {

using base::netip::AddrPort;
using net::flowtrack::Tuple;
using net::lktun::Response;
namespace ipp = types::ipproto;

constexpr base::Duration kTCPTimeoutSYN = 5 * base::Second;

// skip yields no event; the others become the event's reason unless the peer reported a problem,
// which takes precedence.
enum class openOutcome { skip, noPeer, peerUnreachable, timeout };

AddrPort unmapped(const AddrPort& ap) {
  return base::netip::AddrPortFrom(ap.Addr().Unmap(), ap.Port());
}

bool isTCP(const net::packet::Parsed& p) {
  return (p.IPVersion == 4 || p.IPVersion == 6) && p.IPProto == ipp::TCP;
}

}  // namespace

// "never", "recent" (under 10 minutes), or the rounded age as 1h2m3s.
std::string durFmt(base::Time t) {
  if (t.IsZero()) return "never";
  // Rounding comes before the comparison: an age of 9m59.6s becomes 10m0s and is printed, while
  // 9m59.4s is "recent".
  auto d = base::Since(t).Round(base::Second);
  if (d < 10 * base::Minute) return "recent";
  return d.String();
}

Response userspaceEngine::trackOpenPostFilterOut(net::packet::Parsed& p, net::lktun::Wrapper&) {
  if (!isTCP(p) || !p.IsTCPSyn()) return Response::Accept;
  const Tuple flow = net::flowtrack::MakeTuple(ipp::TCP, p.Src, p.Dst);
  std::lock_guard lk(mu_);
  // The running timer is left alone, so the limit counts from the first SYN: with repeats at 1 s
  // and 3 s the flow still times out at 5 s.
  if (pendOpen_.contains(flow)) return Response::Accept;  // a retransmitted SYN
  std::weak_ptr<userspaceEngine> weak = weak_from_this();
  auto& of = pendOpen_[flow];
  // The weak pointer keeps a pending timer from prolonging the engine's life. onOpenTimeout needs
  // mu_, held here, so it can't see the entry before its timer is stored.
  of.timer = base::RealClock().AfterFunc(kTCPTimeoutSYN, [weak, flow] {
    if (auto ue = weak.lock()) ue->onOpenTimeout(flow);
  });
  return Response::Accept;
}

Response userspaceEngine::trackOpenPreFilterIn(net::packet::Parsed& p, net::lktun::Wrapper&) {
  if (p.IPProto == ipp::LKMP) {
    auto rh = p.AsLarkspireRejectedHeader();
    if (!rh) return Response::Accept;
    // The header names the flow in the direction the client sent it, so this key matches the
    // outbound one without a swap.
    const Tuple flow = net::flowtrack::MakeTuple(rh->Proto, rh->Src, rh->Dst);
    {
      std::lock_guard lk(mu_);
      auto it = pendOpen_.find(flow);
      // A rejection marked MaybeBroken isn't final: the entry and its timer stay, an answer may
      // still clear them, and the reason is used only if the timer fires.
      if (rh->MaybeBroken) {
        if (it != pendOpen_.end()) it->second.problem = rh->Reason.v;
      } else if (it != pendOpen_.end()) {
        it->second.timer.Stop();
        pendOpen_.erase(it);
        logf_("open-conn-track: flow %v %v > %v rejected due to %v", rh->Proto, rh->Src, rh->Dst,
              rh->Reason);
      }
    }
    notifyConnReject(flow, RejectReasonName(rh->Reason.v), "lkmp_recv", rh->MaybeBroken);
    if (rh->Reason == net::packet::RejectedDueToUnknownTransitIP) return Response::Accept;
    return Response::DropSilently;
  }
  if (!isTCP(p) || !(p.TCPFlags & (net::packet::TCPSyn | net::packet::TCPRst))) {
    return Response::Accept;
  }
  // A reply runs from peer to client, so its ends are swapped: a SYN from A to B is stored as A >
  // B, and the SYN-ACK from B to A must look up A > B.
  const Tuple flow = net::flowtrack::MakeTuple(ipp::TCP, p.Dst, p.Src);
  std::lock_guard lk(mu_);
  auto it = pendOpen_.find(flow);
  if (it == pendOpen_.end()) return Response::Accept;
  it->second.timer.Stop();
  pendOpen_.erase(it);
  if (p.TCPFlags & net::packet::TCPRst) {
    logf_("open-conn-track: flow TCP %v got RST by peer", flow);
  }
  return Response::Accept;
}

void userspaceEngine::onOpenTimeout(const Tuple& flow) {
  uint8_t problem = 0;
  {
    std::lock_guard lk(mu_);
    auto it = pendOpen_.find(flow);
    if (it == pendOpen_.end()) return;  // answered meanwhile
    problem = it->second.problem;
    pendOpen_.erase(it);
  }

  auto outcome = [&]() -> openOutcome {
    if (problem) {
      logf_("open-conn-track: timeout opening %v; peer reported problem: %v", flow,
            net::packet::LarkspireRejectReason{problem});
    }
    auto pip = peerForIP(flow.DstAddr().Unmap());
    if (!pip || !pip->Node.Valid()) {
      logf_("open-conn-track: timeout opening %v; no associated peer node", flow);
      return openOutcome::noPeer;
    }
    const auto& n = *pip->Node;
    if (!n.IsWireGuardOnly) {
      if (n.DiscoKey.IsZero()) {
        logf_("open-conn-track: timeout opening %v; peer node %v running pre-0.100", flow,
              n.Key.ShortString());
        return openOutcome::peerUnreachable;
      }
      if (n.HomeVARU.value() == 0) {
        logf_("open-conn-track: timeout opening %v; peer node %v not connected to any VARU relay",
              flow, n.Key.ShortString());
        return openOutcome::peerUnreachable;
      }
    }
    if (!getPeerStatusLite(n.Key)) {
      bool covered = false;
      if (n.AllowedIPs) {
        for (const auto& pfx : *n.AllowedIPs) {
          if (pfx.Bits() != 0 && pfx.Contains(flow.DstAddr().Unmap())) covered = true;
        }
      }
      if (!covered) return openOutcome::skip;  // reached only through a default route
      logf_(
          "open-conn-track: timeout opening %v; target node %v in netmap but unknown to "
          "WireGuard",
          flow, n.Key.ShortString());
      return openOutcome::peerUnreachable;
    }
    std::string online;
    if (n.IsWireGuardOnly) {
      online = "wg";
    } else {
      online = n.Online ? (*n.Online ? "yes" : "no") : "?";
      if (n.LastSeen && online != "yes") online += ", lastseen=" + durFmt(*n.LastSeen);
    }
    logf_("open-conn-track: timeout opening %v to node %v; online=%v, lastRecv=%v", flow,
          n.Key.ShortString(), online, magicConn_->LastRecvActivityOfNodeKey(n.Key));
    return openOutcome::timeout;
  }();

  if (outcome == openOutcome::skip) return;
  if (problem) {
    notifyConnReject(flow, RejectReasonName(problem), "lkmp_recv", false);
    return;
  }
  const char* reason = outcome == openOutcome::noPeer            ? "no-peer"
                       : outcome == openOutcome::peerUnreachable ? "peer-unreachable"
                                                                 : "timeout";
  notifyConnReject(flow, reason, "pendopen_timeout", false);
}

void userspaceEngine::notifyConnReject(const Tuple& flow, std::string reason, std::string source,
                                       bool maybeBroken) {
  auto cb = connReject_.Load();
  if (!cb || !*cb) return;
  net::connreject::Event ev;
  ev.Direction = std::string(net::connreject::kOutgoing);
  ev.Proto = uint8_t(flow.Proto());
  ev.Src = unmapped(flow.Src());
  ev.Dst = unmapped(flow.Dst());
  ev.Reason = std::move(reason);
  ev.Source = std::move(source);
  ev.MaybeBroken = maybeBroken;
  (*cb)(ev);
}

}  // namespace wgengine

// What the network stack takes for the Services, and the Service addresses kept advertised as
// routes of this node.
#include <algorithm>
#include <utility>

#include "base/format.h"
#include "panel/bwext/bwext.h"
#include "types/ipproto/ipproto.h"
#include "wgengine/netstack/netstack.h"

namespace panel::bwext {

using base::netip::Addr;
using base::netip::AddrPort;
using base::netip::Prefix;

const Prefix& ServiceRange() {
  static const Prefix kRange = [] {
    auto p = base::netip::ParsePrefix("100.96.0.0/12");
    if (!p) base::Fatal("the Service range does not parse");
    return *p;
  }();
  return kRange;
}

bool isServicePrefix(const Prefix& p) {
  Addr a = p.Addr().Unmap();
  return p.Bits() == p.Addr().BitLen() && ServiceRange().Contains(a);
}

void Extension::attach(const std::shared_ptr<Extension>& e, wgengine::netstack::Impl& ns) {
  // Each hook holds its own reference, taken once here: a call copies nothing.
  ns.InterceptInbound = [e](const AddrPort& dst, types::ipproto::Proto proto) {
    return e->interceptInbound(dst, static_cast<uint8_t>(proto));
  };
  ns.GetTCPHandlerForFlow = [e](const AddrPort& src, const AddrPort& dst) {
    return e->tcpHandlerForFlow(src, dst);
  };
  ns.GetUDPHandlerForFlow = [e](const AddrPort& src, const AddrPort& dst) {
    return e->udpHandlerForFlow(src, dst);
  };
}

void interceptState::setServices(const std::vector<Addr>& addrs) {
  const Prefix& r = ServiceRange();
  rangeMask = ~uint64_t(0) << (32 - r.Bits());
  rangeBase = r.Addr().Low64() & rangeMask;
  uint32_t bits = kMinBits;
  while ((size_t(1) << bits) < 4 * addrs.size()) ++bits;
  slots.assign(size_t(1) << bits, 0);
  shift = 32 - bits;
  mask = uint32_t(slots.size()) - 1;
  for (const Addr& a : addrs) {
    const uint32_t v = uint32_t(a.Low64());
    uint32_t i = (v * kMul) >> shift;
    while (slots[i] != 0 && slots[i] != v) i = (i + 1) & mask;
    slots[i] = v;
  }
}

void interceptState::setSelf(const std::vector<Addr>& addrs) {
  self4.clear();
  self6.clear();
  for (const Addr& a : addrs) {
    const Addr u = a.Unmap();
    if (u.Is4()) {
      self4.push_back(u.Low64());
    } else {
      self6.push_back(u);
    }
  }
}

void Extension::publish(const std::function<void(interceptState&)>& change) {
  std::lock_guard l(stateMu_);
  change(staged_);
  state_.Store(staged_);
}

bool Extension::routerPort(const Addr& a, uint16_t port) const {
  return state_.Read([&](const interceptState& s) { return s.routerPort(a, port); });
}

bool Extension::interceptInbound(const AddrPort& dst, uint8_t proto) const {
  // Called for each inbound packet: one read section and a few loads.
  return state_.Read([&](const interceptState& s) {
    return s.service(dst.Addr()) || (proto == static_cast<uint8_t>(types::ipproto::TCP) &&
                                     s.routerPort(dst.Addr(), dst.Port()));
  });
}

std::pair<wgengine::netstack::TCPFlowHandler, bool> Extension::tcpHandlerForFlow(
    const AddrPort& src, const AddrPort& dst) {
  svcaddr::FlowDecision d = tcp_->HandleTCP(src, dst);
  if (d.Intercept) return {std::move(d.Handler), true};
  if (!routerPort(dst.Addr().Unmap(), dst.Port())) return {nullptr, false};
  svcrouter::Router* r = router_.get();
  if (dst.Port() == 443) {
    return {[r, src](std::unique_ptr<base::net::Conn> c) { r->HandleTLSConn(std::move(c), src); },
            true};
  }
  return {[r, src](std::unique_ptr<base::net::Conn> c) { r->HandleConn(std::move(c), src); }, true};
}

std::pair<wgengine::netstack::UDPFlowHandler, bool> Extension::udpHandlerForFlow(
    const AddrPort&, const AddrPort& dst) const {
  if (tcp_->Owns(dst.Addr())) return {nullptr, true};
  return {nullptr, false};
}

bool Extension::routesMatch(const std::vector<Prefix>& list) {
  std::vector<Prefix> routes;
  {
    std::lock_guard l(mu_);
    routes = routes_;
  }
  std::vector<Prefix> svc;
  for (const Prefix& p : list) {
    if (isServicePrefix(p)) svc.push_back(p);
  }
  std::sort(svc.begin(), svc.end());
  return svc == routes;
}

void Extension::advertise() {
  uint64_t gen;
  {
    std::lock_guard l(mu_);
    if (!applied_ || node_ == nullptr) return;
    gen = gen_;
  }
  auto adv = node_->AdvertisedRoutes();
  if (!adv) return;
  if (routesMatch(*adv)) return;
  std::vector<Prefix> next;
  {
    std::lock_guard l(mu_);
    if (gen != gen_) return;
    next = routes_;
  }
  for (const Prefix& p : *adv) {
    if (!isServicePrefix(p)) next.push_back(p);
  }
  if (base::Error err = node_->SetAdvertisedRoutes(std::move(next))) {
    logf_("advertising Service addresses: %v", err);
  }
}

}  // namespace panel::bwext

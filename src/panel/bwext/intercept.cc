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

bool Extension::routerPort(const Addr& a, uint16_t port) const {
  if (port != 80 && !(port == 443 && https_.load(std::memory_order_relaxed))) return false;
  if (!router_->Active()) return false;
  return self_.Read(
      [&](const std::vector<Addr>& s) { return std::find(s.begin(), s.end(), a) != s.end(); });
}

bool Extension::interceptInbound(const AddrPort& dst, uint8_t proto) const {
  // Called for each inbound packet: the address is unmapped once for both checks, and a plain
  // IPv4 address (most packets) skips the call. Service addresses all lie in the IPv4 Service
  // range (the applier admits no other), so an IPv6 address skips the table.
  const Addr& d = dst.Addr();
  const Addr a = d.Is4() ? d : d.Unmap();
  if (a.Is4() && tcp_->OwnsUnmapped(a)) return true;
  return proto == static_cast<uint8_t>(types::ipproto::TCP) && routerPort(a, dst.Port());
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

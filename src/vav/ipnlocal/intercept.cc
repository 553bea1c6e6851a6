// What the userspace network stack asks the backend for each inbound flow: the interception
// predicates (read without mu_, on the packet path), the TCP dispatch and the built-in
// handlers on the quad-100 address.

#include <mutex>

#include "base/http/handler.h"
#include "base/http/server.h"
#include "envknob/envknob.h"
#include "larkcfg/nodecap/nodecap.h"
#include "net/lkaddr/lkaddr.h"
#include "vav/ipnlocal/engine_config.h"
#include "vav/ipnlocal/hooks.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"

namespace ipnlocal {

namespace {

using base::netip::Addr;
using base::netip::AddrPort;

bool isQuad100(const Addr& a) {
  return a == net::lkaddr::LarkspireServiceIP() || a == net::lkaddr::LarkspireServiceIPv6();
}

}  // namespace

// Goes from address to node ID to node, and a miss at either step answers false, as does an empty
// capability name. A node marked UnsignedPeerAPIOnly is refused even if it lists the capability.
bool srcIPHasCapIn(nodeBackend& nb, const Addr& src, std::string_view cap) {
  if (cap.empty()) return false;
  auto id = nb.NodeByAddr(src);
  if (!id) return false;
  auto node = nb.NodeByID(*id);
  if (!node || !node->Valid() || (*node)->UnsignedPeerAPIOnly) return false;
  return (*node)->HasCap(cap);
}

bool LocalBackend::srcIPHasCapForFilter(const Addr& src, std::string_view cap) {
  // The local shared pointer keeps this node backend alive through the lookup, even if the current
  // one is replaced meanwhile.
  std::shared_ptr<nodeBackend> nb = currentNode();
  return nb && srcIPHasCapIn(*nb, src, cap);
}

bool LocalBackend::ShouldHandleViaIP(const Addr& ip) const {
  // Answers false both when no function has been published and when the published one is empty, so
  // the packet path may ask at any time.
  auto f = containsViaIPFuncAtomic_.Load();
  return f && *f && (*f)(ip);
}

bool LocalBackend::ShouldInterceptVIPServiceTCPPort(const AddrPort& ap) const {
  auto f = shouldInterceptVIPServicesTCPPortAtomic_.Load();
  return f && *f && (*f)(ap);
}

bool LocalBackend::ShouldForwardToVia(const Addr& ip) const {
  // An address in the via range is first turned into the one it embeds, so that viaTargetAllowed
  // judges the real destination; other addresses are judged as they are.
  const Addr target =
      net::lkaddr::LarkspireViaRange().Contains(ip) ? net::lkaddr::UnmapVia(ip) : ip;
  return viaTargetAllowed(target);
}

bool LocalBackend::ShouldRunSSH() const { return sshAtomicBool_.load() && envknob::CanSSHD(); }

base::Error LocalBackend::handleSSHConn(std::unique_ptr<base::net::Conn> c) {
  (void)c->Close();
  std::lock_guard lk(mu_);
  if (shutdownCalled_) return base::NewError("shutting down");
  return base::NewError("no SSH server support");
}

base::Error LocalBackend::handleWebClientConn(std::unique_ptr<base::net::Conn> c) {
  (void)c->Close();
  return base::NewError("not implemented");
}

void LocalBackend::setWebClientAtomicBoolLocked(const types::netmap::NetworkMap* nm) {
  mu_.AssertHeld();
  // The web client is on unless a valid self node carries the disabling capability, so a null map
  // turns it on.
  const bool want = !(nm && nm->SelfNode.Valid() &&
                      larkcfg::Contains(nm->SelfNode->CapMap, larkcfg::nodecap::kDisableWebClient));
  // The exchange returns the old value, so the shutdown starts only on a change from on to off and
  // not again for each later map that still disables it. It goes to goTracker_ because mu_ is held
  // here.
  const bool was = webClientAtomicBool_.exchange(want);
  if (was && !want) goTracker_.Go([this] { webClientShutdown(); });
}

base::Error LocalBackend::HandleQuad100Port80Conn(std::unique_ptr<base::net::Conn> c) {
  base::http::Server srv;
  srv.ReadHeaderTimeout = 30 * base::Second;
  srv.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
    w.Header().Set("X-Frame-Options", "DENY");
    w.Header().Set("Content-Security-Policy", "default-src 'self';");
    if (r.Method != "GET" && r.Method != "HEAD") {
      base::http::Error(w, "method not allowed", 405);
      return;
    }
    if (!r.Host.empty() && r.Host != "100.100.100.100" && r.Host != "fd7a:115c:a1e0::53" &&
        r.Host != "[fd7a:115c:a1e0::53]") {
      base::http::Error(w, "bad request", 400);
      return;
    }
    std::string body = "<h1>Larkspire</h1>\n";
    {
      // The lock covers only the building of the text. The write comes after it is released, so a
      // slow client cannot hold up the backend.
      std::lock_guard lk(mu_);
      std::shared_ptr<nodeBackend> nb = currentNode();
      auto nm = nb ? nb->NetMap() : nullptr;
      if (!nm) {
        body += "No netmap.\n";
      } else if (nm->SelfNode.Valid() && nm->SelfNode->Addresses &&
                 !nm->SelfNode->Addresses->empty()) {
        body += "<p>Local addresses:</p><ul>\n";
        for (const auto& p : *nm->SelfNode->Addresses) {
          body += "<li>" + p.Addr().String() + "</li>\n";
        }
        body += "</ul>\n";
      } else {
        body += "No local addresses.\n";
      }
    }
    w.WriteString(body);
  };
  srv.ServeConn(std::move(c));
  return nullptr;
}

// The first match wins, and null means that no handler wants the connection. The order matters
// where ports overlap: SSH and the peer API port come before the serve configuration.
LocalBackend::TCPConnHandler LocalBackend::TCPHandlerForDst(const AddrPort& src,
                                                            const AddrPort& dst) {
  const Addr a = dst.Addr();
  // The service addresses are settled entirely in this block: a port not listed gives null and
  // never reaches the VIP or serve lookups.
  if (isQuad100(a)) {
    switch (dst.Port()) {
      case 80:
        if (webClientAtomicBool_.load()) {
          return [this](std::unique_ptr<base::net::Conn> c) {
            (void)handleWebClientConn(std::move(c));
          };
        }
        return [this](std::unique_ptr<base::net::Conn> c) {
          (void)HandleQuad100Port80Conn(std::move(c));
        };
      case 8080:
        return [this](std::unique_ptr<base::net::Conn> c) { (void)handleDriveConn(std::move(c)); };
      default:
        return nullptr;
    }
  }
  // Asked before the isLocalIP test, which would turn away a service address that is not the
  // node's own. The hook takes dst before src, the reverse of this method, and a null result moves
  // on to the next check.
  if (auto vip = HookTCPHandlerForVIPService.GetOk()) {
    if (TCPConnHandler h = (*vip)(*this, dst, src)) return h;
  }
  if (!isLocalIP(a)) return nullptr;
  // With SSH off, port 22 is not reserved and falls through to the checks below, so serve may take
  // it.
  if (dst.Port() == 22 && ShouldRunSSH()) {
    return [this](std::unique_ptr<base::net::Conn> c) {
      if (base::Error err = handleSSHConn(std::move(c))) logf_("SSH: %v", err);
    };
  }
  if (auto port = GetPeerAPIPort(a); port && *port == dst.Port()) {
    // The addresses are captured by value, because the handler runs after this call and its
    // reference parameters are gone.
    return [this, src, dst](std::unique_ptr<base::net::Conn> c) {
      handlePeerAPIConn(src, dst, std::move(c));
    };
  }
  if (auto serve = HookTCPHandlerForServe.GetOk()) return (*serve)(*this, dst.Port(), src, nullptr);
  return nullptr;
}

void LocalBackend::setVIPServicesTCPPortsInterceptedLocked(
    const std::map<std::string, std::vector<uint16_t>>& ports) {
  mu_.AssertHeld();
  // Handled before the netmap check, so that interception can be cleared even when there is no
  // map.
  if (ports.empty()) {
    shouldInterceptVIPServicesTCPPortAtomic_.Store(
        std::make_shared<const AddrPortPred>([](const AddrPort&) { return false; }));
    return;
  }
  std::shared_ptr<nodeBackend> nb = currentNode();
  // Returning here leaves the predicate stored earlier in force.
  if (!nb || !nb->NetMap()) {
    logf_("can't set intercept function for Service TCP Ports, netMap is nil");
    return;
  }
  std::map<Addr, PortPred> byAddr;
  // Turns ports by service into ports by address: a service with an IPv4 and an IPv6 address gets
  // two entries with the same ports. An address whose service is not in ports gets none and is not
  // intercepted.
  for (const auto& [addr, svc] : ipVIPServiceMap_) {
    auto it = ports.find(svc);
    if (it != ports.end()) byAddr[addr] = generateInterceptTCPPortFunc(it->second);
  }
  // The predicate owns its table, so the packet path reads it without mu_. A later change to
  // ipVIPServiceMap_ has no effect until this method runs again.
  shouldInterceptVIPServicesTCPPortAtomic_.Store(
      std::make_shared<const AddrPortPred>([byAddr = std::move(byAddr)](const AddrPort& ap) {
        auto it = byAddr.find(ap.Addr());
        return it != byAddr.end() && it->second(ap.Port());
      }));
}

// The initialiser runs at program start and exists for its side effect, registering the hook; the
// value itself only records that. Whoever calls the hook must hold mu_, which the method asserts,
// and the empty map takes its clearing branch.
const bool LocalBackend::serveHooksInstalled_ = [] {
  // Without preferences no VIP service is served, so none of its ports is intercepted.
  HookClearVIPServiceTCPPorts.Set(
      [](LocalBackend& b) { b.setVIPServicesTCPPortsInterceptedLocked({}); });
  return true;
}();

}  // namespace ipnlocal

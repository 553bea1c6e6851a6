// Serve ports as OS listeners on each of the node's addresses (outside netstack-only mode):
// binding with retry, accepting into the serve handlers, and closing when the configuration
// drops a port or the backend shuts down.
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/net/forwarding_conn.h"
#include "base/net/net.h"
#include "lkd/lkd.h"
#include "net/netmon/state.h"
#include "types/netmap/netmap.h"
#include "util/backoff/backoff.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"

namespace ipnlocal {

using base::netip::AddrPort;

// One OS listener on one address and port. Its task binds (retrying with backoff), accepts and
// hands each connection to the port's serve handler on a task of its own.
class localListener : public std::enable_shared_from_this<localListener> {
 public:
  localListener(LocalBackend& b, AddrPort ap, const base::Context& parent,
                types::logger::Logf logf)
      : b_(b), ap_(ap), logf_(logf), bo_("serve-listener", logf, 30 * base::Second) {
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
    bo_.Clock = b.serveListenerClock_;
  }

  // Runs until Close.
  void Run();
  // Ends Run and releases the bound socket; always succeeds.
  base::Error Close() {
    cancel_();
    std::shared_ptr<base::net::Listener> ln;
    {
      std::lock_guard lk(mu_);
      ln = std::move(closeListener_);
    }
    if (ln) (void)ln->Close();
    return nullptr;
  }

 private:
  // Whether a bind failure is worth a log line: only for an address some interface holds now,
  // so that binds before the tunnel address is assigned stay silent.
  bool shouldWarnAboutListenError() {
    net::netmon::StatePtr st;
    {
      std::lock_guard lk(b_.mu_);
      st = b_.interfaceState_;
    }
    return st && st->HasIP(ap_.Addr());
  }
  void handle(std::unique_ptr<base::net::Conn> c);

  LocalBackend& b_;
  const AddrPort ap_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  types::logger::Logf logf_;
  util::backoff::Backoff bo_;  // used by Run only
  std::mutex mu_;              // guards closeListener_
  // The bound socket; empty while not bound. Close takes it out, so it is closed once.
  std::shared_ptr<base::net::Listener> closeListener_;
};

void localListener::Run() {
  const std::string network = ap_.Addr().Is4() ? "tcp4" : "tcp6";
  const std::string addr =
      base::net::JoinHostPort(ap_.Addr().String(), std::to_string(ap_.Port()));
  for (;;) {
    if (ctx_.Err()) {
      logf_("localListener context closed before binding");
      return;
    }
    auto bound = base::net::Listen(network, addr);
    if (!bound) {
      if (shouldWarnAboutListenError()) {
        logf_("localListener failed to listen on %v, backing off: %v", ap_, bound.error());
      }
      // The failure count is never reset: a listener that keeps losing its port backs off more.
      bo_.BackOff(ctx_, bound.error());
      continue;
    }
    std::shared_ptr<base::net::Listener> ln = std::move(*bound);
    {
      std::lock_guard lk(mu_);
      // A Close that came while binding found no socket to close: this one is not kept.
      if (ctx_.Err()) {
        (void)ln->Close();
        continue;
      }
      closeListener_ = ln;
    }
    logf_("listening on %v", ap_);
    for (;;) {
      auto c = ln->Accept();
      if (!c) {
        if (ctx_.Err()) return;
        logf_("localListener accept error, retrying: %v", c.error());
        {
          std::lock_guard lk(mu_);
          closeListener_.reset();
        }
        (void)ln->Close();
        break;
      }
      auto held = std::make_shared<std::unique_ptr<base::net::Conn>>(std::move(*c));
      b_.goTracker_.Go([self = shared_from_this(), held] { self->handle(std::move(*held)); });
    }
  }
}

void localListener::handle(std::unique_ptr<base::net::Conn> c) {
  const base::net::Addr ra = c->RemoteAddr();
  auto h = b_.tcpHandlerForServe(ap_.Port(), ra.IP, nullptr);
  if (!h) {
    logf_("[unexpected] local-serve: no handler for %v to port %v", ra.IP, ap_.Port());
    (void)c->Close();
    return;
  }
  // Registered so that the backend's shutdown can end it: serve connections have no time-outs.
  std::shared_ptr<base::net::Conn> shared = std::move(c);
  {
    std::lock_guard lk(b_.serveConnsMu_);
    b_.serveConns_.insert(shared);
  }
  h(std::make_unique<base::net::ForwardingConn<std::shared_ptr<base::net::Conn>>>(shared));
  std::lock_guard lk(b_.serveConnsMu_);
  b_.serveConns_.erase(shared);
}

std::shared_ptr<localListener> LocalBackend::newServeListener(const base::Context& ctx,
                                                              const AddrPort& ap,
                                                              types::logger::Logf logf) {
  return std::make_shared<localListener>(*this, ap, ctx, std::move(logf));
}

void LocalBackend::updateServeTCPPortNetMapAddrListenersLocked(const std::vector<uint16_t>& ports) {
  mu_.AssertHeld();
  if (sys_ && sys_->IsNetstack()) return;
  const std::set<uint16_t> want(ports.begin(), ports.end());
  // By port only: a listener on an address the node no longer has stays while its port is
  // served.
  for (auto it = serveListeners_.begin(); it != serveListeners_.end();) {
    if (want.contains(it->first.Port())) {
      ++it;
      continue;
    }
    logf_("closing listener %v", it->first);
    (void)it->second->Close();
    it = serveListeners_.erase(it);
  }
  if (shutdownCalled_) return;
  auto nm = currentNode()->NetMap();
  if (!nm) {
    logf_("netMap is nil");
    return;
  }
  if (!nm->SelfNode.Valid()) {
    logf_("netMap SelfNode is nil");
    return;
  }
  if (!nm->SelfNode->Addresses) return;
  for (const auto& prefix : *nm->SelfNode->Addresses) {
    for (uint16_t port : want) {
      const AddrPort ap = base::netip::AddrPortFrom(prefix.Addr(), port);
      if (serveListeners_.contains(ap)) continue;
      auto l = newServeListener(base::Background(), ap, logf_);
      serveListeners_[ap] = l;
      goTracker_.Go([l] { l->Run(); });
    }
  }
}

void LocalBackend::closeServeListenersLocked() {
  mu_.AssertHeld();
  for (const auto& [ap, l] : serveListeners_) (void)l->Close();
  serveListeners_.clear();
  std::vector<std::shared_ptr<base::net::Conn>> conns;
  {
    std::lock_guard lk(serveConnsMu_);
    conns.assign(serveConns_.begin(), serveConns_.end());
  }
  // Closing a connection ends its handler, which then unregisters it.
  for (const auto& c : conns) (void)c->Close();
}

}  // namespace ipnlocal

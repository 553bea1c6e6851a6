// Test access to the backend's exit-node and debug state.
#pragma once

#include <memory>
#include <mutex>

#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "wgengine/magicsock/conn.h"

namespace ipnlocal {

struct ExitTestPeer {
  // Swaps the node through the atomic pointer and so, unlike the methods below, does not take
  // b.mu_.
  static void SetNode(LocalBackend& b, std::shared_ptr<nodeBackend> nb) {
    b.currentNodeAtomic_.Store(std::move(nb));
  }
  // Copies the ID while holding the lock, so the caller may keep the result.
  static larkcfg::StableNodeID LastSuggested(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.lastSuggestedExitNode_;
  }
  // An empty ID means either that no Hostinfo is set or that it names no exit node; the two look
  // alike here.
  static larkcfg::StableNodeID HostinfoExitNode(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    return b.hostinfo_ ? b.hostinfo_->ExitNodeID : larkcfg::StableNodeID();
  }
  static void SetMagicConn(LocalBackend& b, std::shared_ptr<wgengine::magicsock::Conn> c) {
    std::lock_guard lk(b.mu_);
    b.magicConn_ = std::move(c);
  }
  // Installs a fresh default Hostinfo, dropping whatever an earlier one held.
  static void SetHostinfo(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    b.hostinfo_ = std::make_shared<larkcfg::Hostinfo>();
  }
};

namespace exittest {

// A Hostinfo service entry.
inline larkcfg::Service Svc(std::string_view proto, uint16_t port) {
  larkcfg::Service s;
  s.Proto = std::string(proto);
  s.Port = port;
  return s;
}

}  // namespace exittest
}  // namespace ipnlocal

// Peer key expiry: marks peers whose node keys have expired in a fresh network map, and finds
// the next key expiry to wake up for. "Now" is the coordination server's clock: the local clock
// corrected by the difference that the server's map responses revealed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/time.h"
#include "larkcfg/larkcfg.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "util/eventbus/bus.h"
#include "util/set/set.h"

namespace ipnlocal {

// The last instant the code can trust as "not before": a corrected time earlier than this
// (2023-01-10 17:51:06 UTC) comes from a broken clock or a wild delta.
inline const base::Time kExpiryHardcodedEpoch = base::Time::Unix(1673373066, 0);

class expiryManager {
 public:
  // A manager logging to logf and reading the local time from clock (null: the real clock);
  // with a bus, it attaches as the client "ipnlocal.expiryManager". Subscribe it to the
  // server-time event with subscribeControlTime.
  expiryManager(types::logger::Logf logf, base::Clock* clock,
                const std::shared_ptr<util::eventbus::Bus>& bus);
  expiryManager(const expiryManager&) = delete;
  expiryManager& operator=(const expiryManager&) = delete;
  // Closes the event client.
  ~expiryManager();

  // Subscribes onControlTime to the coordination client's server-time event E, a record with
  // the server's time in `Value`. Requires a bus.
  template <class E>
  void subscribeControlTime() {
    sub_ = util::eventbus::SubscribeFunc<E>(eventClient_,
                                            [this](const E& ev) { onControlTime(ev.Value); });
  }

  // Records the server's clock: the difference to the local clock when it exceeds 60 s,
  // else no difference.
  void onControlTime(base::Time serverTime);
  // Rewrites nm's peers whose keys have expired by now (server time) into marked, unusable
  // copies. Expects the caller's lock (the backend's) held across calls.
  void flagExpiredPeers(types::netmap::NetworkMap& nm, base::Time localNow);
  // The next peer or self key expiry after now (server time), as a local time; zero for none.
  base::Time nextPeerExpiry(const types::netmap::NetworkMap* nm, base::Time localNow);
  // Whether flagExpiredPeers(nm, localNow) would change nm or what this manager remembers; when
  // it would not, *next is nextPeerExpiry(&nm, localNow). One pass over the peers.
  bool wouldFlagExpiredPeers(const types::netmap::NetworkMap& nm, base::Time localNow,
                             base::Time* next);

  // The current server-minus-local difference; zero while the clocks agree within 60 s.
  base::Duration clockDelta() const { return base::Duration(clockDelta_.load()); }
  // Closes the event client (idempotent); the backend calls it first at shutdown.
  void Close();

 private:
  // The soonest of next (the peers' soonest expiry) and nm's self key expiry after now, as
  // nextPeerExpiry answers it.
  base::Time finishNextExpiry(const types::netmap::NetworkMap& nm, base::Time next, base::Time now,
                              base::Time localNow);

  types::logger::Logf logf_;
  base::Clock* clock_;
  std::shared_ptr<util::eventbus::Client> eventClient_;  // null without a bus
  std::shared_ptr<util::eventbus::detail::subscriberCore> sub_;
  // Peers already logged as expired; guarded by the caller's (backend's) lock.
  util::set::Set<larkcfg::StableNodeID> previouslyExpired_;
  std::atomic<int64_t> clockDelta_{0};  // nanoseconds; written by the bus task only
};

// A copy of n marked expired: Expired set, no endpoints, no home region, and a key whose first
// six bytes are the expiry marker.
larkcfg::NodeView ExpiredNodeCopy(const larkcfg::NodeView& n);

}  // namespace ipnlocal

// The route check client: which of the subnet routers that share a route (the HA routers)
// answer a disco ping from this node. A run pings one mesh address of every HA router, a few at
// a time, and keeps the outcome as a Report; until the first run ends, a provisional report
// built from the network map counts every online HA router as reachable.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/json/json.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "base/sync.h"
#include "base/time.h"
#include "larkcfg/ids.h"
#include "larkcfg/map.h"
#include "larkcfg/record_views.h"
#include "net/routecheck/peernode/peernode.h"
#include "types/logger/logger.h"
#include "vav/ipnstate/ipnstate.h"

namespace types::netmap {
struct NetworkMap;
}
namespace net::netmon {
class ChangeDelta;
}

namespace net::routecheck {

using peernode::Reachability;

// One reachable router.
struct Node {
  larkcfg::NodeID ID;
  std::string Name;        // the map's node name (a DNS name with a trailing dot)
  base::netip::Addr Addr;  // the mesh address that was pinged
  std::vector<base::netip::Prefix> Routes;
  LK_RECORD(Node, LK_FIELD(ID, "id"), LK_FIELD(Name, "name"), LK_FIELD(Addr, "addr"),
            LK_FIELD(Routes, "routes"));
};

// Orders by ID alone.
inline int Compare(const Node& a, const Node& b) {
  return a.ID < b.ID ? -1 : (b.ID < a.ID ? 1 : 0);
}

// Routers by node ID. Its JSON form is the list of records in ascending ID order (null when
// empty); reading a list adds its records, a later record replacing an earlier one of that ID.
struct NodeSet {
  std::map<larkcfg::NodeID, Node> Nodes;

  void MarshalJSON(base::json::Writer& w) const;
  base::Error UnmarshalJSON(std::string_view raw);
};

// The outcome of one run; never changed once stored.
struct Report {
  base::Time Done;    // when the run (or the provisional build) ended
  NodeSet Reachable;  // the routers that answered
  // The time the attempt ended for every router the run tried; not serialised.
  std::map<larkcfg::NodeID, base::Time> LastProbed;

  // Reachable for an answering router, Unreachable for one the run tried that did not answer,
  // Unknown for any other ID (callers then go by the server's online flag).
  Reachability IsReachable(larkcfg::NodeID id) const;

  LK_RECORD(Report, LK_FIELD(Done, "done"), LK_FIELD(Reachable, "reachable"));
};

// The routers of each prefix.
using RoutersByPrefix = std::map<base::netip::Prefix, std::vector<larkcfg::NodeView>>;

// The self node and the peers.
class NodeBackend {
 public:
  virtual ~NodeBackend() = default;
  virtual std::vector<larkcfg::NodeView> Peers() = 0;
  // An invalid view when there is no self node.
  virtual larkcfg::NodeView Self() = 0;
};
class NodeBackender {
 public:
  virtual ~NodeBackender() = default;
  virtual routecheck::NodeBackend& NodeBackend() = 0;
};
class NetMapper {
 public:
  virtual ~NetMapper() = default;
  virtual std::shared_ptr<const types::netmap::NetworkMap> NetMapNoPeers() = 0;
  virtual std::shared_ptr<const types::netmap::NetworkMap> NetMapWithPeers() = 0;
};
class Pinger {
 public:
  virtual ~Pinger() = default;
  // Pings ip; cb later gets the result (possibly none), at most once is used.
  virtual void Ping(const base::netip::Addr& ip, const larkcfg::PingType& type, int size,
                    std::function<void(std::optional<vav::ipnstate::PingResult>)> cb) = 0;
};

// Whether automatic route checks run for self: the knob
// LK_DEBUG_FORCE_CLIENT_SIDE_REACHABILITY_ROUTECHECK when set, else both reachability
// capabilities. False for an invalid view.
bool IsEnabled(const larkcfg::NodeView& self);

// The node's AllowedIPs that are not exactly one of its Addresses, in order.
std::vector<base::netip::Prefix> Routes(const larkcfg::Node& n);

// Each peer under every route it has, in the order given; empty when none has a route.
RoutersByPrefix GroupRoutersByPrefix(const std::vector<larkcfg::NodeView>& peers);

class Client {
 public:
  // Fails with "NodeBackender must be set", "NetMapper must be set" or "Pinger must be set".
  // The three must outlive the client. Starts nothing: run Start on a thread of its own.
  static base::Result<std::shared_ptr<Client>> NewClient(const base::Context& ctx,
                                                         types::logger::Logf logf,
                                                         NodeBackender* nb, NetMapper* nm,
                                                         Pinger* pinger);
  ~Client();

  // Logs the verbose lines whatever the knob says.
  bool Verbose = false;

  // The refresh loop, until Close: a run per refresh signal. Returns the context's error when
  // closed before, no error when closed while running.
  base::Error Start();
  // Cancels the client and wakes the map waiters; safe twice. Always no error.
  base::Error Close();

  // Asks the loop for a run when IsEnabled holds for the current self node; never waits, and a
  // pending request absorbs further ones.
  void NeedsRefresh();
  void NeedsIncrRefresh(const std::vector<larkcfg::NodeID>& added,
                        const std::vector<larkcfg::NodeID>& changed,
                        const std::vector<larkcfg::NodeID>& removed);
  void WatchForNetMonRebind(const net::netmon::ChangeDelta& change);
  // Wakes every task waiting for a network map, once there is one.
  void NotifyNetMapAvailable();

  // One run over every HA router (5 pings in flight), then stores its report unless a stored
  // one is at least as new; returns the stored one. None when the self node has no usable
  // address family.
  base::Result<std::shared_ptr<const Report>> Refresh(const base::Context& ctx,
                                                      base::Duration timeout);
  std::shared_ptr<const Report> GetReport() const;
  base::Result<std::shared_ptr<const Report>> ProbeAllHARouters(const base::Context& ctx, int limit,
                                                                base::Duration timeout);
  // Pings the nodes, at most limit at once (none when limit <= 0).
  base::Result<std::shared_ptr<const Report>> Probe(const base::Context& ctx,
                                                    const std::vector<larkcfg::NodeView>& nodes,
                                                    int limit, base::Duration timeout);
  routecheck::RoutersByPrefix RoutersByPrefix();

 private:
  Client(const base::Context& ctx, types::logger::Logf logf, NodeBackender* nb, NetMapper* nm,
         Pinger* pinger);
  template <class... A>
  void vlogf(std::string_view format, const A&... args) const;
  base::Result<std::shared_ptr<const types::netmap::NetworkMap>> waitForNetMap(
      const base::Context& ctx);
  std::shared_ptr<const Report> bootstrap(const types::netmap::NetworkMap* nm) const;

  types::logger::Logf logf_;
  NodeBackender* nb_;
  NetMapper* nm_;
  Pinger* pinger_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<std::monostate> needsRefresh_{1};

  mutable base::Mutex mu_;
  std::shared_ptr<const Report> report_;                 // guarded by mu_
  std::optional<base::Chan<std::monostate>> hasNetMap_;  // guarded by mu_; none once closed
};

}  // namespace net::routecheck

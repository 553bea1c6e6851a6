// The peer route manager: which peer carries each prefix the mesh can route, the prefixes the
// OS must send into the tunnel, and each peer's allowed IPs, computed from staged changes and
// published as immutable snapshots that the packet path reads without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/netip/netip.h"
#include "base/sync.h"
#include "larkcfg/ids.h"
#include "larkcfg/record_views.h"
#include "net/routemanager/table.h"
#include "syncs/syncs.h"
#include "types/key/node.h"
#include "types/logger/logger.h"

namespace net::routemanager {

using base::netip::Prefix;
using larkcfg::NodeID;

// The route-related preferences.
struct Prefs {
  NodeID ExitNodeID;              // 0: none chosen, or the chosen one is not in the map
  bool ExitNodeSelected = false;  // the user chose an exit node, known or not
  bool RouteAll = false;          // accept the subnet routes peers advertise
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

// Mesh-wide options.
struct LarknetConfig {
  bool DisableIPv4 = false;  // peers' IPv4 addresses count as routes, not as their own
  bool OneCGNAT = false;     // one 100.64.0.0/10 OS route once two mesh IPv4 addresses are routed
  friend bool operator==(const LarknetConfig&, const LarknetConfig&) = default;
};

// Peers whose allowed-IP list changed in a commit, with the new sorted list (empty: none left).
using PeersWithRouteChanges = std::map<types::key::NodePublic, std::vector<Prefix>>;
// The OS route set, sorted.
using OSRouteSet = std::set<Prefix>;

class RouteManager;

// A staged change; applied at once by Commit. One Mutation at a time per manager.
class Mutation {
 public:
  void UpsertPeer(const larkcfg::NodeView& n);
  void RemovePeer(NodeID id);
  void SetPrefs(const Prefs& p);
  void SetLarknetConfig(const LarknetConfig& c);
  void SetExtraAllowedIPs(std::map<NodeID, std::vector<Prefix>> extras);
  // Applies the staged operations; nullopt when no peer's list changed.
  std::optional<PeersWithRouteChanges> Commit();

  // The manager's copy of one peer, made when the change is staged.
  struct PeerView {
    NodeID ID;
    types::key::NodePublic Key;
    bool Jailed = false;
    std::optional<base::netip::Addr> MasqAddr4, MasqAddr6;
    std::vector<Prefix> SelfAddrs, Routes;
  };

 private:
  friend class RouteManager;
  using Op =
      std::variant<PeerView, NodeID, Prefs, LarknetConfig, std::map<NodeID, std::vector<Prefix>>>;
  void checkOpen() const;

  RouteManager* rm_ = nullptr;
  uint64_t gen_ = 0;
  bool finished_ = false;
  std::vector<Op> ops_;
};

class RouteManager {
 public:
  // An empty manager; a null logf discards.
  explicit RouteManager(types::logger::Logf logf);

  Mutation Begin();
  // The sorted prefixes the device accepts from and sends to the peer; nullopt when none.
  std::optional<std::vector<Prefix>> PeerAllowedIPs(NodeID id);
  // The current snapshots; lock-free.
  std::shared_ptr<const Table> Outbound() const { return outbound_.Load(); }
  std::shared_ptr<const OSRouteSet> OSRoutes() const { return osRoutes_.Load(); }
  // Whether any known peer is jailed or masqueraded.
  bool HasDataPlaneAttrs() const { return attrPeers_.load() > 0; }

 private:
  friend class Mutation;
  using PeerView = Mutation::PeerView;
  using Contribs = std::map<Prefix, uint8_t>;
  struct Before {
    types::key::NodePublic key;
    std::vector<Prefix> list;
    bool known = false;
  };

  std::optional<PeersWithRouteChanges> commitLocked(std::vector<Mutation::Op>& ops);
  Contribs contributionsLocked(const PeerView& v) const;
  bool eligibleLocked(NodeID id, uint8_t flags, const Prefix& x, bool* osRoute) const;
  std::pair<std::shared_ptr<const PeerRoute>, bool> desiredForLocked(const Prefix& x) const;
  std::vector<Prefix> allowedLocked(NodeID id) const;
  void recordLocked(NodeID id, std::map<NodeID, Before>& before) const;
  void applyUpsertLocked(const PeerView& v, std::unordered_set<Prefix>& dirty);
  void applyRemoveLocked(NodeID id, std::unordered_set<Prefix>& dirty);
  void handleExtrasLocked(NodeID id, const std::vector<Prefix>& list,
                          std::unordered_set<Prefix>& dirty);
  void diffLocked(NodeID id, const Contribs& oldc, const Contribs& newc, bool newRoute,
                  std::unordered_set<Prefix>& dirty);
  void applyDirtyLocked(const std::unordered_set<Prefix>& dirty);
  void rebuildAllLocked();
  size_t threshold() const { return cfg_.OneCGNAT ? 1 : 10000; }

  types::logger::Logf logf_;
  std::atomic<uint64_t> txGen_{0};
  syncs::AtomicValue<std::shared_ptr<const Table>> outbound_;
  syncs::AtomicValue<std::shared_ptr<const OSRouteSet>> osRoutes_;
  std::atomic<int64_t> attrPeers_{0};
  base::Mutex mu_;  // guards everything below
  std::map<NodeID, PeerView> peers_;
  std::map<NodeID, std::shared_ptr<const PeerRoute>> routes_;
  std::unordered_map<Prefix, std::map<NodeID, uint8_t>> byPrefix_;
  std::map<NodeID, std::vector<Prefix>> extras_;
  Prefs prefs_;
  LarknetConfig cfg_;
  std::set<Prefix> cgnatPfxs_, ulaPfxs_;
  bool coarseCGNAT_ = false;
};

}  // namespace net::routemanager

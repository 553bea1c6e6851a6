// nodeBackend: the backend's per-profile node state. It holds the network map of the current
// login profile and the indexes that tell quickly which node owns an address, a key, a name or
// an ID. The engine's packet path, the dialer, the DNS resolver, the backend and its extensions
// all ask about peers through it; its lock is taken after the backend's and before the route
// manager's.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/flat_hash_map.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "larkcfg/larkcfg.h"
#include "larkcfg/record_views.h"
#include "net/dns/config.h"
#include "net/routemanager/routemanager.h"
#include "syncs/syncs.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "util/eventbus/bus.h"
#include "vav/ipnext/ipnext.h"
#include "vav/prefs.h"
#include "vav/profiles.h"
#include "wgengine/filter/filter.h"
#include "wgengine/wgcfg/wgcfg.h"
#include "wgengine/wgengine.h"

namespace ipnlocal {

// Peer reachability as the route-check feature reports it.
enum class Reachability : int { Unknown = 0, Reachable = 1, Unreachable = 2 };

// The route-check feature's view of which peers answer.
class RouteCheckReport {
 public:
  virtual ~RouteCheckReport() = default;
  // How reachable the node with that ID is.
  virtual Reachability IsReachable(larkcfg::NodeID id) const = 0;
};

// Whether route checking is on for the node: the self node has both "client-side-reachability"
// and "client-side-reachability-routecheck".
bool routeCheckEnabled(const larkcfg::NodeView& self);

// Whether two views of one node give the same index entries: ID, key, stable ID, name and
// addresses.
bool sameIndexInputs(const larkcfg::NodeView& a, const larkcfg::NodeView& b);

// The key of a text-keyed index: up to kInline bytes held in place (a longer text on the
// heap), so that an index of WireGuard log forms or node names holds no heap block per node.
class indexKey {
 public:
  static constexpr size_t kInline = 28;
  indexKey() = default;
  explicit indexKey(std::string_view s) { assign(s); }
  indexKey(const indexKey& o) { assign(o.view()); }
  indexKey(indexKey&& o) noexcept { take(o); }
  indexKey& operator=(const indexKey& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  indexKey& operator=(indexKey&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~indexKey() { release(); }

  // The text.
  std::string_view view() const { return {size_ <= kInline ? inline_ : heap_, size_}; }
  friend bool operator==(const indexKey& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const indexKey& a, const indexKey& b) { return a.view() == b.view(); }

 private:
  void assign(std::string_view s);
  // Inline: a table's inserts and clears move keys many times over.
  void release() noexcept {
    if (size_ > kInline) delete[] heap_;
    size_ = 0;
  }
  void take(indexKey& o) noexcept {
    size_ = o.size_;
    if (size_ > kInline) {
      heap_ = o.heap_;
    } else if (size_ != 0) {
      std::memcpy(inline_, o.inline_, size_);
    }
    o.size_ = 0;
  }

  // The text in place while size_ <= kInline, else heap_ points to its size_ bytes.
  union {
    char inline_[kInline];
    char* heap_;
  };
  uint32_t size_ = 0;
};

// Hash and equality for string-keyed indexes that are probed with a string_view, so that a
// lookup builds no string.
struct stringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  size_t operator()(const indexKey& k) const { return (*this)(k.view()); }
};
template <class V>
using stringMap = std::unordered_map<std::string, V, stringHash, std::equal_to<>>;
// The node state's large indexes: one array each, so that a map install that rewrites them
// allocates nothing per entry. A new map rewrites most of their entries, so they run up to 3/4
// full: at 10,000 peers each is half the size it would be at most half full, so a clear and a
// fill write half the lines, for a probe or two more in the tags per lookup.
template <class K, class V, class H = std::hash<K>>
using flatIndex = base::FlatHashMap<K, V, H, std::equal_to<>, 6>;

// Puts k → id into an index, building a key only when it is new; whether k named another node.
template <class M, class K>
bool putIndex(M& m, const K& k, larkcfg::NodeID id) {
  auto [it, added] = m.try_emplace(k, id);
  if (added) return false;
  const bool other = it->second != id;
  it->second = id;
  return other;
}

// A peer table: node ID to the peer's view. Node-based: its buckets follow the IDs, which a map
// lists in ascending order, so an install's pass over the map and lookups in ID order touch
// memory in order; a flat table with a mixed hash measured slower for both.
using peerMap = std::unordered_map<larkcfg::NodeID, larkcfg::NodeView>;

// The names of a DNS configuration: every node's name with its addresses and the map's extra
// records (dns_config.cc). They read only the map.
struct dnsHosts {
  net::dns::HostMap map;
  std::vector<std::string> extraNames;  // the extra records' names, each once, in map order
  bool onlyIPv6 = false;                // the self node has IPv6 addresses only
};

// What installing a map or a delta asks the caller to pass on to the WireGuard device.
struct netMapChanges {
  // Peers whose disco key changed; each gets a forced handshake.
  std::vector<types::key::NodePublic> discoChanged;
  // Peers whose allowed IPs changed, with the new list (empty: none left).
  net::routemanager::PeersWithRouteChanges routeChanges;
};

// The result of applying a list of node mutations.
struct netMapDeltaResult {
  net::routemanager::PeersWithRouteChanges routeChanges;
  std::unordered_set<types::key::NodePublic> discoChanged;
  std::vector<larkcfg::StableNodeID> removed;  // stable IDs of the removed peers
  bool applied = false;  // false: a mutation named an unknown peer, a full map must follow
};

// The address of the first single-address prefix of n's Addresses whose address satisfies pred;
// the zero address when none does (or n is empty).
base::netip::Addr nodeIP(const larkcfg::NodeView& n,
                         const std::function<bool(const base::netip::Addr&)>& pred);

// The base URL ("http://addr:port") of peer's peer API as seen from the self node of nm; empty
// when nm, the peer or its Hostinfo is missing or no port fits.
std::string peerAPIBase(const types::netmap::NetworkMap* nm, const larkcfg::NodeView& peer);

// Whether the matches let a peer marked UnsignedPeerAPIOnly reach any destination: false when no
// peer is so marked; true when some match with destinations has a source overlapping those
// peers' AllowedIPs (packet_filter.cc).
bool packetFilterPermitsUnlockedNodes(const peerMap& peers,
                                      std::span<const wgengine::filter::filtertype::Match> matches);

// The addresses of a node's prefixes that RurerUZO answers with: with selfV6Only, every IPv6
// address and no IPv4; otherwise every IPv4 address, and the IPv6 ones only when there is no
// IPv4 prefix at all or wantAAAA is set.
std::vector<base::netip::Addr> rurerUZOAddrs(std::span<const base::netip::Prefix> prefixes,
                                             bool selfV6Only, bool wantAAAA);
// The same addresses appended to out.
void appendRurerUZOAddrs(std::vector<base::netip::Addr>& out,
                         std::span<const base::netip::Prefix> prefixes, bool selfV6Only,
                         bool wantAAAA);

// A node's address for a dial over network ("tcp4", "udp6", "tcp", ...): the first IPv4 for a
// name ending in "4", the first IPv6 for one ending in "6", else the first IPv4 or failing that
// the first address.
std::optional<base::netip::Addr> nodeAddrForNetwork(const larkcfg::NodeView& n,
                                                    std::string_view network);

// A byte count rounded coarsely for the network-drive access log: n itself up to 5, else to one
// or two significant digits (1,234 gives 1,200, 1,250 gives 1,300).
double roundTraffic(int64_t n);

class nodeBackend final : public ipnext::NodeBackend {
 public:
  // A node state in the not-ready state: no map, an empty filter, an empty route manager, and
  // on bus (may be null) the client "ipnlocal.nodeBackend" publishing VARU map views.
  nodeBackend(const base::Context& parent, types::logger::Logf logf,
              const std::shared_ptr<util::eventbus::Bus>& bus);
  nodeBackend(const nodeBackend&) = delete;
  nodeBackend& operator=(const nodeBackend&) = delete;
  ~nodeBackend() override;

  // Life cycle.

  // Lives as long as the node state; cancelled with the shutdown cause.
  const base::Context& Context() const { return ctx_; }
  // Moves the node state to ready (closes readyCh once).
  void ready();
  // Waits until the node state is ready (null), shut down (the shutdown cause), or ctx ends
  // (its error).
  base::Error Wait(const base::Context& ctx);
  // Cancels the context with cause and closes the event client; later calls do nothing.
  void shutdown(base::Error cause);

  // The filter in force for this node state; lock-free.
  wgengine::FilterPtr filter() const { return filterAtomic_.Load(); }
  void setFilter(wgengine::FilterPtr f) { filterAtomic_.Store(std::move(f)); }
  // The home VARU region last accepted for this node state.
  std::atomic<int64_t>& homeVARU() { return homeVARU_; }

  // The map and the self node.

  // The last full map installed (its Peers are those of that map); null without one.
  std::shared_ptr<const types::netmap::NetworkMap> NetMap();
  // A copy of the map with the current peers, user profiles and filter; null without a map.
  std::shared_ptr<types::netmap::NetworkMap> netMapWithPeers();
  // The same, read-only: the installed map itself while it holds exactly those (no delta or
  // merged profile since, peers in ascending ID order), so a steady network copies nothing.
  std::shared_ptr<const types::netmap::NetworkMap> netMapWithPeersShared();
  // The self node; empty without a map.
  larkcfg::NodeView Self() override;
  // Whether the map's AllCaps holds cap; def without a map.
  bool SelfHasCapOr(std::string_view cap, bool def);
  bool SelfHasCap(std::string_view cap) { return SelfHasCapOr(cap, false); }
  // The map's RurerUZO suffix, domain and display name; all empty without a map.
  vav::NetworkProfile NetworkProfile();
  // The map's VARU map; empty without a map.
  larkcfg::VARUMapView VARUMap() override;
  // The map's CollectServices; false without a map.
  bool CollectServices() override;

  // Index lookups; single probes, no allocation.

  std::optional<larkcfg::NodeID> NodeByAddr(const base::netip::Addr& ip);
  std::optional<larkcfg::NodeID> NodeByKey(const types::key::NodePublic& k);
  std::optional<larkcfg::NodeID> NodeByWireGuardString(std::string_view s);
  // The node key of the owner of ip (NodeByAddr, then NodeByID) in one hold of the lock; the
  // packet path's probe.
  std::optional<types::key::NodePublic> nodeKeyByAddr(const base::netip::Addr& ip);
  // By the name as given (lower case, no trailing dot).
  std::optional<larkcfg::NodeID> NodeByName(std::string_view name);
  std::optional<base::netip::Addr> ExtraDNSByName(std::string_view name);
  // The self node when id is its ID, else the peer.
  std::optional<larkcfg::NodeView> NodeByID(larkcfg::NodeID id);
  // A peer only; never the self node.
  std::optional<larkcfg::NodeView> PeerByID(larkcfg::NodeID id);
  std::optional<larkcfg::NodeView> PeerByStableID(const larkcfg::StableNodeID& id);
  std::optional<larkcfg::UserProfileView> UserByID(larkcfg::UserID id);
  // Moves (after the change, before the lock is released) whenever NetMap, NodeByAddr, NodeByID
  // or UserByID may answer differently: a map, a delta, a filter, merged profiles. Its values
  // are unique across all node states, so one names a state of one node state; lock-free.
  uint64_t lookupsVersion() const { return lookupsVersion_.load(std::memory_order_acquire); }

  // Peer lists.

  // Every current peer, in no fixed order.
  std::vector<larkcfg::NodeView> Peers() override;
  // base extended by the peers pred accepts, in ascending node ID order; pred runs unlocked.
  std::vector<larkcfg::NodeView> AppendMatchingPeers(
      std::vector<larkcfg::NodeView> base,
      const std::function<bool(const larkcfg::NodeView&)>& pred) override;
  // Node key to disco key of every peer with a disco key.
  std::map<types::key::NodePublic, types::key::DiscoPublic> peerDiscoKeys();
  // The prefixes routed to the peer with that key; nullopt for an unknown key.
  std::optional<std::vector<base::netip::Prefix>> PeerAllowedIPs(const types::key::NodePublic& k);

  // Capabilities and reachability.

  // The capabilities the filter grants src toward the self address of its family; empty for
  // none. A source owned by an UnsignedPeerAPIOnly node gets at most the ingress capability.
  larkcfg::PeerCapMap PeerCaps(base::netip::Addr src) override;
  // The same toward dst.
  larkcfg::PeerCapMap PeerCapsForIP(const base::netip::Addr& src, const base::netip::Addr& dst);
  // The same toward the first address of the service of src's family.
  larkcfg::PeerCapMap PeerCapsForService(const base::netip::Addr& src,
                                         const larkcfg::ServiceName& svc);
  // Whether any address of peer, as a source, is granted cap.
  bool PeerHasCap(const larkcfg::NodeView& peer, std::string_view cap) override;
  std::string PeerAPIBase(const larkcfg::NodeView& peer) override;
  bool PeerHasPeerAPI(const larkcfg::NodeView& peer) override { return !PeerAPIBase(peer).empty(); }
  // Whether the peer counts as reachable, given the route-check report (may be null).
  bool PeerIsReachable(const RouteCheckReport* report, const larkcfg::NodeView& peer);
  // The compiled filter rules of the map (or of the last setPacketFilter).
  std::vector<wgengine::filter::filtertype::Match> PacketFilter();

  // Installing a full map (netmap_intake.cc).

  // Rebuilds the peer table and every index from nm (null: none) and recomputes the routes.
  netMapChanges SetNetMap(std::shared_ptr<const types::netmap::NetworkMap> nm);

  // Deltas and the other writers (node_deltas.cc).

  // Applies node mutations to the peer table, the indexes and the route manager.
  netMapDeltaResult UpdateNetmapDelta(std::span<const types::netmap::NodeMutation> muts);
  // Hands the route preferences to the route manager.
  net::routemanager::PeersWithRouteChanges updateRouteManagerPrefs(
      const larkcfg::StableNodeID& exitNode, bool exitNodeSelected, bool routeAll, bool oneCGNAT);
  // The peers' (ID, key) pairs in, extra allowed prefixes per node ID out.
  using extraAllowedIPsFunc =
      std::function<std::map<larkcfg::NodeID, std::vector<base::netip::Prefix>>(
          const std::vector<std::pair<larkcfg::NodeID, types::key::NodePublic>>&)>;
  // Hands the route manager the extra routes fn computes; fn runs under the node-state lock.
  net::routemanager::PeersWithRouteChanges updateRouteManagerExtras(const extraAllowedIPsFunc& fn);
  // The prefixes the OS routing table should carry: IPv4 then IPv6, each by address then
  // length. Takes only the lock of its own copy of the list.
  std::vector<base::netip::Prefix> osRoutes() const;
  // Replaces the filter rule lists.
  void setPacketFilter(types::views::Slice<larkcfg::FilterRule> rules,
                       std::vector<wgengine::filter::filtertype::Match> matches);
  // Adds (or overwrites) user profiles.
  void mergeUserProfiles(const std::map<larkcfg::UserID, larkcfg::UserProfileView>& users);
  // Whether matches let unsigned peers in (the backend then refuses them).
  bool unlockedNodesPermitted(std::span<const wgengine::filter::filtertype::Match> matches);

  // RurerUZO lookups over the name index (lookups.cc).

  // The addresses of a mesh name for the resolver; nullopt when not found.
  std::optional<std::vector<base::netip::Addr>> rurerUZOHostAddrs(std::string_view name);
  // The fully qualified name of the node owning ip.
  std::optional<std::string> rurerUZOPTR(const base::netip::Addr& ip);
  // Whether names below the node's name resolve to it.
  bool rurerUZOSubdomainHost(std::string_view name);

  // The route manager; owned.
  net::routemanager::RouteManager& routeMgr() { return routeMgr_; }

  // ---- exit: DNS configuration (dns_config.cc) ----

  // The DNS configuration for the current map and peers; null without a map. Node-state lock
  // held while it is built. The last one is handed out again while what it reads is unchanged.
  std::shared_ptr<const net::dns::Config> dnsConfigForNetmap(const vav::PrefsView& prefs,
                                                             bool selfExpired,
                                                             const types::logger::Logf& logf,
                                                             std::string_view goos);
  // The DNS-over-HTTPS URL of the exit node with that stable ID, when it can serve one.
  std::optional<std::string> exitNodeCanProxyDNS(const larkcfg::StableNodeID& exitNodeID);

 private:
  friend struct nodeBackendTestPeer;
  using NodeID = larkcfg::NodeID;
  using Match = wgengine::filter::filtertype::Match;

  // Whether id is the self node's ID.
  bool isSelfLocked(NodeID id) const;
  // Whether netMap_'s peers are exactly the peer table's, in ascending ID order.
  bool mapHoldsPeersLocked() const { return indexesFromMap_ && mapPeersOrdered_; }
  std::optional<larkcfg::NodeView> nodeByIDLocked(NodeID id) const;
  larkcfg::PeerCapMap peerCapsLocked(const base::netip::Addr& src,
                                     const base::netip::Addr& dst) const;
  larkcfg::PeerCapMap peerCapsSelfLocked(const base::netip::Addr& src) const;
  // The node of a RurerUZO name; node-state lock held.
  std::optional<larkcfg::NodeView> nodeByFQDNLocked(std::string_view name);
  // Index rebuilds of a full map; peersAscend: netMap_'s peers are known to be valid and in
  // strictly ascending ID order.
  void rebuildIndexesLocked(bool peersAscend = false);
  // A rebuild in three steps, so that a pass over the nodes that does other work gathers
  // their entries too: the suffix and the self node's entries, then each node's (of one ID
  // only the last, in map order), then the indexes filled from what was gathered.
  void beginIndexGatherLocked();
  void gatherIndexEntriesLocked(const larkcfg::Node& n, bool self);
  // With alongside, the fill runs on a worker while this thread runs alongside, and so does
  // also (when given) on another; with gather too, that worker first gathers netMap_'s entries
  // (suffix_ set) in place of the first two steps.
  void fillIndexesLocked(const std::function<void()>& alongside = {},
                         const std::function<void()>& also = {}, bool gather = false);
  // The rebuild's first two steps over netMap_'s peers.
  void gatherIndexesLocked(bool peersAscend);
  // The five large indexes, apart from the node state: while they are filled, the filling
  // thread is their only holder.
  struct indexes;
  void swapIndexesLocked(indexes& with);
  struct indexEntries;
  static void fillIndexes(const indexEntries& g, indexes& to);
  // The extra DNS records' index, rebuilt from netMap_.
  void rebuildExtraDNSLocked();
  // Whether the indexes can follow netMap_ by the nodes that changed since old (node_index.cc):
  // there was a map and the self name keeps its suffix.
  bool indexesCanFollowLocked(const types::netmap::NetworkMap* old);
  // Brings the self node's entries from those of was (the old self node) to netMap_'s.
  void updateSelfIndexesLocked(const larkcfg::NodeView& was);
  // A node's entries in the indexes; the self node has none in the stable-ID index.
  void addIndexesLocked(const larkcfg::NodeView& n, bool self);
  void dropIndexesLocked(const larkcfg::NodeView& n, bool self);
  // Whether nm holds the very node views (and extra records) the indexes were built from.
  bool sameNodesLocked(const types::netmap::NetworkMap* nm) const;
  // The peer table, the routes and the indexes from netMap_: with incremental, the indexes
  // follow the nodes that changed (oldSelf: the old map's self node) unless most peers came or
  // went; otherwise they are rebuilt.
  netMapChanges updatePeersLocked(bool incremental, const larkcfg::NodeView& oldSelf);
  // Whether a peer's disco key changed from a known one; logs the change.
  bool discoChanged(const types::key::NodePublic& k, const types::key::DiscoPublic& oldDisco,
                    const types::key::DiscoPublic& newDisco);
  void addNodeNameLocked(std::string_view name, NodeID id);
  // Whether it dropped an entry.
  bool removeNodeNameLocked(std::string_view name, NodeID id);
  // The name index key of name: one trailing dot removed, lower case; into scratch.
  std::string_view nameKey(std::string_view name, std::string& scratch) const;
  // The same key appended to out; the view is of the appended bytes.
  std::string_view appendNameKey(std::string_view name, std::string& out) const;
  // A name key's short form, cut at the RurerUZO suffix; nullopt when it does not end in
  // "." and the suffix.
  std::optional<std::string_view> shortNameKey(std::string_view key) const;
  // The RurerUZO suffix of self's name as short names are cut at it: in lower case, like the
  // keys; empty without a self node.
  static std::string nameSuffixOf(const larkcfg::NodeView& self);
  // Commits m and mirrors its route changes into allowedIPs_.
  net::routemanager::PeersWithRouteChanges commitLocked(net::routemanager::Mutation& m);
  // Mirrors a commit's route changes into allowedIPs_; mu_ is held, perhaps by the thread that
  // runs the commit while this runs on a worker.
  void mirrorRouteChanges(const net::routemanager::PeersWithRouteChanges& changes);

  types::logger::Logf logf_;
  base::Context ctx_;
  base::CancelCauseFunc ctxCancel_;
  syncs::AtomicValue<wgengine::FilterPtr> filterAtomic_;
  std::shared_ptr<util::eventbus::Client> eventClient_;
  std::shared_ptr<util::eventbus::Publisher<larkcfg::VARUMapView>> varuMapViewPub_;
  std::atomic<int64_t> homeVARU_{0};

  // Guards the two below: the OS routes last listed and the route set they came from (held, so
  // its address names that one immutable set).
  mutable base::Mutex osRoutesMu_;
  mutable std::shared_ptr<const net::routemanager::OSRouteSet> osRoutesFrom_;
  mutable std::vector<base::netip::Prefix> osRoutesList_;

  // Gives lookupsVersion_ its next value; mu_ is held.
  void lookupsChangedLocked();
  std::atomic<uint64_t> lookupsVersion_;

  // Guards every field below. Taken after the backend lock, before the route manager's.
  base::Mutex mu_;
  base::Once shutdownOnce_;
  base::Chan<std::monostate> readyCh_;  // nil after shutdown
  bool readyClosed_ = false;
  std::shared_ptr<const types::netmap::NetworkMap> netMap_;
  peerMap peers_;
  // The private copies deltas made of peers, while peers_ holds them: a peer's next mutations
  // change its copy in place when no one but peers_ and this holds it. Holding each copy keeps
  // its address from being taken by another node. Emptied by a full install.
  std::unordered_map<NodeID, std::shared_ptr<larkcfg::Node>> deltaCopies_;
  flatIndex<base::netip::Addr, NodeID> nodeByAddr_;
  flatIndex<types::key::NodePublic, NodeID> nodeByKey_;
  // nodeByKey_ holds the key of every peer in peers_ (and perhaps keys no peer has): true from
  // a rebuild until an entry is dropped, since a dropped key may be another peer's too.
  bool keysIndexed_ = true;
  // Some index entry took a value another node had too (a map or delta naming two nodes with
  // one key, address, stable ID or name): dropping a node's entry may then leave the other
  // node's value unindexed. Set from a fill and by each entry added since.
  bool indexesShared_ = false;
  // Such an entry was dropped: the indexes are rebuilt at the end of the install or delta.
  bool indexesStale_ = false;
  // Keyed by the bits of the key that its WireGuard text form shows, which name that text
  // exactly (wireGuardStringBits).
  flatIndex<uint64_t, NodeID> nodeByWGString_;
  flatIndex<larkcfg::StableNodeID, NodeID> nodeByStableID_;
  flatIndex<indexKey, NodeID, stringHash> nodeByName_;
  stringMap<base::netip::Addr> extraDNS_;
  std::optional<std::map<larkcfg::UserID, larkcfg::UserProfileView>> userProfiles_;
  types::views::Slice<larkcfg::FilterRule> packetFilterRules_;
  std::vector<Match> packetFilter_;
  // Each routed peer's allowed IPs as the route manager last reported them, so that the packet
  // path reads them with one probe instead of recomputing them: a run of allowedPool_ per key,
  // so that storing a list allocates nothing. Runs no key names any more are garbage until the
  // pool is compacted into allowedPoolSpare_ (the two then swap).
  struct allowedRun {
    uint32_t at = 0, size = 0;
  };
  flatIndex<types::key::NodePublic, allowedRun> allowedIPs_;
  std::vector<base::netip::Prefix> allowedPool_, allowedPoolSpare_;
  size_t allowedLive_ = 0;  // prefixes of allowedPool_ that a run names
  // The sum of the hashes of allowedIPs_'s keys: with the count, whether a set of keys is
  // exactly the table's.
  uint64_t allowedKeySum_ = 0;
  std::string suffix_;  // the RurerUZO suffix of netMap_
  // The indexes and the peer table hold exactly netMap_'s nodes (no delta since).
  bool indexesFromMap_ = false;
  // netMap_'s peers are all valid, in strictly ascending ID order.
  bool mapPeersOrdered_ = false;
  // User profiles were merged in since netMap_ was installed.
  bool profilesMerged_ = false;
  // Scratch space reused by the rebuilds so that a steady network allocates nothing.
  std::string nameScratch_;
  // A full rebuild's index entries, gathered in one pass over the nodes.
  struct indexEntries {
    struct nameEntry {
      uint32_t at, size;  // the key's bytes in names
      NodeID id;
    };
    std::vector<std::pair<base::netip::Addr, NodeID>> addrs;
    std::vector<std::pair<types::key::NodePublic, NodeID>> keys;
    std::vector<std::pair<const larkcfg::StableNodeID*, NodeID>> stableIDs;  // into netMap_
    std::string names;  // every name key, one after another
    std::vector<nameEntry> nameAt;
    void clear() {
      addrs.clear();
      keys.clear();
      stableIDs.clear();
      names.clear();
      nameAt.clear();
    }
  };
  indexEntries gatherScratch_;
  struct indexes {
    flatIndex<base::netip::Addr, NodeID> byAddr;
    flatIndex<types::key::NodePublic, NodeID> byKey;
    flatIndex<uint64_t, NodeID> byWGString;
    flatIndex<larkcfg::StableNodeID, NodeID> byStableID;
    flatIndex<indexKey, NodeID, stringHash> byName;
    bool shared = false;  // two entries of the fill had one value
  };
  flatIndex<types::key::NodePublic, types::key::DiscoPublic> oldDiscoScratch_;
  // A large install's old key index, while the new one is filled beside the commit.
  flatIndex<types::key::NodePublic, NodeID> oldKeysScratch_;
  // A map install's peers: each new view with the one it replaces, the removed ones, and
  // where each ID stands in the first list.
  std::vector<std::pair<larkcfg::NodeView, uint32_t>> changedScratch_;  // old view, index in map
  std::vector<std::pair<NodeID, larkcfg::NodeView>> removedScratch_;
  // The IDs of the peer table in ascending order, while peerIDsKnown_: an install over a map
  // in ID order finds the IDs it drops by merging these with its own. The next such list is
  // collected in peerIDsNext_.
  std::vector<NodeID> peerIDs_, peerIDsNext_;
  bool peerIDsKnown_ = false;
  // The peer-table nodes of the peers the last install removed (holding no view), for the
  // next install's new peers.
  std::vector<peerMap::node_type> spareNodes_;
  flatIndex<NodeID, uint32_t> slotScratch_;
  // Moves whenever a peer comes, goes or may have changed its name or addresses: all the DNS
  // configuration reads of the peers while no exit node is chosen.
  uint64_t peerNamesGen_ = 0;
  // ---- nmagain: answers kept while the peer table stays ----
  // What updateRouteManagerPrefs last committed; the same again is not staged.
  std::optional<std::pair<net::routemanager::Prefs, net::routemanager::LarknetConfig>> routePrefs_;
  // Moves whenever a peer comes, goes or changes what the unlocked-peer answer reads of it:
  // its allowed IPs or its peer-API-only flag.
  uint64_t peersGen_ = 0;
  // The last unlockedNodesPermitted answer, for peersGen and matches.
  struct unlockedCache {
    bool valid = false;
    uint64_t peersGen = 0;
    std::vector<Match> matches;
    bool permitted = false;
  };
  unlockedCache unlockedCache_;
  // peersGen_ when no peer was limited to unsigned peer-API traffic, found beside the commit of
  // a large install; none: not known.
  std::optional<uint64_t> noUnsignedOnlyGen_;
  // The DNS configuration last built and the inputs it was built from.
  struct dnsConfigCache {
    std::shared_ptr<const net::dns::Config> cfg;  // null: nothing cached
    uint64_t peerNamesGen = 0;
    larkcfg::NodeView self;
    larkcfg::DNSConfig dns;
    util::set::Set<std::string> allCaps;
    bool prefsValid = false, corpDNS = false, advertiseApps = false, selfExpired = false;
    net::dns::HostMap::Builder hosts;  // kept for the next configuration
  };
  dnsConfigCache dnsCache_;
  // The names of netMap_ built beside an install's route commit, for the configuration that
  // follows; they serve while peerNamesGen_ stays at peerNamesGen. An install drops them.
  struct dnsHostsAhead {
    bool valid = false;
    uint64_t peerNamesGen = 0;
    dnsHosts hosts;
  };
  dnsHostsAhead dnsAhead_;
  // Whether the last configuration read names (the preferences valid, the key not expired):
  // until one does not, an install builds them ahead.
  bool dnsHostsWanted_ = true;
  net::routemanager::RouteManager routeMgr_;
};

// The packet-path and resolver callbacks, answered from one node state (lookups.cc). The
// backend's own callbacks run these on its current node state.

// The key of the peer that should receive a packet for ip: the owner of the address, else the
// peer carrying the longest routed prefix that holds it.
std::optional<types::key::NodePublic> lookupPeerByIPIn(nodeBackend& nb,
                                                       const base::netip::Addr& ip);
// The WireGuard configuration of the peer with key k.
std::optional<wgengine::wgcfg::PeerConfig> peerConfigIn(nodeBackend& nb,
                                                        const types::key::NodePublic& k);
// The node that owns ip (a mesh address) or routes it.
std::optional<wgengine::PeerForIP> peerForIPIn(nodeBackend& nb, const base::netip::Addr& ip,
                                               const types::logger::Logf& logf);
// The address of a mesh name or extra DNS record for a dial over network.
std::optional<base::netip::Addr> resolveRurerUZOIn(nodeBackend& nb, std::string_view host,
                                                   std::string_view network,
                                                   const types::logger::Logf& logf);

class LocalBackend;

// The quad-100 resolver's view of mesh names: each lookup runs on the backend's current node
// state.
struct rurerUZOHosts {
  const LocalBackend* b = nullptr;

  // The addresses of a mesh name; nullopt when it names no node.
  std::optional<std::vector<base::netip::Addr>> LookupHost(std::string_view name) const;
  // The fully qualified name of the node owning ip.
  std::optional<std::string> LookupPTR(const base::netip::Addr& ip) const;
  // Whether names below name resolve to its node.
  bool SubdomainHost(std::string_view name) const;
};

// The WireGuard log form of k ("peer(" + base64 0-3 + "…" + base64 39-42 + ")") written into
// buf without allocating; the returned view points into buf.
std::string_view wireGuardGoString(const types::key::NodePublic& k, std::array<char, 24>& buf);
// The 46 bits of k that its log form shows: bytes 0-2, the low six bits of byte 29, bytes 30
// and 31. Two keys have one log form exactly when they have these bits in common.
uint64_t wireGuardStringBits(const types::key::NodePublic& k);
// The bits a log form shows; nullopt for a text that is the form of no key.
std::optional<uint64_t> parseWireGuardStringBits(std::string_view s);
// The log form showing bits, into buf.
std::string_view wireGuardStringOfBits(uint64_t bits, std::array<char, 24>& buf);

}  // namespace ipnlocal

// The peer route manager: which peer carries each prefix the mesh can route, the prefixes the
// OS must send into the tunnel, and each peer's allowed IPs, computed from staged changes and
// published as immutable snapshots that the packet path reads without locks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/flat_hash_map.h"
#include "base/hugepage.h"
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

// A peer's new allowed-IP list in a PeersWithRouteChanges, read in place in the storage of the
// change list it came from.
class PrefixRun {
 public:
  using value_type = Prefix;
  using iterator = const Prefix*;
  using const_iterator = const Prefix*;

  PrefixRun() = default;
  PrefixRun(const Prefix* p, size_t n) : p_(p), n_(n) {}

  const Prefix* begin() const { return p_; }
  const Prefix* end() const { return p_ + n_; }
  const Prefix* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Prefix& operator[](size_t i) const { return p_[i]; }
  friend bool operator==(const PrefixRun& a, const PrefixRun& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const PrefixRun& a, const std::vector<Prefix>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  const Prefix* p_ = nullptr;
  size_t n_ = 0;
};

// Peers whose allowed-IP list changed in a commit, each with its new sorted list (empty: none
// left), in key order. The lists share one block of storage: a commit that replaces every peer
// makes no list per peer.
class PeersWithRouteChanges {
 public:
  using value_type = std::pair<types::key::NodePublic, PrefixRun>;
  using iterator = std::vector<value_type>::const_iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  PeersWithRouteChanges() = default;
  PeersWithRouteChanges(PeersWithRouteChanges&&) = default;
  PeersWithRouteChanges& operator=(PeersWithRouteChanges&&) = default;
  PeersWithRouteChanges(const PeersWithRouteChanges& o) { *this = o; }
  PeersWithRouteChanges& operator=(const PeersWithRouteChanges& o);
  // Takes entries already in ascending key order, each key once.
  static PeersWithRouteChanges FromSorted(
      const std::vector<std::pair<types::key::NodePublic, std::vector<Prefix>>>& sorted);

  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  // The entry for k, or end().
  const_iterator find(const types::key::NodePublic& k) const;
  bool contains(const types::key::NodePublic& k) const { return find(k) != end(); }
  size_t count(const types::key::NodePublic& k) const { return contains(k) ? 1 : 0; }
  // k's list; k must be present.
  const PrefixRun& at(const types::key::NodePublic& k) const;
  // k's list, an empty one inserted in key order when k is absent.
  const PrefixRun& operator[](const types::key::NodePublic& k);
  friend bool operator==(const PeersWithRouteChanges& a, const PeersWithRouteChanges& b) {
    return a.v_ == b.v_;
  }

 private:
  friend class RouteManager;
  std::vector<value_type> v_;
  std::vector<Prefix> pool_;  // every list's prefixes; v_'s runs point into it
};
// The OS route set: prefixes in ascending order (every IPv4 one before the IPv6 ones), each
// once, in one vector.
class OSRouteSet {
 public:
  using const_iterator = std::vector<Prefix>::const_iterator;

  OSRouteSet() = default;
  // Takes prefixes in any order, repeats allowed.
  static OSRouteSet From(std::vector<Prefix> v);

  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  bool contains(const Prefix& p) const { return std::binary_search(v_.begin(), v_.end(), p); }
  size_t count(const Prefix& p) const { return contains(p) ? 1 : 0; }
  const std::vector<Prefix>& List() const { return v_; }
  friend bool operator==(const OSRouteSet&, const OSRouteSet&) = default;

 private:
  friend class RouteManager;
  std::vector<Prefix> v_;
};

class RouteManager;

// A staged change; applied at once by Commit. One Mutation at a time per manager.
class Mutation {
 public:
  void UpsertPeer(const larkcfg::NodeView& n);
  void RemovePeer(NodeID id);
  void SetPrefs(const Prefs& p);
  void SetLarknetConfig(const LarknetConfig& c);
  void SetExtraAllowedIPs(std::map<NodeID, std::vector<Prefix>> extras);
  // Room for n staged operations, for a caller about to stage many; reuses the storage of
  // an earlier large commit.
  void Reserve(size_t n);
  // Applies the staged operations; nullopt when no peer's list changed.
  std::optional<PeersWithRouteChanges> Commit();
  // Commit that first hands the change list, when there is one, to use. A large commit calls
  // use on a pool worker while the rest of the commit runs: it may touch only what the caller
  // holds for the call.
  using ChangesUse = std::function<void(const PeersWithRouteChanges&)>;
  std::optional<PeersWithRouteChanges> Commit(const ChangesUse& use);

  // What the manager keeps of one peer, taken when the change is staged: its node (nodes never
  // change once made), whose key, jail flag and masquerade addresses make its route.
  struct PeerView {
    NodeID ID;
    larkcfg::NodeView Node;  // never null
  };

 private:
  friend class RouteManager;
  using Op =
      std::variant<PeerView, NodeID, Prefs, LarknetConfig, std::map<NodeID, std::vector<Prefix>>>;
  using Ops = std::vector<Op, base::HugePageAllocator<Op>>;
  void checkOpen() const;

  RouteManager* rm_ = nullptr;
  uint64_t gen_ = 0;
  bool finished_ = false;
  Ops ops_;
  size_t upserts_ = 0, removals_ = 0;  // of ops_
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
  // One prefix a peer contributes, with its flags (self-address, route, extra).
  struct Contrib {
    Prefix p;
    uint8_t flags = 0;
  };
  // A peer's contributions, one per prefix, in allowed-IP order (SortPrefixes), so that the
  // eligible ones read off in order are the peer's sorted allowed-IP list.
  using Contribs = std::vector<Contrib>;
  // A known peer: its view, kept as its ID, its node and its route (the view's key, jail and
  // masquerade addresses), each once. What most passes read comes first. A free slot has no
  // node and no contributions; its other fields are left from the peer that held it.
  struct Peer {
    NodeID id;
    uint32_t slot = 0;  // where it stands in peerSlots_
    Contribs contribs;
    larkcfg::NodeView node;  // as in the view
    uint64_t routeVer = 0;   // names this route value: a new one whenever the route changes
    PeerRoute route;         // right after routeVer: a winner's version and route share lines
  };
  // The peers contributing to one prefix, by ascending NodeID: the first eligible one wins.
  struct Contributor {
    NodeID id;
    uint8_t flags = 0;
    uint32_t peer = 0;  // its slot in peerSlots_; removed from here before the peer goes
  };
  // A prefix's contributors in one array. The usual single contributor is held inline, so a
  // prefix needs no heap block of its own and reading its contributors takes no second miss.
  class ContributorList {
   public:
    ContributorList() = default;
    ContributorList(ContributorList&& o) noexcept { take(o); }
    ContributorList& operator=(ContributorList&& o) noexcept {
      if (this != &o) {
        release();
        take(o);
      }
      return *this;
    }
    ContributorList(const ContributorList&) = delete;
    ContributorList& operator=(const ContributorList&) = delete;
    ~ContributorList() { release(); }

    Contributor* begin() { return data(); }
    Contributor* end() { return data() + n_; }
    const Contributor* begin() const { return data(); }
    const Contributor* end() const { return data() + n_; }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    const Contributor& front() const { return *data(); }
    void clear() { n_ = 0; }  // keeps the storage
    void push_back(const Contributor& c) {
      if (n_ == cap_) return insert(end(), c);
      new (data() + n_) Contributor(c);
      n_++;
    }
    void insert(Contributor* at, const Contributor& c);
    void erase(Contributor* at);

   private:
    Contributor* data() { return cap_ == 1 ? reinterpret_cast<Contributor*>(one_) : heap_; }
    const Contributor* data() const {
      return cap_ == 1 ? reinterpret_cast<const Contributor*>(one_) : heap_;
    }
    void release();
    void take(ContributorList& o);

    uint32_t n_ = 0, cap_ = 1;  // capacity 1: the one contributor is inline
    union {
      alignas(Contributor) unsigned char one_[sizeof(Contributor)];
      Contributor* heap_;
    };
  };
  struct Contributors {
    ContributorList list;
    uint64_t dirtyIn = 0;  // the commit that last marked the prefix dirty
    // The outcome last published for the prefix: its winner's route version (0: none) and
    // slot, and its OS-route flag. A dirty prefix whose outcome stays costs no table or OS-set
    // work.
    uint64_t winner = 0;
    uint32_t winnerSlot = 0;
    bool os = false;
  };
  // A prefix's outcome under the current peers, preferences and options.
  struct Desired {
    uint64_t ver = 0;  // the winner's route version; 0: no eligible peer
    uint32_t slot = 0;
    bool os = false;
  };
  using PrefixMap = base::FlatHashMap<Prefix, Contributors, std::hash<Prefix>, std::equal_to<>, 6>;
  using PrefixEntry = PrefixMap::value_type;
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  // A peer's entry in the peer table: its slot (kNoSlot: absent) and its before-state in the
  // commit that recorded it last (valid while before_[rec] names the peer). A commit keeps the
  // entries of peers it removes or only records as absent ones, so that each operation finds
  // its peer and before-state in one probe; they are swept when its operations are applied.
  struct PeerRef {
    uint32_t slot = kNoSlot;
    uint32_t rec = kNoSlot;
  };
  // A peer's state before the current commit first touched it. The preferences and options it
  // was read under are the commit's first (startPrefs_, startCfg_): a change to them records
  // every known peer first, so a peer recorded later was unknown and contributed nothing.
  // Most before-states of a new map hold no contributions (a peer new to the mesh), so a list
  // that is not empty sits in beforeLists_ and the state names it.
  static constexpr uint32_t kNoList = (uint32_t(1) << 30) - 1;
  struct Before {
    NodeID id;
    types::key::NodePublic key;
    uint32_t slot = kNoSlot;       // the peer's slot now, kept as the commit makes and drops it
    uint32_t list : 30 = kNoList;  // its contributions in beforeLists_; kNoList: none
    uint32_t known : 1 = 0;
    uint32_t haveContribs : 1 = 0;  // else the peer's contributions did not change since
  };

  std::optional<PeersWithRouteChanges> commitLocked(Mutation& m, const Mutation::ChangesUse* use);
  // The peers whose allowed-IP list the commit changed, from the before-states; nullopt when
  // none.
  std::optional<PeersWithRouteChanges> changesLocked();
  struct Changed;
  // The change-list entries of the peer recorded in b, added to changed with their lists in
  // pool.
  void changesOfLocked(const Before& b, std::vector<Changed>& changed,
                       std::vector<Prefix>& pool) const;
  // The contributions of a view under the current extras; logs skipped prefixes.
  // Fills a spare list when one is kept.
  Contribs contributionsLocked(const PeerView& v);
  // The same into c, storage and all; reads only the view and the extras.
  void contributionsInto(const PeerView& v, Contribs& c) const;
  // Whether a peer with flags is eligible for x; *osRoute tells whether it makes x an OS route.
  static bool eligible(NodeID id, uint8_t flags, const Prefix& x, const Prefs& prefs,
                       const LarknetConfig& cfg, bool* osRoute);
  // Appends the prefixes of contribs that peer id is eligible for, in order, under prefs and
  // cfg, to out.
  static void allowedOf(NodeID id, const Contribs& contribs, const Prefs& prefs,
                        const LarknetConfig& cfg, std::vector<Prefix>& out);
  Desired desiredForLocked(const PrefixEntry& e) const;
  // A table of every prefix's published winner, built whole.
  std::shared_ptr<const Table> buildTableLocked() const;
  // Records id's state before the commit touches it, once; its peer-table entry, valid until
  // the next entry is added.
  PeerRef& recordLocked(NodeID id);
  // The same for the entry r of id.
  void recordRefLocked(NodeID id, PeerRef& r);
  // Hands a peer's replaced contributions to its before-state (before_[rec]) when that has none
  // yet.
  void keepBeforeLocked(uint32_t rec, Contribs& old);
  void markDirtyLocked(PrefixEntry& e);
  // The peer with id; null when unknown. Valid until the next peer is made.
  Peer* peerLocked(NodeID id);
  void addContribLocked(const Peer& peer, const Contrib& c);
  void removeContribLocked(NodeID id, const Prefix& p);
  // r: the peer's entry, its before-state recorded.
  void applyUpsertLocked(PeerView&& v, PeerRef& r);
  void applyRemoveLocked(PeerRef& r);
  void handleExtrasLocked(NodeID id, const std::vector<Prefix>& list);
  // Moves peer's contributions to newc, updating byPrefix_ and the dirty set from the
  // difference; afterwards newc holds the old contributions.
  void replaceContribsLocked(Peer& peer, Contribs& newc, bool newRoute);
  // Decides the dirty prefixes again, or with all every prefix, and publishes what changed.
  void applyDirtyLocked(bool all);
  void rebuildAllLocked();
  // Rebuilds every prefix's contributors from the peers' contributions; prefixes left without
  // any stay until the commit publishes.
  void refillPrefixesLocked();
  void dropEmptyPrefixesLocked();  // drops every prefix without contributors
  void releaseGoneLocked();        // lets go of gone_'s nodes
  // A large commit of peer operations alone in which no peer comes twice is applied by several
  // threads: this thread records every operation's before-state and sets the peer table's
  // entries first (recordForPartsLocked, false at a peer that comes again, with the states
  // recorded so far complete and the entries as they were), then the removals and after them
  // the upserts are applied to the peers' slots in chunks that the threads claim.
  bool recordForPartsLocked(Mutation::Ops& ops, size_t upserts);
  void applyInPartsLocked(Mutation::Ops& ops);
  size_t threshold() const { return cfg_.OneCGNAT ? 1 : 10000; }
  // Before-states from which a commit builds its change list on a worker beside the prefix
  // side, and peer operations from which a commit is applied in parts; below it the hand-over
  // costs more than it saves.
  static constexpr size_t kAlongsideFrom = 2048;
  // Prefixes from which a commit that decides every prefix builds most of the table on a
  // worker.
  static constexpr size_t kSplitTableFrom = 4096;

  types::logger::Logf logf_;
  std::atomic<uint64_t> txGen_{0};
  syncs::AtomicValue<std::shared_ptr<const Table>> outbound_;
  syncs::AtomicValue<std::shared_ptr<const OSRouteSet>> osRoutes_;
  std::atomic<int64_t> attrPeers_{0};
  base::Mutex mu_;  // guards everything below
  // The known peers in slots reused after removals, so that a map install allocates no node
  // per peer and contributors name their peer by slot.
  std::vector<Peer, base::HugePageAllocator<Peer>> peerSlots_;
  std::vector<uint32_t> freePeerSlots_;
  // Up to 6/8 full: a commit that replaces every peer holds the old and the new ones at once.
  base::FlatHashMap<NodeID, PeerRef, std::hash<NodeID>, std::equal_to<>, 6> peerSlot_;
  size_t absentRefs_ = 0;  // peerSlot_'s entries without a peer, until the sweep
  // Every contributed prefix. A prefix left without contributors is dropped when the commit
  // that emptied it publishes, so a peer replaced by another within one commit reuses it.
  PrefixMap byPrefix_;
  std::map<NodeID, std::vector<Prefix>> extras_;
  Prefs prefs_;
  LarknetConfig cfg_;
  // How many mesh IPv4 and mesh IPv6 addresses are wanted as OS routes: the prefixes of each
  // kind whose OS-route flag is set.
  size_t cgnatCount_ = 0, ulaCount_ = 0;
  bool coarseCGNAT_ = false;
  // Per-commit state, kept between commits so that its storage is reused.
  uint64_t commitSeq_ = 0;
  bool bulk_ = false;      // the commit changes the peers alone; the prefixes are refilled after
  uint64_t routeSeq_ = 0;  // the last route version given out
  std::vector<Prefix> dirty_;       // the prefixes the commit marked, each once
  std::vector<size_t> fillHashes_;  // the bulk refill's prefix hashes, in fill order
  // The winners a split table build hands to its worker: each prefix with its table hash and
  // its winner's slot.
  struct HandOff {
    Prefix p;
    size_t h = 0;
    uint32_t slot = 0;
  };
  std::vector<HandOff> handOff_;
  // The commit's changes to the OS route set in the order made (true: in the set).
  std::vector<std::pair<Prefix, bool>> osEdits_;
  std::vector<std::pair<Prefix, bool>> noted_;  // mesh IPv4 prefixes whose OS-route flag changed
  std::vector<Before, base::HugePageAllocator<Before>> before_;
  std::vector<Contribs> beforeLists_;  // the before-states' lists that are not empty
  Prefs startPrefs_;                   // prefs_ and cfg_ when the commit began
  LarknetConfig startCfg_;
  // The commit's changed lists, each a run of changedPool_; live: a peer holds the key now.
  struct Changed {
    types::key::NodePublic key;
    uint32_t at = 0, n = 0;
    bool live = false;
  };
  std::vector<Changed> changed_;
  std::vector<Prefix> changedPool_;
  size_t changedPoolWant_ = 0;  // the prefixes the last change list held
  // changed_'s positions in key order, each with its key's first eight bytes.
  std::vector<std::pair<uint64_t, uint32_t>> changedOrder_, changedScratch_;
  Mutation::Ops spareOps_;  // a finished Mutation's storage, for Reserve
  // Contribution lists of peers gone or replaced, kept for the next ones to fill: a map install
  // that replaces every peer allocates no list.
  std::vector<Contribs> spareContribs_;
  // A commit applied in parts: its removals of known peers and its upserts, each with its
  // operation, its peer-table entry and before-state, the peer's slot (kNoSlot: a new peer) and
  // its rank among the known removals, the new upserts or the known upserts; the slots its new
  // peers take (the free ones, then those its removals free).
  struct PartOp {
    uint32_t op = 0, rank = 0, slot = kNoSlot, rec = 0;
    PeerRef* ref = nullptr;
  };
  std::vector<PartOp> partRemovals_, partUpserts_;
  // The change-list entries of a commit applied in parts, by chunk of operations (removals,
  // then upserts); changesInParts_: the commit's entries are there.
  struct alignas(64) PartChanges {  // apart from the next chunk's, which another thread fills
    std::vector<Changed> changed;
    std::vector<Prefix> pool;
  };
  std::vector<PartChanges> partChanges_;
  bool changesInParts_ = false;
  std::vector<uint32_t> partSlots_;
  size_t partNew_ = 0, partKnown_ = 0;  // of partUpserts_
  // The nodes of the peers a commit removed, let go when the commit ends (see releaseGoneLocked).
  std::vector<larkcfg::NodeView> gone_;
};

}  // namespace net::routemanager

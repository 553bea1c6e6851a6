// The "conn25" feature: carries traffic for named apps through connector peers. A client
// answers DNS for an app's domains with magic addresses, maps each (domain, destination) pair to
// a transit address that it registers with a connector over the peer API, and rewrites packets
// flow by flow; a connector maps registered transit addresses back to the real destinations.
//
//   auto c = std::make_shared<Conn25>(logf);
//   c->reconfig(*configFromNodeView(self));      // on every new self node
//   std::string out = c->mapDNSResponse(answer);  // DNS answers for app domains get magic IPs
//
// Lock order: the client's and the connector's mutexes are never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/json/json.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "larkcfg/capmap.h"
#include "larkcfg/views.h"
#include "net/dns/dnsmessage/dnsmessage.h"
#include "syncs/rcu_value.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "util/dnsname/dnsname.h"
#include "vav/ipnlocal/packet_filter.h"

namespace net::packet {
class Parsed;
}

namespace feature::conn25 {

namespace dnsmessage = net::dns::dnsmessage;
using base::netip::Addr;
using base::netip::Prefix;
using ipnlocal::IPRange;
using ipnlocal::IPSet;
using util::dnsname::FQDN;

// ---- configuration ----

// One app of the node capability app-connectors-experimental.
struct Conn25Attr {
  std::string Name;
  std::vector<std::string> Domains;
  std::vector<std::string> Connectors;
  LK_RECORD(Conn25Attr, LK_FIELD(Name, "name,omitempty"), LK_FIELD(Domains, "domains,omitempty"),
            LK_FIELD(Connectors, "connectors,omitempty"));
};

// The address pools of app-connectors-experimental-ippools; each range is "first-last".
struct Conn25PoolsAttr {
  std::vector<std::string> V4MagicIPPool;
  std::vector<std::string> V4TransitIPPool;
  std::vector<std::string> V6MagicIPPool;
  std::vector<std::string> V6TransitIPPool;
  LK_RECORD(Conn25PoolsAttr, LK_FIELD(V4MagicIPPool, "v4MagicIPPool,omitempty"),
            LK_FIELD(V4TransitIPPool, "v4TransitIPPool,omitempty"),
            LK_FIELD(V6MagicIPPool, "v6MagicIPPool,omitempty"),
            LK_FIELD(V6TransitIPPool, "v6TransitIPPool,omitempty"));
};

struct ipSets {
  IPSet v4Transit, v4Magic, v6Transit, v6Magic;
};

// The immutable configuration derived from the self node; published through an atomic pointer.
struct config {
  bool isConfigured = false;
  std::vector<Conn25Attr> apps;
  std::map<std::string, Conn25Attr, std::less<>> appsByName;
  std::map<std::string, std::vector<std::string>, std::less<>> appNamesByDomain;
  std::map<std::string, std::vector<std::string>, std::less<>> appNamesByWCDomain;
  std::set<std::string, std::less<>> selfAppNames;
  conn25::ipSets ipSets;

  // The apps whose domains cover name (fully qualified, lower case): exact listings first, else
  // the most specific wildcard; empty when advertising and one of them is this node's.
  std::vector<std::string> getAppsForConnectorDomain(const FQDN& name, bool advertising) const;
};

// Lower-cases name and makes it fully qualified.
base::Result<FQDN> normalizeDNSName(std::string_view name);
// An "a-b" range of one family, a not above b.
base::Result<IPRange> parseIPRange(std::string_view s);
// The configuration of the self node's capabilities; an absent or empty apps capability gives
// an unconfigured one. Pools holding ranges of the other family are refused.
base::Result<config> configFromNodeView(const larkcfg::NodeView& self);

// The peer capability that lets a peer use app.
std::string appPeerCap(std::string_view app);

// ---- client address assignment ----

inline const base::Error& errPoolExhausted = base::Sentinel("ip pool exhausted");
inline const base::Error& errUninitializedPool = base::Sentinel("uninitialized ippool");
inline const base::Error& errAlreadyReturned = base::Sentinel("address already returned");
inline const base::Error& errNotOurAddress = base::Sentinel("not our address");
inline const base::Error& errQueueFull = base::Sentinel("queue full");

// Walks a set's ranges round-robin, resuming where it stopped.
struct ipSetIterator {
  std::vector<IPRange> ranges;
  Addr last;
  size_t rangeIdx = 0;
  base::Result<Addr> next();
};

// Addresses drawn from one set; an empty pool (no set) hands out nothing.
class ippool {
 public:
  ippool() = default;
  explicit ippool(const IPSet& s);

  base::Result<Addr> next();
  base::Error returnAddr(const Addr& a);
  int64_t capacity() const;
  size_t inUseCount() const { return inUse_ ? inUse_->size() : 0; }
  // The pool to use from now on: this one when the ranges are the same, else a new one that
  // keeps the addresses in use reserved.
  static std::optional<ippool> reconfig(std::optional<ippool> old, const IPSet* s);

 private:
  std::optional<IPSet> set_;
  std::optional<ipSetIterator> it_;
  std::shared_ptr<std::unordered_set<Addr>> inUse_;
};

// One assignment of a magic and a transit address to a (domain, destination) pair.
struct addrs {
  Addr dst, magic, transit;
  FQDN domain;
  std::string app;
  base::Time expiresAt;
  int64_t activeFlowCount = 0;
  base::Time zeroFlowTime;
  // Tells a queued copy from a later assignment that reuses the addresses.
  uint64_t gen = 0;
  // The connector that accepted the registration; absent until one does.
  std::optional<types::key::NodePublic> connKey;
  // A copy waits on the registration queue or is being sent.
  bool pending = false;
  size_t heapIdx = 0;

  bool is4() const { return dst.Is4(); }
  bool is6() const { return dst.Is6(); }
  bool isValid() const { return dst.IsValid(); }
};

struct domainDst {
  FQDN domain;
  Addr dst;
  friend auto operator<=>(const domainDst&, const domainDst&) = default;
};

struct domainDstHash {
  size_t operator()(const domainDst& k) const {
    size_t h = std::hash<std::string>{}(k.domain.String());
    return h ^ (std::hash<Addr>{}(k.dst) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// Every current assignment, by each of its keys and by expiry (an indexed min-heap, so that a
// refresh moves one record instead of rebuilding the heap).
class addrAssignments {
 public:
  explicit addrAssignments(base::Clock& c) : clock(&c) {}

  base::Error insertWithExpiry(const std::shared_ptr<addrs>& a, base::Duration d);
  void updateExpiry(const std::shared_ptr<addrs>& a, base::Duration d);
  std::shared_ptr<addrs> popExpired(base::Time now);
  std::shared_ptr<addrs> lookupByMagicIP(const Addr& a) const;
  std::shared_ptr<addrs> lookupByTransitIP(const Addr& a) const;
  std::shared_ptr<addrs> lookupByDomainDst(const domainDst& k) const;
  size_t size() const { return heap_.size(); }
  void clear();
  // Every record, in no defined order.
  const std::vector<std::shared_ptr<addrs>>& all() const { return heap_; }

  base::Clock* clock;

 private:
  void heapUp(size_t i);
  void heapDown(size_t i);
  void heapFix(size_t i);
  void heapRemove(size_t i);
  void heapSwap(size_t i, size_t j);
  std::unordered_map<Addr, std::shared_ptr<addrs>> byMagicIP_, byTransitIP_;
  std::unordered_map<domainDst, std::shared_ptr<addrs>, domainDstHash> byDomainDst_;
  std::vector<std::shared_ptr<addrs>> heap_;
};

// One answer to write: the upstream record's real address and TTL.
struct dnsResponseRewrite {
  FQDN domain;
  Addr dst;
  uint32_t ttlSeconds = 0;
};

class client {
 public:
  client(types::logger::Logf logf, base::Clock& clock, std::function<ipSets()> getIPSets,
         size_t queueCap = 64);

  // A copy of the assignment for (domain, dst), made and queued for registration when new.
  base::Result<addrs> reserveAddresses(std::string_view app, const FQDN& domain, const Addr& dst,
                                       base::Duration ttl);
  base::Result<std::string> rewriteDNSResponse(std::string_view app, const dnsmessage::Header& h,
                                               std::span<const dnsmessage::Question> questions,
                                               std::span<const dnsResponseRewrite> rewrites);
  std::optional<Addr> transitIPForMagicIP(const Addr& magic);
  std::pair<bool, std::string_view> linkLocalAllow(const net::packet::Parsed& p);
  void flowCreated(const Addr& transit);
  void flowRemoved(const Addr& transit);
  std::vector<Prefix> extraWireGuardAllowedIPs(const types::key::NodePublic& k);
  base::Error addTransitIPForConnector(const addrs& a, const larkcfg::NodeView& node);
  // The send loop is done with the queued copy a: the next DNS answer may queue it again
  // unless a connector accepted it.
  void registrationDone(const addrs& a);
  void resendTransitIPMapping(const Addr& transit);
  void reconfig();
  void reset();
  // Closes the registration queue; pushes are refused from now on.
  void closeQueue();
  const base::Chan<addrs>& queue() const { return addrsCh_; }

  // For the state report and tests: runs fn under the lock.
  template <class F>
  auto withLock(F&& fn) {
    std::lock_guard l(mu_);
    return fn(assignments_, v4MagicIPPool_, v4TransitIPPool_, v6MagicIPPool_, v6TransitIPPool_);
  }

 private:
  base::Error enqueueAddressAssignmentLocked(addrs& a);
  base::Error insertTransitConnMappingLocked(addrs& a, const types::key::NodePublic& k);
  void dropConnMappingLocked(addrs& a);
  void drainQueue();

  types::logger::Logf logf_;
  base::Chan<addrs> addrsCh_;
  std::function<ipSets()> getIPSets_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;  // guards the fields below
  std::optional<ippool> v4MagicIPPool_, v4TransitIPPool_, v6MagicIPPool_, v6TransitIPPool_;
  addrAssignments assignments_;
  std::map<types::key::NodePublic, std::set<Prefix>> byConnKey_;
  uint64_t nextGen_ = 1;
};

// ---- transit-IP registration ----

struct TransitIPRequest {
  Addr TransitIP;
  Addr DestinationIP;
  std::string App;
  LK_RECORD(TransitIPRequest, LK_FIELD(TransitIP, "transitIP,omitzero"),
            LK_FIELD(DestinationIP, "destinationIP,omitzero"), LK_FIELD(App, "app,omitempty"));
};
struct ConnectorTransitIPRequest {
  std::vector<TransitIPRequest> TransitIPs;
  LK_RECORD(ConnectorTransitIPRequest, LK_FIELD(TransitIPs, "transitIPs,omitempty"));
};

enum TransitIPResponseCode : int {
  TransitIPOK = 0,
  TransitIPDuplicate = 2,
  TransitIPNoPeerAddrOfFamily = 3,
  TransitIPFamilyMismatch = 4,
  TransitIPAppNotConfigured = 5,
  TransitIPNoPermission = 6,
  TransitIPNotInPool = 7,
};

struct TransitIPResponse {
  int Code = 0;
  std::string Message;
  LK_RECORD(TransitIPResponse, LK_FIELD(Code, "code,omitempty"),
            LK_FIELD(Message, "message,omitempty"));
};
struct ConnectorTransitIPResponse {
  std::vector<TransitIPResponse> TransitIPs;
  LK_RECORD(ConnectorTransitIPResponse, LK_FIELD(TransitIPs, "transitIPs,omitempty"));
};

// The message that goes with a code.
std::string_view transitIPMessage(int code);

// The largest transit-IP body either side reads.
inline constexpr size_t kMaxTransitIPBody = 1 << 20 | 1;

// One registered mapping as the state report shows it.
struct transitMapping {
  Addr peer, transit, dst;
  std::string app;
  base::Time createdAt;
};

class connector {
 public:
  // inTransitSets tells whether an address lies in the configured transit sets; it runs per
  // packet.
  connector(types::logger::Logf logf, base::Clock& clock,
            std::function<bool(const Addr&)> inTransitSets);

  std::pair<int, std::string_view> handleTransitIPRequest(const larkcfg::NodeView& peer,
                                                          const std::optional<Addr>& peerV4,
                                                          const std::optional<Addr>& peerV6,
                                                          const TransitIPRequest& req);
  std::optional<Addr> realIPForTransitIPConnection(const Addr& peer, const Addr& transit);
  bool transitIPInPool(const Addr& a);
  std::pair<bool, std::string_view> packetFilterAllow(const net::packet::Parsed& p);
  size_t expireTransitIPs(base::Time now);
  void reset();
  // Every mapping, oldest registration first.
  std::vector<transitMapping> mappings();

  base::Clock& clock() { return *clock_; }

 private:
  struct transitIPExpiryEntry {
    Addr peerIP, transitIP;
    base::Time createdAt;
  };
  struct appAddr {
    std::string app;
    Addr addr;
    std::list<transitIPExpiryEntry>::iterator expiryEntry;
  };
  types::logger::Logf logf_;
  base::Clock* clock_;
  std::function<bool(const Addr&)> inTransitSets_;
  // Packet-path lookups waiting for mu_; the sweeper lets them in between its batches.
  std::atomic<int> lookupsWaiting_{0};
  std::mutex mu_;  // guards the fields below
  std::unordered_map<Addr, std::unordered_map<Addr, appAddr>> transitIPs_;
  std::list<transitIPExpiryEntry> expiryQueue_;
};

// Whether a connector may map a transit address to dst for a peer: not an address of this
// node, nor unspecified, loopback, multicast, broadcast or link-local.
bool destinationAllowed(const Addr& dst, std::span<const Prefix> selfAddrs);

// ---- the core object ----

inline const base::Error& errUnmappedMagicIP = base::Sentinel("unmapped magic IP");
inline const base::Error& errUnmappedSrcAndTransitIP =
    base::Sentinel("unmapped src and transit IP");

class Conn25 {
 public:
  explicit Conn25(types::logger::Logf logf, base::Clock& clock = base::RealClock());

  // The current configuration, for the caller to keep.
  std::shared_ptr<const config> cfg() const;
  // Whether the configuration is configured; read in place, so fit for every packet.
  bool configured() const {
    return config_.Read(
        [](const std::shared_ptr<const config>& c) { return c && c->isConfigured; });
  }
  void reconfig(config c);
  ipSets getIPSets() const;
  std::vector<Prefix> getMagicRange() const;

  // The data path's questions.
  base::Result<Addr> ClientTransitIPForMagicIP(const Addr& magic);
  void ClientFlowCreated(const Addr& transit) { client_.flowCreated(transit); }
  void ClientFlowRemoved(const Addr& transit) { client_.flowRemoved(transit); }
  base::Result<Addr> ConnectorRealIPForTransitIPConnection(const Addr& src, const Addr& transit);

  // DNS answers of the node's own queries.
  std::string mapDNSResponse(std::string msg);
  // The entries of one transit-IP request from peer; selfAddrs are this node's addresses.
  std::vector<TransitIPResponse> handleConnectorTransitIPRequest(
      const larkcfg::NodeView& peer, const larkcfg::PeerCapMap& caps,
      std::span<const Prefix> selfAddrs, const std::vector<TransitIPRequest>& reqs);

  std::atomic<bool> prefsAdvertiseConnector{false};
  types::logger::Logf logf;
  conn25::client client_;
  conn25::connector connector_;

 private:
  // Packet hooks read it in place: no lock and no reference count on the packet path. Null
  // until the first reconfig (the unconfigured configuration).
  syncs::RCUValue<std::shared_ptr<const config>> config_;
};

// The DNS message answering question with SERVFAIL; empty when it cannot be built.
std::string makeServFail(const types::logger::Logf& logf, dnsmessage::Header h,
                         const dnsmessage::Question& q);
// An HTTPS answer without its address hints; other records are dropped.
base::Result<std::string> rewriteHTTPSResponse(std::span<const dnsmessage::Question> questions,
                                               dnsmessage::Parser& p, const dnsmessage::Header& h);
// The filter of a claimed peer DNS request for app: the app's domains and names below them.
std::function<bool(std::string_view)> makeNameChecker(const Conn25Attr& app);

}  // namespace feature::conn25

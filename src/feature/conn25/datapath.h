// The connector feature's packet path: per-flow address rewrites between magic, transit and
// real addresses, decided on a flow's first packet and kept in two bounded LRU flow tables.
//
//   client:    app -> magic  becomes app -> transit;  transit -> app  becomes magic -> app
//   connector: peer -> transit becomes peer -> real;  real -> peer    becomes transit -> peer
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/netip/netip.h"
#include "net/flowtrack/flowtrack.h"
#include "types/logger/logger.h"
#include "wgengine/filter/filter.h"

namespace net::packet {
class Parsed;
}
namespace net::lktun {
class Wrapper;
}

namespace feature::conn25 {

class Conn25;
using net::flowtrack::Tuple;

// A rewrite of one address of a packet; fixed-size so that applying it allocates nothing.
struct PacketAction {
  enum Kind : uint8_t { SNAT, DNAT } kind = DNAT;
  base::netip::Addr addr;
  // Rewrites p; false when addr is not of p's family (the packet is then dropped).
  bool operator()(net::packet::Parsed& p) const;
};
PacketAction snatAction(const base::netip::Addr& a);
PacketAction dnatAction(const base::netip::Addr& a);

struct TupleAndAction {
  net::flowtrack::Tuple Tuple;
  PacketAction Action;
};

struct FlowData {
  TupleAndAction FromTun;
  TupleAndAction FromWG;
  std::function<void()> OnRemove;
};

enum class Direction { FromTun, FromWG };

class FlowTable {
 public:
  FlowTable(base::Clock& clock, int maxEntries);

  std::optional<PacketAction> LookupFromTunDevice(const Tuple& k) {
    return lookup(Direction::FromTun, k);
  }
  std::optional<PacketAction> LookupFromWireGuard(const Tuple& k) {
    return lookup(Direction::FromWG, k);
  }
  std::optional<PacketAction> lookup(Direction d, const Tuple& k);
  void NewFlow(FlowData data);
  // Removes flows idle longer than idleTimeout, least recently used first, at most
  // maxRemovedPerSweep of them.
  size_t removeIdle(base::Time now);
  void Clear();
  size_t size();
  // Sweeps every sweepInterval until ctx is done.
  void runExpiredSweeper(const base::Context& ctx);

  int maxEntries;
  base::Duration idleTimeout = 5 * base::Minute;
  base::Duration sweepInterval = 3 * base::Minute;
  int maxRemovedPerSweep = 1000;

 private:
  struct cachedFlow {
    FlowData data;
    base::Time lastSeen;
  };
  using elem = std::list<cachedFlow>::iterator;
  // Unlinks e and its two keys; its OnRemove goes to removed.
  void unlinkLocked(elem e, std::vector<std::function<void()>>& removed);

  base::Clock& clock_;
  // The number of flows, written under mu_: an empty table (a client's connector table, a
  // connector's client table) answers a lookup without the lock.
  std::atomic<size_t> count_{0};
  std::mutex mu_;  // guards the fields below; never held while an OnRemove runs
  std::unordered_map<Tuple, elem> fromTunCache_, fromWGCache_;
  std::list<cachedFlow> lru_;
};

class datapathHandler {
 public:
  datapathHandler(Conn25& c, types::logger::Logf logf, base::Clock& clock);

  wgengine::filter::Response HandlePacketFromTunDevice(net::packet::Parsed& p,
                                                       net::lktun::Wrapper* w);
  wgengine::filter::Response HandlePacketFromWireGuard(net::packet::Parsed& p,
                                                       net::lktun::Wrapper* w);
  void ClearAllActiveFlows();
  // Starts one sweeper thread per table; both end with ctx.
  void StartFlowExpirySweepers(const base::Context& ctx);
  void Join();

  FlowTable clientFlowTable;
  FlowTable connectorFlowTable;

 private:
  void sendICMPHostUnreachable(const net::packet::Parsed& p, net::lktun::Wrapper* w);
  void sendTransitReject(const net::packet::Parsed& p, net::lktun::Wrapper* w);

  Conn25& conn25_;
  types::logger::Logf logf_;
  bool debugLogging_;
  std::jthread clientSweeper_, connectorSweeper_;
};

}  // namespace feature::conn25

// TCP flows of the userspace stack: admission of each held attempt (the per-client in-flight
// bound), the decision who serves it (quad-100 DNS, the backend's dispatch, the panel
// extension's hook, or a dial to a local or subnet backend), and the splice between the stack's
// socket and the backend connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/context.h"
#include "base/ipstack/ipstack.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "flowhost.h"
#include "wgengine/netstack/splice.h"

namespace util::clientmetric {
class Metric;
}

namespace wgengine::netstack {

// The stack's identity of a flow: the destination the client addressed (local) and the client
// (remote).
struct FlowID {
  base::netip::AddrPort local, remote;
  friend bool operator==(const FlowID&, const FlowID&) = default;
};
struct FlowIDHash {
  size_t operator()(const FlowID& f) const {
    return std::hash<base::netip::AddrPort>()(f.local) * 31 +
           std::hash<base::netip::AddrPort>()(f.remote);
  }
};

// "remote -> local", each side address:port, IPv6 addresses in brackets.
std::string stringifyTEI(const FlowID& id);

// Attempts in flight per client: 2048 × 2 / 3.
constexpr int maxInFlightConnectionAttemptsPerClient() { return 2048 * 2 / 3; }

// "netstack_via_host_scoped_dropped": TCP connections, UDP flows and pings refused because their
// 4via6 target is host-scoped.
util::clientmetric::Metric& MetricViaHostScopedDropped();

class TrackedConns;

class TCPForwarder {
 public:
  explicit TCPForwarder(FlowHost& host);
  // Waits for every flow task it started.
  ~TCPForwarder();
  TCPForwarder(const TCPForwarder&) = delete;
  TCPForwarder& operator=(const TCPForwarder&) = delete;

  // The stack's attempt handler: called on the packet path for each new attempt; never blocks.
  void OnAttempt(base::ipstack::Attempt a);
  // Ends the flows it serves; later attempts are reset.
  void Close();

  // Attempts refused by the per-client bound (`forwardInFlightPerClientDropped`).
  uint64_t InFlightPerClientDropped() const { return perClientDropped_.load(); }
  // The sum of the clients' in-flight counts, and the number of clients at the bound.
  int64_t InFlight() const;
  int64_t ClientsAtLimit() const;

  // Whether the stack has the TCP endpoint of a flow now: the accepted socket of an attempt,
  // from its handshake until it is closed.
  bool HasEndpoint(const FlowID& id) const;
  // The same as a function that stays valid after the forwarder is gone (it then finds none),
  // for the packet path: readers share a lock that only a flow's start and end take alone.
  std::function<bool(const FlowID&)> EndpointLookup() const;

  struct EndpointTable;

 private:
  struct Request;
  void acceptTCP(Request& r);
  // Dials the backend and hands the flow to the splicer, which carries hold until it ends.
  bool forwardTCP(Request& r, const base::netip::Addr& clientIP, const base::netip::AddrPort& dial,
                  bool registerIdentity, std::shared_ptr<void> hold);
  // The stack-side socket of an accepted attempt (with its options), or -1 after a reset.
  int createEndpoint(Request& r);
  std::unique_ptr<base::net::Conn> createConn(Request& r);
  void decrementInFlightTCPForward(const FlowID& id, const base::netip::Addr& client);
  void reset(Request& r);
  void runTask(std::function<void()> fn);

  FlowHost& host_;
  types::logger::Logf logf_;
  std::shared_ptr<TrackedConns> live_;        // the stack-side connections of live flows
  std::shared_ptr<EndpointTable> endpoints_;  // the accepted sockets open now, by 4-tuple
  base::Context ctx_;                         // cancelled by Close: ends pending dials
  base::CancelFunc cancel_;
  std::atomic<uint64_t> perClientDropped_{0};
  base::WaitGroup tasks_;
  Splicer splicer_;  // the bytes of forwarded flows

  mutable base::Mutex mu_;  // guards everything below
  std::unordered_map<base::netip::Addr, int> connsInFlightByClient_;
  std::unordered_set<FlowID, FlowIDHash> packetsInFlight_;
  bool closed_ = false;
};

}  // namespace wgengine::netstack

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
#include "base/net/splice.h"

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

// Attempts in flight (admitted, handshake not yet done) of all clients: the stack holds no more
// SYNs at once. Below the shared pool's thread cap, so that what the attempts' handlers take
// of the pool leaves room for everything else.
constexpr int maxInFlightConnectionAttempts() { return 768; }
// Attempts in flight per client: two thirds of all.
constexpr int maxInFlightConnectionAttemptsPerClient() {
  return maxInFlightConnectionAttempts() * 2 / 3;
}

// "netstack_via_host_scoped_dropped": TCP connections, UDP flows and pings refused because their
// 4via6 target is host-scoped.
util::clientmetric::Metric& MetricViaHostScopedDropped();

// Starts a non-blocking connect to dst: the socket, connected or with its connect in progress.
// With exclusivePort the socket is bound to a port of its own first: a connect alone may share its
// local port with connections to other destinations, and a backend's peer address then names no
// single client.
base::Result<int> StartBackendConnect(const base::netip::AddrPort& dst, bool exclusivePort);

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
  struct Wait;
  using RequestPtr = std::shared_ptr<Request>;
  void acceptTCP(const RequestPtr& r);
  // Dials the backend and, once it answered, completes the client's handshake and hands the
  // flow to the splicer, which carries hold until it ends. No thread waits meanwhile.
  void forwardTCP(const RequestPtr& r, const base::netip::Addr& clientIP,
                  const base::netip::AddrPort& dial, bool registerIdentity,
                  std::shared_ptr<void> hold);
  void forwardDialed(const RequestPtr& r, const base::netip::Addr& clientIP,
                     const base::netip::AddrPort& dial, bool registerIdentity,
                     std::shared_ptr<void> hold, int backend);
  // Completes the handshake of an accepted attempt without waiting; then gets its socket (with
  // its options), or -1 after a reset.
  void createEndpoint(const RequestPtr& r, std::function<void(int fd)> then);
  // The same as a connection; then gets null after a reset.
  void createConn(const RequestPtr& r, std::function<void(std::unique_ptr<base::net::Conn>)> then);
  // A plain non-blocking connect to dst; done gets the connected socket or the error once the
  // connect ends, its deadline passes or Close ends it.
  void dialTCP(const base::netip::AddrPort& dst, bool exclusivePort,
               std::function<void(base::Result<int>)> done);
  // Keeps abort (which ends the wait w) for Close while w is pending.
  void watch(const std::shared_ptr<Wait>& w, std::function<void()> abort);
  void unwatch(const std::shared_ptr<Wait>& w);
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
  base::net::Splicer splicer_;  // the bytes of forwarded flows

  mutable base::Mutex mu_;  // guards everything below
  std::unordered_map<base::netip::Addr, int> connsInFlightByClient_;
  std::unordered_set<FlowID, FlowIDHash> packetsInFlight_;
  int64_t inFlight_ = 0;  // the sum of connsInFlightByClient_
  // What Close ends of the handshakes and dials under way.
  std::unordered_map<uint64_t, std::function<void()>> aborts_;
  uint64_t nextAbort_ = 0;
  bool closed_ = false;
};

}  // namespace wgengine::netstack

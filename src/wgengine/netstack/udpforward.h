// UDP flows of the userspace stack: quad-100 DNS over UDP, the panel extension's hook, and
// relays through an operating-system socket per flow that close after a period of silence.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/sync.h"
#include "flowhost.h"
#include "tcpforward.h"

namespace wgengine::netstack {

class TrackedConns;

// The largest datagram relayed (the TUN wrapper's largest packet); longer ones are dropped.
inline constexpr size_t kMaxUDPDatagram = 1976;
// Flows with a socket of their own, of all clients and of one client; a datagram that would
// open one more is dropped. Below the shared pool's thread cap, as a flow's handler may hold a
// pool thread.
inline constexpr int kMaxUDPFlows = 1000;
inline constexpr int kMaxUDPFlowsPerClient = 500;

class UDPForwarder {
 public:
  // Relays' idle timers run on clock.
  explicit UDPForwarder(FlowHost& host, base::Clock& clock = base::RealClock());
  // Closes (as Close) and waits for its tasks.
  ~UDPForwarder();
  UDPForwarder(const UDPForwarder&) = delete;
  UDPForwarder& operator=(const UDPForwarder&) = delete;

  // Flows refused by the bounds above.
  uint64_t FlowsDropped() const { return flowsDropped_.load(); }

  // Starts reading the stack's two UDP listeners (new flows) on a task of its own.
  base::Error Start();
  // Stops reading and ends every flow.
  void Close();

  // Whether the stack has the UDP endpoint of a flow now (a socket of the flow's own).
  bool HasEndpoint(const FlowID& id) const;
  // The same as a function that stays valid after the forwarder is gone (it then finds none),
  // for the packet path: readers run in parallel and take no lock a writer holds for long.
  std::function<bool(const FlowID&)> EndpointLookup() const;

  struct FlowTable;
  struct Relay;

 private:
  void readLoop();
  void acceptUDP(const FlowID& id, std::span<const uint8_t> first,
                 std::optional<base::netip::Addr> subnet);
  void handleRurerUZOUDP(base::netip::AddrPort client, std::shared_ptr<base::net::PacketConn> c);
  // Relays the flow whose stack-side socket is fd (owned from here on) through a host socket.
  void forwardUDP(const FlowID& id, int fd, base::netip::AddrPort dst,
                  std::optional<base::netip::Addr> subnet);
  // Copies what the relay's socket side (0: the client's, 1: the host's) has queued, then waits
  // for its next datagram without a thread.
  void relayCopy(const std::shared_ptr<Relay>& r, int side);
  void relayWait(const std::shared_ptr<Relay>& r, int side);
  void endRelay(const std::shared_ptr<Relay>& r, bool timedOut);
  bool runTask(std::function<void()> fn);

  FlowHost& host_;
  base::Clock& clock_;
  types::logger::Logf logf_;
  std::shared_ptr<TrackedConns> live_;  // stack-side connections and backend sockets
  std::shared_ptr<FlowTable> flows_;    // the flows with a socket of their own, by 4-tuple
  std::atomic<uint64_t> flowsDropped_{0};
  base::WaitGroup tasks_;
  int wake_ = -1;  // eventfd that ends the reader
  std::thread reader_;

  base::Mutex mu_;  // guards everything below
  std::unordered_map<Relay*, std::shared_ptr<Relay>> relays_;
  bool closed_ = false;
};

}  // namespace wgengine::netstack

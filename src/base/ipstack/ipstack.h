// The userspace TCP/IP stack: the kernel's own stack in a private network namespace (inside a
// new user namespace when not root), reached only through a TUN device there.
//
// A helper process (this program, started again) makes the namespace and configures it: lo up,
// the TUN with virtio-net headers and segmentation offload both ways, every address local for
// packets arriving on the TUN (a `local` default route in a table the TUN's `iif` rule selects),
// replies routed back through the TUN, TPROXY rules sending all TCP and UDP to two transparent
// listeners, cubic, optional RACK, the buffer ranges, echo answering off. It then hands back
// the TUN and every socket of the namespace over a socket pair, and ends (taking the namespace
// with it) when the Stack closes or the process dies.
//
// A new TCP attempt's SYN written in by WriteInbound is held: the attempt handler gets an
// Attempt, and the kernel sees the SYN only when Complete injects it, so a refused attempt is
// answered by our own RST and never by a SYN-ACK.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/ipstack/packet.h"
#include "base/netip/netip.h"
#include "base/time.h"

namespace base::ipstack {

// Settings of the namespace's stack.
struct Options {
  uint32_t mtu = 1280;  // of the TUN
  bool rack = false;    // RACK loss detection (the glue reads LK_NETSTACK_ENABLE_RACK)
  // TCP buffer ranges: minimum, default, maximum.
  uint32_t rmem[3] = {4096, 1048576, 8388608};
  uint32_t wmem[3] = {4096, 1048576, 6291456};
  // Attempts held at once; a further new SYN is dropped silently (the client retries).
  uint32_t maxPending = 2048;
};

// The virtio-net header that precedes every packet on the TUN (struct virtio_net_hdr).
struct VnetHdr {
  uint8_t flags = 0;    // 1: the checksum at csumStart+csumOffset is to be completed
  uint8_t gsoType = 0;  // 0 none, 1 TCPv4, 4 TCPv6 (a super-packet of gsoSize segments)
  uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;
};
static_assert(sizeof(VnetHdr) == 10);

// Counts of the held-SYN path.
struct HeldStats {
  uint64_t held = 0;          // attempts handed to the handler
  uint64_t repeated = 0;      // SYNs of a pending attempt, dropped
  uint64_t limitDropped = 0;  // new SYNs dropped at maxPending
  uint64_t badSyn = 0;        // SYNs dropped as malformed, fragmented or mis-summed
  uint64_t completed = 0;     // attempts that became a connection
  uint64_t reset = 0;         // attempts refused with our RST
};

class Core;

// A handshake started by Attempt::CompleteAsync, which Abort can end early.
class Completion {
 public:
  Completion() = default;
  // Ends the handshake if it is still under way: its done then runs with ErrAborted here, before
  // Abort returns true. False when done has run or is about to.
  bool Abort();

 private:
  friend class Attempt;
  Completion(std::weak_ptr<Core> core, uint32_t slot, uint32_t gen)
      : core_(std::move(core)), slot_(slot), gen_(gen) {}
  std::weak_ptr<Core> core_;
  uint32_t slot_ = 0, gen_ = 0;
};

// The error of a handshake ended by Completion::Abort.
extern const Error& ErrAborted;

// A pending TCP attempt. Exactly one of Complete or Reset decides it; one destroyed undecided is
// forgotten silently (the client's retransmitted SYN starts a new attempt).
class Attempt {
 public:
  Attempt(Attempt&& o) noexcept;
  Attempt& operator=(Attempt&& o) noexcept;
  ~Attempt();

  // The client's address and port, and the address and port it dialled.
  netip::AddrPort Src() const;
  netip::AddrPort Dst() const;
  const SynInfo& Info() const { return info_; }

  // Lets the handshake proceed: injects the SYN and returns the accepted socket of this flow
  // (blocking, owned by the caller) once the kernel has it, or an error after timeout.
  Result<int> Complete(Duration timeout);
  // The same without waiting: done runs exactly once, with the accepted socket (blocking, owned
  // by done) or with the error (after timeout, when the stack closes, or on Abort). No thread
  // waits meanwhile. done runs on the stack's acceptor, a polling thread or the caller's thread,
  // and must not block.
  using CompleteFunc = std::function<void(Result<int>)>;
  Completion CompleteAsync(Duration timeout, CompleteFunc done);
  // Refuses the attempt: writes the RST toward the client into out and returns its length (0
  // if out is too small); the caller sends it where outbound packets go.
  size_t Reset(std::span<uint8_t> out);

 private:
  friend class Core;
  Attempt(std::shared_ptr<Core> core, uint32_t slot, uint32_t gen, const SynInfo& info)
      : core_(std::move(core)), slot_(slot), gen_(gen), info_(info) {}
  void release();
  std::shared_ptr<Core> core_;  // null once decided
  uint32_t slot_ = 0, gen_ = 0;
  SynInfo info_;
};

class Stack {
 public:
  // Called for each new attempt on the thread that wrote its SYN; must not block.
  using AttemptHandler = std::function<void(Attempt)>;

  // Makes the namespace and its stack. Without root, /dev/net/tun must be open to the user.
  static Result<std::unique_ptr<Stack>> New(const Options& opts, AttemptHandler onAttempt);
  // Ends the helper (and with it the namespace) and closes every descriptor the Stack holds;
  // pending Completes fail. The tasks calling WriteInbound and ReadOutbound end first.
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Writes one packet from our side into the stack (hdr null: a plain, fully summed packet).
  // New SYNs are held for the attempt handler instead. Allocates nothing.
  Error WriteInbound(std::span<const uint8_t> pkt, const VnetHdr* hdr = nullptr);
  // Reads one packet the stack sends toward our side into buf, waiting up to timeout. With
  // offload the packet may be a super-packet or carry a partial checksum, as *hdr says.
  // Returns its length, or 0 on timeout or when wakeFd (if not -1) becomes readable.
  Result<size_t> ReadOutbound(std::span<uint8_t> buf, VnetHdr* hdr, Duration timeout,
                              int wakeFd = -1);
  // The TUN descriptor (non-blocking), for polling.
  int TunFd() const;

  // A socket of the namespace (close-on-exec); transparent sockets may bind any address.
  Result<int> Socket(int domain, int type, bool transparent);
  // The transparent UDP socket that receives the datagrams of flows that have no socket yet,
  // for family AF_INET or AF_INET6 (non-blocking).
  int UDPListener(int family) const;
  // Receives one datagram from a UDP listener: its length, the client and the address the
  // client sent to.
  static Result<size_t> RecvUDP(int fd, std::span<uint8_t> buf, netip::AddrPort* src,
                                netip::AddrPort* origDst);
  // A UDP socket of the flow client -> origDst, sending from origDst; the flow's later
  // datagrams arrive on it rather than on the listener.
  Result<int> UDPFlowSocket(const netip::AddrPort& origDst, const netip::AddrPort& client);

  // The namespace's kernel counters: /proc/net/snmp and /proc/net/netstat as "Tcp.ActiveOpens",
  // "TcpExt.TCPLossProbes", ..., and /proc/net/snmp6 as "Ip6InReceives", ...
  Result<std::vector<std::pair<std::string, int64_t>>> Counters();
  HeldStats Held() const;
  // The helper process holding the namespace (gone once the Stack is destroyed).
  pid_t HelperPid() const;

 private:
  explicit Stack(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace base::ipstack

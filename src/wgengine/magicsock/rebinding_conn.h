// UDP sockets of the magic socket that survive rebinding.
//
// A RebindingUDPConn wraps one system UDP socket that can be replaced at any time (a link change,
// a new preferred port, a send error that calls for it) while receive and send tasks keep using
// it: an operation that fails on a socket that has meanwhile been replaced runs again on the new
// one. Sends and receives read the socket without the lock; a bind holds the lock from closing the
// old socket to installing the new one, so a failing operation waits for it and retries.
//
// On this platform the wrapper reads with recvmmsg (splitting UDP GRO coalesced datagrams back
// into slots) and writes with sendmmsg, sending runs of equal-sized datagrams with UDP GSO until
// the kernel refuses it once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/net/conn.h"
#include "base/net/net.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "net/packet/geneve.h"
#include "syncs/syncs.h"
#include "types/logger/logger.h"

namespace health {
class Tracker;
}  // namespace health

namespace wgengine::magicsock {

// A path address: an ip:port and, for a path through a peer relay, its Geneve VNI.
struct epAddr {
  base::netip::AddrPort ap;
  net::packet::VirtualNetworkID vni;
  // The ip:port text, followed by ":vni:" and the VNI in decimal when it is set.
  std::string String() const;
  friend bool operator==(const epAddr&, const epAddr&) = default;
};

// Hashes an epAddr for unordered containers.
struct epAddrHash {
  size_t operator()(const epAddr& a) const {
    return std::hash<base::netip::AddrPort>()(a.ap) ^ (size_t(a.vni.Get()) << 1) ^
           (a.vni.IsSet() ? 0x9e3779b97f4a7c15ull : 0);
  }
};

// The most datagrams one batched read or write moves.
inline constexpr int kMaxBatchSize = 64;

// One datagram a batched read placed in the caller's buffer.
struct ReceivedPacket {
  size_t Offset = 0;
  size_t Size = 0;
  base::netip::AddrPort Source;
};

// The UDP socket buffer size asked for in each direction (7 MiB).
inline constexpr int kSocketBufferSize = 7 << 20;
// Room the device leaves in front of each message it sends: one Geneve header.
inline constexpr int kGeneveHeadroom = net::packet::GeneveFixedHeaderLength;

// The placeholder socket installed when no port can be bound or binding is switched off: reads
// wait until it is closed, writes report success and send nothing.
class blockForeverConn final : public base::net::PacketConn {
 public:
  base::Result<std::pair<size_t, base::netip::AddrPort>> ReadFrom(std::span<uint8_t> p) override;
  // Reports the whole datagram as written.
  base::Result<size_t> WriteTo(std::span<const uint8_t> p, base::netip::AddrPort dst) override;
  // Fails with the closed-connection error when already closed; else wakes every reader.
  base::Error Close() override;
  // An empty UDP address.
  base::net::Addr LocalAddr() const override;
  base::Error SetDeadline(base::Time) override;
  base::Error SetReadDeadline(base::Time) override;
  base::Error SetWriteDeadline(base::Time) override;

 private:
  std::mutex mu_;  // guards closed_
  std::condition_variable cond_;
  bool closed_ = false;
};

class RebindingUDPConn {
 public:
  RebindingUDPConn() = default;
  RebindingUDPConn(const RebindingUDPConn&) = delete;
  RebindingUDPConn& operator=(const RebindingUDPConn&) = delete;

  // Reads one datagram into b: (bytes, source).
  base::Result<std::pair<size_t, base::netip::AddrPort>> ReadFromUDPAddrPort(std::span<uint8_t> b);
  // Reads up to slots.size() datagrams into buf (at least one slot); returns how many slots were
  // filled. A datagram larger than its share of buf is dropped: its slot has Size 0.
  base::Result<size_t> ReadBatch(std::span<uint8_t> buf, std::span<ReceivedPacket> slots);
  // Sends one datagram.
  base::Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> b, base::netip::AddrPort dst);
  // Sends each buffer's WireGuard message (from byte offset on, offset must be 8) to dst, behind a
  // Geneve header when dst has a VNI. The first failure stops the batch. When the kernel refuses
  // segmentation offload, it is switched off, the rest is sent without it, and the result is
  // ErrUDPGSODisabled carrying the outcome of that retry.
  base::Error WriteWireGuardBatchTo(std::span<const std::span<uint8_t>> bufs, const epAddr& dst,
                                    int offset);
  // The current socket's local address (under the lock).
  base::net::Addr LocalAddr();
  // The local port of the current socket; 0 after Close and for a placeholder.
  uint16_t Port();
  // Closes the current socket and zeroes the port; "nil pconn" without one. The closed socket
  // stays installed until the next bind replaces it.
  base::Error Close();
  // The raw system socket, or "unsupported connection type".
  base::Result<base::net::SysConn*> SyscallConn();
  // The socket installed now, read under the lock (waits for a bind in progress).
  std::shared_ptr<base::net::PacketConn> currentConn();
  // Whether batched sends still use segmentation offload.
  bool GSOEnabled() const { return gso_.load(std::memory_order_relaxed); }
  // Whether the installed socket coalesces received datagrams (UDP GRO).
  bool GROEnabled() const { return gro_.load(std::memory_order_relaxed); }

  // Held for the whole of a bind.
  std::mutex& mu() { return mu_; }
  // With mu() held: the port of the installed socket, 0 without one.
  uint16_t portLocked() const { return pconn_ ? port_ : 0; }
  // With mu() held: closes the installed socket as Close does.
  base::Error closeLocked();
  // With mu() held: installs c. batchSize > 1 turns on UDP GRO and GSO where the kernel has them.
  void setConnLocked(std::shared_ptr<base::net::PacketConn> c, std::string_view network,
                     int batchSize);

  // Test seam: the next segmented send fails as a NIC without checksum offload would.
  void FailNextGSOForTesting() { failGSO_.store(true); }

 private:
  // Runs op on the socket read without the lock; on failure runs it again on the installed socket
  // while that is a different one.
  template <class Op>
  auto swapAware(Op&& op) -> decltype(op(std::declval<base::net::PacketConn&>()));
  base::Error writeBatch(base::net::PacketConn& c, std::span<const std::span<uint8_t>> bufs,
                         base::netip::AddrPort dst, size_t start);
  base::Error writeGSO(base::net::PacketConn& c, std::span<const std::span<uint8_t>> bufs,
                       base::netip::AddrPort dst, size_t start);

  syncs::AtomicValue<std::shared_ptr<base::net::PacketConn>> pconnAtomic_;
  std::atomic<bool> gro_{false};  // the installed socket coalesces received datagrams
  std::atomic<bool> gso_{false};  // batched sends segment runs of equal-sized datagrams
  std::atomic<bool> failGSO_{false};

  std::mutex mu_;  // guards pconn_ and port_; held for the whole of a bind
  std::shared_ptr<base::net::PacketConn> pconn_;
  uint16_t port_ = 0;
};

// Binding.

// Whether to keep the current socket's port as a candidate when rebinding.
enum class currentPortFate { keepCurrentPort = 0, dropCurrentPort = 1 };

// The ports to try, in order: preferred (when non-zero), then current (when keeping it and
// non-zero), then 0; adjacent duplicates merged.
std::vector<uint16_t> portCandidates(uint16_t preferred, uint16_t current, currentPortFate fate);

// Opens a UDP socket of network ("udp4", "udp6") on all local addresses at port.
using PacketListener = std::function<base::Result<std::shared_ptr<base::net::PacketConn>>(
    std::string_view network, uint16_t port)>;

struct BindOptions {
  uint16_t preferredPort = 0;
  currentPortFate fate = currentPortFate::keepCurrentPort;
  // Datagrams per batch of the device; > 1 turns on GRO and GSO.
  int batchSize = 1;
  // Install a placeholder and bind nothing (every path goes through the relays).
  bool alwaysUseRelay = false;
  // Log the candidates and each successful listen.
  bool debug = false;
  // Opens the sockets; absent: base::net with the given control hook.
  PacketListener listen;
  base::net::ControlFunc control;
  // Called with the bound port after each successful bind.
  std::function<void(uint16_t port, std::string_view network)> onBound;
  // Told whether IPv4 could be bound ("no-udp4-bind"); may be null.
  health::Tracker* health = nullptr;
  types::logger::Logf logf;
};

// Replaces conn's socket with one bound to the first candidate port that works; when none does,
// installs a blockForeverConn and fails with "failed to bind any ports (tried [..])". For "udp4"
// the health tracker's IPv4-unbound state follows the outcome.
base::Error bindSocket(RebindingUDPConn& conn, std::string_view network, const BindOptions& opts);

// Binds IPv6 (a failure is logged and leaves the placeholder), then IPv4 (a failure is returned
// as "magicsock: Rebind IPv4 failed: <cause>").
base::Error rebindSockets(RebindingUDPConn& pconn4, RebindingUDPConn& pconn6,
                          const BindOptions& opts);

// Sets 7 MiB buffers in both directions and ICMP-error immunity on a system UDP socket, logging
// failures; other socket kinds are left alone.
void trySetUDPSocketOptions(base::net::PacketConn& c, const types::logger::Logf& logf);

// Send errors.

// A destination host or network the system cannot reach (EHOSTUNREACH, ENETUNREACH).
bool isReachabilityError(const base::Error& err);
// Whether a send error calls for a rebind, with the reason: "broken-pipe" (EPIPE and other
// closed-pipe errors) or "operation-not-permitted" (EPERM, e.g. a firewall dropping output).
std::pair<bool, std::string> shouldRebind(const base::Error& err);

// At most one rebind every 5 s for send errors.
class rebindThrottle {
 public:
  // Whether a rebind for err should run now; logs the decision. now: monotonic.
  bool Allow(const base::Error& err, base::Time now, const types::logger::Logf& logf,
             std::string* reason);

 private:
  std::atomic<int64_t> lastErrRebind_{0};  // unix nanoseconds of the last one; 0: never
};

}  // namespace wgengine::magicsock

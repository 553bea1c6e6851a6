// Inbound delivery into the userspace stack: the checksum check every packet from the mesh
// passes (receive-checksum offload), and the pooled batch that coalesces consecutive TCP
// segments of one TUN batch into super-packets written to the stack's TUN in one go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "base/ipstack/ipstack.h"
#include "net/lktun/lktun.h"
#include "net/packet/packet.h"

namespace wgengine::netstack::gro {

// What the checksum check decided about one packet.
struct RXResult {
  bool ok = false;          // deliver it; false: drop it silently
  uint16_t netProto = 0;    // 0x0800, 0x86DD, or 0 for another IP version
  // Its IP header and transport checksums were checked here, so the stack need not check them
  // again. Fragments are delivered unmarked: the stack checks the transport sum once it has
  // reassembled the datagram.
  bool verified = false;
};

// Checks one inbound packet's headers and checksums. For an IPv6 packet whose transport sits
// behind extension headers, p's IPProto becomes that transport. Allocates nothing.
RXResult RXChecksumOffload(net::packet::Parsed& p);

// Writes one checked packet into the stack, marking it verified when it was.
base::Error Deliver(base::ipstack::Stack& s, std::span<const uint8_t> pkt, const RXResult& r);

// A coalescing batch for the TCP segments of one TUN batch. Taken from the pool with Get,
// filled with Enqueue, and handed back by Flush (which the TUN wrapper calls after the batch).
class GRO final : public net::lktun::GRO {
 public:
  // A batch from the pool, delivering into s (null: every packet is dropped). With inflight,
  // Flush lowers *inflight by one once the batch's last delivery into s is done, so that the
  // owner of s can wait for the batches in flight before it destroys s.
  static GRO* Get(base::ipstack::Stack* s, std::atomic<int>* inflight = nullptr);
  ~GRO() override;

  // Checks p and keeps a copy for coalescing; a full batch is written out first.
  void Enqueue(net::packet::Parsed& p);
  // Writes what was kept (runs of segments as super-packets) and returns the batch to the pool.
  void Flush() override;

  // Batches made so far, for tests of the pool.
  static uint64_t Made();

 private:
  GRO();
  void writeKept();

  static constexpr int kSlots = 64;
  static constexpr size_t kSlotSize = net::lktun::kMaxPacketSize;
  base::ipstack::Stack* stack_ = nullptr;
  std::atomic<int>* inflight_ = nullptr;
  bool maybeEnqueued_ = false;
  int n_ = 0;
  std::unique_ptr<uint8_t[]> slab_;   // kSlots packets of at most kSlotSize bytes
  std::unique_ptr<uint8_t[]> super_;  // one coalesced super-packet
  std::span<uint8_t> bufs_[kSlots];
  uint8_t verified_[kSlots];
};

}  // namespace wgengine::netstack::gro

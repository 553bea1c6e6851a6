// The stack's only network interface (NIC 1): inbound packets from the packet hooks go into the
// namespace's TUN after the checksum check; outbound packets read from that TUN (super-packets
// split into wire-sized segments) are sorted by a router into three bounded queues, which the
// injection tasks empty toward WireGuard, toward the host, and back into the stack.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "base/ipstack/ipstack.h"
#include "net/lktun/lktun.h"
#include "net/packet/packet.h"

namespace wgengine::netstack {

enum outboundQueue : int {
  outboundQueueNone = 0,
  outboundQueueWireGuard = 1,
  outboundQueueHost = 2,
  outboundQueueLoopback = 3,
  outboundQueueLimit = 4,
};

// A pooled packet buffer holding one IP packet, or one TCP super-packet of the stack with its
// segmentation options (split into wire-sized segments where it leaves toward WireGuard).
// Buffers and the blocks of super-packets come from process-wide pools and go back to them when
// deleted, so the packet path allocates nothing once the pools are warm.
class PacketBuffer final : public net::lktun::StackPacketBuffer {
 public:
  static constexpr size_t kCapacity = net::lktun::kMaxPacketSize;
  static constexpr size_t kSuperCapacity = net::lktun::kMaxSuperPacketSize;

  // A buffer holding a copy of pkt, or null when it is too long: kCapacity bytes, or
  // kSuperCapacity for a super-packet (gso.Type not 0).
  static std::unique_ptr<PacketBuffer> New(std::span<const uint8_t> pkt, const GSO& gso = {});
  ~PacketBuffer() override;

  static void* operator new(size_t n);
  static void operator delete(void* p);

  std::span<const uint8_t> Bytes() const { return {data_, len_}; }
  uint16_t NetworkProtocol() const;
  // The network header is the IP header (with IPv6 extension headers not split off); the rest
  // of the packet is its data.
  std::span<const uint8_t> NetworkHeader() const override { return {data_, hdrLen_}; }
  std::span<const uint8_t> TransportHeader() const override { return {data_ + hdrLen_, 0}; }
  std::span<const uint8_t> Data() const override {
    return {data_ + hdrLen_, size_t(len_ - hdrLen_)};
  }
  GSO Options() const override { return gso_; }

  // Buffers not yet given back, over every stack of the process.
  static int64_t Live();

 private:
  PacketBuffer() = default;
  uint8_t* data_ = small_;  // small_, or a pooled block of kSuperCapacity bytes
  uint32_t len_ = 0;
  uint16_t hdrLen_ = 0;
  GSO gso_;
  uint8_t small_[kCapacity];
};
using PacketBufferPtr = std::unique_ptr<PacketBuffer>;

// The stack's closed-for-send and no-buffer-space errors.
extern const base::Error& ErrClosedForSend;
extern const base::Error& ErrNoBufferSpace;

// A bounded FIFO of packets. A full queue blocks its writer until a packet is taken or the
// queue closes; there is no drop on overflow.
class queue {
 public:
  static constexpr size_t kCapacity = 512;
  queue();
  base::Error Write(PacketBufferPtr& pkt);  // takes pkt on success
  // The same without waiting: ErrNoBufferSpace when the queue is full.
  base::Error TryWrite(PacketBufferPtr& pkt);
  void Close();
  // Releases what is left after Close; returns how many.
  int Drain();
  // The next packet, waiting until one comes, the queue is closed and empty (null), or ctx ends.
  PacketBufferPtr Read(const base::Context& ctx);

 private:
  std::mutex mu_;  // guards the ring and closed_
  std::condition_variable notEmpty_, notFull_;
  std::unique_ptr<PacketBufferPtr[]> ring_;
  size_t head_ = 0, size_ = 0;
  bool closed_ = false;
};

// The packet-buffer reference-leak check (LK_DEBUG_NETSTACK_LEAK_MODE).
enum class LeakMode { kDisabled, kLogNames, kPanic };
// The mode read at program start ("" and "disabled": disabled).
LeakMode CurrentLeakMode();
// Parses a mode; nullopt for anything else.
std::optional<LeakMode> ParseLeakMode(std::string_view s);

class linkEndpoint {
 public:
  using outboundQueueRouter = std::function<outboundQueue(const PacketBuffer&)>;

  linkEndpoint(uint32_t mtu, int supportedGRO, outboundQueueRouter router);
  ~linkEndpoint();

  // Attaches the stack (null detaches). While attached, a reader thread carries the stack's
  // outbound packets into the queues.
  void Attach(base::ipstack::Stack* s);
  // Set before Attach: the reader thread hands packets for WireGuard straight to sink, in order,
  // in place of the WireGuard queue and the thread that empties it (a wake-up less for each
  // packet, an acknowledgement of a bulk receive included).
  using packetSink = std::function<base::Error(PacketBufferPtr)>;
  void SetWireGuardSink(packetSink sink) { wireGuardSink_ = std::move(sink); }
  uint32_t MTU() const;

  // The stack's outbound path: routes and queues each packet; see the queue discipline.
  // Returns how many packets were taken, with an error only when the first one failed.
  std::pair<int, base::Error> WritePackets(std::span<PacketBufferPtr> pkts);
  // Queues one packet on queue q (host or loopback) without waiting: ErrNoBufferSpace when it
  // is full, ErrClosedForSend once closed. For senders that may be the queue's own reader.
  base::Error TryQueue(outboundQueue q, PacketBufferPtr& pkt);
  // Detaches, closes every queue and releases what they held.
  void Close();

  // Verifies and delivers one inbound packet now.
  void injectInbound(net::packet::Parsed& p);
  // Delivers an inbound packet, through a coalescing batch when enabled; returns the batch.
  net::lktun::GRO* gro(net::packet::Parsed& p, net::lktun::GRO* batch);
  // The next packet of queue n (1 to 3), or null when ctx ended or the queue is closed and empty.
  PacketBufferPtr ReadContext(const base::Context& ctx, int n);
  // Feeds a packet of the loopback queue back into the stack; false without a stack.
  bool DeliverLoopback(PacketBufferPtr pkt);

  // Splits one packet read from the stack (a super-packet or one with a partial checksum, as
  // hdr says) into wire packets and hands them to WritePackets. Used by the reader thread.
  void deliverOutbound(std::span<uint8_t> pkt, const base::ipstack::VnetHdr& hdr);

 private:
  void readLoop(base::ipstack::Stack* s, std::stop_token st);

  const int supportedGRO_;
  const outboundQueueRouter outboundQueueRouter_;
  packetSink wireGuardSink_;
  // Guards dispatcher_ and mtu_. Deliveries into the stack hold it shared for their duration,
  // so Close (which takes it exclusively) returns only once none is using the stack.
  mutable std::shared_mutex mu_;
  base::ipstack::Stack* dispatcher_ = nullptr;
  uint32_t mtu_;
  // Coalescing batches that may still deliver into the stack; Close waits for them.
  std::atomic<int> groInFlight_{0};
  std::unique_ptr<queue> outboundQueues_[4];
  std::jthread reader_;
  // The reader's scratch: split segments and the buffers they become.
  std::unique_ptr<uint8_t[]> split_;
  size_t splitLen_ = 0;
};

}  // namespace wgengine::netstack

// NativeTun: the tunnel device over a Wintun adapter and its session. Reads split the kernel's
// offloaded super-packets into one batch of wire-sized packets with complete checksums.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/sync.h"
#include "winapi/guid.h"
#include "winapi/wintun.h"
#include "wireguard/tun/interrupt.h"
#include "wireguard/tun/tun.h"

namespace wireguard::tun {

// The tunnel type given to new adapters; set once at start by the TUN layer. A plain pointer, so
// that it is set before any static initialiser runs: one that assigns it cannot be undone by the
// default's own initialisation.
extern const char* WintunTunnelType;

// Estimates the byte rate of reads and writes, so that reads at high rates poll before they
// sleep. Lock-free.
class RateJuggler {
 public:
  void update(uint64_t bytes);
  uint64_t current() const { return current_.load(std::memory_order_relaxed); }
  int64_t nextStartTime() const { return nextStartTime_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> current_{0};
  std::atomic<uint64_t> nextByteCount_{0};
  std::atomic<int64_t> nextStartTime_{0};
  std::atomic<bool> changing_{false};
};

class NativeTun final : public MultiQueueDevice, public ReadInterrupter {
 public:
  ~NativeTun() override;

  // Up to BatchSize packets of queue 0: every kernel packet waiting that fits, each split when
  // it was offloaded; blocks for the first.
  IoResult Read(std::span<uint8_t> buf, std::span<ReadPacket> pkts) override;
  // Writes each flow's packets through the queue FlowQueue picks for them, so that the kernel,
  // which sends a flow's packets to the queue its packets were last written through, reads
  // each flow from one queue and spreads the flows over the queues.
  IoResult Write(std::span<const std::span<uint8_t>> bufs, int offset,
                 std::span<const uint8_t> verified = {}) override;
  // Every queue when the device was made with more than one (each must then be read: the
  // kernel hands a flow's packets to one queue), else none (the device is its only queue).
  std::vector<Queue*> Queues() override;
  // As Write: q is a peer's selector, and a peer carries many flows, so the packets' flows
  // choose the queues.
  IoResult WriteTo(int q, std::span<const std::span<uint8_t>> bufs, int offset,
                   std::span<const uint8_t> verified = {}) override;
  // Wakes a blocked Read of every queue, which returns no packets and no error.
  void InterruptRead() override;
  // Enough segments for one 64 KiB super-packet.
  int BatchSize() override { return kBatchSize; }
  base::Error Close() override;
  base::Chan<Event> Events() override { return events_; }
  base::Result<int> MTU() override { return forcedMTU_.load(std::memory_order_relaxed); }
  base::Result<std::string> Name() override { return name_; }
  // The adapter's interface LUID; 0 once closing.
  uint64_t LUID();
  // Stores mtu as the forced MTU unless closing; a change sends EventMTUUpdate on Events (the
  // channel's buffer takes it, or the call waits until the reader does).
  void ForceMTU(int mtu);

  static constexpr int kBatchSize = 128;
  static constexpr int kDefaultMTU = 1420;

 private:
  friend base::Result<std::unique_ptr<Device>> CreateTUNWithRequestedGUID(const std::string&,
                                                                          const winapi::GUID*, int,
                                                                          int);
  NativeTun() = default;

  // One packet queue of the adapter: its session and the reader's state.
  struct PacketQueue final : public Queue {
    explicit PacketQueue(NativeTun* t);
    IoResult Read(std::span<uint8_t> buf, std::span<ReadPacket> pkts) override;

    // Waits for a kernel packet and holds it in scratch_: {1, nil}, {0, nil} when interrupted,
    // or the read's error. With readMu_ held.
    IoResult receiveBlocking();
    // Takes the next kernel packet into scratch_ if one waits; ERROR_NO_MORE_ITEMS when none
    // does. With readMu_ held.
    base::Error receive();

    // Marks traffic through the queue just now: its reader polls rather than sleeps for a
    // while after, and one asleep is woken to do so, since a packet written in is most often
    // followed by one to read (an answer) within that while.
    void noteActive(int64_t now);

    NativeTun* const t_;
    std::unique_ptr<winapi::wintun::Session> session_;
    base::TrafficPoll poll_;           // the reader's polling after traffic (NowNanos)
    std::atomic<bool> parked_{false};  // the reader sleeps in WaitReadable
    base::Mutex readMu_;  // guards scratch_, heldHdr_ and heldLen_: one reader at a time
    std::vector<uint8_t> scratch_;
    // The kernel packet in scratch_ not yet placed in a batch (heldLen_ 0: none).
    winapi::wintun::OffloadHeader heldHdr_;
    size_t heldLen_ = 0;
  };

  // Counts a call in running_ unless closing; false when closing.
  bool enter();
  void leave();

  std::unique_ptr<winapi::wintun::Adapter> wt_;
  std::vector<std::unique_ptr<PacketQueue>> queues_;  // fixed once made
  std::string name_;
  RateJuggler rate_;
  base::Chan<Event> events_{10};
  std::atomic<int> running_{0};
  std::atomic<bool> close_{false};
  base::Once closeOnce_;
  std::atomic<int> forcedMTU_{kDefaultMTU};
};

// Creates the adapter and starts its session (one per queue; more than one makes the device a
// multi-queue device whose every queue must be read); "Error creating interface: %w" or "Error
// starting session: %w" on failure.
base::Result<std::unique_ptr<Device>> CreateTUNWithRequestedGUID(const std::string& name,
                                                                 const winapi::GUID* guid, int mtu,
                                                                 int queues = 1);

// The queue, of queues, that a multi-queue device writes pkt (an IP packet) through: a hash of
// its addresses and, for an unfragmented TCP or UDP packet, its ports, the same for both
// directions of a flow. Fragments and other protocols go by their addresses; 0 for fewer than
// two queues or a packet too short to tell.
int FlowQueue(std::span<const uint8_t> pkt, int queues);

// A queue count for a device read by concurrent readers: one per four CPUs this process may
// use, from 1 to 4; each reader feeds the workers of about four CPUs.
int DefaultQueueCount();

// The closed-file error of Read and Write after Close.
extern const base::Error& ErrFileClosed;

}  // namespace wireguard::tun

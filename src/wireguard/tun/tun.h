// The TUN boundary of the WireGuard device: the interfaces through which it reads IP packets from
// and writes them to the tunnel device, and the adapters it uses to drive any of them.
//
// Read contract (the device's reader tasks rely on it):
//   - packets are placed in the one buffer at ascending offsets, one ReadPacket per packet filled
//     from the first slot on;
//   - every packet has at least 24 bytes of the buffer before it and at least 31 bytes after it;
//   - when some packets could not be placed, the placed ones come back with ErrTooManySegments;
//     any other error ends the reader.
// Write contract: each buffer holds one IP packet starting at the given offset; the bytes before
// the offset are free for the writer; the count is of buffers written before any error. A
// writer may be told, in verified (empty, or one mark per buffer), which packets' IPv4 header
// and TCP checksums are known to verify: a nonzero mark spares it checking them again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/errors.h"

namespace wireguard::tun {

// Where one packet lies in a read buffer.
struct ReadPacket {
  std::ptrdiff_t Offset = 0;
  std::ptrdiff_t Size = 0;
};

// Bits delivered on a device's event queue.
using Event = uint32_t;
inline constexpr Event EventUp = 1;
inline constexpr Event EventDown = 2;
inline constexpr Event EventMTUUpdate = 4;

// A read or a segmentation split could not place every packet; the counted ones are valid.
inline const base::Error& ErrTooManySegments = base::Sentinel("too many segments");

// The outcome of a Read or Write: packets (or buffers) handled, and why it stopped if it did.
struct IoResult {
  int n = 0;
  base::Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads packets into buf, describing each in pkts (at least one slot); blocks until at least
  // one packet is there or the device is closed.
  virtual IoResult Read(std::span<uint8_t> buf, std::span<ReadPacket> pkts) = 0;
};

// One concurrent reader of a multi-queue device.
class Queue : public virtual Reader {};

class Device : public virtual Reader {
 public:
  // Largest number of packets one Read or Write handles.
  virtual int BatchSize() = 0;
  virtual base::Error Close() = 0;
  // The event queue; closed when the device closes.
  virtual base::Chan<Event> Events() = 0;
  virtual base::Result<int> MTU() = 0;
  virtual base::Result<std::string> Name() = 0;
  // Writes each buffer's packet, which starts at offset.
  virtual IoResult Write(std::span<const std::span<uint8_t>> bufs, int offset,
                         std::span<const uint8_t> verified = {}) = 0;
};

class MultiQueueDevice : public virtual Device {
 public:
  // One queue per concurrent reader.
  virtual std::vector<Queue*> Queues() = 0;
  // Writes through queue number q.
  virtual IoResult WriteTo(int q, std::span<const std::span<uint8_t>> bufs, int offset,
                           std::span<const uint8_t> verified = {}) = 0;
};

// A Queue over a plain Device, for QueuesOf.
class DeviceQueue final : public Queue {
 public:
  explicit DeviceQueue(Device& d) : d_(d) {}
  IoResult Read(std::span<uint8_t> buf, std::span<ReadPacket> pkts) override {
    return d_.Read(buf, pkts);
  }

 private:
  Device& d_;
};

// The public key of the peer whose packets a write carries.
using PeerKey = std::array<uint8_t, 32>;

// A device that can be told which peer decrypted the packets it is given: the WireGuard device
// writes each peer's packets in calls of their own through WriteFromPeer when its device has it.
class PeerWriter {
 public:
  virtual ~PeerWriter() = default;
  virtual IoResult WriteFromPeer(const PeerKey& from, std::span<const std::span<uint8_t>> bufs,
                                 int offset, std::span<const uint8_t> verified = {}) = 0;
  // WriteFromPeer's per-packet work without the write, for a caller that writes one of a peer's
  // batches while it filters the next: moves the packets WriteFromPeer would write to the front
  // of bufs, in order, with their marks in verified (empty, or one a packet), and returns how
  // many; WriteFiltered then writes those. One peer's filters come one at a time, as do its
  // writes, in the same order. -1: the device has no such step, and WriteFromPeer is used.
  virtual int FilterFromPeer(const PeerKey&, std::span<std::span<uint8_t>>, int,
                             std::span<uint8_t>) {
    return -1;
  }
  virtual IoResult WriteFiltered(std::span<const std::span<uint8_t>>, int,
                                 std::span<const uint8_t> = {}) {
    return {0, base::NewError("WriteFiltered: the device does not filter apart from writing")};
  }
};

using WriteToFunc = std::function<IoResult(int, std::span<const std::span<uint8_t>>, int,
                                           std::span<const uint8_t>)>;

// The reader queues of d: a multi-queue device's queues when it has at least one, otherwise
// d itself (through *holder, which must outlive the result) as the only queue.
inline std::vector<Queue*> QueuesOf(Device& d, std::unique_ptr<DeviceQueue>* holder) {
  if (auto* mq = dynamic_cast<MultiQueueDevice*>(&d)) {
    auto qs = mq->Queues();
    if (!qs.empty()) return qs;
  }
  *holder = std::make_unique<DeviceQueue>(d);
  return {holder->get()};
}

// The write function of d: WriteTo of a multi-queue device, else Write ignoring the queue.
inline WriteToFunc WriteToOf(Device& d) {
  if (auto* mq = dynamic_cast<MultiQueueDevice*>(&d)) {
    return [mq](int q, std::span<const std::span<uint8_t>> bufs, int off,
                std::span<const uint8_t> verified) { return mq->WriteTo(q, bufs, off, verified); };
  }
  return [&d](int, std::span<const std::span<uint8_t>> bufs, int off,
              std::span<const uint8_t> verified) { return d.Write(bufs, off, verified); };
}

}  // namespace wireguard::tun

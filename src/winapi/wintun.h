// Wintun: a layer-3 tunnel adapter and its packet session, over one Linux TUN device with
// virtio offload headers (IFF_VNET_HDR; checksum, TCP and, where the kernel has it, UDP
// segmentation offloads on), so the kernel hands over super-packets that the caller splits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "winapi/guid.h"
#include "winapi/unique_fd.h"

namespace winapi::wintun {

// Codes of the session beyond the common ones.
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;        // the session ended
inline constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;  // the send queue is full

// Interface type of the adapter (IF_TYPE_PROP_VIRTUAL).
inline constexpr uint16_t kIfType = 53;
// The alias every adapter shows.
inline constexpr const char* kIfAlias = "Brackwood Tunnel";

// The offload header in front of each packet on the device (struct virtio_net_hdr).
struct OffloadHeader {
  uint8_t flags = 0;    // kNeedsCsum
  uint8_t gsoType = 0;  // kGSONone, kGSOTCPv4, kGSOTCPv6, kGSOUDPL4 (| kGSOECN)
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
};
inline constexpr uint8_t kNeedsCsum = 1;
inline constexpr uint8_t kGSONone = 0, kGSOTCPv4 = 1, kGSOUDPL4 = 5, kGSOTCPv6 = 4, kGSOECN = 0x80;
inline constexpr size_t kOffloadHeaderLen = 10;

// The 64-bit interface LUID of a Linux interface index, and back.
uint64_t LUIDFromIndex(int ifindex);
int IndexFromLUID(uint64_t luid);

class Session;

class Adapter {
 public:
  ~Adapter();
  const std::string& Name() const { return name_; }
  const winapi::GUID& GUID() const { return guid_; }
  int IfIndex() const { return ifindex_; }
  uint64_t LUID() const { return LUIDFromIndex(ifindex_); }
  const std::string& TunnelType() const { return tunnelType_; }
  // The packet queues the adapter was made with (1 unless asked for more).
  int Queues() const { return int(fds_.size()); }

 private:
  friend base::Result<std::unique_ptr<Adapter>> CreateAdapter(const std::string&,
                                                              const std::string&,
                                                              const winapi::GUID*, int);
  friend base::Result<std::unique_ptr<Session>> StartSession(Adapter&, uint32_t, int);
  Adapter() = default;

  std::string name_, tunnelType_;
  winapi::GUID guid_;
  int ifindex_ = 0;
  std::vector<UniqueFd> fds_;  // one per queue, all attached to the one device
  bool interfaceKeys_ = false;  // its TCP/IP interface keys were made (and go with it)
};

// A packet session: the adapter's queue of packets both ways. Receive and Send may run
// concurrently; End and Interrupt wake a blocked WaitReadable.
class Session {
 public:
  ~Session();
  // The next packet from the system into buf (offload header in *hdr), its size in *n:
  // ERROR_NO_MORE_ITEMS when none waits, ERROR_HANDLE_EOF once ended, ERROR_INSUFFICIENT_BUFFER
  // when buf cannot hold it (the packet is dropped).
  base::Error ReceivePacket(std::span<uint8_t> buf, OffloadHeader* hdr, size_t* n);
  // Blocks until a packet may be waiting, the session ends or Interrupt is called; true when an
  // Interrupt (made now or since the last wait) ended the wait, which it consumes.
  bool WaitReadable();
  // Wakes the WaitReadable in progress, or else the next one.
  void Interrupt();
  // Sends one packet; hdrRoom must be the kOffloadHeaderLen bytes right before pkt, which this
  // call overwrites with h. ERROR_BUFFER_OVERFLOW when the device queue is full.
  base::Error SendPacket(uint8_t* hdrRoom, std::span<const uint8_t> pkt, const OffloadHeader& h);
  // Sends one packet gathered from parts (at most kMaxGatherParts) behind the header h, in one
  // write. Errors as SendPacket.
  base::Error SendGather(const OffloadHeader& h, std::span<const std::span<const uint8_t>> parts);
  static constexpr size_t kMaxGatherParts = 128;
  // Ends the session: wakes waiters; later calls fail with ERROR_HANDLE_EOF.
  void End();

 private:
  friend base::Result<std::unique_ptr<Session>> StartSession(Adapter&, uint32_t, int);
  Session() = default;

  int fd_ = -1;    // the adapter's device; owned by it
  UniqueFd wake_;  // eventfd signalled by End and Interrupt
  std::atomic<bool> ended_{false};
};

// Creates the adapter: a TUN device named name with offloads enabled, the alias kIfAlias, and
// the requested GUID (a fresh one when null). With queues > 1 (at most kMaxQueues) the device
// has that many packet queues: the system hands each flow's packets to one of them, and a
// session is started per queue. ERROR_INVALID_PARAMETER for a count out of range.
base::Result<std::unique_ptr<Adapter>> CreateAdapter(const std::string& name,
                                                     const std::string& tunnelType,
                                                     const winapi::GUID* requested, int queues = 1);
inline constexpr int kMaxQueues = 64;
// WintunDeleteDriver: removes the TUN devices of this layer left in the caller's network
// namespace (links with the alias kIfAlias), as removing the driver takes its adapters with it.
// The first failure is returned after every device was tried.
base::Error DeleteDriver();

// Starts the adapter's session on packet queue `queue` and brings its link up. capacity is
// accepted for the ring size and not otherwise used. ERROR_INVALID_PARAMETER for a queue the
// adapter does not have.
base::Result<std::unique_ptr<Session>> StartSession(Adapter& a, uint32_t capacity, int queue = 0);

}  // namespace winapi::wintun

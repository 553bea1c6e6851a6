// The few IP and TCP header facts the held-SYN path needs: parsing a new connection attempt out
// of an inbound packet and building the reset that refuses it. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace base::ipstack {

// A TCP flow's addresses as they appear on the wire: src is the client, dst the address it
// dialled. IPv4 addresses use the first 4 bytes of the arrays, the rest is zero.
struct FlowKey {
  uint8_t family = 0;  // 4 or 6
  uint8_t src[16] = {};
  uint8_t dst[16] = {};
  uint16_t sport = 0, dport = 0;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
  // A hash for the held-SYN table.
  uint32_t Hash() const;
};

// What an inbound packet means for the held-SYN table.
enum class SynKind {
  kOther,  // not a new TCP attempt: passes through
  kSyn,    // a complete SYN without ACK, checksum good: held
  kDrop,   // a SYN we cannot hold (bad checksum, a fragment of one, truncated): dropped
};

struct SynInfo {
  FlowKey key;
  uint32_t seq = 0;         // the SYN's sequence number
  uint32_t segLen = 0;      // sequence space the SYN takes (1 + payload)
  uint8_t ipHeaderLen = 0;  // bytes before the TCP header (IPv6 extension headers included)
};

// Classifies one IP packet written toward the stack. verifyChecksum is false when the packet's
// TCP checksum is still to be filled in (a partial checksum from segmentation offload).
SynKind ClassifySyn(std::span<const uint8_t> pkt, bool verifyChecksum, SynInfo* info);

// Writes into out the RST|ACK that refuses the attempt in info (addresses swapped, acknowledging
// the SYN). Returns its length (40 for IPv4, 60 for IPv6), or 0 when out is too small.
size_t BuildReset(const SynInfo& info, std::span<uint8_t> out);

// The Internet checksum (RFC 1071) of b folded into sum, not complemented.
uint32_t ChecksumAdd(std::span<const uint8_t> b, uint32_t sum);
// Folds a running sum into the 16-bit ones' complement checksum field value.
uint16_t ChecksumFinish(uint32_t sum);
// The TCP/UDP pseudo-header sum for the given addresses, protocol and transport length.
uint32_t PseudoHeaderSum(const FlowKey& key, uint8_t proto, uint32_t len);

}  // namespace base::ipstack

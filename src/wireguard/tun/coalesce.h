// Write coalescing: consecutive in-order TCP segments of one flow in a write batch become one
// super-packet with an offload header, which the kernel segments again on output or hands up
// whole, so a batch costs one device write per run instead of one per segment.
#pragma once

#include <cstdint>
#include <span>

#include "wireguard/tun/offload.h"

namespace wireguard::tun {

// The longest run that starts at one packet of a batch. With Count 1 the packet is written as
// it is; with more, the super-packet is Hdr[0:HdrLen] followed by the payload of each member,
// bufs[i].subspan(offset + HdrLen) for the Count packets from the first.
struct TCPRun {
  int Count = 1;
  GSOOptions Options;  // the super-packet's offload metadata (NeedsCsum, TCPv4 or TCPv6)
  uint16_t HdrLen = 0;
  uint8_t Hdr[120];  // rewritten IP and TCP headers: lengths, IPv4 checksum, PSH, pseudo sum
};

// The most segments one run holds.
inline constexpr int kMaxRunSegments = 64;

// Finds the run starting at bufs[first]: members share addresses, ports, IP header fields (IPv4
// identifications counting up), TCP
// flags (ACK, PSH only on the last), window, acknowledgment and options; their sequence numbers
// follow on; all but the last carry the first's payload size and the last no more; each one's
// checksums are valid (a damaged segment is written alone, for the kernel to drop); the total
// fits in 64 KiB. Anything else, including every non-TCP packet, is a run of one. A packet
// whose mark in verified (empty, or one per buffer) is nonzero has its checksums taken as valid.
TCPRun NextTCPRun(std::span<const std::span<uint8_t>> bufs, int offset, int first,
                  std::span<const uint8_t> verified = {});

// Whether p (one IP packet) is a TCP segment that may join a run and its IPv4 header and TCP
// checksums verify: the mark NextTCPRun takes, computed where the packet is still in cache.
bool TCPChecksumsVerified(std::span<const uint8_t> p);

}  // namespace wireguard::tun

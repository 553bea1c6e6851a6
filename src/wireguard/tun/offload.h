// Segmentation offload: splitting one TCP or UDP super-packet into wire-sized packets with
// their lengths, identifications, sequence numbers and checksums fixed, and the Internet
// checksum helpers the split and the userspace network stack share.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/errors.h"
#include "wireguard/tun/tun.h"

namespace wireguard::tun {

// The kind of split a packet asks for.
enum class GSOType : int { GSONone = 0, GSOTCPv4 = 1, GSOTCPv6 = 2, GSOUDPL4 = 3 };
// "GSONone", "GSOTCPv4", "GSOTCPv6", "GSOUDPL4", or "unknown".
std::string String(GSOType t);

// Offload metadata of one super-packet.
struct GSOOptions {
  tun::GSOType GSOType = tun::GSOType::GSONone;
  uint16_t HdrLen = 0;      // IP header plus transport header, repeated in every segment
  uint16_t CsumStart = 0;   // offset of the transport header (= the IP header's length)
  uint16_t CsumOffset = 0;  // offset of the transport checksum from CsumStart
  uint16_t GSOSize = 0;     // payload bytes per segment
  bool NeedsCsum = false;   // an unsplit packet's checksum holds only the pseudo-header sum
};

// Splits pkt into segments in out, segment i at spacing + i*(HdrLen+GSOSize+spacing), each
// described in pkts. pkt may lie in out at offset spacing. Returns the segments produced;
// with ErrTooManySegments when the room or the slots did not hold them all.
IoResult GSOSplit(std::span<const uint8_t> pkt, const GSOOptions& o, std::span<uint8_t> out,
                  std::span<ReadPacket> pkts, int spacing);

// The folded one's-complement sum of b plus initial (not complemented), by the fastest
// variant this processor runs.
uint16_t Checksum(std::span<const uint8_t> b, uint16_t initial);

// The ways of computing Checksum; all give the same result.
enum class ChecksumVariant { Plain, SSE2, AVX2, AVX512 };
// Checksum by one variant, for tests; a variant the processor lacks must not be asked for.
// When copy is set, b is copied there (apart from b, at least b.size() bytes) in the same pass.
uint16_t ChecksumWith(ChecksumVariant v, std::span<const uint8_t> b, uint16_t initial,
                      std::span<uint8_t> copy = {});
// The folded sum of the TCP/UDP pseudo-header: protocol, addresses (4 or 16 bytes each) and
// the upper-layer length.
uint16_t PseudoHeaderChecksum64(uint8_t proto, std::span<const uint8_t> src,
                                std::span<const uint8_t> dst, uint16_t length);

}  // namespace wireguard::tun

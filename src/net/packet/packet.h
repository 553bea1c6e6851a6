// Parsed: one IP packet decoded in place into the few facts the packet path decides on. The
// record points into the caller's bytes and never copies them; decoding never fails, it marks
// what it must not interpret with the protocol Unknown (dropped) or Fragment (accepted).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/netip/netip.h"
#include "base/time.h"
#include "net/packet/header.h"
#include "types/ipproto/ipproto.h"

namespace net::packet {

// Address rewrites done to a packet, recorded for packet capture.
struct CaptureMeta {
  bool DidSNAT = false;
  AddrPort OriginalSrc;
  bool DidDNAT = false;
  AddrPort OriginalDst;
  friend bool operator==(const CaptureMeta&, const CaptureMeta&) = default;
};

// TCP flag bits the packet path tests.
using TCPFlag = uint8_t;
inline constexpr TCPFlag TCPFin = 0x01, TCPSyn = 0x02, TCPRst = 0x04, TCPPsh = 0x08, TCPAck = 0x10,
                         TCPSynAck = 0x12;

class Parsed {
 public:
  // Decodes b into this record. b must outlive the use of the record and stay unchanged
  // except through the checksum rewriter. Writes only the fields its steps name.
  void Decode(std::span<uint8_t> b);

  // The decoded bytes.
  std::span<uint8_t> Buffer() const { return b_; }
  // The bytes from the transport header to the end of the buffer.
  std::span<uint8_t> Transport() const;
  // The transport payload up to the IP length; empty when it does not lie in the buffer.
  std::span<uint8_t> Payload() const;
  // Offsets of the transport header and payload, and the IP-declared length.
  int SubOfs() const { return subofs_; }
  int DataOfs() const { return dataofs_; }
  int Length() const { return length_; }

  // SYN set and ACK clear.
  bool IsTCPSyn() const { return (TCPFlags & TCPSynAck) == TCPSyn; }
  bool IsEchoRequest() const;
  bool IsEchoResponse() const;
  // ICMP Unreachable, Time Exceeded, Parameter Problem (and IPv6 Packet Too Big).
  bool IsError() const;
  // The 4 bytes after an echo header at the fixed offsets 24 (IPv4) or 44 (IPv6),
  // little-endian; 0 when the packet is too short.
  uint32_t EchoIDSeq() const;

  // "TCP{100.64.0.1:51000 > 100.64.0.2:22}", or "Unknown{???}".
  std::string String() const;

  // The header records of this packet; each stops the process on a packet of the other IP
  // version.
  packet::IP4Header IP4Header() const;
  packet::IP6Header IP6Header() const;
  packet::ICMP4Header ICMP4Header() const;
  packet::ICMP6Header ICMP6Header() const;

  // The LKMP messages this packet carries; nullopt when it carries none of that kind.
  std::optional<LarkspireRejectedHeader> AsLarkspireRejectedHeader() const;
  std::optional<std::array<uint8_t, 8>> AsLKMPPing() const;
  std::optional<LKMPPongReply> AsLKMPPong() const;
  std::optional<LKMPDiscoKeyAdvertisement> AsLKMPDiscoAdvertisement() const;

  uint8_t IPVersion = 0;  // 4 or 6; 0 when not a decodable IP packet
  Proto IPProto;          // transport protocol, Unknown or Fragment
  AddrPort Src;           // source address and transport port
  AddrPort Dst;           // destination address and transport port
  TCPFlag TCPFlags = 0;   // byte 13 of a TCP header
  ::net::packet::CaptureMeta CaptureMeta;

 private:
  void decode4();
  void decode6();
  void decodeTransport(int tl, bool v6, bool moreFrags, uint16_t& sp, uint16_t& dp);
  bool icmpTypeCode(uint8_t* type, uint8_t* code) const;

  std::span<uint8_t> b_;
  int subofs_ = 0;
  int dataofs_ = 0;
  int length_ = 0;
};

// A hex dump, 16 bytes a line with offsets and a character column; no trailing newline.
std::string Hexdump(std::span<const uint8_t> b);

// An ICMP host (IPv4) or address (IPv6) unreachable from src to dst quoting the offending
// packet; empty when the addresses are unset or of different versions.
std::vector<uint8_t> GenerateICMPHostUnreachable(const Addr& src, const Addr& dst, const Parsed& p);

// Where a captured packet was seen; written as 16 bits in the capture stream.
enum class CapturePath : uint8_t {
  FromLocal = 0,           // read from the local system, before filter and translation
  FromPeer = 1,            // from a peer, after destination translation, before the filter
  SynthesizedToLocal = 2,  // made by the userspace network stack for the local system
  SynthesizedToPeer = 3,   // made by the userspace network stack for a peer
  PathDisco = 254,         // a disco message received by the magic socket
};

// Called by the producers of captured packets with the wall time of capture.
using CaptureCallback =
    std::function<void(CapturePath, base::Time, std::span<const uint8_t>, const CaptureMeta&)>;

// What the backend holds of a capture sink.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // The callback to install on the packet producers.
  virtual CaptureCallback Callback() = 0;
  virtual base::Error Close() = 0;
  virtual int NumOutputs() = 0;
};

}  // namespace net::packet

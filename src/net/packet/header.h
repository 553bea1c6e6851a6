// Headers of packets the packet path writes itself: IPv4, IPv6, ICMP echo and unreachable
// messages, and the in-band LKMP messages (rejects, pings, pongs, disco-key advertisements),
// with the generator that assembles a header and a payload into one checksummed packet.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "types/ipproto/ipproto.h"
#include "types/key/disco.h"

namespace net::packet {

using base::netip::Addr;
using base::netip::AddrPort;
using types::ipproto::Proto;

inline const base::Error& ErrBufferTooSmall = base::Sentinel("buffer too small");
inline const base::Error& ErrPacketTooLarge = base::Sentinel("packet too large");
inline const base::Error& ErrWrongFamily = base::Sentinel("wrong address family for src/dst IP");

// ICMP message types and codes; String gives the names the packet path logs.
struct ICMP4Type {
  uint8_t v = 0;
  std::string String() const;
  friend bool operator==(ICMP4Type, ICMP4Type) = default;
};
struct ICMP6Type {
  uint8_t v = 0;
  std::string String() const;
  friend bool operator==(ICMP6Type, ICMP6Type) = default;
};
using ICMP4Code = uint8_t;
using ICMP6Code = uint8_t;

inline constexpr ICMP4Type ICMP4EchoReply{0}, ICMP4Unreachable{3}, ICMP4EchoRequest{8},
    ICMP4TimeExceeded{11}, ICMP4ParamProblem{12};
inline constexpr ICMP6Type ICMP6Unreachable{1}, ICMP6PacketTooBig{2}, ICMP6TimeExceeded{3},
    ICMP6ParamProblem{4}, ICMP6EchoRequest{128}, ICMP6EchoReply{129};
inline constexpr ICMP4Code ICMP4HostUnreachable = 1;
inline constexpr ICMP6Code ICMP6AddressUnreachable = 3;

// Anything that can start a packet: Marshal writes Len bytes at the start of buf, whose length
// is the whole packet's.
class Header {
 public:
  virtual ~Header() = default;
  // Number of header bytes Marshal writes.
  virtual int Len() const = 0;
  // Writes the header; on error nothing is written.
  virtual base::Error Marshal(std::span<uint8_t> buf) const = 0;
};

// A Header whose checksum covers the payload, written once the payload is in place.
class HeaderChecksummer {
 public:
  virtual ~HeaderChecksummer() = default;
  virtual void WriteChecksum(std::span<uint8_t> buf) const = 0;
};

struct IP4Header : Header {
  Proto IPProto;
  uint16_t IPID = 0;
  Addr Src, Dst;

  int Len() const override { return 20; }
  base::Error Marshal(std::span<uint8_t> buf) const override;
  // Swaps the addresses and complements IPID, so distinct requests get distinct replies.
  void ToResponse();
};

struct IP6Header : Header {
  Proto IPProto;
  uint32_t IPID = 0;  // the low 20 bits are the flow label
  Addr Src, Dst;

  int Len() const override { return 40; }
  base::Error Marshal(std::span<uint8_t> buf) const override;
  void ToResponse();
};

struct ICMP4Header : IP4Header {
  ICMP4Type Type;
  ICMP4Code Code = 0;

  int Len() const override { return 24; }
  // Writes the IPv4 header (protocol forced to ICMPv4), type and code, and the ICMP checksum
  // over the whole buffer, whose checksum bytes must be zero.
  base::Error Marshal(std::span<uint8_t> buf) const override;
  // Turns an echo request into its reply.
  void ToResponse();
};

struct ICMP6Header : IP6Header, HeaderChecksummer {
  ICMP6Type Type;
  ICMP6Code Code = 0;

  int Len() const override { return 44; }
  base::Error Marshal(std::span<uint8_t> buf) const override;
  // The ICMPv6 checksum over the pseudo-header and everything from byte 40.
  void WriteChecksum(std::span<uint8_t> buf) const override;
  void ToResponse();
};

// Why a node refused a connection; one ASCII letter on the wire.
struct LarkspireRejectReason {
  uint8_t v = 0;
  bool IsZero() const { return v == 0; }
  // "acl", "shields", ... or "0x%02x" for a letter without a name.
  std::string String() const;
  friend bool operator==(LarkspireRejectReason, LarkspireRejectReason) = default;
};
inline constexpr LarkspireRejectReason RejectedDueToACLs{'A'};
inline constexpr LarkspireRejectReason RejectedDueToIPForwarding{'F'};
inline constexpr LarkspireRejectReason RejectedDueToShieldsUp{'S'};
inline constexpr LarkspireRejectReason RejectedDueToUnknownTransitIP{'T'};
inline constexpr LarkspireRejectReason RejectedDueToHostFirewall{'W'};

// The LKMP message that tells a flow's source its connection was refused. IPSrc/IPDst address
// the IP header (the rejecting node to the flow's source); Src/Dst describe the flow.
struct LarkspireRejectedHeader : Header {
  Addr IPSrc, IPDst;
  AddrPort Src, Dst;
  types::ipproto::Proto Proto;
  LarkspireRejectReason Reason;
  bool MaybeBroken = false;

  int Len() const override;
  base::Error Marshal(std::span<uint8_t> buf) const override;
  // "LKMP-reject-flow{proto src > dst}: reason".
  std::string String() const;
};

// An LKMP pong: the ping's 8 data bytes and the sender's peer-API port behind an IP header.
struct LKMPPongReply : Header {
  std::variant<std::monostate, IP4Header, IP6Header> IPHeader;
  std::array<uint8_t, 8> Data{};
  uint16_t PeerAPIPort = 0;

  int Len() const override;
  base::Error Marshal(std::span<uint8_t> buf) const override;
};

// An LKMP disco-key advertisement from Src to Dst.
struct LKMPDiscoKeyAdvertisement {
  Addr Src, Dst;
  types::key::DiscoPublic Key;

  // The complete packet.
  std::vector<uint8_t> Marshal() const;
};

// Header followed by payload in one fresh buffer, with the header's checksums written. Empty
// when the header cannot be written (addresses of the wrong family, a packet over 65535 bytes).
std::vector<uint8_t> Generate(const Header& h, std::span<const uint8_t> payload);

// Four cryptographically random bytes followed by payload, and those bytes read little-endian:
// the identifier and sequence of an echo request, keyed again by EchoIDSeq of its reply.
std::pair<uint32_t, std::vector<uint8_t>> ICMPEchoPayload(std::span<const uint8_t> payload);

// The Internet checksum (complemented one's-complement sum) of b.
uint16_t IPChecksum(std::span<const uint8_t> b);

}  // namespace net::packet

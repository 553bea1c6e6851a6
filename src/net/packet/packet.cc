/*
 * Turns raw IP bytes into a Parsed record and answers questions from it. Decode picks decode4 or
 * decode6 by the version nibble; both set the protocol, IP length and transport offset, let
 * decodeTransport read the transport header, and store addresses and ports last. The predicates,
 * views and header readers then work from b_ and the stored offsets, so they rely on an earlier
 * Decode and on the bytes still being alive. GenerateICMPHostUnreachable goes the other way and
 * builds a new packet that quotes a decoded one.
 */
#include "net/packet/packet.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "base/endian.h"
#include "base/errors.h"
#include "base/format.h"

namespace net::packet {
namespace {

using base::Be16;

// Copied rather than brace-initialised from four byte loads: that form makes the compiler build
// the address in a stack temporary and reload it wider, stalling store forwarding.
inline Addr Addr4At(const uint8_t* p) {
  std::array<uint8_t, 4> a;
  std::memcpy(a.data(), p, 4);
  return base::netip::AddrFrom4(a);
}

inline Addr Addr16At(const uint8_t* p) {
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), p, 16);
  return base::netip::AddrFrom16(a);
}

// Builds the pair in place: assigning a returned temporary would copy it through the stack with
// stores and loads of different widths, which stalls store forwarding on every packet.
inline void SetAddrPort(AddrPort& dst, Addr a, uint16_t port) {
  // Placement new below replaces the old pair without running its destructor, which is only
  // acceptable while that destructor does nothing.
  static_assert(std::is_trivially_destructible_v<AddrPort>);
  ::new (&dst) AddrPort(base::netip::AddrPortFrom(a, port));
}

}  // namespace

void Parsed::Decode(std::span<uint8_t> b) {
  b_ = b;
  // A record is reused from packet to packet, so rewrites noted for the previous one must not
  // carry over.
  CaptureMeta = {};
  if (b.empty()) {
    IPVersion = 0;
    IPProto = types::ipproto::Unknown;
    return;
  }
  // The high nibble of the first byte is the version: 0x45 gives 4, 0x60 gives 6.
  IPVersion = b[0] >> 4;
  switch (IPVersion) {
    case 4:
      decode4();
      break;
    case 6:
      decode6();
      break;
    default:
      // The raw nibble is replaced, so a first byte of 0x50 reports version 0 and not 5.
      IPVersion = 0;
      IPProto = types::ipproto::Unknown;
  }
}

// Reads the transport header at subofs_ (tl bytes to the buffer's end): protocol checks,
// ports into sp/dp, flags and the payload offset. Ports of protocols without them are kept.
// Inlined into both decoders so the ports stay in registers.
[[gnu::always_inline]] inline void Parsed::decodeTransport(int tl, bool v6, bool moreFrags,
                                                           uint16_t& sp, uint16_t& dp) {
  using namespace types::ipproto;
  const uint8_t* t = b_.data() + subofs_;
  const uint8_t proto = uint8_t(IPProto);
  if (proto == uint8_t(TCP)) {
    // The fixed TCP header is 20 bytes; this check also covers the reads of bytes 12 and 13 below.
    if (tl < 20) {
      IPProto = Unknown;
      return;
    }
    sp = Be16(t), dp = Be16(t + 2);
    TCPFlags = t[13];
    // The high nibble counts 32-bit words, and masking then shifting by 2 multiplies it by 4: 0x50
    // gives 20. The result is not bounded here; Payload checks it before use.
    dataofs_ = subofs_ + ((t[12] & 0xF0) >> 2);
  } else if (proto == uint8_t(UDP)) {
    if (tl < 8) {
      IPProto = Unknown;
      return;
    }
    sp = Be16(t), dp = Be16(t + 2);
    dataofs_ = subofs_ + 8;
  } else if (proto == (v6 ? uint8_t(ICMPv6) : uint8_t(ICMPv4))) {
    if (tl < 4) {
      IPProto = Unknown;
      return;
    }
    // Zeroed, not kept, so a reused record does not show the ports of an earlier packet.
    sp = dp = 0;
    // Only type, code and checksum are skipped, so an echo's identifier and sequence count as
    // payload.
    dataofs_ = subofs_ + 4;
  } else if (proto == uint8_t(IGMP) && !v6) {
    if (tl < 8) IPProto = Unknown;
  } else if (proto == uint8_t(LKMP)) {
    // Over IPv4 a first fragment of an LKMP message is refused: it could not be read whole.
    if ((moreFrags && !v6) || tl < 7) {
      IPProto = Unknown;
      return;
    }
    // The payload starts at the message's type byte, which is what the AsLKMP readers test as
    // pl[0].
    dataofs_ = subofs_;
  } else if (proto == uint8_t(SCTP)) {
    if (tl < 12) {
      IPProto = Unknown;
      return;
    }
    sp = Be16(t), dp = Be16(t + 2);
  } else if (proto == uint8_t(Fragment)) {
    IPProto = Unknown;  // reserved for marking later fragments
  }
}

void Parsed::decode4() {
  using namespace types::ipproto;
  const uint8_t* p = b_.data();
  const int n = int(b_.size());
  if (n < 20) {
    IPVersion = 0;
    IPProto = Unknown;
    return;
  }
  IPProto = p[9];
  length_ = Be16(p + 2);
  // A buffer shorter than the declared length is refused before the addresses are read, so Src and
  // Dst keep what the record held. A longer buffer is accepted, and Payload leaves out the excess.
  if (n < length_) {
    IPProto = Unknown;
    return;
  }
  // SetAddrPort rebuilds the whole pair, so the current ports are loaded first; a path that reads
  // no ports then stores them back unchanged.
  uint16_t sp = Src.Port(), dp = Dst.Port();
  // The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x4F gives 60.
  const int hl = (p[0] & 0x0F) * 4;
  const uint16_t frag = Be16(p + 6);
  // The low 13 bits hold the fragment offset in units of 8 bytes, so the limit of 10 below stands
  // for 80 bytes.
  const int fragOfs = frag & 0x1FFF;
  if (hl < 20 || hl > length_) {
    // A header shorter than the fixed 20 bytes would put the transport inside the IP header.
    IPProto = Unknown;
  } else if (subofs_ = hl; fragOfs != 0) {
    // A fragment that would overlap the first 80 bytes could rewrite the transport header.
    IPProto = fragOfs < 10 ? Unknown : Fragment;
  } else {
    // Bit 0x2000 is the more-fragments flag; with offset 0 it marks a first fragment.
    decodeTransport(n - subofs_, false, frag & 0x2000, sp, dp);
  }
  // Each address and port pair is written once, last, so the address is built in registers
  // rather than through a stack temporary.
  SetAddrPort(Src, Addr4At(p + 12), sp);
  SetAddrPort(Dst, Addr4At(p + 16), dp);
}

void Parsed::decode6() {
  using namespace types::ipproto;
  const uint8_t* p = b_.data();
  const int n = int(b_.size());
  if (n < 40) {
    IPVersion = 0;
    IPProto = Unknown;
    return;
  }
  IPProto = p[6];
  // The IPv6 length field leaves out the fixed 40-byte header, so a field of 7 means 47 bytes in
  // all. Adding 40 gives length_ the same meaning as in decode4.
  length_ = Be16(p + 4) + 40;
  if (n < length_) {
    IPProto = Unknown;
    return;
  }
  uint16_t sp = Src.Port(), dp = Dst.Port();
  subofs_ = 40;
  bool transport = true;
  // 44 announces a fragment header, which takes 8 bytes after the fixed 40 and moves the transport
  // to offset 48.
  if (uint8_t(IPProto) == 44) {
    // Only this one extension header is walked.
    if (n < 48) {
      IPProto = Unknown;
      transport = false;
    } else {
      subofs_ = 48;
      // The offset fills the upper 13 bits of this field; the shift drops the flag bits and leaves
      // units of 8 bytes, as in decode4.
      const int fragOfs = Be16(p + 42) >> 3;
      if (fragOfs == 0) {
        // A first fragment holds the transport header, so the protocol named inside the fragment
        // header replaces 44.
        IPProto = p[40];
      } else {
        IPProto = fragOfs < 10 ? Unknown : Fragment;
        transport = false;
      }
    }
  }
  if (transport) decodeTransport(n - subofs_, true, false, sp, dp);
  SetAddrPort(Src, Addr16At(p + 8), sp);
  SetAddrPort(Dst, Addr16At(p + 24), dp);
}

std::span<uint8_t> Parsed::Transport() const {
  // An offset equal to the buffer size passes and gives an empty span.
  if (subofs_ > int(b_.size()) || subofs_ < 0) return {};
  return b_.subspan(subofs_);
}

std::span<uint8_t> Parsed::Payload() const {
  const int n = int(b_.size());
  // Requiring dataofs_ <= length_ keeps the subtraction below from going negative and turning into
  // a huge unsigned count. With 40 bytes held, length 30 and payload offset 28, the result is 2
  // bytes.
  if (length_ > n || dataofs_ > n || dataofs_ > length_ || dataofs_ < 0) return {};
  return b_.subspan(dataofs_, length_ - dataofs_);
}

bool Parsed::icmpTypeCode(uint8_t* type, uint8_t* code) const {
  if (IPProto != types::ipproto::ICMPv4 && IPProto != types::ipproto::ICMPv6) return false;
  // Asks for the full 8-byte ICMP header although decodeTransport accepts 4. An IPv4 packet of 27
  // bytes with a 20-byte header therefore decodes as ICMP but satisfies none of the predicates
  // below.
  if (int(b_.size()) < subofs_ + 8) return false;
  *type = b_[subofs_];
  *code = b_[subofs_ + 1];
  return true;
}

bool Parsed::IsEchoRequest() const {
  uint8_t t, c;
  if (!icmpTypeCode(&t, &c) || c != 0) return false;
  // Echo request is type 8 in ICMPv4 and 128 in ICMPv6; the replies are 0 and 129.
  return IPProto == types::ipproto::ICMPv4 ? t == 8 : t == 128;
}

bool Parsed::IsEchoResponse() const {
  uint8_t t, c;
  if (!icmpTypeCode(&t, &c) || c != 0) return false;
  return IPProto == types::ipproto::ICMPv4 ? t == 0 : t == 129;
}

bool Parsed::IsError() const {
  uint8_t t, c;
  if (!icmpTypeCode(&t, &c)) return false;
  if (IPProto == types::ipproto::ICMPv4) return t == 3 || t == 11 || t == 12;
  return t >= 1 && t <= 4;
}

uint32_t Parsed::EchoIDSeq() const {
  int at;
  if (IPProto == types::ipproto::ICMPv4) {
    at = 24;
  } else if (IPProto == types::ipproto::ICMPv6) {
    at = 44;
  } else {
    return 0;
  }
  if (int(b_.size()) < at + 4) return 0;
  const uint8_t* q = b_.data() + at;
  // Bytes 11 22 33 44 (hex) give 0x44332211.
  return uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
}

std::string Parsed::String() const {
  if (IPVersion != 4 && IPVersion != 6) return "Unknown{???}";
  return IPProto.String() + "{" + Src.String() + " > " + Dst.String() + "}";
}

std::string Hexdump(std::span<const uint8_t> b) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t off = 0; off < b.size(); off += 16) {
    if (off) out += '\n';
    out += base::Sprintf("  %04x  ", off);
    for (size_t i = 0; i < 16; i++) {
      if (i == 8) out += ' ';
      if (off + i < b.size()) {
        out += kHex[b[off + i] >> 4];
        out += kHex[b[off + i] & 15];
        out += ' ';
      } else {
        // Three spaces stand in for each absent byte, so the character column of a short last line
        // stays aligned.
        out += "   ";
      }
    }
    out += ' ';
    for (size_t i = off; i < b.size() && i < off + 16; i++) {
      out += (b[i] < 32 || b[i] >= 128) ? '.' : char(b[i]);
    }
  }
  return out;
}

// ---- header readers

packet::IP4Header Parsed::IP4Header() const {
  if (IPVersion != 4) base::Fatal("IP4Header called on non-IPv4 Parsed");
  packet::IP4Header h;
  h.IPProto = IPProto;
  h.IPID = Be16(b_.data() + 4);
  h.Src = Src.Addr();
  h.Dst = Dst.Addr();
  return h;
}

packet::IP6Header Parsed::IP6Header() const {
  if (IPVersion != 6) base::Fatal("IP6Header called on non-IPv6 Parsed");
  packet::IP6Header h;
  h.IPProto = IPProto;
  const uint8_t* p = b_.data();
  // Keeps the low 20 bits, the flow label, and drops version and traffic class: 60 01 23 45 (hex)
  // gives 0x12345.
  h.IPID = (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]) & 0xFFFFF;
  h.Src = Src.Addr();
  h.Dst = Dst.Addr();
  return h;
}

packet::ICMP4Header Parsed::ICMP4Header() const {
  packet::ICMP4Header h;
  // Assigning through the base reference fills only the IP part; the call also stops on a wrong
  // version before the ICMP bytes are read.
  static_cast<packet::IP4Header&>(h) = IP4Header();
  h.Type = ICMP4Type{b_[subofs_]};
  h.Code = b_[subofs_ + 1];
  return h;
}

packet::ICMP6Header Parsed::ICMP6Header() const {
  packet::ICMP6Header h;
  static_cast<packet::IP6Header&>(h) = IP6Header();
  h.Type = ICMP6Type{b_[subofs_]};
  h.Code = b_[subofs_ + 1];
  return h;
}

std::optional<LarkspireRejectedHeader> Parsed::AsLarkspireRejectedHeader() const {
  auto pl = Payload();
  if (pl.size() < 7 || pl[0] != '!') return std::nullopt;
  LarkspireRejectedHeader h;
  h.Proto = pl[1];
  h.Reason = LarkspireRejectReason{pl[2]};
  h.IPSrc = Src.Addr();
  h.IPDst = Dst.Addr();
  h.Src = base::netip::AddrPortFrom(Dst.Addr(), Be16(pl.data() + 3));
  h.Dst = base::netip::AddrPortFrom(Src.Addr(), Be16(pl.data() + 5));
  // The flags byte is optional; a 7-byte message leaves MaybeBroken at its default.
  if (pl.size() >= 8) h.MaybeBroken = pl[7] & 0x01;
  return h;
}

std::optional<std::array<uint8_t, 8>> Parsed::AsLKMPPing() const {
  if (IPProto != types::ipproto::LKMP) return std::nullopt;
  auto pl = Payload();
  if (pl.size() < 9 || pl[0] != 'p') return std::nullopt;
  std::array<uint8_t, 8> d;
  std::memcpy(d.data(), pl.data() + 1, 8);
  return d;
}

std::optional<LKMPPongReply> Parsed::AsLKMPPong() const {
  if (IPProto != types::ipproto::LKMP) return std::nullopt;
  auto pl = Payload();
  if (pl.size() < 9 || pl[0] != 'o') return std::nullopt;
  LKMPPongReply r;
  std::memcpy(r.Data.data(), pl.data() + 1, 8);
  // The port is optional and needs both of its bytes, so a 10-byte pong is accepted without one.
  if (pl.size() >= 11) r.PeerAPIPort = Be16(pl.data() + 9);
  return r;
}

std::optional<LKMPDiscoKeyAdvertisement> Parsed::AsLKMPDiscoAdvertisement() const {
  if (IPProto != types::ipproto::LKMP) return std::nullopt;
  auto pl = Payload();
  if (pl.size() < 33 || pl[0] != 'a') return std::nullopt;
  LKMPDiscoKeyAdvertisement a;
  a.Src = Src.Addr();
  a.Dst = Dst.Addr();
  a.Key = types::key::DiscoPublicFromRaw32(pl.subspan(1, 32));
  return a;
}

std::vector<uint8_t> GenerateICMPHostUnreachable(const Addr& src, const Addr& dst,
                                                 const Parsed& p) {
  auto b = p.Buffer();
  // An unreachable message has four more header bytes after type, code and checksum; they stay
  // zero, and the quoted packet follows them.
  std::vector<uint8_t> payload(4, 0);
  if (src.Is4() && dst.Is4()) {
    ICMP4Header h;
    h.Src = src;
    h.Dst = dst;
    h.Type = ICMP4Unreachable;
    h.Code = ICMP4HostUnreachable;
    // Quotes the IP header and the first 8 transport bytes, enough for the ports: 28 bytes when
    // the header is 20. An offset beyond the buffer falls back to the whole buffer.
    size_t n =
        size_t(p.SubOfs()) > b.size() ? b.size() : std::min(b.size(), size_t(p.SubOfs()) + 8);
    payload.insert(payload.end(), b.begin(), b.begin() + n);
    return Generate(h, payload);
  }
  if (src.Is6() && dst.Is6()) {
    ICMP6Header h;
    h.Src = src;
    h.Dst = dst;
    h.Type = ICMP6Unreachable;
    h.Code = ICMP6AddressUnreachable;
    // 40 bytes of IPv6 header, 4 of ICMP, the 4 zero bytes and 1232 quoted ones make 1280, the
    // minimum IPv6 MTU.
    size_t n = std::min(b.size(), size_t(1232));
    payload.insert(payload.end(), b.begin(), b.begin() + n);
    return Generate(h, payload);
  }
  return {};
}

}  // namespace net::packet

#include "net/packet/header.h"

#include <cstring>

#include "base/endian.h"
#include "base/format.h"
#include "base/rand.h"

namespace net::packet {
namespace {

using base::PutBe16;

// One's-complement sum of b as big-endian 16-bit words, folded; an odd last byte is the high
// byte of a word padded with zero.
uint32_t Sum16(std::span<const uint8_t> b, uint32_t acc) {
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) acc += uint32_t(b[i] << 8 | b[i + 1]);
  if (i < b.size()) acc += uint32_t(b[i]) << 8;
  while (acc > 0xFFFF) acc = (acc >> 16) + (acc & 0xFFFF);
  return acc;
}

void PutAddr16(uint8_t* p, const Addr& a) {
  auto b = a.As16();
  std::memcpy(p, b.data(), 16);
}

}  // namespace

uint16_t IPChecksum(std::span<const uint8_t> b) { return uint16_t(~Sum16(b, 0)); }

std::string ICMP4Type::String() const {
  switch (v) {
    case 0:
      return "EchoReply";
    case 3:
      return "Unreachable";
    case 8:
      return "EchoRequest";
    case 11:
      return "TimeExceeded";
    case 12:
      return "ParamProblem";
    default:
      return "Unknown";
  }
}

std::string ICMP6Type::String() const {
  switch (v) {
    case 1:
      return "Unreachable";
    case 2:
      return "PacketTooBig";
    case 3:
      return "TimeExceeded";
    case 4:
      return "ParamProblem";
    case 128:
      return "EchoRequest";
    case 129:
      return "EchoReply";
    default:
      return "Unknown";
  }
}

base::Error IP4Header::Marshal(std::span<uint8_t> buf) const {
  if (buf.size() < 20) return ErrBufferTooSmall;
  if (buf.size() > 65535) return ErrPacketTooLarge;
  if (!Src.Is4() || !Dst.Is4()) return ErrWrongFamily;
  uint8_t* p = buf.data();
  p[0] = 0x45;
  p[1] = 0;
  PutBe16(p + 2, uint16_t(buf.size()));
  PutBe16(p + 4, IPID);
  PutBe16(p + 6, 0);
  p[8] = 64;
  p[9] = uint8_t(IPProto);
  PutBe16(p + 10, 0);
  auto s = Src.As4(), d = Dst.As4();
  std::memcpy(p + 12, s.data(), 4);
  std::memcpy(p + 16, d.data(), 4);
  PutBe16(p + 10, IPChecksum(buf.first(20)));
  return nullptr;
}

void IP4Header::ToResponse() {
  std::swap(Src, Dst);
  IPID = uint16_t(~IPID);
}

base::Error IP6Header::Marshal(std::span<uint8_t> buf) const {
  if (buf.size() < 40) return ErrBufferTooSmall;
  if (buf.size() > 65535) return ErrPacketTooLarge;
  uint8_t* p = buf.data();
  const uint32_t fl = IPID & 0xFFFFF;
  p[0] = 0x60;
  p[1] = uint8_t(fl >> 16);
  p[2] = uint8_t(fl >> 8);
  p[3] = uint8_t(fl);
  PutBe16(p + 4, uint16_t(buf.size() - 40));
  p[6] = uint8_t(IPProto);
  p[7] = 64;
  PutAddr16(p + 8, Src);
  PutAddr16(p + 24, Dst);
  return nullptr;
}

void IP6Header::ToResponse() {
  std::swap(Src, Dst);
  IPID = ~IPID & 0xFFFFF;
}

base::Error ICMP4Header::Marshal(std::span<uint8_t> buf) const {
  if (buf.size() < 24) return ErrBufferTooSmall;
  if (buf.size() > 65535) return ErrPacketTooLarge;
  IP4Header ip = *this;
  ip.IPProto = types::ipproto::ICMPv4;
  if (auto err = ip.IP4Header::Marshal(buf)) return err;
  buf[20] = Type.v;
  buf[21] = Code;
  PutBe16(buf.data() + 22, 0);
  PutBe16(buf.data() + 22, IPChecksum(buf.subspan(20)));
  return nullptr;
}

void ICMP4Header::ToResponse() {
  Type = ICMP4EchoReply;
  Code = 0;
  IP4Header::ToResponse();
}

base::Error ICMP6Header::Marshal(std::span<uint8_t> buf) const {
  if (buf.size() < 44) return ErrBufferTooSmall;
  if (buf.size() > 65535) return ErrPacketTooLarge;
  IP6Header ip = *this;
  ip.IPProto = types::ipproto::ICMPv6;
  if (auto err = ip.IP6Header::Marshal(buf)) return err;
  buf[40] = Type.v;
  buf[41] = Code;
  PutBe16(buf.data() + 42, 0);
  return nullptr;
}

void ICMP6Header::WriteChecksum(std::span<uint8_t> buf) const {
  uint8_t pseudo[40];
  PutAddr16(pseudo, Src);
  PutAddr16(pseudo + 16, Dst);
  const uint32_t ul = uint32_t(buf.size() - 40);
  pseudo[32] = uint8_t(ul >> 24);
  pseudo[33] = uint8_t(ul >> 16);
  pseudo[34] = uint8_t(ul >> 8);
  pseudo[35] = uint8_t(ul);
  pseudo[36] = pseudo[37] = pseudo[38] = 0;
  pseudo[39] = 58;
  PutBe16(buf.data() + 42, 0);
  uint32_t s = Sum16(pseudo, 0);
  s = Sum16(buf.subspan(40), s);
  PutBe16(buf.data() + 42, uint16_t(~s));
}

void ICMP6Header::ToResponse() {
  Type = ICMP6EchoReply;
  Code = 0;
  IP6Header::ToResponse();
}

std::string LarkspireRejectReason::String() const {
  switch (v) {
    case 'A':
      return "acl";
    case 'F':
      return "host-ip-forwarding-unavailable";
    case 'S':
      return "shields";
    case 'T':
      return "app-connector-transit-ip-unknown";
    case 'W':
      return "host-firewall";
    default:
      return base::Sprintf("0x%02x", v);
  }
}

int LarkspireRejectedHeader::Len() const {
  int ip = IPSrc.Is4() ? 20 : IPSrc.Is6() ? 40 : 0;
  return ip + 7 + (MaybeBroken ? 1 : 0);
}

base::Error LarkspireRejectedHeader::Marshal(std::span<uint8_t> buf) const {
  if (int(buf.size()) < Len()) return ErrBufferTooSmall;
  if (buf.size() > 65535) return ErrPacketTooLarge;
  size_t off;
  if (Src.Addr().Is4()) {
    IP4Header h;
    h.IPProto = types::ipproto::LKMP;
    h.Src = IPSrc;
    h.Dst = IPDst;
    if (auto err = h.Marshal(buf)) return err;
    off = 20;
  } else if (Src.Addr().Is6()) {
    IP6Header h;
    h.IPProto = types::ipproto::LKMP;
    h.Src = IPSrc;
    h.Dst = IPDst;
    if (auto err = h.Marshal(buf)) return err;
    off = 40;
  } else {
    return base::NewError("bogus src IP");
  }
  if (buf.size() < off + 7 + (MaybeBroken ? 1 : 0)) return ErrBufferTooSmall;
  uint8_t* p = buf.data() + off;
  p[0] = '!';
  p[1] = uint8_t(Proto);
  p[2] = Reason.v;
  PutBe16(p + 3, Src.Port());
  PutBe16(p + 5, Dst.Port());
  if (MaybeBroken) p[7] = 0x01;
  return nullptr;
}

std::string LarkspireRejectedHeader::String() const {
  return base::Sprintf("LKMP-reject-flow{%s %s > %s}: %s", Proto.String(), Src.String(),
                       Dst.String(), Reason.String());
}

int LKMPPongReply::Len() const {
  int ip = std::visit(
      [](const auto& h) -> int {
        if constexpr (std::is_same_v<std::decay_t<decltype(h)>, std::monostate>) {
          return 0;
        } else {
          return h.Len();
        }
      },
      IPHeader);
  return ip + 11;
}

base::Error LKMPPongReply::Marshal(std::span<uint8_t> buf) const {
  if (int(buf.size()) < Len()) return ErrBufferTooSmall;
  base::Error err;
  int off = 0;
  if (auto* h4 = std::get_if<IP4Header>(&IPHeader)) {
    err = h4->Marshal(buf);
    off = 20;
  } else if (auto* h6 = std::get_if<IP6Header>(&IPHeader)) {
    err = h6->Marshal(buf);
    off = 40;
  } else {
    return base::NewError("pong without an IP header");
  }
  if (err) return err;
  uint8_t* p = buf.data() + off;
  p[0] = 'o';
  std::memcpy(p + 1, Data.data(), 8);
  PutBe16(p + 9, PeerAPIPort);
  return nullptr;
}

std::vector<uint8_t> LKMPDiscoKeyAdvertisement::Marshal() const {
  std::vector<uint8_t> payload;
  payload.reserve(33);
  payload.push_back('a');
  Key.AppendTo(payload);
  if (Src.Is4()) {
    IP4Header h;
    h.IPProto = types::ipproto::LKMP;
    h.Src = Src;
    h.Dst = Dst;
    return Generate(h, payload);
  }
  IP6Header h;
  h.IPProto = types::ipproto::LKMP;
  h.Src = Src;
  h.Dst = Dst;
  return Generate(h, payload);
}

std::vector<uint8_t> Generate(const Header& h, std::span<const uint8_t> payload) {
  const size_t n = size_t(h.Len());
  std::vector<uint8_t> buf(n + payload.size());
  if (!payload.empty()) std::memcpy(buf.data() + n, payload.data(), payload.size());
  // A header that cannot be written leaves zeros that would pass every length check; hand
  // back nothing instead.
  if (h.Marshal(buf)) return {};
  if (auto* c = dynamic_cast<const HeaderChecksummer*>(&h)) c->WriteChecksum(buf);
  return buf;
}

std::pair<uint32_t, std::vector<uint8_t>> ICMPEchoPayload(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(4 + payload.size());
  base::CryptoRandom(std::span<uint8_t>(out.data(), 4));
  if (!payload.empty()) std::memcpy(out.data() + 4, payload.data(), payload.size());
  uint32_t idseq =
      uint32_t(out[0]) | uint32_t(out[1]) << 8 | uint32_t(out[2]) << 16 | uint32_t(out[3]) << 24;
  return {idseq, std::move(out)};
}

}  // namespace net::packet
